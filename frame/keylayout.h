// keylayout.h - the KeyLayout: a keyed file's keys as its key descriptor
// table describes them, and the key area they are built in. A plain value:
// the open fills the handle's (KeyedFile_ReadDescriptors), and the checker
// builds one of its own from the header bytes, without a handle.
#pragma once

#include <array>
#include <cstdint>

// Segment flags (`segFlags`).
inline constexpr uint16_t SEG_UNIQUE = 0x0001;        // unique alternate key (open folds it in)
inline constexpr uint16_t SEG_UPPER_CASE = 0x0002;    // map through upperCaseTable
inline constexpr uint16_t SEG_LOWER_CASE = 0x0004;    // map through lowerCaseTable
inline constexpr uint16_t SEG_ACCENT_FOLD = 0x0008;   // map through accentFoldTable first
inline constexpr uint16_t SEG_REVERSE = 0x0010;       // reverse the bytes (little-endian numbers)
inline constexpr uint16_t SEG_DUPLICATES = 0x0020;    // key 0 allows duplicates (open folds it in)
inline constexpr uint16_t SEG_NULL_EMPTY = 0x0040;    // a null segment empties the key value
inline constexpr uint16_t SEG_NULL_SINGLE = 0x0100;   // the same, in a key of one segment only
inline constexpr uint16_t SEG_AUTO_BINARY = 0x0200;   // automatic binary number; reversed
inline constexpr uint16_t SEG_ZERO_ENDS = 0x0400;     // text ends at its first zero byte
inline constexpr uint16_t SEG_AUTO_DECIMAL = 0x0800;  // automatic decimal number
inline constexpr uint16_t SEG_AUTO_DECIMAL_2 = 0x1000;  // automatic decimal number
inline constexpr uint16_t SEG_SIGNED = 0x2000;          // flip bit 7 of the first byte

// Bit 7 of `segLengths`: the segment is descending (every byte inverted).
inline constexpr uint8_t SEG_DESCENDING = 0x80;

// `keyFlags` bits.
inline constexpr uint8_t KEY_UNIQUE = 0x01;      // unique alternate key
inline constexpr uint8_t KEY_DUPLICATES = 0x20;  // on key 0: duplicates, with a sequence suffix

inline constexpr int kMaxKeys = 16;
inline constexpr int kMaxSegments = 96;
// The longest key K: a full key value's length byte is K, and a length byte
// of 255 marks a key block's end entry, so a key value holds at most 254
// bytes (the open refuses longer keys). The largest key value buffer a
// handle has: 5 + 255 bytes of segments.
inline constexpr int32_t kKeyLengthLimit = 254;
inline constexpr int32_t kMaxKeyBuffer = 260;

struct KeyLayout {
  // The key area at the front of every record image, and the size of each of
  // the handle's key value buffers (5 + the longest key's segments).
  int32_t keyAreaLength = 0;
  int32_t keyBufferSize = 0;
  // Keys 0..highestKey are defined.
  int32_t highestKey = 0;
  // Per key: its length K (segments and suffix), KEY_* flags, and its run of
  // segments (firstSegments[k], segmentCounts[k] of them).
  std::array<uint8_t, kMaxKeys> keyLengths{};
  std::array<uint8_t, kMaxKeys> keyFlags{};
  std::array<uint8_t, kMaxKeys> segmentCounts{};
  std::array<int32_t, kMaxKeys> firstSegments{};
  // Per segment: the data field it is taken from (255: the key area), SEG_*
  // flags, its length with SEG_DESCENDING in bit 7, its offset, and the byte
  // that marks it null.
  std::array<uint8_t, kMaxSegments> segFields{};
  std::array<uint16_t, kMaxSegments> segFlags{};
  std::array<uint8_t, kMaxSegments> segLengths{};
  std::array<uint16_t, kMaxSegments> segOffsets{};
  std::array<uint8_t, kMaxSegments> segNullBytes{};
  // The segment that holds the automatic number, or -1.
  int32_t autoNumberSegment = -1;
  // The byte between data fields, or -1 when fields are length-coded.
  int32_t separator = 138;
};
