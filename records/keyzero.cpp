// keyzero.cpp - finding the key 0 value of a stored record among duplicates.
#include "records/keyzero.h"

#include <algorithm>
#include <cstring>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "records/protocol.h"

namespace {

// Where the sequence suffix stands in key 0's value built from `image`: after
// every segment but the last at its full length, and after the bytes the last
// segment took from the record.
size_t SuffixOffset(const FileHandle* handle, const uint8_t* image) {
  size_t offset = 1;
  int32_t first = handle->layout.firstSegments[0];
  int32_t count = handle->layout.segmentCounts[0];
  std::span<const uint8_t> record(image, static_cast<size_t>(handle->recordImageSize));
  for (int32_t segment = first; segment < first + count; ++segment) {
    size_t length = handle->layout.segLengths[static_cast<size_t>(segment)] & 0x7F;
    if (segment == first + count - 1)
      length = std::min(length, Key_LocateField(*handle, record, segment).length);
    offset += length;
  }
  return offset;
}

}  // namespace

void KeyZero_OwnValue(FileHandle* handle, const uint8_t* image, int32_t address,
                      const uint8_t* entry, std::span<uint8_t> value) {
  KeyCursor& cursor = handle->keyCursor;
  const auto size = static_cast<size_t>(cursor.keyValueSize);
  std::fill(value.begin(), value.end(), 0);
  Key_Build(*handle, cursor,
            std::span<const uint8_t>(image, static_cast<size_t>(handle->recordImageSize)),
            value.first(size), 0, 0);
  const bool duplicates = handle->layout.keyFlags[0] & KEY_DUPLICATES;
  if (entry != nullptr) {
    // With duplicates the value built lacks the suffix: its bytes lead the entry's.
    const bool carries = duplicates ? std::memcmp(entry + 1, value.data() + 1, value[0]) == 0
                                    : std::memcmp(entry, value.data(), size) == 0;
    if (carries) {
      std::memcpy(value.data(), entry, size);
      return;
    }
  }
  if (!duplicates) {
    if (Key_Search(handle, cursor, value.first(size), 0) != 0 || cursor.foundAddress != address)
      Frame_Raise(LQF_ERR_KEY);
    return;
  }
  // The walk among the equals moves the position; it is put back however the
  // walk ends.
  struct Keep {
    FileHandle* handle;
    SavedPosition saved;
    ~Keep() { Position_Restore(handle, saved); }
  } keep{handle, Position_Save(handle)};
  Key_Search(handle, cursor, value.first(size), 1);
  const size_t significant = value[0];
  while (cursor.foundAddress != address) {
    handle->currentBlock = cursor.foundBlock;
    handle->currentIndex = cursor.foundIndex;
    std::memcpy(handle->positionKey, handle->foundKey, size);
    if (Key_Step(handle, cursor, 1) != 0) Frame_Raise(LQF_ERR_KEY);
    if (std::memcmp(handle->foundKey + 1, value.data() + 1, significant) != 0)
      Frame_Raise(LQF_ERR_KEY);
  }
  std::memcpy(value.data(), handle->foundKey, size);
}

void KeyZero_TakeOverSuffix(FileHandle* handle, const uint8_t* image, uint8_t* value,
                            const uint8_t* oldImage, const uint8_t* oldValue) {
  const size_t keyLength = handle->layout.keyLengths[0];  // K, the suffix included
  size_t at = SuffixOffset(handle, image);
  size_t from = SuffixOffset(handle, oldImage);
  if (at + 4 > keyLength + 1 || from + 4 > keyLength + 1) return;  // an empty value
  std::memmove(value + at + 4, value + at, keyLength + 1 - 4 - at);
  std::memcpy(value + at, oldValue + from, 4);
  value[0] = static_cast<uint8_t>(value[0] + 4);
}

void KeyZero_KeyOnlyImage(const FileHandle* handle, const uint8_t* value, uint8_t* image) {
  const auto imageSize = static_cast<size_t>(handle->recordImageSize);
  std::fill(image, image + imageSize, uint8_t{0});
  const auto keyArea = static_cast<size_t>(handle->layout.keyAreaLength);
  const size_t valueBytes = static_cast<size_t>(handle->layout.keyLengths[0]);
  std::memcpy(image + 1, value + 1, std::min(keyArea, valueBytes));
  image[0] = static_cast<uint8_t>(std::min<size_t>(value[0], keyArea));
}
