// reading.h - what a program that reads a keyed file through a handle of the
// access library (LQF_seek, LQF_read) may ask the administration library
// about that handle, where the exports leave it out: the file's layout, the
// place and written key length of the record just read, the collated key
// values a seek searched for and a read stands on (for key ranges), a step
// past a record that cannot be read, the key a record clashes on, and the
// structural check. The command-line tool reads files so.
//
// Each takes the handle value of an open of the access library linked into
// the same program (Admin_Open): a handle of another copy of the library (a
// program that loads liblqfadmin and libLQFIO32 as shared libraries) means
// nothing here, so these have no C face in lqfadmin.h; lqfadmin_describe,
// lqfadmin_describe_state and lqfadmin_check are their counterparts by file name.
// Failures are AdminErrors "<what>: error N (text)" with the access library's
// number (admin/failure.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "admin/clash.h"
#include "admin/maintain.h"
#include "admin/text.h"
#include "lqfadmin.h"

// The layout of the file open on `handle` (lqfadmin_describe's).
lqfadmin_layout Admin_HandleLayout(int32_t handle);
// The header's state of the file open on `handle` (lqfadmin_state), with
// the journal of `path` probed.
lqfadmin_state Admin_HandleState(int32_t handle, const std::string& path);
// The same for a file by name: opened for reading with `password`, read, and
// closed (lqfadmin_describe_state).
lqfadmin_state Admin_DescribeState(const std::string& path, const void* password,
                                   int32_t passwordLength);

// The record the last successful read of `handle` returned with `dataLength`
// data bytes: its address (0 in a file without stored records) and how many
// bytes of the key area it was written with (the read returns the whole
// key area).
struct AdminRecordPlace {
  int32_t address = 0;
  int32_t keyLength = 0;
};
AdminRecordPlace Admin_RecordPlace(int32_t handle, int32_t dataLength);

// After a read with `mode` whose step reached an entry of the current key but
// could not read its record: puts the position on that entry, so that the
// next step goes past it, and gives the record's address and the entry's key
// value. `lastRead` is the address of the last record read (0 for none).
// Nothing when the failed read reached no entry past that record (nothing to
// step past).
struct AdminPassed {
  int32_t address = 0;
  Bytes key;
};
std::optional<AdminPassed> Admin_PassFailedRecord(int32_t handle, int32_t mode, int32_t lastRead);

// After an LQF_seek on key `keyNumber` that found no equal entry: whether the
// entry it stands on is the value sought all the same. With fixed-width
// segments the value sought takes the key's full length with its 4-byte
// suffix (record address or sequence number) zero, so it never equals an
// entry of a key that has a suffix; the entry sought is then the first
// greater one, equal but for the suffix.
bool Admin_SeekFoundPadded(int32_t handle, int32_t keyNumber);

// Key values of key `keyNumber` in stored form (collated: comparable byte by
// byte in the key's order, case folded and descending segments inverted as
// the key says), without the 4-byte suffix of alternate keys and of key 0
// with duplicates: the value the last LQF_seek searched for, and the value of
// the entry the last LQF_read stands on.
Bytes Admin_SoughtValue(int32_t handle, int32_t keyNumber);
Bytes Admin_EntryValue(int32_t handle, int32_t keyNumber);

// Admin_FindClash (admin/clash.h) on the file open on `handle`.
std::optional<AdminClash> Admin_HandleClash(int32_t handle, const Bytes& key, const Bytes& data);

// The structural check (check/check.h) of the keyed file open on `handle`,
// under the header lock.
CheckReport Admin_HandleCheck(int32_t handle, const std::string& path);
