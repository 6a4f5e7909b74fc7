// remove.cpp - removing one record: by its key 0 value, or the current
// record. Every key entry goes first, then the stored record with its pieces,
// all under the header lock; every check and both record reads come before
// the first change.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyupdate.h"
#include "keyindex/keyvalue.h"
#include "records/current.h"
#include "records/keyzero.h"
#include "records/protocol.h"
#include "records/records.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "storage/record.h"

namespace {

// One attempt at the removal (it may start over: see Records_Remove).
int32_t RemoveOnce(FileHandle* handle, const void* key, int32_t keyLength) {
  if (handle->kind == HandleKind::View) Frame_Raise(LQF_ERR_FUNCTION);
  if (!handle->writable) Frame_Raise(LQF_ERR_READ_ONLY);
  if (handle->stateFlags & READ_ONLY_OPEN) Frame_Raise(LQF_ERR_WRITE);
  if (handle->kind == HandleKind::Indexed) Frame_Raise(LQF_ERR_INDEXED);
  handle->stateFlags |= LOCK_RECORDS;
  Header_Lock(handle);
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, 0);
  const auto size = static_cast<size_t>(cursor.keyValueSize);
  const auto imageSize = static_cast<size_t>(handle->recordImageSize);

  std::array<uint8_t, kMaxKeyBuffer> own{};
  const uint8_t* bytes = static_cast<const uint8_t*>(key);
  const bool current = key == nullptr;
  if (current) {
    const CurrentRecord record = Current_Find(handle);
    if (record.address == 0) Frame_Raise(LQF_ERR_LENGTH);
    Key_Select(handle, cursor, 0);
    if (int32_t result = StoredRecord_Read(handle, record.address)) Frame_Raise(result);
    KeyZero_OwnValue(handle, handle->recordImage, record.address, record.KeyZeroEntry(),
                     std::span<uint8_t>(own.data(), own.size()));
    keyLength = own[0];
    bytes = own.data() + 1;
  }
  if (keyLength < 0) Frame_Raise(LQF_ERR_LENGTH);

  // The value sought, in workKey.
  uint8_t* work = handle->workKey;
  if (cursor.padSegments) {
    if (keyLength >= cursor.keyValueSize) Frame_Raise(LQF_ERR_LENGTH);
  } else if (keyLength > cursor.keyValueSize) {
    Frame_Raise(LQF_ERR_LENGTH);
  }
  std::memset(work, 0, static_cast<size_t>(handle->layout.keyBufferSize));
  // A key longer than key 0 matches no entry; its bytes beyond the buffer
  // take no part in the search.
  const int32_t copied = std::min(keyLength, handle->layout.keyBufferSize - 1);
  if (copied > 0) std::memcpy(work + 1, bytes, static_cast<size_t>(copied));
  work[0] = static_cast<uint8_t>(cursor.padSegments ? cursor.keyValueSize - 1 : keyLength);
  if (!current) Key_Collate(*handle, cursor, std::span<uint8_t>(work, size));
  if (Key_Search(handle, cursor, std::span<const uint8_t>(work, size), 0) != 0)
    Frame_Raise(LQF_ERR_KEY);

  handle->currentAddress = 0;
  handle->currentBlock = 0;
  handle->currentIndex = 0;
  if (!current) {
    handle->currentKey = 0;
    std::memcpy(handle->positionKey, handle->foundKey, size);
  }
  const int32_t address = cursor.foundAddress;
  if (int32_t result = StoredRecord_Read(handle, address)) Frame_Raise(result);
  // Without data the record is its key area, held in the key 0 entry found.
  if (handle->maxDataLength == 0)
    KeyZero_KeyOnlyImage(handle, handle->foundKey, handle->recordImage);

  // From here on the file changes. The key 0 entry found above goes first.
  Key_Delete(handle, cursor);
  std::array<uint8_t, kMaxKeyBuffer> value{};
  for (int32_t k = 1; k <= handle->layout.highestKey; ++k) {
    Key_Select(handle, cursor, k);
    const auto keySize = static_cast<size_t>(cursor.keyValueSize);
    value.fill(0);
    Key_Build(*handle, cursor, std::span<const uint8_t>(handle->recordImage, imageSize),
              std::span<uint8_t>(value.data(), keySize), address, 0);
    if (value[0] == 0) continue;  // an empty value has no entry
    if (Key_Search(handle, cursor, std::span<const uint8_t>(value.data(), keySize), 0) == 0)
      Key_Delete(handle, cursor);
  }
  // The stored record with its pieces: the chain is named by the read of the
  // record, which the key deletions above did not touch.
  StoredRecord_Delete(handle, address);
  RecLock_Release(handle, address);
  Header_Unlock(handle);
  return 0;
}

}  // namespace

int32_t Records_Remove(FileHandle* handle, const void* key, int32_t keyLength) {
  return Protocol_Restartable(handle, [&] { return RemoveOnce(handle, key, keyLength); });
}
