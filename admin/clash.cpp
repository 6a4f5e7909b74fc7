// clash.cpp - which unique key a record would clash on: the checks of an
// insert (records/write.cpp) made again without changing anything, so that a
// duplicate is reported with the key, the value and the record that holds it.
#include "admin/clash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "admin/failure.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "storage/headerlock.h"
#include "storage/record.h"

namespace {

using Value = std::array<uint8_t, 260>;

// The record's bytes that key `key`'s segments take, before folding.
Bytes SourceBytes(const FileHandle& handle, std::span<const uint8_t> image, int32_t key) {
  Bytes bytes;
  const auto k = static_cast<size_t>(key);
  for (int32_t s = handle.layout.firstSegments[k];
       s < handle.layout.firstSegments[k] + handle.layout.segmentCounts[k]; ++s) {
    const KeyField field = Key_LocateField(handle, image, s);
    const size_t length =
        std::min<size_t>(field.length, handle.layout.segLengths[static_cast<size_t>(s)] & 0x7F);
    bytes.insert(bytes.end(), image.begin() + static_cast<ptrdiff_t>(field.start),
                 image.begin() + static_cast<ptrdiff_t>(field.start + length));
  }
  return bytes;
}

}  // namespace

std::optional<AdminClash> Admin_FindClash(FileHandle* handle, const Bytes& key, const Bytes& data) {
  if (!Kind_IsKeyed(handle->kind)) return std::nullopt;  // no keys to clash on
  const auto keyArea = static_cast<size_t>(handle->layout.keyAreaLength);
  const auto imageSize = static_cast<size_t>(handle->recordImageSize);
  if (key.size() > keyArea) return std::nullopt;
  // The record image of the insert (its first piece: keys never reach
  // further).
  std::vector<uint8_t> image(imageSize, 0);
  image[0] = static_cast<uint8_t>(key.size());
  std::copy(key.begin(), key.end(), image.begin() + 1);
  const size_t first = std::min(data.size(), static_cast<size_t>(handle->maxDataLength));
  Bytes_Put16(image.data() + keyArea + 1, static_cast<uint32_t>(first));
  std::copy_n(data.begin(), first, image.begin() + static_cast<ptrdiff_t>(keyArea + 3));
  const std::span<const uint8_t> record(image);

  Header_Lock(handle);
  KeyCursor& cursor = handle->keyCursor;
  std::optional<AdminClash> clash;
  const bool duplicates = handle->layout.keyFlags[0] & KEY_DUPLICATES;
  for (int32_t k = 0; k <= handle->layout.highestKey && !clash; ++k) {
    if (k == 0 ? duplicates : !(handle->layout.keyFlags[static_cast<size_t>(k)] & KEY_UNIQUE))
      continue;
    Key_Select(handle, cursor, k);
    Value value{};
    Key_Build(*handle, cursor, record,
              std::span<uint8_t>(value.data(), static_cast<size_t>(handle->layout.keyBufferSize)),
              0, 0);
    if (k >= 1 && value[0] == 0) continue;                      // an empty value is not indexed
    if (k >= 1) value[0] = static_cast<uint8_t>(value[0] - 4);  // without the address suffix
    const std::span<const uint8_t> sought(value.data(), static_cast<size_t>(cursor.keyValueSize));
    const int32_t found =
        k == 0 ? Key_Search(handle, cursor, sought, 0) : Key_Exists(handle, cursor, sought);
    if (found != 0) continue;
    AdminClash one;
    one.key = k;
    one.value = SourceBytes(*handle, record, k);
    // The record that holds the value: its key area as it was written.
    if (handle->maxDataLength > 0 && cursor.foundAddress != 0 &&
        StoredRecord_Read(handle, -cursor.foundAddress) == 0) {
      const size_t length =
          std::min<size_t>(handle->recordImage[0] & RECORD_KEY_LENGTH_MASK, keyArea);
      one.holder.assign(handle->recordImage + 1, handle->recordImage + 1 + length);
    } else if (k == 0) {
      one.holder = key;
    }
    clash = one;
  }
  Header_Unlock(handle);
  return clash;
}
