// keyvalue_test.cpp - key values built from record images: field location in
// separated and length-coded data, segment transformations, padding and
// suffixes, null segments, the character tables, and the stored form of a
// caller's key value. The FileHandle is filled by hand the way the open's
// parse of the key descriptors fills it.
#include "keyindex/keyvalue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "keyedfile/handle.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The value lies outside ASCII, so no field made from a plain literal contains it. Cases whose
// data holds 0x8A as an ordinary byte use field 0, the whole data, where nothing is split.
constexpr uint8_t kSep = 0x8A;
// Written behind the value by Build and compared afterwards, so it must differ from any byte a
// stray write would leave, such as zero padding.
constexpr uint8_t kGuard = 0xCC;

// One segment as the key descriptor table defines it.
struct Segment {
  int key;
  // 1 and up count the fields of the data, 0 takes the whole data with its separators, and 255
  // takes the content of the key area.
  uint8_t field;
  // Bytes skipped at the start of the field. An offset at or past its end gives an empty field,
  // not an error.
  uint16_t offset;
  uint8_t length;  // bit 7: descending
  uint16_t flags = 0;
  // Compared with the field's bytes when SEG_NULL_EMPTY is set: a field made up of this byte alone
  // counts as null, as an empty one does.
  uint8_t nullByte = 0;
};

// Sets the segments of `handle` as the open's parse pass does: per-segment
// fields, segment counts, first segments, key lengths (+ 4 for alternate
// keys, + 4 for key 0 with duplicates) and key flags.
void SetSegments(FileHandle& handle, const std::vector<Segment>& segments) {
  // Counts, lengths and flags are accumulated below, so they must start from zero on each call.
  // The per-segment arrays keep entries of an earlier, longer list, which no key's count reaches
  // any more.
  handle.layout.segmentCounts = {};
  handle.layout.keyLengths = {};
  handle.layout.keyFlags = {};
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    const auto k = static_cast<size_t>(seg.key);
    // The old count is tested, so this runs once per key, at its first segment. A key is held as
    // first segment plus count, so its segments must stand next to each other in the list.
    if (handle.layout.segmentCounts[k]++ == 0) {
      handle.layout.firstSegments[k] = static_cast<int32_t>(s);
      // The 4 bytes of an alternate key are room for the record address. Key 1 with segments of 2
      // and 3 bytes gets 4 + 2 + 3 = 9, and its value takes 10 bytes with the length byte.
      handle.layout.keyLengths[k] = k != 0 ? 4 : 0;
    }
    // Bit 7 is the descending mark and not part of the length: 0x85 adds 5.
    handle.layout.keyLengths[k] += seg.length & 0x7F;
    handle.layout.segFields[s] = seg.field;
    handle.layout.segOffsets[s] = seg.offset;
    handle.layout.segLengths[s] = seg.length;
    handle.layout.segFlags[s] = seg.flags;
    handle.layout.segNullBytes[s] = seg.nullByte;
    handle.layout.keyFlags[k] |= seg.flags & KEY_UNIQUE;
    // One flagged segment is enough to mark key 0, but the 4 bytes for the sequence suffix are
    // added only when the flagged segment is the first of the list. A single 4-byte segment with
    // SEG_DUPLICATES gives K = 8.
    if (k == 0 && (seg.flags & SEG_DUPLICATES) != 0) {
      handle.layout.keyFlags[0] |= KEY_DUPLICATES;
      if (s == 0) handle.layout.keyLengths[0] += 4;
    }
  }
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Fields joined by the default separator.
Bytes Fields(std::initializer_list<Bytes> fields) {
  Bytes data;
  for (const Bytes& field : fields) {
    // The first field is recognised by its address, not its content, so an empty first field, or a
    // later one equal to it, still gets its separator.
    if (&field != fields.begin()) data.push_back(kSep);
    data.insert(data.end(), field.begin(), field.end());
  }
  return data;
}

// Holds the handle and cursor that the calls under test read. A test describes the keys with
// SetSegments, then calls Select, which takes the key length from the layout, and then builds or
// collates; selecting before the segments are set would leave the cursor with a stale size.
class KeyValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 4 bytes of key area the data length stands at bytes 5 and 6 of an image and the data
    // starts at byte 7.
    handle_.layout.keyAreaLength = 4;
    handle_.layout.separator = kSep;
    // Four different bytes make the byte order of a sequence suffix visible. A new record's suffix
    // is this number plus one, 01 02 03 05, and building does not advance it: each case that asks
    // for a suffix expects the same bytes.
    handle_.lastAutoNumber = 0x01020304;
  }
  // What Key_Select leaves in a cursor for key k.
  void Select(int k, int padSegments) {
    cursor_.keyNumber = k;
    // K key bytes plus the length byte in front of them.
    cursor_.keyValueSize = handle_.layout.keyLengths[static_cast<size_t>(k)] + 1;
    cursor_.padSegments = padSegments != 0;
  }

  // A record image: key area content length, the key area (keyAreaLength
  // bytes), the big-endian data length and the data.
  Bytes Record(const Bytes& keyArea, const Bytes& data) const {
    // The length byte counts the content before padding: "K1" is stored as 02 'K' '1' 00 00. That
    // is why field 255 yields two bytes and not four.
    Bytes image{static_cast<uint8_t>(keyArea.size())};
    image.insert(image.end(), keyArea.begin(), keyArea.end());
    image.resize(1 + static_cast<size_t>(handle_.layout.keyAreaLength), 0);
    // High byte first, so 6 bytes of data are announced as 00 06. Two bytes limit the data to
    // 65535.
    image.push_back(static_cast<uint8_t>(data.size() >> 8));
    image.push_back(static_cast<uint8_t>(data.size()));
    image.insert(image.end(), data.begin(), data.end());
    return image;
  }

  Bytes Located(const Bytes& record, int segment) const {
    const KeyField field = Key_LocateField(handle_, record, segment);
    // The range must lie inside the image even for an empty field, whose start is still used to
    // form the iterators below.
    EXPECT_LE(field.start + field.length, record.size());
    return Bytes(record.begin() + static_cast<ptrdiff_t>(field.start),
                 record.begin() + static_cast<ptrdiff_t>(field.start + field.length));
  }

  // Builds the selected key's value into a buffer larger than K + 1 and
  // checks that nothing after the K + 1 bytes was written.
  Bytes Build(const Bytes& record, int32_t address, int32_t newRecord) const {
    // Taken from the layout for the key the cursor names, so Select must have run. The span handed
    // to Key_Build is 8 bytes longer, so the call has to stop by the key length and not by the end
    // of its buffer.
    const size_t size = handle_.layout.keyLengths[static_cast<size_t>(cursor_.keyNumber)] + 1u;
    Bytes value(size + 8, kGuard);
    Key_Build(handle_, cursor_, record, value, address, newRecord);
    for (size_t i = size; i < value.size(); ++i) EXPECT_EQ(value[i], kGuard) << "at " << i;
    // Drops the guard bytes, leaving exactly the K + 1 bytes that a case lists as expected.
    value.resize(size);
    return value;
  }

  KeyCursor cursor_;
  FileHandle handle_;
};

// --- Key_LocateField ------------------------------------------------------

TEST_F(KeyValueTest, LocateSeparatedFields) {
  struct Case {
    uint8_t field;
    uint16_t offset;
    Bytes expected;
  };
  const Case cases[] = {
      {1, 0, Text("AB")}, {2, 0, {}},           {3, 0, Text("CD")},
      {4, 0, {}},         {9, 0, {}},           {3, 1, Text("D")},
      {3, 2, {}},         {3, 300, {}},         {0, 0, {'A', 'B', kSep, kSep, 'C', 'D'}},
      {0, 4, Text("CD")}, {255, 0, Text("K1")}, {255, 1, Text("1")},
  };
  // The two adjacent separators enclose an empty field 2, so "CD" is field 3. Fields 4 and 9 lie
  // past the last one and come back empty.
  const Bytes record = Record(Text("K1"), {'A', 'B', kSep, kSep, 'C', 'D'});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << int{c.field} << " offset " << c.offset);
    // 10 is more than any field here holds, so a shortened result can only come from the offset or
    // the field's end.
    SetSegments(handle_, {{0, c.field, c.offset, 10}});
    EXPECT_EQ(Located(record, 0), c.expected);
  }
}

TEST_F(KeyValueTest, LocateWithFileSeparator) {
  // The layout's separator replaces the default, so 0x8A no longer splits anything.
  handle_.layout.separator = ';';
  SetSegments(handle_, {{0, 2, 0, 10}});
  EXPECT_EQ(Located(Record({}, Text("ab;cd;ef")), 0), Text("cd"));
  // The default separator is an ordinary byte then.
  EXPECT_EQ(Located(Record({}, {'a', kSep, 'b', ';', 'c'}), 0), Text("c"));
}

TEST_F(KeyValueTest, LocateLengthCodedFields) {
  // -1 stands for no separator: each field then begins with a code that tells its length, and a
  // field is reached by stepping over those before it.
  handle_.layout.separator = -1;
  struct Case {
    const char* name;
    Bytes data;
    uint8_t field;
    Bytes expected;
  };
  // Walks as 02 with two bytes, F1 with a length byte of 3 and three bytes, then 92 with three
  // bytes, which ends the data. Field 4 is therefore past the end.
  const Bytes example{0x02, 'A', 'B', 0xF1, 0x03, 'x', 'y', 'z', 0x92, 0x00, 0x00, 0x00};
  // One field per code kind.
  const Bytes codes = Cat({{0x88},
                           {0x9F, 1, 2, 3, 4, 5, 6, 7, 8},
                           {0xA3, 'a', 'b', 'c'},
                           {0xF2, 0x00, 0x02, 'p', 'q'},
                           {0x00},
                           {0x97, 1, 2, 3, 4, 5, 6, 7, 8}});
  // The cases over the codes data depend on each other's lengths: one code stepped over with a
  // wrong size would shift every field behind it. In the cut-off cases a field keeps the bytes
  // present, so 05 'a' 'b' yields "ab" and leaves nothing for field 2.
  const Case cases[] = {
      {"short code", example, 1, Text("AB")},
      {"byte length code", example, 2, Text("xyz")},
      {"0x92 carries 3", example, 3, {0, 0, 0}},
      {"past the data", example, 4, {}},
      {"0x88 carries 0", codes, 1, {}},
      {"0x9F carries 8", codes, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"0xA3 carries 3", codes, 3, Text("abc")},
      {"word length code", codes, 4, Text("pq")},
      {"0x00 carries 0", codes, 5, {}},
      {"0x97 carries 8", codes, 6, {1, 2, 3, 4, 5, 6, 7, 8}},
      // Length codes that claim more than the data holds keep what is there.
      {"short code claims too much", {0x05, 'a', 'b'}, 1, Text("ab")},
      {"field after it is empty", {0x05, 'a', 'b'}, 2, {}},
      {"byte code claims too much", {0x01, 'z', 0xF1, 0xFF, 'a'}, 2, Text("a")},
      {"byte code without its length", {0x01, 'z', 0xF1}, 2, {}},
      {"word code claims too much", {0xF2, 0x7F, 0xFF, 'a', 'b'}, 1, Text("ab")},
      {"word code with half its length", {0xF2, 0x00}, 1, {}},
      {"0x9F with 2 of 8 bytes", {0x9F, 'a', 'b'}, 1, Text("ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSegments(handle_, {{0, c.field, 0, 10}});
    EXPECT_EQ(Located(Record({}, c.data), 0), c.expected);
  }
}

TEST_F(KeyValueTest, LocateStaysInsideShortImages) {
  // Three segments of key 0, picked below by index: 0 is the whole data, 1 the key area and 2 the
  // second field.
  SetSegments(handle_, {{0, 0, 0, 10}, {0, 255, 0, 10}, {0, 2, 0, 10}});
  // A data length field that claims more than the image holds.
  Bytes record = Record({}, Text("ab"));
  // Byte 6 is the low byte of the data length, so the image now claims 64 bytes while two follow.
  record[6] = 0x40;
  EXPECT_EQ(Located(record, 0), Text("ab"));
  // An image cut off inside its length field, and one cut off inside its key
  // area whose length byte claims more.
  EXPECT_EQ(Located(Bytes{0, 0, 0, 0, 0, 0x01}, 0), Bytes{});
  // The length byte says 9, more than both the key area and the two bytes left; the image's end
  // decides.
  EXPECT_EQ(Located(Bytes{9, 'k', 'e'}, 1), Text("ke"));
  EXPECT_EQ(Located(Bytes{}, 1), Bytes{});
  EXPECT_EQ(Located(Bytes{}, 2), Bytes{});
}

// --- Key_Build ------------------------------------------------------------

// How a case calls Key_Build: the selected key, its fixed-width flag, the
// record address and the new-record flag.
struct Call {
  // A case that gives {} for its call gets key 0, no fixed width, address 0 and no new record.
  int key = 0;
  int padSegments = 0;
  int32_t address = 0;
  int32_t newRecord = 0;
};

struct BuildCase {
  const char* name;
  std::vector<Segment> segments;
  Bytes data;  // the record's data; its key area holds "K1"
  Call call;
  // Has K + 1 entries in each case, including the bytes the length byte does not count, so what is
  // written behind the counted part is checked as well.
  Bytes expected;  // length byte and K bytes
};

// clang-format off
std::vector<BuildCase> LayoutCases() {
  // Field 1 has 2 bytes and field 2 has 3, so a segment can be made shorter than, equal to or
  // longer than its field.
  const Bytes ab = Fields({Text("AB"), Text("XYZ")});
  // Padding is counted when something follows it: a 5-byte segment before a 3-byte one gives
  // length 8, but on its own, length 2. Descending padding is inverted with the rest, so 0x00
  // becomes 0xFF. An alternate key's address goes directly behind the last field's bytes, 2 + 4 =
  // 6, and uncounted zeros fill up to K. With padSegments the padding comes first, 4 + 4 = 8. Key
  // 0's sequence suffix precedes the padding either way.
  return {
      {"ascending segment padded before the next",
       {{0, 1, 0, 5}, {0, 2, 0, 3}}, ab, {0, 0, 0, 0},
       {8, 'A', 'B', 0, 0, 0, 'X', 'Y', 'Z'}},
      {"descending segment padded before the next",
       {{0, 1, 0, 0x85}, {0, 2, 0, 3}}, ab, {0, 0, 0, 0},
       {8, 0xBE, 0xBD, 0xFF, 0xFF, 0xFF, 'X', 'Y', 'Z'}},
      {"last segment's padding not counted",
       {{0, 1, 0, 5}}, ab, {0, 0, 0, 0},
       {2, 'A', 'B', 0, 0, 0}},
      {"last descending segment's padding not counted",
       {{0, 1, 0, 0x84}}, ab, {0, 0, 0, 0},
       {2, 0xBE, 0xBD, 0xFF, 0xFF}},
      {"last segment padded and counted with padSegments",
       {{0, 1, 0, 5}}, ab, {0, 1, 0, 0},
       {5, 'A', 'B', 0, 0, 0}},
      {"alternate key: address suffix, then uncounted padding",
       {{0, 2, 0, 3}, {1, 1, 0, 4}}, ab, {1, 0, 0x1234, 0},
       {6, 'A', 'B', 0x00, 0x00, 0x12, 0x34, 0x00, 0x00}},
      {"alternate key with padSegments: padding, then suffix",
       {{0, 2, 0, 3}, {1, 1, 0, 4}}, ab, {1, 1, 0x1234, 0},
       {8, 'A', 'B', 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}},
      {"alternate key of two segments",
       {{0, 2, 0, 3}, {1, 2, 0, 2}, {1, 1, 0, 3}}, ab, {1, 0, -2, 0},
       {8, 'X', 'Y', 'A', 'B', 0xFF, 0xFF, 0xFF, 0xFE, 0x00}},
      {"key 0 with duplicates, new record: sequence suffix",
       {{0, 1, 0, 4, SEG_DUPLICATES}}, ab, {0, 0, 0x5555, 1},
       {6, 'A', 'B', 0x01, 0x02, 0x03, 0x05, 0x00, 0x00}},
      {"sequence suffix comes before padding with padSegments",
       {{0, 1, 0, 4, SEG_DUPLICATES}}, ab, {0, 1, 0, 1},
       {8, 'A', 'B', 0x01, 0x02, 0x03, 0x05, 0x00, 0x00}},
      {"key 0 with duplicates, no new record: no suffix",
       {{0, 1, 0, 4, SEG_DUPLICATES}}, ab, {0, 0, 0, 0},
       {2, 'A', 'B', 0, 0, 0, 0, 0, 0}},
      {"key 0 without duplicates ignores newRecord",
       {{0, 1, 0, 3}}, ab, {0, 0, 0x1234, 1},
       {2, 'A', 'B', 0}},
      {"field shorter than the offset: fully padded",
       {{0, 2, 10, 3}, {0, 1, 0, 2}}, ab, {0, 0, 0, 0},
       {5, 0, 0, 0, 'A', 'B'}},
      {"key area field",
       {{0, 255, 0, 4}, {0, 2, 1, 2}}, ab, {0, 0, 0, 0},
       {6, 'K', '1', 0, 0, 'Y', 'Z'}},
      {"whole data, cut at the segment length",
       {{0, 0, 0, 4}}, ab, {0, 0, 0, 0},
       {4, 'A', 'B', kSep, 'X'}},
  };
}

std::vector<BuildCase> TransformCases() {
  // Both constants are 32-bit numbers with the low byte first. -1 reads the same in either
  // direction, so the case for 1 is the one that shows the reversal.
  const Bytes minusOne{0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes one{0x01, 0x00, 0x00, 0x00};
  // Reversal comes before the sign flip: 01 00 00 00 turns into 00 00 00 01 and then 80 00 00 01,
  // above the 7F FF FF FF of -1. Inversion comes last: 01 flips to 81 and inverts to 7E. A segment
  // without bytes gets plain zeros, with no sign bit flipped. Bytes cleared by SEG_ZERO_ENDS still
  // count as taken, so "AB" with 5 bytes of data has length 5, and a reversal moves those zeros to
  // the front.
  return {
      {"little-endian signed -1",
       {{0, 0, 0, 4, SEG_REVERSE | SEG_SIGNED}}, minusOne, {},
       {4, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"little-endian signed 1",
       {{0, 0, 0, 4, SEG_REVERSE | SEG_SIGNED}}, one, {},
       {4, 0x80, 0x00, 0x00, 0x01}},
      {"automatic binary number is reversed",
       {{0, 0, 0, 4, SEG_AUTO_BINARY}}, {1, 2, 3, 4}, {},
       {4, 4, 3, 2, 1}},
      {"short reversed segment reverses what it takes",
       {{0, 0, 0, 4, SEG_REVERSE}}, {1, 2}, {},
       {2, 2, 1, 0, 0}},
      {"signed descending",
       {{0, 0, 0, 0x82, SEG_SIGNED}}, {0x01, 0x02}, {},
       {2, 0x7E, 0xFD}},
      {"signed segment without bytes",
       {{0, 2, 0, 2, SEG_SIGNED}, {0, 1, 0, 1}}, Text("A"), {},
       {3, 0, 0, 'A'}},
      {"upper case leaves sharp s",
       {{0, 0, 0, 6, SEG_UPPER_CASE}}, {'s', 't', 'r', 'a', 0xDF, 'e'}, {},
       {6, 'S', 'T', 'R', 'A', 0xDF, 'E'}},
      {"accent fold, then upper case",
       {{0, 0, 0, 1, SEG_ACCENT_FOLD | SEG_UPPER_CASE}}, {0xE9}, {},
       {1, 'E'}},
      {"accent fold comes before the case map",
       {{0, 0, 0, 2, SEG_ACCENT_FOLD | SEG_UPPER_CASE}}, {0xFF, 0xFD}, {},
       {2, 'Y', 'Y'}},
      {"upper case without accent fold",
       {{0, 0, 0, 2, SEG_UPPER_CASE}}, {0xFF, 0xFD}, {},
       {2, 0x9F, 0xDD}},
      {"lower case",
       {{0, 0, 0, 4, SEG_LOWER_CASE}}, {0xC0, 'B', 0x8A, 0xD7}, {},
       {4, 0xE0, 'b', 0x9A, 0xD7}},
      {"upper case wins over lower case",
       {{0, 0, 0, 2, SEG_UPPER_CASE | SEG_LOWER_CASE}}, Text("aB"), {},
       {2, 'A', 'B'}},
      {"text ends at its zero byte",
       {{0, 0, 0, 5, SEG_ZERO_ENDS}}, {'A', 'B', 0, 'C', 'D'}, {},
       {5, 'A', 'B', 0, 0, 0}},
      {"zero-ended descending text",
       {{0, 0, 0, 0x85, SEG_ZERO_ENDS}}, {'A', 'B', 0, 'C', 'D'}, {},
       {5, 0xBE, 0xBD, 0xFF, 0xFF, 0xFF}},
      {"zero-ended text, reversed",
       {{0, 0, 0, 4, SEG_ZERO_ENDS | SEG_REVERSE}}, {'A', 0, 'C', 'D'}, {},
       {4, 0, 0, 0, 'A'}},
  };
}

std::vector<BuildCase> NullCases() {
  // A null segment clears the whole value, length byte and suffix included, even when an earlier
  // segment had already supplied "ABC". The null test sees the mapped but not yet inverted bytes:
  // "aA" becomes "AA" and matches 'A', and descending "AA" matches before it would turn into BE
  // BE. SEG_NULL_SINGLE acts only on a key of one segment; with two, the empty one is just padded.
  // A key without segments has K = 0, which leaves only the length byte.
  return {
      {"0x0040: empty field empties the whole value",
       {{0, 1, 0, 3}, {0, 2, 0, 3, SEG_NULL_EMPTY}}, Text("ABC"), {},
       {0, 0, 0, 0, 0, 0, 0}},
      {"0x0040: field of null bytes",
       {{1, 1, 0, 3, SEG_NULL_EMPTY, ' '}}, Text("   "), {1, 0, 0x1234, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"0x0040: one byte differs, built normally",
       {{1, 1, 0, 3, SEG_NULL_EMPTY, ' '}}, Text("  x"), {1, 0, 0x1234, 0},
       {7, ' ', ' ', 'x', 0, 0, 0x12, 0x34}},
      {"0x0040: null test after the case map",
       {{0, 1, 0, 2, SEG_NULL_EMPTY | SEG_UPPER_CASE, 'A'}}, Text("aA"), {},
       {0, 0, 0}},
      {"0x0040: null test before descending inversion",
       {{0, 1, 0, 0x82, SEG_NULL_EMPTY, 'A'}}, Text("AA"), {},
       {0, 0, 0}},
      {"0x0100: single-segment key",
       {{1, 2, 0, 3, SEG_NULL_SINGLE}}, Text("ABC"), {1, 0, 0x1234, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"0x0100: not in a key of two segments",
       {{1, 1, 0, 3}, {1, 2, 0, 2, SEG_NULL_SINGLE}}, Text("ABC"), {1, 0, 0x1234, 0},
       {7, 'A', 'B', 'C', 0, 0, 0x12, 0x34, 0, 0}},
      {"undefined key",
       {{0, 1, 0, 3}}, Text("ABC"), {2, 0, 0x1234, 0},
       {0}},
  };
}
// clang-format on

class KeyBuildTest : public KeyValueTest {
 protected:
  // One handle and cursor serve all cases, so the segments and the selection are set anew each
  // time, the segments first because Select reads the key length from them.
  void Run(const std::vector<BuildCase>& cases) {
    for (const BuildCase& c : cases) {
      SCOPED_TRACE(c.name);
      SetSegments(handle_, c.segments);
      Select(c.call.key, c.call.padSegments);
      const Bytes record = Record(Text("K1"), c.data);
      EXPECT_EQ(Build(record, c.call.address, c.call.newRecord), c.expected);
    }
  }
};

TEST_F(KeyBuildTest, FieldLayoutPaddingAndSuffixes) {
  Run(LayoutCases());
}
TEST_F(KeyBuildTest, SegmentTransformations) {
  Run(TransformCases());
}
TEST_F(KeyBuildTest, NullSegments) {
  Run(NullCases());
}

TEST_F(KeyBuildTest, ValueBufferShorterThanKeyIsNotOverrun) {
  SetSegments(handle_, {{0, 0, 0, 6}});
  Select(0, 1);
  Bytes value(10, kGuard);
  // The key needs 7 bytes and the span offers 3. The length byte still tells the full 6, so with a
  // short buffer it does not say how many bytes were stored.
  Key_Build(handle_, cursor_, Record({}, Text("ABCDEF")), std::span(value).first(3), 0, 0);
  EXPECT_EQ(value, (Bytes{6, 'A', 'B', kGuard, kGuard, kGuard, kGuard, kGuard, kGuard, kGuard}));
}

// Key values compare by their K bytes, then by the length byte.
bool KeyLess(const Bytes& a, const Bytes& b) {
  // Both values must have the same size, as values of one key do, because the second range is
  // given without an end.
  if (!std::equal(a.begin() + 1, a.end(), b.begin() + 1)) {
    return std::lexicographical_compare(a.begin() + 1, a.end(), b.begin() + 1, b.end());
  }
  // Decides only when the padded bytes tie: "A" and "A" followed by a zero byte fill K bytes
  // alike, and the shorter one sorts first.
  return a[0] < b[0];
}

TEST_F(KeyBuildTest, BuiltValuesSortInKeyOrder) {
  // Converted to unsigned first, so the shifts are well defined for negative numbers: -300 gives
  // D4 FE FF FF. None of the numbers below may contain the byte 0x8A, because field 1 would end
  // there.
  auto littleEndian = [](int32_t number) {
    const auto bits = static_cast<uint32_t>(number);
    return Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                 static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  };
  struct OrderCase {
    const char* name;
    Segment segment;
    std::vector<Bytes> ascending;  // field contents in the order their keys must sort
  };
  // Descending text relies on the inverted padding: in 3 bytes "AB" becomes BE BD FF, "A" becomes
  // BE FF FF and the empty text FF FF FF, so a prefix sorts after the longer text. Without the
  // accent fold, 0xE1 in the second fruit name and 0xC9 in the last item would sort by their raw
  // values, above all plain letters.
  const OrderCase cases[] = {
      {"signed little-endian numbers",
       {0, 1, 0, 4, SEG_REVERSE | SEG_SIGNED},
       {littleEndian(INT32_MIN), littleEndian(-300), littleEndian(-1), littleEndian(0),
        littleEndian(1), littleEndian(256), littleEndian(70000), littleEndian(INT32_MAX)}},
      {"descending text", {0, 1, 0, 0x83}, {Text("B"), Text("AB"), Text("A"), Text("")}},
      {"case- and accent-blind text",
       {0, 1, 0, 6, SEG_ACCENT_FOLD | SEG_UPPER_CASE},
       {Text("apple"), {'B', 0xE1, 'n', 'a', 'n', 'a'}, Text("Cherry"), {0xC9, 'c', 'l', 'a'}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetSegments(handle_, {c.segment});
    Select(0, 0);
    // Comparing neighbours is enough, as the order is transitive. The comparison is strict, so two
    // items that build the same value fail too.
    for (size_t i = 1; i < c.ascending.size(); ++i) {
      const Bytes lower = Build(Record({}, c.ascending[i - 1]), 0, 0);
      const Bytes higher = Build(Record({}, c.ascending[i]), 0, 0);
      EXPECT_TRUE(KeyLess(lower, higher)) << "item " << i;
    }
  }
}

// --- Key_Collate ----------------------------------------------------------

struct CollateCase {
  const char* name;
  std::vector<Segment> segments;
  int key;
  // The length byte may be smaller than the bytes that follow; whatever lies behind the counted
  // part must come back unchanged.
  Bytes value;     // length byte and bytes as the caller gives them
  Bytes expected;  // the same in stored form
};

TEST_F(KeyValueTest, CollatePutsCallerValuesIntoStoredForm) {
  // The value is cut up by segment lengths, not by separators, and only as far as its length byte
  // reaches. With length 3 and segments of 2 and 3 bytes, "ab" becomes "AB", 'c' alone is inverted
  // to 0x9C, and 'd' and 'e' stay. Bytes counted but beyond the key's last segment, where a suffix
  // stands, stay as well.
  const CollateCase cases[] = {
      {"upper case", {{0, 1, 0, 3, SEG_UPPER_CASE}}, 0, {3, 'a', 'b', 0xE9}, {3, 'A', 'B', 0xC9}},
      {"lower case", {{0, 1, 0, 3, SEG_LOWER_CASE}}, 0, {3, 'A', 'b', 0xDE}, {3, 'a', 'b', 0xFE}},
      {"accent fold and upper case",
       {{0, 1, 0, 2, SEG_ACCENT_FOLD | SEG_UPPER_CASE}},
       0,
       {2, 0xE9, 0xFF},
       {2, 'E', 'Y'}},
      {"descending", {{0, 1, 0, 0x82}}, 0, {2, 'A', 'B'}, {2, 0xBE, 0xBD}},
      {"signed little-endian -1",
       {{0, 1, 0, 4, SEG_REVERSE | SEG_SIGNED}},
       0,
       {4, 0xFF, 0xFF, 0xFF, 0xFF},
       {4, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"signed little-endian 1",
       {{0, 1, 0, 4, SEG_REVERSE | SEG_SIGNED}},
       0,
       {4, 0x01, 0x00, 0x00, 0x00},
       {4, 0x80, 0x00, 0x00, 0x01}},
      {"automatic binary number", {{0, 1, 0, 3, SEG_AUTO_BINARY}}, 0, {3, 1, 2, 3}, {3, 3, 2, 1}},
      {"text ends at its zero byte",
       {{0, 1, 0, 5, SEG_ZERO_ENDS}},
       0,
       {5, 'A', 'B', 0, 'C', 'D'},
       {5, 'A', 'B', 0, 0, 0}},
      // The flip of bit 7 comes before the case map: 0x9A flips to 0x1A,
      // which no map changes (building from a record maps first: 0x0A).
      {"bit 7 flipped before the case map",
       {{0, 1, 0, 1, SEG_SIGNED | SEG_UPPER_CASE}},
       0,
       {1, 0x9A},
       {1, 0x1A}},
      {"value shorter than the segments",
       {{0, 1, 0, 2, SEG_UPPER_CASE}, {0, 2, 0, 0x83}},
       0,
       {3, 'a', 'b', 'c', 'd', 'e'},
       {3, 'A', 'B', 0x9C, 'd', 'e'}},
      {"suffix bytes are left alone",
       {{0, 2, 0, 3}, {1, 1, 0, 2, SEG_UPPER_CASE}},
       1,
       {6, 'a', 'b', 'x', 'y', 'z', 'w'},
       {6, 'A', 'B', 'x', 'y', 'z', 'w'}},
      {"second key's own segments",
       {{0, 1, 0, 2, SEG_UPPER_CASE}, {1, 1, 0, 0x82}},
       1,
       {2, 'a', 'b'},
       {2, 0x9E, 0x9D}},
      {"empty value", {{0, 1, 0, 2, SEG_UPPER_CASE}}, 0, {0, 'a', 'b'}, {0, 'a', 'b'}},
  };
  for (const CollateCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetSegments(handle_, c.segments);
    Select(c.key, 0);
    // Key_Collate converts in place, so it works on a copy of the constant case.
    Bytes value = c.value;
    Key_Collate(handle_, cursor_, value);
    EXPECT_EQ(value, c.expected);
  }
}

TEST_F(KeyValueTest, CollatedCallerValueMatchesBuiltValue) {
  // A caller who gives a record's field contents as the key finds the key
  // value built from that record.
  SetSegments(handle_, {{0, 1, 0, 6, SEG_ACCENT_FOLD | SEG_UPPER_CASE},
                        {0, 2, 0, 4, SEG_REVERSE | SEG_SIGNED},
                        {0, 3, 0, 0x83, SEG_LOWER_CASE},
                        {0, 4, 0, 5, SEG_ZERO_ENDS}});
  Select(0, 1);
  // Each field fills its segment exactly, 6, 4, 3 and 5 bytes. The caller's value has no
  // separators, so a shorter field would move all later ones into the wrong segment.
  const Bytes name{0xE9, 'c', 'l', 'a', 'i', 'r'};
  const Bytes number{0x2C, 0xFE, 0xFF, 0xFF};  // -468
  const Bytes code = Text("XyZ");
  // The bytes behind the zero differ from padding on purpose: building and collating must both
  // clear them for the values to agree.
  const Bytes text{'a', 0, 'q', 'q', 'q'};
  const Bytes built = Build(Record({}, Fields({name, number, code, text})), 0, 0);

  // 6 + 4 + 3 + 5 = 18, the full K. The length byte takes part in the comparison with the built
  // value, so it has to be right too.
  Bytes caller{18};
  for (const Bytes* part : {&name, &number, &code, &text}) {
    caller.insert(caller.end(), part->begin(), part->end());
  }
  Key_Collate(handle_, cursor_, caller);
  EXPECT_EQ(caller, built);
}

// --- Character tables -----------------------------------------------------

TEST(KeyTables, ListedRowsAndIdentityElsewhere) {
  struct Row {
    const std::array<uint8_t, 256>* table;
    uint8_t from;
    uint8_t to;
  };
  const auto* upper = &upperCaseTable;
  const auto* lower = &lowerCaseTable;
  const auto* accent = &accentFoldTable;
  // The rows sit at the ends of the changed ranges and just outside them: 0x60 and 0x7B enclose
  // the small letters, and 0xF7 stays itself between 0xF6 and 0xF8, which change. The accent rows
  // also show that folding keeps the case: 0xC0 gives 'A' and 0xE0 gives 'a'.
  const Row rows[] = {
      {upper, 0x61, 0x41},  {upper, 0x7A, 0x5A},  {upper, 0x9A, 0x8A},  {upper, 0x9C, 0x8C},
      {upper, 0xE0, 0xC0},  {upper, 0xF6, 0xD6},  {upper, 0xF8, 0xD8},  {upper, 0xFE, 0xDE},
      {upper, 0xFF, 0x9F},  {upper, 0x9E, 0x9E},  {upper, 0xDF, 0xDF},  {upper, 0xF7, 0xF7},
      {upper, 0x60, 0x60},  {upper, 0x7B, 0x7B},  {upper, 0x41, 0x41},  {lower, 0x41, 0x61},
      {lower, 0x5A, 0x7A},  {lower, 0x8A, 0x9A},  {lower, 0x8C, 0x9C},  {lower, 0x9F, 0xFF},
      {lower, 0xC0, 0xE0},  {lower, 0xD6, 0xF6},  {lower, 0xD8, 0xF8},  {lower, 0xDE, 0xFE},
      {lower, 0x8E, 0x8E},  {lower, 0xD7, 0xD7},  {lower, 0x40, 0x40},  {lower, 0x5B, 0x5B},
      {lower, 0x61, 0x61},  {accent, 0x8A, 0x53}, {accent, 0x9A, 0x73}, {accent, 0x9F, 0x59},
      {accent, 0xC0, 0x41}, {accent, 0xC6, 0x41}, {accent, 0xC7, 0x43}, {accent, 0xC8, 0x45},
      {accent, 0xCB, 0x45}, {accent, 0xCC, 0x49}, {accent, 0xCF, 0x49}, {accent, 0xD1, 0x4E},
      {accent, 0xD2, 0x4F}, {accent, 0xD6, 0x4F}, {accent, 0xD9, 0x55}, {accent, 0xDC, 0x55},
      {accent, 0xDD, 0x59}, {accent, 0xE0, 0x61}, {accent, 0xE6, 0x61}, {accent, 0xE7, 0x63},
      {accent, 0xE8, 0x65}, {accent, 0xEB, 0x65}, {accent, 0xEC, 0x69}, {accent, 0xEF, 0x69},
      {accent, 0xF1, 0x6E}, {accent, 0xF2, 0x6F}, {accent, 0xF6, 0x6F}, {accent, 0xF9, 0x75},
      {accent, 0xFC, 0x75}, {accent, 0xFD, 0x79}, {accent, 0xFF, 0x79}, {accent, 0xD0, 0xD0},
      {accent, 0xD7, 0xD7}, {accent, 0xD8, 0xD8}, {accent, 0xDE, 0xDE}, {accent, 0xDF, 0xDF},
      {accent, 0xF0, 0xF0}, {accent, 0xF7, 0xF7}, {accent, 0xF8, 0xF8}, {accent, 0xFE, 0xFE},
      {accent, 0x8C, 0x8C}, {accent, 0x9C, 0x9C}, {accent, 0x8E, 0x8E}, {accent, 0x9E, 0x9E},
      {accent, 0x41, 0x41}, {accent, 0x61, 0x61},
  };
  for (const Row& row : rows) {
    EXPECT_EQ((*row.table)[row.from], row.to) << std::hex << int{row.from};
  }
  // Changed bytes per table, counted from the listed rows.
  auto changed = [](const std::array<uint8_t, 256>& table) {
    int count = 0;
    for (int b = 0; b < 256; ++b) count += table[b] != b;
    return count;
  };
  // The rows test only chosen bytes; the total catches a change missing or added anywhere else.
  // Here it is a to z, 0x9A and 0x9C, 0xE0 to 0xF6, 0xF8 to 0xFE, and 0xFF, 59 in all.
  EXPECT_EQ(changed(upperCaseTable), 26 + 2 + 23 + 7 + 1);
  EXPECT_EQ(changed(lowerCaseTable), 26 + 2 + 1 + 23 + 7);
  EXPECT_EQ(changed(accentFoldTable),
            3 + 7 + 1 + 4 + 4 + 1 + 5 + 4 + 1 + 7 + 1 + 4 + 4 + 1 + 5 + 4 + 1 + 1);
  // Zero must map to itself and nothing else may map to zero. Otherwise a map could create or
  // remove the zero byte that ends the text of a SEG_ZERO_ENDS segment.
  for (const auto* table : {upper, lower, accent}) {
    EXPECT_EQ((*table)[0], 0);
    for (int b = 1; b < 256; ++b) EXPECT_NE((*table)[b], 0) << b;
  }
}

}  // namespace
