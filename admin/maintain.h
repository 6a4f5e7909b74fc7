// maintain.h - the administration of existing files by name: checking,
// recovering, salvaging and repairing, dictionary records and protection.
// Each opens the file itself (with `password` for a protected file; null and
// 0 for none), works, and closes it; failures are AdminErrors
// (admin/failure.h). The command-line tool and the C interface (lqfadmin.h)
// are both built on these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/text.h"
#include "check/check.h"
#include "check/repair.h"
#include "check/salvage.h"

// The structural check (check/check.h) under the header lock. A file left
// half changed by a writer that stopped (a live journal), or whose key
// descriptor table the library refuses, is not opened: the report then holds
// those problems, in words, and no block size.
CheckReport Admin_Check(const std::string& path, const void* password, int32_t passwordLength);
// Opens the file for writing and closes it again, which puts back a change a
// writer left half done. Whether there was one. A live journal that cannot
// be put back (see Journal_Probe) fails, in words; with `force` one that
// names another file is put back when it passes every other check.
bool Admin_Recover(const std::string& path, bool force = false);
// The storage-order walk of check/salvage.h over the whole file, read-only.
// `visit` runs inside the library's call frame: it must not throw.
SalvageReport Admin_Salvage(const std::string& path, const void* password, int32_t passwordLength,
                            const SalvageVisit& visit);
// The repair of check/repair.h. Indexed files are refused (a wrong argument).
RepairReport Admin_Repair(const std::string& path, const void* password, int32_t passwordLength);

// The dictionary chain of a file already open as `handle`, record 0 first.
std::vector<Bytes> Admin_DictReadOpen(int32_t handle, const std::string& path);
// Every record of the dictionary chain, record 0 first.
std::vector<Bytes> Admin_DictRead(const std::string& path, const void* password,
                                  int32_t passwordLength);
// Appends a record to the chain; its number.
int32_t Admin_DictAppend(const std::string& path, const void* password, int32_t passwordLength,
                         const Bytes& data);
// Writes a named record of the chain (DictEdit_PutNamed): rewritten in its
// place, or appended; its number.
int32_t Admin_DictPutNamed(const std::string& path, const Bytes& data);
// Gives the file a password of `kind` (0..3) on a handle of its own sole use
// (`oldPassword` opens a file that has one already); the protection entry's
// record number.
int32_t Admin_Protect(const std::string& path, const Bytes& oldPassword, int32_t kind,
                      const Bytes& password);
// Removes the password and deciphers the blocks; the entries removed.
int32_t Admin_Unprotect(const std::string& path, const Bytes& password);
// Whether the file at `path` starts with an indexed file's magic (false when
// it cannot be read: the library's open then reports why).
bool Admin_IsIndexed(const std::string& path);
