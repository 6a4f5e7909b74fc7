// reclock.h - record locks: OS byte-range locks on the main file, placed at
// 0x80000000 + the record's address, where no data lies, so that they never
// stand in the way of reading or writing the file itself.
//
// A handle has at most one pending lock (it lasts until the end of the call or
// until the handle locks another record) and any number of kept locks (they
// outlive their calls until released), kept in 20-entry LockChunks.
#pragma once

#include <cstdint>

struct FileHandle;

inline constexpr uint64_t RECORD_LOCK_BASE = 0x80000000ull;

// Locks n bytes for record a as the pending lock: 0, or 23 when it stays busy.
int32_t RecLock_Lock(FileHandle* handle, int32_t address, int32_t length);
// RecLock_Lock with length 1; a busy record is raised.
void RecLock_LockOrFail(FileHandle* handle, int32_t address);
void RecLock_DropPending(FileHandle* handle);
// Turns the pending lock into a kept lock.
void RecLock_Keep(FileHandle* handle);
// Releases kept locks: -1 all, 0 the current record's, otherwise that address.
void RecLock_Release(FileHandle* handle, int32_t address);
bool RecLock_IsHeld(const FileHandle* handle, int32_t address);
// Frees the chunks after the first (close).
void RecLock_FreeChunks(FileHandle* handle);
