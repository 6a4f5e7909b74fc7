// protocol.h - how reads and seeks bracket their access to the file.
//
// Optimistic: without the header lock, then ask Header_IsCurrent whether the
// handle's view of the file still holds; if another process changed the file
// meanwhile (or the attempt failed), the saved position is put back and the
// operation runs again under the header lock. Locked: Header_Lock, the
// operation, Header_Unlock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"

struct SavedPosition {
  int32_t currentKey;
  int32_t currentAddress;
  int32_t currentBlock;
  int32_t currentIndex;
  std::array<uint8_t, kMaxKeyBuffer> positionKey;
};

// The bytes of positionKey a saved position holds: the whole key buffer,
// which the open keeps within kMaxKeyBuffer.
inline size_t Position_KeyBytes(const FileHandle* handle) {
  return std::min(static_cast<size_t>(handle->layout.keyBufferSize), size_t{kMaxKeyBuffer});
}

inline SavedPosition Position_Save(const FileHandle* handle) {
  SavedPosition saved{
      handle->currentKey, handle->currentAddress, handle->currentBlock, handle->currentIndex, {}};
  std::memcpy(saved.positionKey.data(), handle->positionKey, Position_KeyBytes(handle));
  return saved;
}

inline void Position_Restore(FileHandle* handle, const SavedPosition& saved) {
  handle->currentKey = saved.currentKey;
  handle->currentAddress = saved.currentAddress;
  handle->currentBlock = saved.currentBlock;
  handle->currentIndex = saved.currentIndex;
  std::memcpy(handle->positionKey, saved.positionKey.data(), Position_KeyBytes(handle));
}

template <class Operation>
int32_t Protocol_Locked(FileHandle* handle, Operation&& operation) {
  Header_Lock(handle);
  int32_t result = operation();
  Header_Unlock(handle);
  return result;
}

// Runs a record operation that takes the header lock itself, so that it never
// waits for a busy record while it holds the header byte (storage/reclock.h):
// a busy record ends the attempt, the period is given up (what it changed
// taken back) and the position put back, the record is waited for outside
// the period (a minute at most, counted from the first wait of the call), and
// the operation starts over with the record's lock in hand.
template <class Operation>
int32_t Protocol_Restartable(FileHandle* handle, Operation&& operation) {
  struct RestartScope {
    FileHandle* handle;
    ~RestartScope() { handle->mayRestart = false; }
  } scope{handle};
  SavedPosition saved = Position_Save(handle);
  int64_t waitingSince = -1;
  for (;;) {
    handle->mayRestart = true;
    try {
      return operation();
    } catch (const RecordBusy& busy) {
      handle->mayRestart = false;
      Header_GiveUpPeriod(handle);
      Position_Restore(handle, saved);
      handle->continuation = 0;
      handle->lastPieceAddress = 0;
      if (waitingSince < 0) waitingSince = Os_TimeSeconds();
      if (int32_t result = RecLock_Wait(handle, busy.address, busy.length, waitingSince))
        Frame_Raise(result);
    }
  }
}

template <class Operation>
int32_t Protocol_Optimistic(FileHandle* handle, Operation&& operation) {
  Frame_TakeHandle(handle);
  SavedPosition saved = Position_Save(handle);
  try {
    int32_t result = operation();
    if (Header_IsCurrent(handle)) {
      RecLock_DropPending(handle);
      Frame_ReleaseHandle(handle);
      return result;
    }
  } catch (const LqfError&) {
    // The inner return point: the raise has released what the attempt held;
    // the operation runs again under the header lock.
  }
  Position_Restore(handle, saved);
  return Protocol_Locked(handle, operation);
}
