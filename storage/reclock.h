// reclock.h - record locks: OS byte-range locks on the main file, placed at
// 0x80000000 + the record's address, where no data lies, so that they never
// stand in the way of reading or writing the file itself.
//
// A handle has at most one pending lock (it lasts until the end of the call or
// until the handle locks another record) and any number of kept locks (they
// outlive their calls until released), kept in 20-entry LockChunks.
//
// Nobody waits for a record while holding the header byte: a handle that
// holds it and finds a record busy would keep every writer of the file out
// for as long as it waits, among them the record's holder, whose release
// (an update, a close) may itself need the header byte. A record operation
// (it sets the handle's mayRestart) therefore does not wait in RecLock_Lock:
// it throws RecordBusy, gives its period up (taking back what it changed so
// far, storage/journal.h), waits for the record outside it (RecLock_Wait)
// and starts over (records/protocol.h).
#pragma once

#include <cstdint>

struct FileHandle;

inline constexpr uint64_t RECORD_LOCK_BASE = 0x80000000ull;

// Thrown by RecLock_Lock instead of waiting (see above). Not an error: the
// operation that set mayRestart catches it.
struct RecordBusy {
  int32_t address;
  int32_t length;
};

// Locks n bytes for record a as the pending lock: 0, or 23 when it stays busy
// (at once with the lock setting's bit 2, else after a minute of waiting).
// Throws RecordBusy instead of waiting when the handle holds the header byte
// and its call may start over.
int32_t RecLock_Lock(FileHandle* handle, int32_t address, int32_t length);
// Waits for the lock of a record found busy, polling as RecLock_Lock does,
// until a minute after `since` (Os_TimeSeconds) has passed: 0 with the lock
// as the pending lock, or 23.
int32_t RecLock_Wait(FileHandle* handle, int32_t address, int32_t length, int64_t since);
// Takes the lock when it can be had at once (or this process keeps it);
// never waits. For records that are passed over when busy.
void RecLock_TryLock(FileHandle* handle, int32_t address, int32_t length);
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
