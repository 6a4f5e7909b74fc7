// describe.cpp - a file's layout as data (lqfadmin_layout): what lqf info
// shows in words, what lqf info --json and --as-create print, and what a new
// file made like another (lqfadmin_create_like, lqf load --create) copies.
#include <algorithm>
#include <cstring>
#include <string>

#include "admin/failure.h"
#include "admin/layout.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"

namespace {

// Translates a layout between three forms: the header and key tables of an open handle, the flat
// lqfadmin_layout, and the CreateOptions that a new file is made from. Admin_Describe goes from
// the handle to the struct; Admin_OptionsOf goes from the struct to the options, taking each key
// through Admin_KeyOf. The struct keeps the segments of all keys in one array, where a key holds
// its first index and a count. Only the way out of the struct checks counts and ranges.
constexpr int kIndexedKeyArea = 8;         // the record number's digits
// Above every byte value, so it can't be mistaken for a real separator.
constexpr int kNoFieldSeparator = 256;     // an indexed file's record is one field
constexpr int kIndexedRecordLengthAt = 8;  // big-endian 16-bit
constexpr uint8_t kPlainSeparator = 0x8A;  // the separator of files without their own

}  // namespace

lqfadmin_layout Admin_Describe(FileHandle* handle) {
  lqfadmin_layout layout{};
  const uint8_t* header = handle->headerImage.data();
  // All 8 bytes may be in use, with no terminating zero; readers must bound the length, as
  // Admin_OptionsOf does.
  std::memcpy(layout.magic, header + HDR_MAGIC, 8);
  layout.max_records = Bytes_Get32(header + HDR_MAX_RECORDS);
  layout.record_count = Bytes_Get32(header + HDR_RECORD_COUNT);
  if (!Kind_IsKeyed(handle->kind)) {
    layout.kind = LQFADMIN_INDEXED;
    layout.key_area = kIndexedKeyArea;
    layout.record_length = static_cast<int16_t>(Bytes_Get16(header + kIndexedRecordLengthAt));
    layout.separator = kNoFieldSeparator;
    layout.key_count = 1;
    // keys[0] stays zeroed although key_count is 1: an indexed file has no key description to
    // give.
    return layout;
  }
  layout.kind = LQFADMIN_KEYED;
  layout.blocked = handle->kind == HandleKind::KeyedBlocked ? 1 : 0;
  layout.block_size = handle->blockSize;
  layout.key_area = handle->layout.keyAreaLength;
  layout.max_data = handle->maxDataLength;
  layout.fill_percent = static_cast<int8_t>(header[HDR_FILL_PERCENT]);
  layout.separator = handle->layout.separator;
  // Kept beside the separator itself, so that a file which sets 0x8A as its own can be told from
  // one that merely uses the default.
  layout.own_separator = (handle->fileFlags & FILE_OWN_SEPARATOR) != 0;
  layout.fixed_width_keys = (handle->fileFlags & FILE_PAD_SEGMENTS) != 0;
  layout.compressed = (handle->fileFlags2 & FILE2_COMPRESSED) != 0;
  layout.check_bytes = (header[HDR_FILE_FLAGS] & FILE_CHECK_BYTES) != 0;
  layout.always_lock = (header[HDR_FILE_FLAGS_2] & FILE2_ALWAYS_LOCK) != 0;
  layout.last_auto_number = Bytes_Get32(header + HDR_LAST_AUTO_NUMBER);
  layout.segment_files = header[HDR_HIGHEST_SEGMENT];
  layout.dictionary = Bytes_Get32(header + HDR_DICTIONARY_LINK) != 0;
  layout.key_count = handle->layout.highestKey + 1;
  for (int32_t k = 0; k < layout.key_count; ++k) {
    const auto key = static_cast<size_t>(k);
    lqfadmin_key& out = layout.keys[key];
    out.length = handle->layout.keyLengths[key];
    // `duplicates` is set for key 0 alone. An alternate key that admits equal values shows 0 in
    // both `duplicates` and `unique`, so test `unique` for those.
    out.duplicates = k == 0 && (handle->layout.keyFlags[0] & KEY_DUPLICATES) != 0;
    out.unique = k == 0 ? !out.duplicates : (handle->layout.keyFlags[key] & KEY_UNIQUE) != 0;
    // Taken before the key's segments are added, so it is their first index in the struct's array.
    // If key 0 has 2 segments and key 1 has 3, key 1 gets 2 and segment_count ends at 5.
    out.first_segment = layout.segment_count;
    out.segment_count = handle->layout.segmentCounts[key];
    const auto first = static_cast<size_t>(handle->layout.firstSegments[key]);
    for (size_t s = first; s < first + handle->layout.segmentCounts[key]; ++s) {
      lqfadmin_segment& segment = layout.segments[static_cast<size_t>(layout.segment_count++)];
      segment.key = k;
      segment.field = handle->layout.segFields[s];
      segment.offset = handle->layout.segOffsets[s];
      // The stored byte carries flag bits above the length: 0x8A gives a length of 10.
      segment.length = handle->layout.segLengths[s] & 0x7F;
      segment.descending = (handle->layout.segLengths[s] & SEG_DESCENDING) != 0;
      segment.flags = handle->layout.segFlags[s];
      segment.null_byte = handle->layout.segNullBytes[s];
    }
  }
  return layout;
}

lqfadmin_layout Admin_DescribeFile(const std::string& path, const void* password,
                                   int32_t passwordLength) {
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  lqfadmin_layout layout{};
  // Everything wanted is copied out inside the frame, so the result outlives the handle closed
  // below.
  Admin_InFrame(handle.value, "reading the header of " + path,
                [&](FileHandle* file) { layout = Admin_Describe(file); });
  handle.Close(path);
  return layout;
}

// Turns one key of the struct into the form that file creation takes, and fails for a key whose
// segments don't lie wholly inside the array.
KeySpec Admin_KeyOf(const lqfadmin_layout& layout, int32_t key) {
  // A layout may come from a caller: its counts are checked before use.
  if (layout.key_count < 0 || layout.key_count > LQFADMIN_MAX_KEYS || key < 0 ||
      key >= layout.key_count) {
    Admin_FailArgument("key " + std::to_string(key) + ": the layout has " +
                       std::to_string(layout.key_count) + " keys");
  }
  KeySpec keyLayout;
  const lqfadmin_key& k = layout.keys[static_cast<size_t>(key)];
  // Capped so that an overlarge segment_count can't lead past the array; a negative one leaves no
  // valid first segment and is refused below.
  const int32_t segments = std::min<int32_t>(layout.segment_count, LQFADMIN_MAX_SEGMENTS);
  // Compares by subtraction because a sum of two large values could overflow. With 10 segments,
  // first 8 and count 3 are refused, since 3 > 10 - 8. A key without segments passes whatever its
  // first_segment says, as the loop then never runs.
  if (k.segment_count < 0 ||
      (k.segment_count > 0 && (k.first_segment < 0 || k.first_segment >= segments ||
                               k.segment_count > segments - k.first_segment))) {
    Admin_FailArgument("key " + std::to_string(key) + ": segments " +
                       std::to_string(k.first_segment) + " and " + std::to_string(k.segment_count) +
                       " more are not in the layout's " + std::to_string(layout.segment_count));
  }
  for (int32_t s = k.first_segment; s < k.first_segment + k.segment_count; ++s) {
    const lqfadmin_segment& segment = layout.segments[static_cast<size_t>(s)];
    keyLayout.segments.push_back(
        SegmentSpec{segment.field, segment.offset, segment.length, segment.descending != 0,
                    static_cast<uint16_t>(segment.flags), static_cast<uint8_t>(segment.null_byte)});
  }
  return keyLayout;
}

// Inverse of Admin_Describe, as far as creation needs it: the record count, the segment files and
// the dictionary are left behind, as they belong to a file's contents.
CreateOptions Admin_OptionsOf(const lqfadmin_layout& layout) {
  CreateOptions options;
  options.magic = std::string(layout.magic, strnlen(layout.magic, 8));
  options.maxRecords = layout.max_records;
  if (layout.kind == LQFADMIN_INDEXED) {
    options.indexed = true;
    options.recordLength = layout.record_length;
    // Key settings have no meaning for an indexed file, so its key_count is neither used nor
    // checked.
    return options;
  }
  options.fixed = layout.blocked == 0;
  options.blockSize = layout.block_size;
  options.keyAreaLength = layout.key_area;
  options.maxDataLength = layout.max_data;
  options.fillPercent = layout.fill_percent;
  // A negative separator stands for length-coded fields. Otherwise the option is set only when it
  // differs from the default or was the file's own: 0x8A without own_separator leaves it unset, so
  // the new file is not marked as having its own.
  if (layout.separator < 0) {
    options.lengthCoded = true;
  } else if (layout.own_separator || layout.separator != kPlainSeparator) {
    options.separator = layout.separator;
  }
  options.padSegments = layout.fixed_width_keys != 0;
  options.compressed = layout.compressed != 0;
  options.checkBytes = layout.check_bytes != 0;
  options.alwaysLock = layout.always_lock != 0;
  options.lastAutoNumber = layout.last_auto_number;
  // Checked here as well as in Admin_KeyOf, because a negative count would skip the loop and yield
  // options without keys instead of an error.
  if (layout.key_count < 0 || layout.key_count > LQFADMIN_MAX_KEYS)
    Admin_FailArgument("the layout has " + std::to_string(layout.key_count) + " keys");
  for (int32_t k = 0; k < layout.key_count; ++k) options.keys.push_back(Admin_KeyOf(layout, k));
  return options;
}
