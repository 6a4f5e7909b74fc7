// headerlock.cpp - header-lock periods, change detection through the change
// counter, and the release of idle handles.
#include "storage/headerlock.h"

#include <array>
#include <cstring>
#include <vector>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/reclock.h"
#include "storage/walk.h"

namespace {

constexpr uint16_t kNoPeriod = NO_FILE_LOCK | EXCLUSIVE;  // handles that never lock
constexpr int kLockRetries = 18000;                       // 10 ms apart: about three minutes

bool TryHeaderByte(FileHandle* handle) {
  return Os_TryLock(handle->fileDescriptor, HEADER_LOCK_OFFSET, 1);
}

void UnlockHeaderByte(FileHandle* handle) {
  Os_Unlock(handle->fileDescriptor, HEADER_LOCK_OFFSET, 1);
}

// Reads the 256 header bytes at offset 0; raises 14 when the offset cannot be
// reached and 15 for a short read.
void ReadHeader(FileHandle* handle, uint8_t* into, int seekRetries) {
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

}  // namespace

void Header_Lock(FileHandle* handle) {
  Frame_TakeHandle(handle);
  if (handle->isView) {
    handle->stateFlags |= HEADER_LOCKED | NO_FILE_LOCK;
    return;
  }
  if (handle->stateFlags & (kNoPeriod | HEADER_LOCKED)) return;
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
  // reload gives the byte back here.
  try {
    Header_Reload(handle);
  } catch (const LqfError&) {
    UnlockHeaderByte(handle);
    throw;
  }
  if (!SameCounter(before.data(), handle->headerImage.data())) Cache_Invalidate(handle);
  handle->periodHeader = handle->headerImage;
  handle->generationSeen = handle->environment->generation.load();
  handle->stateFlags |= HEADER_LOCKED;
}

void Header_Reload(FileHandle* handle) {
  if (handle->ownerThread != Frame_GetContext()) Frame_TakeHandle(handle);
  if (handle->stateFlags & (kNoPeriod | HEADER_LOCKED)) return;
  uint8_t segmentsBefore = handle->headerImage[HDR_HIGHEST_SEGMENT];
  std::array<uint8_t, kHeaderSize> fresh{};
  ReadHeader(handle, fresh.data(), 10);
  handle->headerImage = fresh;
  handle->lastAutoNumber = Bytes_Get32(handle->headerImage.data() + HDR_LAST_AUTO_NUMBER);
  // The header is the record count's home; the handle's copy follows it, so
  // that a limit check sees the records other processes added.
  handle->recordCount =
      static_cast<int32_t>(Bytes_Get32(handle->headerImage.data() + HDR_RECORD_COUNT));
  if (handle->headerImage[HDR_HIGHEST_SEGMENT] != segmentsBefore)
    handle->sizeLimit = Segment_MainLength(handle);
  handle->headerTouched = 0;
}

void Header_Unlock(FileHandle* handle) {
  if (handle == nullptr) return;
  RecLock_DropPending(handle);
  if ((handle->stateFlags & kNoPeriod) || !(handle->stateFlags & HEADER_LOCKED)) {
    Frame_ReleaseHandle(handle);
    return;
  }
  bool wake = handle->stateFlags & FLUSH_REQUESTED;
  handle->stateFlags &= static_cast<uint16_t>(~FLUSH_REQUESTED);
  for (CacheBuffer* buffer = handle->cacheList; buffer != nullptr; buffer = buffer->next)
    if (buffer->dirty) Cache_WriteBack(buffer);
  if (handle->stateFlags & HEADER_CHANGED) {
    handle->headerTouched = 0;
    Header_Touch(handle);
  }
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
  handle->headerImage = handle->periodHeader;
  handle->lastAutoNumber = Bytes_Get32(handle->headerImage.data() + HDR_LAST_AUTO_NUMBER);
  handle->recordCount =
      static_cast<int32_t>(Bytes_Get32(handle->headerImage.data() + HDR_RECORD_COUNT));
  handle->headerTouched = 0;
  UnlockHeaderByte(handle);
  handle->stateFlags &= static_cast<uint16_t>(~(HEADER_LOCKED | HEADER_CHANGED));
}

void Header_AbandonPeriod(FileHandle* handle) noexcept {
  RecLock_DropPending(handle);
  if ((handle->stateFlags & HEADER_LOCKED) && !(handle->stateFlags & kNoPeriod)) {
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

bool Header_IsCurrent(FileHandle* handle) {
  if ((handle->stateFlags & (kNoPeriod | HEADER_LOCKED)) || handle->isView) return true;
  Environment* environment = handle->environment;
  int32_t generation = environment->generation.load();
  // Trusting the generation is only sound while a flush thread advances it.
  if (environment->burst.load() == 1 && environment->flushThreadRunning.load() == 1 &&
      handle->generationSeen == generation)
    return true;
  std::array<uint8_t, kHeaderSize> current{};
  ReadHeader(handle, current.data(), 0);
  if (!SameCounter(current.data(), handle->headerImage.data())) return false;
  handle->generationSeen = generation;
  return true;
}

void Header_Touch(FileHandle* handle) {
  handle->mayRestart = false;  // the file is about to change
  if (handle->headerTouched) return;
  uint8_t* header = handle->headerImage.data();
  Header_SetCounter(header, Header_GetCounter(header) + 1);
  Bytes_Put32(header + HDR_LAST_AUTO_NUMBER, handle->lastAutoNumber);
  if (handle->fileFlags & FILE_CHECK_BYTES) {
    Header_SetCheckBytes(header);
  } else {
    header[HDR_FILE_FLAGS] &= static_cast<uint8_t>(~FILE_CHECK_BYTES);
    header[HDR_CHECK_BYTE_1] = 0;
    header[HDR_CHECK_BYTE_2] = 0;
  }
  handle->headerTouched = 1;
  handle->stateFlags |= HEADER_CHANGED;
  Header_Write(handle);
}

void Header_Write(FileHandle* handle) {
  if (!(handle->stateFlags & HEADER_CHANGED)) return;
  uint8_t* header = handle->headerImage.data();
  Bytes_Put32(header + HDR_LAST_AUTO_NUMBER, handle->lastAutoNumber);
  int64_t written = Os_WriteAt(handle->fileDescriptor, header, kHeaderSize, 0);
  if (written == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  // A header that did not reach the file loses the counter, the end address
  // and the roots: that is reported, not passed over.
  if (written != kHeaderSize) Frame_Raise(LQF_ERR_WRITE);
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
}
