// keyvalue.h - key values built from records: where a segment's bytes lie in
// a record image (separated or length-coded fields), how the segments of a
// key are transformed and laid out into a key value with its padding and
// suffixes, how a caller's key value is put into the same stored form, and
// the three character tables (code page 1252) the transformations use.
//
// A key value is K + 1 bytes, K being the key's length (`keyLengths`): a
// length byte L, then K bytes whose first L are significant. Key values sort
// by plain unsigned byte comparison, so the segment flags below turn the
// record's bytes into bytes that compare in the order the key wants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "keyedfile/handle.h"

namespace keyvalue_detail {

struct TableRange {
  uint8_t first;
  uint8_t last;
  uint8_t to;  // the image of `first`; the range maps one to one from there
};

constexpr std::array<uint8_t, 256> MakeTable(std::initializer_list<TableRange> ranges,
                                             bool toSingleByte) {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
  for (const TableRange& range : ranges) {
    for (int b = range.first; b <= range.last; ++b) {
      table[b] = static_cast<uint8_t>(toSingleByte ? range.to : range.to + (b - range.first));
    }
  }
  return table;
}

}  // namespace keyvalue_detail

// Case and accent maps over code page 1252; the identity outside the listed
// rows. No table maps a non-zero byte to zero.
inline constexpr std::array<uint8_t, 256> upperCaseTable =
    keyvalue_detail::MakeTable({{0x61, 0x7A, 0x41},
                                {0x9A, 0x9A, 0x8A},
                                {0x9C, 0x9C, 0x8C},
                                {0xE0, 0xF6, 0xC0},
                                {0xF8, 0xFE, 0xD8},
                                {0xFF, 0xFF, 0x9F}},
                               false);

inline constexpr std::array<uint8_t, 256> lowerCaseTable =
    keyvalue_detail::MakeTable({{0x41, 0x5A, 0x61},
                                {0x8A, 0x8A, 0x9A},
                                {0x8C, 0x8C, 0x9C},
                                {0x9F, 0x9F, 0xFF},
                                {0xC0, 0xD6, 0xE0},
                                {0xD8, 0xDE, 0xF8}},
                               false);

// Every row maps a group of accented letters to one plain letter.
inline constexpr std::array<uint8_t, 256> accentFoldTable = keyvalue_detail::MakeTable(
    {{0x8A, 0x8A, 0x53}, {0x9A, 0x9A, 0x73}, {0x9F, 0x9F, 0x59}, {0xC0, 0xC6, 0x41},
     {0xC7, 0xC7, 0x43}, {0xC8, 0xCB, 0x45}, {0xCC, 0xCF, 0x49}, {0xD1, 0xD1, 0x4E},
     {0xD2, 0xD6, 0x4F}, {0xD9, 0xDC, 0x55}, {0xDD, 0xDD, 0x59}, {0xE0, 0xE6, 0x61},
     {0xE7, 0xE7, 0x63}, {0xE8, 0xEB, 0x65}, {0xEC, 0xEF, 0x69}, {0xF1, 0xF1, 0x6E},
     {0xF2, 0xF6, 0x6F}, {0xF9, 0xFC, 0x75}, {0xFD, 0xFD, 0x79}, {0xFF, 0xFF, 0x79}},
    true);

// A byte as a segment with `flags` compares it: accents dropped first
// (SEG_ACCENT_FOLD), then upper case, or else lower case.
constexpr uint8_t Key_Fold(uint8_t byte, uint16_t flags) {
  if (flags & SEG_ACCENT_FOLD) byte = accentFoldTable[byte];
  if (flags & SEG_UPPER_CASE) return upperCaseTable[byte];
  if (flags & SEG_LOWER_CASE) return lowerCaseTable[byte];
  return byte;
}

// Where a segment's source bytes lie in a record image: `start` counts from
// the image's first byte.
struct KeyField {
  size_t start = 0;
  size_t length = 0;
};

// The source bytes of segment `segment` in `record` (a record image in the
// stored-record layout: key area length byte, key area of `keyAreaLength`
// bytes, 2-byte big-endian data length, data), after field selection and the
// segment's offset, before its length is applied. Never reaches beyond
// `record`: a field cut off by the end of the image (or a length code that
// claims more bytes than the data holds) keeps only the bytes that are there.
KeyField Key_LocateField(const FileHandle& handle, std::span<const uint8_t> record,
                         int32_t segment);

// Field `field` of a record's whole data (0: all of it; 1..254: that field,
// separated by `separator` or, when it is negative, length-coded), with
// `start` counting from the data's first byte. Locates a field in data of
// any length, such as a record's data before it is cut into pieces.
KeyField Key_LocateDataField(std::span<const uint8_t> data, int field, int32_t separator);

// Builds the key value of the cursor's selected key (`keyNumber`, with
// `padSegments`; keyindex/keysearch.h) for the record image into `value`
// (K + 1 bytes). `recordAddress` is the suffix of keys 1 to 15 (0 to search
// regardless of record); a nonzero `newRecord` asks for the sequence suffix
// of key 0 when key 0 allows duplicates. Raises nothing; writes nothing
// beyond the key's K + 1 bytes or beyond `value`.
void Key_Build(const FileHandle& handle, const KeyCursor& cursor, std::span<const uint8_t> record,
               std::span<uint8_t> value, int32_t recordAddress, int32_t newRecord);

// Converts a caller's key value of the cursor's selected key, in place, into stored
// form, segment by segment over its L bytes. No padding, suffix or null test
// is applied, and the length byte is left as it is.
void Key_Collate(const FileHandle& handle, const KeyCursor& cursor, std::span<uint8_t> value);
