// position.cpp - the handle's position: seeking by a key value or switching
// to storage order, and saving and restoring the position as a 32-bit value.
//
// A key-order position is anchored on `positionKey`, the key value at the
// position in stored form (length byte 0xFF: no position yet): every read
// searches the key tree for it again. `currentAddress` names the record there;
// `currentBlock` and `currentIndex` the key entry, when known.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "records/indexed.h"
#include "records/keyzero.h"
#include "records/protocol.h"
#include "records/records.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/record.h"
#include "views/view.h"

namespace {

// Whether key k's values carry a 4-byte suffix that is not the caller's:
// the record address of an alternate key, the sequence of duplicates on key 0.
bool HasSuffix(const FileHandle* handle, int32_t k) {
  return k != 0 || (handle->layout.keyFlags[0] & KEY_DUPLICATES);
}

// Searches the selected key for the caller's key bytes and moves the position
// to where the search stands.
int32_t KeySeek(FileHandle* handle, const uint8_t* key, int32_t length) {
  ThreadContext* context = Frame_GetContext();
  KeyCursor& cursor = handle->keyCursor;
  size_t valueSize = static_cast<size_t>(cursor.keyValueSize);
  uint8_t* work = handle->workKey;
  std::memset(work, 0, static_cast<size_t>(handle->layout.keyBufferSize));
  const int32_t copied = std::min(length, handle->layout.keyBufferSize - 1);
  if (copied > 0) std::memcpy(work + 1, key, static_cast<size_t>(copied));
  work[0] = static_cast<uint8_t>(cursor.padSegments ? cursor.keyValueSize - 1 : length);
  Key_Collate(*handle, cursor, std::span<uint8_t>(work, valueSize));
  std::span<const uint8_t> value(work, valueSize);
  int32_t k = cursor.keyNumber;
  int32_t result = HasSuffix(handle, k) ? Key_Exists(handle, cursor, value)
                                        : Key_Search(handle, cursor, value, 0);
  handle->currentKey = cursor.foundKeyNumber;
  handle->currentAddress = cursor.foundAddress;
  handle->currentBlock = cursor.foundBlock;
  handle->currentIndex = cursor.foundIndex;
  std::memcpy(handle->positionKey, handle->foundKey, valueSize);
  if (result == 0) return 0;
  // Not found: the position is the value sought, between two entries. This
  // is a result, not an unwound error.
  std::memcpy(handle->positionKey, work, valueSize);
  context->lastError = result;
  return -1;
}

// The key value of the stored record at `position` (in recordImage) in the
// current key's order, for LQF_setpos. With duplicates on key 0 it is the
// record's own entry, sequence suffix included, so that the position comes
// back to this record and not to the first of its equals (3 when that entry
// is missing). In key order the tree must hold the record under that value
// (an empty alternate value, a record not in the key's order, needs none):
// otherwise a walk that restored the position would go back to where the
// value sorts and could come round to it again (11). The position is as it
// was after a raise.
void RecordValue(FileHandle* handle, int32_t position, bool keyOrder, std::span<uint8_t> value) {
  const int32_t k = handle->currentKey;
  if (keyOrder && k == 0 && (handle->layout.keyFlags[0] & KEY_DUPLICATES)) {
    KeyZero_OwnValue(handle, handle->recordImage, position, nullptr, value);
    return;
  }
  Key_Build(
      *handle, handle->keyCursor,
      std::span<const uint8_t>(handle->recordImage, static_cast<size_t>(handle->recordImageSize)),
      value, position, 0);
  if (keyOrder && (value[0] != 0 || k == 0) &&
      (Key_Search(handle, handle->keyCursor, value, 0) != 0 ||
       handle->keyCursor.foundAddress != position))
    Frame_Raise(LQF_ERR_KEY_ADDRESS);
}

// The value LQF_setpos gives the position: the record's value, except when
// the handle stands on that very record in key order under another value.
// Then the tree holding the record under that other value as well is damage
// (11); otherwise (a tree whose search cannot find the entry the step
// reached, or another process changed the record since it was read) the
// position does not go back: a walk that saves and restores its position
// after every few records must still end.
void PositionValue(FileHandle* handle, int32_t position, std::span<uint8_t> value) {
  const bool keyOrder = !(handle->stateFlags & PHYSICAL_ORDER);
  RecordValue(handle, position, keyOrder, value);
  const uint8_t* here = handle->positionKey;
  const auto size = value.size();
  if (!keyOrder || handle->currentAddress != position || here[0] == KEY_END_LENGTH ||
      std::memcmp(here, value.data(), size) == 0)
    return;
  std::array<uint8_t, kMaxKeyBuffer> standing{};
  std::memcpy(standing.data(), here, size);
  const std::span<const uint8_t> standingValue(standing.data(), size);
  if (Key_Search(handle, handle->keyCursor, standingValue, 0) == 0 &&
      handle->keyCursor.foundAddress == position)
    Frame_Raise(LQF_ERR_KEY_ADDRESS);
  if (Key_Compare(value.data(), standing.data(), static_cast<int32_t>(size) - 1) < 0)
    std::memcpy(value.data(), standing.data(), size);
}

}  // namespace

int32_t Records_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number) {
  if (handle->kind == HandleKind::View) return View_Seek(handle, key, length, number);
  if (handle->kind == HandleKind::Indexed) return Indexed_Seek(handle, key, length, number);
  if (number == SEEK_PHYSICAL) {
    if (handle->kind == HandleKind::KeyedFixed) Frame_Raise(LQF_ERR_KEY_NUMBER);
    handle->stateFlags |= PHYSICAL_ORDER;
    handle->currentAddress = 512;  // block 512, slot 0: before the first slot
    std::memset(handle->positionKey, 0, static_cast<size_t>(handle->layout.keyBufferSize));
    return 0;
  }
  handle->stateFlags &= static_cast<uint16_t>(~PHYSICAL_ORDER);
  int32_t k = handle->currentKey;
  if (number > 0) {
    k = number - 1;
    if (k > handle->layout.highestKey) Frame_Raise(LQF_ERR_KEY_NUMBER);
  }
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, k);
  int32_t room = cursor.keyValueSize - length - (HasSuffix(handle, k) ? 4 : 0);
  if (length < 0 || room < 0) Frame_Raise(LQF_ERR_LENGTH);
  if (cursor.padSegments && length >= cursor.keyValueSize) Frame_Raise(LQF_ERR_LENGTH);
  if (key == nullptr && length > 0) Frame_Raise(LQF_ERR_KEY);
  auto bytes = static_cast<const uint8_t*>(key);
  auto seek = [&] {
    Key_Select(handle, cursor, k);
    return KeySeek(handle, bytes, length);
  };
  if (handle->stateFlags & (NO_FILE_LOCK | HEADER_LOCKED | EXCLUSIVE))
    return Protocol_Locked(handle, seek);
  return Protocol_Optimistic(handle, seek);
}

int32_t Records_GetPos(FileHandle* handle) {
  if (handle->kind == HandleKind::View) return View_GetPos(handle);
  if (handle->kind == HandleKind::Indexed) return handle->currentAddress;  // the record number
  if (handle->maxDataLength == 0) return handle->currentBlock + handle->currentIndex;
  return handle->currentAddress;
}

namespace {

int32_t SetPosOnce(FileHandle* handle, int32_t position) {
  Header_Lock(handle);
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, handle->currentKey);
  size_t valueSize = static_cast<size_t>(cursor.keyValueSize);
  if (handle->maxDataLength == 0) {
    // A key-only file: the value is a key block address plus an entry index.
    int32_t block = position & 0x7FFFFF00;
    int32_t index = position & 0xFF;
    CacheBuffer* buffer = Cache_Fetch(handle, block, BLOCK_KEY);
    int32_t count = buffer->image[kKeyBlockCountOffset];
    if (count > cursor.maxEntries) Frame_Raise(LQF_ERR_KEY_ADDRESS);  // a damaged block
    if (index >= count) Frame_Raise(LQF_ERR_EOF);                     // no entry there
    const uint8_t* entry = buffer->image.data() + kKeyBlockEntries +
                           static_cast<size_t>(index) * static_cast<size_t>(cursor.entrySize);
    handle->currentAddress = 0;
    handle->currentBlock = block;
    handle->currentIndex = index;
    std::memcpy(handle->positionKey, entry + kKeyEntryLength, valueSize);
  } else {
    int32_t result = StoredRecord_Read(handle, position);
    // A continuation piece is no record of its own.
    if (result == 0 && (handle->recordImage[0] & RECORD_PIECE)) result = LQF_ERR_KEY;
    if (result != 0) {
      Header_Unlock(handle);
      return result;  // the position is unchanged
    }
    std::array<uint8_t, kMaxKeyBuffer> value{};
    PositionValue(handle, position, std::span<uint8_t>(value.data(), valueSize));
    std::memcpy(handle->positionKey, value.data(), valueSize);
    handle->currentAddress = position;
    handle->currentBlock = 0;
    handle->currentIndex = 0;
  }
  Header_Unlock(handle);
  return 0;
}

}  // namespace

int32_t Records_SetPos(FileHandle* handle, int32_t position) {
  if (handle->kind == HandleKind::View) return View_SetPos(handle, position);
  if (handle->kind == HandleKind::Indexed) {
    // A record number: checked when the record is read.
    handle->currentAddress = position;
    return 0;
  }
  return Protocol_Restartable(handle, [&] { return SetPosOnce(handle, position); });
}
