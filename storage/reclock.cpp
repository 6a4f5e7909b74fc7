// reclock.cpp - pending and kept record locks, and the wait for a busy record.
#include "storage/reclock.h"

#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "platform/platform.h"

namespace {

// Tracks which record of a file a handle has locked, moving each lock from pending to kept to
// released. A lock taken by RecLock_Lock, RecLock_Wait or RecLock_TryLock is noted in the handle's
// two pending fields. RecLock_Keep then copies it into the chunk list, while RecLock_DropPending
// unlocks it. RecLock_Release borrows the same pending fields to unlock kept entries.
bool TryLock(FileHandle* handle, int32_t address, int32_t length) {
  return Os_TryLock(handle->fileDescriptor, RECORD_LOCK_BASE + static_cast<uint32_t>(address),
                    static_cast<uint64_t>(length));
}

// Whether another handle of this process on the same file keeps the lock.
bool KeptByOwnProcess(FileHandle* handle, int32_t address) {
  // The list lock must cover the whole walk over openHandles. The loop ends through its condition,
  // not by a return, so the unlock below is always reached.
  Environment* environment = handle->environment;
  Env_LockList(environment);
  bool kept = false;
  for (FileHandle* other = environment->openHandles; other != nullptr && !kept;
       other = other->nextHandle) {
    // Device and inode identify the same file across handles. Only kept locks count here: another
    // handle's pending lock still leaves the record busy.
    kept = other != handle && !(other->stateFlags & NO_FILE) &&
           other->fileDevice == handle->fileDevice && other->fileInode == handle->fileInode &&
           RecLock_IsHeld(other, address);
  }
  Env_UnlockList(environment);
  return kept;
}

// A length of 0 means that no lock is pending; the address alone does not tell.
void SetPending(FileHandle* handle, int32_t address, int32_t length) {
  handle->pendingLockAddress = address;
  handle->pendingLockLength = length;
}

}  // namespace

int32_t RecLock_Lock(FileHandle* handle, int32_t address, int32_t length) {
  if (address == handle->pendingLockAddress && handle->pendingLockLength != 0) return 0;
  // The old pending lock goes before the checks below, so it is gone even when this call returns 0
  // without locking anything.
  RecLock_DropPending(handle);
  int32_t checkLock = handle->environment->checkLock.load();
  if ((checkLock & CHECK_LOCK_ONLY_LOCKING_CALLS) && !(handle->stateFlags & LOCK_RECORDS)) return 0;
  // No pending lock is set for a record already kept, so a following RecLock_Keep adds no second
  // entry.
  if (RecLock_IsHeld(handle, address)) return 0;
  if (TryLock(handle, address, length)) {
    SetPending(handle, address, length);
    return 0;
  }
  // The lock that another handle of this process keeps protects the record for
  // this one too; no pending lock is recorded.
  if (KeptByOwnProcess(handle, address)) return 0;
  if (checkLock & CHECK_LOCK_RECORD_FAIL_AT_ONCE) return LQF_ERR_BUSY;
  if (handle->mayRestart && (handle->stateFlags & HEADER_LOCKED) &&
      !(handle->stateFlags & (NO_FILE_LOCK | EXCLUSIVE)))
    throw RecordBusy{address, length};
  return RecLock_Wait(handle, address, length, Os_TimeSeconds());
}

// The minute runs from `since`, so several waits given the same start share one limit. The
// deadline is tested only after a failed try, so even an old `since` gets one attempt.
int32_t RecLock_Wait(FileHandle* handle, int32_t address, int32_t length, int64_t since) {
  // Wait, doubling the pause from 10 ms to at most 80 ms, for up to a minute.
  RecLock_DropPending(handle);
  uint32_t pause = 10;
  Os_Sleep(pause);
  while (!TryLock(handle, address, length)) {
    if (Os_TimeSeconds() > since + 60) return LQF_ERR_BUSY;
    if (pause < 80) pause *= 2;
    Os_Sleep(pause);
  }
  SetPending(handle, address, length);
  return 0;
}

void RecLock_TryLock(FileHandle* handle, int32_t address, int32_t length) {
  if (address == handle->pendingLockAddress && handle->pendingLockLength != 0) return;
  RecLock_DropPending(handle);
  int32_t checkLock = handle->environment->checkLock.load();
  if ((checkLock & CHECK_LOCK_ONLY_LOCKING_CALLS) && !(handle->stateFlags & LOCK_RECORDS)) return;
  if (RecLock_IsHeld(handle, address)) return;
  // A failed try is not reported; it just leaves the handle without a pending lock.
  if (TryLock(handle, address, length)) SetPending(handle, address, length);
}

void RecLock_LockOrFail(FileHandle* handle, int32_t address) {
  if (int32_t result = RecLock_Lock(handle, address, 1)) Frame_Raise(result);
}

void RecLock_DropPending(FileHandle* handle) {
  if (handle->pendingLockLength == 0) return;
  Os_Unlock(handle->fileDescriptor,
            RECORD_LOCK_BASE + static_cast<uint32_t>(handle->pendingLockAddress),
            static_cast<uint64_t>(handle->pendingLockLength));
  SetPending(handle, 0, 0);
}

void RecLock_Keep(FileHandle* handle) {
  if (handle->pendingLockLength == 0) return;
  ++handle->environment->generation;
  LockChunk* chunk = &handle->heldLocks;
  while (chunk->count == kLocksPerChunk) {
    // A new chunk is added only when all existing ones are full: the 21st kept lock opens the
    // second chunk.
    if (chunk->nextChunk == nullptr) chunk->nextChunk = Frame_New<LockChunk>();
    chunk = chunk->nextChunk;
  }
  chunk->lockAddresses[static_cast<size_t>(chunk->count)] = handle->pendingLockAddress;
  chunk->lockLengths[static_cast<size_t>(chunk->count)] = handle->pendingLockLength;
  ++chunk->count;
  SetPending(handle, 0, 0);  // the range stays locked
}

void RecLock_Release(FileHandle* handle, int32_t address) {
  // Saved because the loop overwrites the pending fields; they are put back at the end without
  // touching the pending range itself.
  int32_t pendingAddress = handle->pendingLockAddress;
  int32_t pendingLength = handle->pendingLockLength;
  if (address == 0) address = handle->currentAddress;
  if (address == 0) return;
  // The pending lock is not a kept lock; it goes at the end of the call.
  if (pendingLength != 0 && address == pendingAddress) return;
  LockChunk* previous = nullptr;
  LockChunk* chunk = &handle->heldLocks;
  while (chunk != nullptr) {
    for (int32_t i = 0; i < chunk->count;) {
      size_t index = static_cast<size_t>(i);
      if (address != -1 && chunk->lockAddresses[index] != address) {
        ++i;
        continue;
      }
      SetPending(handle, chunk->lockAddresses[index], chunk->lockLengths[index]);
      RecLock_DropPending(handle);
      // The last entry fills the gap, keeping entries dense from 0 to count - 1. With three
      // entries, releasing index 0 moves entry 2 there and leaves count 2.
      size_t last = static_cast<size_t>(--chunk->count);
      chunk->lockAddresses[index] = chunk->lockAddresses[last];
      chunk->lockLengths[index] = chunk->lockLengths[last];
      chunk->lockAddresses[last] = 0;
      chunk->lockLengths[last] = 0;
      if (address != -1) break;  // one entry per chunk; -1 looks at the same index again
    }
    // The first chunk is part of the handle and is never deleted, even when empty. After an unlink
    // `previous` stays put, so the next empty chunk is unlinked from it too.
    if (previous != nullptr && chunk->count == 0) {
      previous->nextChunk = chunk->nextChunk;
      Frame_Delete(chunk);
      chunk = previous->nextChunk;
      continue;
    }
    previous = chunk;
    chunk = chunk->nextChunk;
  }
  SetPending(handle, pendingAddress, pendingLength);
}

bool RecLock_IsHeld(const FileHandle* handle, int32_t address) {
  for (const LockChunk* chunk = &handle->heldLocks; chunk != nullptr; chunk = chunk->nextChunk)
    for (int32_t i = 0; i < chunk->count; ++i)
      if (chunk->lockAddresses[static_cast<size_t>(i)] == address) return true;
  return false;
}

// Frees memory only: no range is unlocked, and the entries of the first chunk stay.
void RecLock_FreeChunks(FileHandle* handle) {
  LockChunk* chunk = handle->heldLocks.nextChunk;
  handle->heldLocks.nextChunk = nullptr;
  while (chunk != nullptr) {
    LockChunk* next = chunk->nextChunk;
    Frame_Delete(chunk);
    chunk = next;
  }
}
