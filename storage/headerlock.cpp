// headerlock.cpp - header-lock periods, change detection through the change
// counter, and the release of idle handles.
#include "storage/headerlock.h"

#include <array>
#include <cstring>
#include <vector>

#include "frame/bytes.h"
#include "frame/contract.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "frame/walk.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/journal.h"
#include "storage/reclock.h"

namespace {

constexpr uint16_t kNoPeriod = NO_FILE_LOCK | EXCLUSIVE;  // handles that never lock
constexpr int kLockRetries = 18000;                       // 10 ms apart: about three minutes

bool TryHeaderByte(FileHandle* handle) {
  return Os_TryLock(handle->fileDescriptor, HEADER_LOCK_OFFSET, 1);
}

void UnlockHeaderByte(FileHandle* handle) {
  Os_Unlock(handle->fileDescriptor, HEADER_LOCK_OFFSET, 1);
}

// A header view that met the file cut short (Os_ViewIntact false) shows zeros
// for the pages it found missing: it is mapped anew once the file holds a
// header again, and kept until then (Os_ReadView declines it, and the header
// is read from the file). Only the handle's owner reads its view.
void RenewHeaderView(FileHandle* handle) {
  if (handle->headerView == nullptr || Os_ViewIntact(handle->headerView)) return;
  if (Os_Length(handle->fileDescriptor) < kHeaderSize) return;
  Os_UnmapView(handle->headerView, kHeaderSize);
  handle->headerView = Os_MapView(handle->fileDescriptor, kHeaderSize);
}

// Where the run of zero bytes that ends a header begins (kHeaderSize: none).
int ZeroTailStart(const uint8_t* header) {
  int start = kHeaderSize;
  while (start > 0 && header[start - 1] == 0) --start;
  return start;
}

// Reads the 256 header bytes at offset 0; raises 14 when the offset cannot be
// reached and 15 for a short read.
// The header's view serves it without a read where there is one. A file cut
// inside the header's page shows zeros in the view from the cut on, without a
// fault: a header from the view whose closing zeros reach further back than
// the last header's is read from the file, which tells a file shorter than
// its header (15) from a field that went back to 0. Closing zeros that the
// last header has as well lose nothing: the header taken is the file's up to
// the cut and the last known one after it, and every block lies beyond the
// file's end, where each read fails.
void ReadHeader(FileHandle* handle, uint8_t* into, int seekRetries) {
  if (Os_ReadView(handle->headerView, 0, into, kHeaderSize) &&
      ZeroTailStart(into) >= ZeroTailStart(handle->headerImage.data()))
    return;
  RenewHeaderView(handle);
  int64_t got = Os_ReadAt(handle->fileDescriptor, into, kHeaderSize, 0);
  for (int retry = 0; got == OS_SEEK_FAILED && retry < seekRetries; ++retry) {
    Os_Sleep(100);
    got = Os_ReadAt(handle->fileDescriptor, into, kHeaderSize, 0);
  }
  if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  if (got != kHeaderSize) Frame_Raise(LQF_ERR_READ);
}

bool SameCounter(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + HDR_CHANGE_COUNTER, b + HDR_CHANGE_COUNTER, 4) == 0;
}

// Whether the journal must be looked at before the period reads anything:
// the file changed under the handle (perhaps by a process that died half
// way), or the handle knows of a live journal. An indexed file has no change
// counter: its journal is looked at whenever there is one.
bool MayHoldLiveJournal(const FileHandle* handle, const uint8_t* before) {
  const Journal* journal = handle->journal;
  if (journal == nullptr) return false;
  if (journal->suspect) return true;
  if (handle->stateFlags & NO_CHANGE_COUNTER) return journal->descriptor > 0;
  return !SameCounter(before, handle->headerImage.data());
}

// While a period's changes are taken back, an error raised inside (a segment
// file that cannot be opened) only ends that work: the release steps are not
// run again, and the thread's last error stays the one that ended the call.
struct TakingBack {
  ThreadContext* context;
  FileHandle* releasing;
  int32_t lastError;
  explicit TakingBack(FileHandle* handle)
      : context(Frame_GetContext()),
        releasing(context != nullptr ? context->releasing : nullptr),
        lastError(context != nullptr ? context->lastError : 0) {
    if (context != nullptr) context->releasing = handle;
  }
  ~TakingBack() {
    if (context == nullptr) return;
    context->releasing = releasing;
    context->lastError = lastError;
  }
  TakingBack(const TakingBack&) = delete;
  TakingBack& operator=(const TakingBack&) = delete;
};

// An exclusive handle takes no header lock; each call begins here. A live
// journal found at the open is put back first.
void BeginExclusiveCall(FileHandle* handle) {
  Journal_BeginCall(handle);
  Cache_BeginCall(handle);
  if (handle->journal != nullptr && handle->journal->suspect) {
    if (Journal_RecoverIfLive(handle)) Cache_Invalidate(handle);
    Journal_BeginPeriod(handle);
  }
  handle->periodHeader = handle->headerImage;
  // Between header writes the last automatic number lives in the handle
  // alone: a call taken back returns to it, not to the header's older copy.
  Bytes_Put32(&handle->periodHeader[HDR_LAST_AUTO_NUMBER], handle->lastAutoNumber);
  handle->periodHeaderChanged = (handle->stateFlags & HEADER_CHANGED) != 0;
}

// Takes a failed call of an exclusive handle back: its blocks in the cache,
// its direct writes and the files' lengths, its header image. When that
// cannot be done, the file goes back to the last checkpoint instead and the
// cache is emptied: the calls since then are lost, the file stays sound.
void AbortExclusiveCall(FileHandle* handle) noexcept {
  TakingBack guard(handle);
  try {
    Cache_UndoCall(handle);
    Journal_UndoCall(handle);
    Handle_TakeHeader(handle, handle->periodHeader);
    if (handle->periodHeaderChanged)
      handle->stateFlags |= HEADER_CHANGED;
    else
      handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  } catch (...) {
    Journal_Rollback(handle);
    Cache_Invalidate(handle);
    if (handle->cache != nullptr) handle->cache->callUndoCount = 0;
    Journal_BeginPeriod(handle);
  }
  handle->currentDataBlock = 0;
}

// Takes back everything a shared handle's period changed (storage/journal.h);
// the cache forgets what it held of the period.
void TakeBackPeriod(FileHandle* handle) noexcept {
  TakingBack guard(handle);
  const bool changed =
      (handle->journal != nullptr && handle->journal->started) || Cache_AnyDirty(handle);
  Journal_Rollback(handle);
  if (changed) {
    Cache_Invalidate(handle);
    handle->currentDataBlock = 0;
  }
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
}

// Writes every changed block and, when it changed, the header: a period that
// writes blocks writes the header before the first of them (Cache_WriteBack)
// and here again, the change counter moving on each time.
void WriteAllBack(FileHandle* handle) {
  Cache_WriteAll(handle);
  if (handle->stateFlags & HEADER_CHANGED) {
    handle->headerTouched = 0;
    Header_Touch(handle);
  }
}

}  // namespace

void Header_Lock(FileHandle* handle) {
  Frame_TakeHandle(handle);
  if (handle->stateFlags & NO_FILE) {
    handle->stateFlags |= HEADER_LOCKED | NO_FILE_LOCK;
    return;
  }
  if (handle->stateFlags & EXCLUSIVE) {
    BeginExclusiveCall(handle);
    return;
  }
  if (handle->stateFlags & (NO_FILE_LOCK | HEADER_LOCKED)) return;
  if (!TryHeaderByte(handle)) {
    // Idle handles of this process may hold the byte: let them go first.
    Frame_ReleaseHandle(handle);
    Header_ReleaseIdle(handle->environment);
    Frame_TakeHandle(handle);
    bool locked = TryHeaderByte(handle);
    if (!locked && (handle->environment->checkLock.load() & CHECK_LOCK_HEADER_FAIL_AT_ONCE))
      Frame_Raise(LQF_ERR_HEADER_BUSY);
    for (int attempt = 0; !locked && attempt < kLockRetries; ++attempt) {
      Os_Sleep(10);
      locked = TryHeaderByte(handle);
    }
    if (!locked) Frame_Raise(LQF_ERR_HEADER_BUSY);
  }
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  std::array<uint8_t, kHeaderSize> before = handle->headerImage;
  // The byte is ours from here; HEADER_LOCKED is not set yet, so a failing
  // reload or recovery gives the byte back here.
  try {
    Header_Reload(handle);
    // A period that a dead process left half done is put back before
    // anything reads the file.
    if (MayHoldLiveJournal(handle, before.data())) Journal_RecoverIfLive(handle);
  } catch (const LqfError&) {
    UnlockHeaderByte(handle);
    throw;
  }
  if (!SameCounter(before.data(), handle->headerImage.data())) {
    // Another program changed the file: the handle's blocks and its open data
    // block may be gone (a file cut short, or put back to an older copy).
    Cache_Invalidate(handle);
    handle->currentDataBlock = 0;
  }
  handle->periodHeader = handle->headerImage;
  Journal_BeginPeriod(handle);
  handle->generationSeen = handle->environment->generation.load();
  handle->stateFlags |= HEADER_LOCKED;
}

void Header_Reload(FileHandle* handle) {
  if (handle->ownerThread != Frame_GetContext()) Frame_TakeHandle(handle);
  if (handle->stateFlags & (kNoPeriod | HEADER_LOCKED)) return;
  std::array<uint8_t, kHeaderSize> fresh{};
  ReadHeader(handle, fresh.data(), 10);
  Handle_TakeHeader(handle, fresh);
}

void Header_Unlock(FileHandle* handle) {
  if (handle == nullptr) return;
  RecLock_DropPending(handle);
  if ((handle->stateFlags & (EXCLUSIVE | NO_FILE)) == EXCLUSIVE) {
    if (Journal_Size(handle) > kJournalCheckpointBytes) Header_Checkpoint(handle);
    Frame_ReleaseHandle(handle);
    return;
  }
  if ((handle->stateFlags & NO_FILE_LOCK) || !(handle->stateFlags & HEADER_LOCKED)) {
    Frame_ReleaseHandle(handle);
    return;
  }
  // The period being ended is this thread's.
  LQF_ASSERT(handle->ownerThread == Frame_GetContext());
  bool wake = handle->stateFlags & FLUSH_REQUESTED;
  handle->stateFlags &= static_cast<uint16_t>(~FLUSH_REQUESTED);
  WriteAllBack(handle);
  Journal_Commit(handle);
  UnlockHeaderByte(handle);
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_LOCKED);
  Environment* environment = handle->environment;
  Frame_ReleaseHandle(handle);
  if (wake) {
    // Let waiting processes in before this process locks again.
    Header_ReleaseIdle(environment);
    Os_Sleep(10);
  }
}

void Header_GiveUpPeriod(FileHandle* handle) {
  RecLock_DropPending(handle);
  if (!(handle->stateFlags & HEADER_LOCKED) || (handle->stateFlags & kNoPeriod)) return;
  TakeBackPeriod(handle);
  UnlockHeaderByte(handle);
  handle->stateFlags &= static_cast<uint16_t>(~(HEADER_LOCKED | FLUSH_REQUESTED));
}

void Header_Checkpoint(FileHandle* handle) {
  WriteAllBack(handle);
  Journal_Commit(handle);
  handle->headerTouched = 0;
  Journal_BeginPeriod(handle);
}

void Header_Abort(FileHandle* handle) noexcept {
  RecLock_DropPending(handle);
  if (handle->stateFlags & (NO_FILE | NO_FILE_LOCK)) {
    Frame_ReleaseHandle(handle);
    return;
  }
  if (handle->stateFlags & EXCLUSIVE) {
    AbortExclusiveCall(handle);
    Frame_ReleaseHandle(handle);
    return;
  }
  if (handle->stateFlags & HEADER_LOCKED) {
    TakeBackPeriod(handle);
    UnlockHeaderByte(handle);
    handle->stateFlags &= static_cast<uint16_t>(~(HEADER_LOCKED | FLUSH_REQUESTED));
  }
  Frame_ReleaseHandle(handle);
}

void Header_ReleaseIdle(Environment* environment) {
  Walk_OpenHandles(
      environment,
      [](FileHandle* other) {
        return other->ownerThread == nullptr &&
               !(other->stateFlags & (READ_ONLY_OPEN | kNoPeriod)) &&
               (other->stateFlags & HEADER_LOCKED);
      },
      [](FileHandle* other) {
        Frame_TakeHandle(other);
        other->stateFlags &= static_cast<uint16_t>(~FLUSH_REQUESTED);
        Header_Unlock(other);
      });
}

bool Header_Held(const FileHandle* handle) {
  return handle->ownerThread == Frame_GetContext() &&
         (handle->stateFlags & (HEADER_LOCKED | EXCLUSIVE)) != 0;
}

bool Header_IsCurrent(FileHandle* handle) {
  if (handle->stateFlags & (kNoPeriod | HEADER_LOCKED | NO_FILE)) return true;
  // A journal left live: only a period may read the file, after putting it back.
  if (handle->journal != nullptr && handle->journal->suspect) return false;
  Environment* environment = handle->environment;
  int32_t generation = environment->generation.load();
  // Trusting the generation is only sound while a flush thread advances it.
  if (environment->burst.load() == 1 && environment->flushThreadRunning.load() == 1 &&
      handle->generationSeen == generation)
    return true;
  std::array<uint8_t, kHeaderSize> current{};
  if (!Os_ReadView(handle->headerView, HDR_CHANGE_COUNTER, &current[HDR_CHANGE_COUNTER], 4))
    ReadHeader(handle, current.data(), 0);
  if (!SameCounter(current.data(), handle->headerImage.data())) return false;
  handle->generationSeen = generation;
  return true;
}
