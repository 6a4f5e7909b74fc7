// open_test.cpp - opening keyed files: the header's derived sizes, the
// descriptor table, names, bad files, share modes; and closing them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixture/keyed_fixture.h"
#include "frame/environment.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/names.h"
#include "keyindex/keyvalue.h"
#include "lqfio32.h"
#include "storage/cache.h"
#include "support/frame_support.h"
#include "support/library.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;
using fixture::Segment;

// Calls that give no name share f.dat in the test's directory, so a later call replaces the layout
// of an earlier one. Tests that write several different layouts pass a name to keep them apart.
std::string Write(const TempDir& dir, const HeaderLayout& layout,
                  const std::string& name = "f.dat") {
  std::string path = dir.File(name);
  KeyedFileBuilder(layout).write(path);
  return path;
}

// Puts bytes in the file that KeyedFileBuilder would not produce. Binary mode keeps Windows from
// translating line ends, opening truncates what an earlier case left, and the temporary stream is
// closed at the end of the statement, so the bytes are on file before the next open.
void WriteRaw(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Opens, hands the FileHandle to `check`, closes.
template <class Check>
void WithOpen(const std::string& path, Check&& check, int32_t flags = 0) {
  int32_t value = LQF_openEx(path.c_str(), nullptr, 0, flags);
  // An ASSERT leaves only the function it stands in. A failed open therefore skips `check` and the
  // close but returns to the calling test, which carries on; a fatal failure inside `check` still
  // comes back here and the handle is closed.
  ASSERT_NE(value, -1) << LQF_geterrno() << " " << LQF_strerr();
  // HandleOf turns the public integer handle into the internal object, which lets the tests
  // compare fields that the LQF calls do not expose.
  FileHandle* handle = HandleOf(value);
  ASSERT_NE(handle, nullptr);
  check(*handle);
  EXPECT_EQ(LQF_close(value), 0);
}

class OpenTest : public ::testing::Test {
 protected:
  // LQF_set_max_mb takes no handle, so a value set by one test would carry over to the next.
  // TearDown also runs after a fatal assertion, which an explicit reset at the end of a test would
  // not.
  void TearDown() override { LQF_set_max_mb(2000); }
  TempDir dir;
};

// Block size is (code + 1) * 1024, and the blocked format keeps 6 bytes of it back: 1024 - 6 =
// 1018. The fill threshold is that percentage of the rest, rounded down: 1018 * 80 / 100 = 814.
// Fixed files have 0 for both, whatever fill percentage the header gives.
TEST_F(OpenTest, DerivedSizes) {
  struct Case {
    const char* name;
    int8_t blockCode;
    bool blocked;
    int8_t fill;
    bool compressed;
    int32_t blockSize, blockDataSize, fillThreshold, recordImageSize;
  };
  // M = 100, K = 8 throughout.
  const Case cases[] = {
      {"1K blocked 80%", 0, true, 80, false, 1024, 1018, 814, 115},
      {"8K blocked", 7, true, 50, false, 8192, 8186, 4093, 115},
      {"compressed", 3, true, 0, true, 4096, 4090, 0, 116},
      {"fixed", 1, false, 80, false, 2048, 0, 0, 111},
      {"fixed ignores compression", 0, false, 0, true, 1024, 0, 0, 112},
  };
  // The image sizes are M + K = 108 plus an overhead: 7 in the blocked format and 3 in the fixed
  // one, with one more byte when the compression flag is set. That gives 115, 116, 111 and 112, so
  // the flag still counts for the size in the fixed format.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLayout layout;
    layout.blockSizeCode = c.blockCode;
    layout.blocked = c.blocked;
    layout.fillPercent = c.fill;
    layout.compressed = c.compressed;
    layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
    WithOpen(Write(dir, layout), [&](FileHandle& h) {
      EXPECT_EQ(h.kind, c.blocked ? HandleKind::KeyedBlocked : HandleKind::KeyedFixed);
      EXPECT_EQ(h.blockSize, c.blockSize);
      EXPECT_EQ(h.blockDataSize, c.blockDataSize);
      EXPECT_EQ(h.fillThreshold, c.fillThreshold);
      EXPECT_EQ(h.recordImageSize, c.recordImageSize);
      EXPECT_EQ(h.maxDataLength, 100);
      EXPECT_EQ(h.layout.keyAreaLength, 8);
      // Checked before any seek or read, so this is the position a handle starts with.
      EXPECT_EQ(h.positionKey[0], 0xFF);
      // -1 means no auto-number segment; 0 could not serve, being the index of the first segment.
      EXPECT_EQ(h.layout.autoNumberSegment, -1);
    });
  }
  // A record image is at least 5 bytes.
  HeaderLayout tiny;
  // By the fixed format's sum this would be 0 + 1 + 3 = 4 bytes, one below the minimum, so the
  // expected 5 can only come from the lower bound.
  tiny.blocked = false;
  tiny.maxDataLength = 0;
  tiny.keyAreaLength = 1;
  tiny.segments = {{.length = 1}};
  WithOpen(Write(dir, tiny, "tiny.dat"), [](FileHandle& h) { EXPECT_EQ(h.recordImageSize, 5); });
}

// A unit is block size times block data size, 1024 * 1018 = 1042432 bytes. The limit is the number
// of whole units in the megabytes, plus 512: 2000 MB is 2097152000 bytes, which holds 2011 units,
// and 1 MB holds just one, giving 1042944. With 8K blocks a unit is 67059712 bytes and 31 fit.
TEST_F(OpenTest, SizeLimit) {
  struct Case {
    int32_t maxMegabytes;
    int8_t blockCode;
    bool blocked;
    int32_t expected;
  };
  const Case cases[] = {
      {2000, 0, true, 2096331264},  // 2011 units of 1 042 432 bytes, plus 512
      {1, 0, true, 1042944},
      {0, 0, true, 2096331264},  // 0 stands for 2000
      {2000, 7, true, 31 * 8192 * 8186 + 512},
      {2000, 0, false, 0},  // the fixed format has no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxMegabytes << " MB, code " << int(c.blockCode));
    // The setting has to be in place before the open below, because the limit is read from the
    // handle that open returns.
    ASSERT_EQ(LQF_set_max_mb(c.maxMegabytes), 0);
    HeaderLayout layout;
    layout.blockSizeCode = c.blockCode;
    layout.blocked = c.blocked;
    layout.segments = {{.length = 8}};
    WithOpen(Write(dir, layout), [&](FileHandle& h) { EXPECT_EQ(h.sizeLimit, c.expected); });
  }
  // A file that has segment files keeps the main file's length as its limit.
  LQF_set_max_mb(1);
  HeaderLayout segmented;
  segmented.segments = {{.length = 8}};
  // The builder is used directly because Write takes only a layout and has no way to add free
  // blocks. The block added with 1 is what raises the header's highest segment to 1, the condition
  // for the rule under test.
  KeyedFileBuilder builder(segmented);
  builder.addFreeBlock(0);
  builder.addFreeBlock(1);
  std::string path = dir.File("seg.dat");
  builder.write(path);
  WithOpen(path, [&](FileHandle& h) {
    EXPECT_EQ(h.headerImage[HDR_HIGHEST_SEGMENT], 1);
    EXPECT_EQ(h.sizeLimit, static_cast<int32_t>(std::filesystem::file_size(path)));
  });
}

// Covers how descriptor entries become the per-key and per-segment arrays. Segments are numbered
// through the whole file and not per key: key 0 owns 0 and 1, key 1 owns 2 and key 2 owns 3, so an
// index into the seg arrays is never a key number.
TEST_F(OpenTest, KeysAndCacheBuffers) {
  HeaderLayout layout;
  layout.keyAreaLength = 20;
  layout.segments = {
      {.key = 0, .field = 255, .offset = 0, .length = 6, .flags = SEG_DUPLICATES},
      {.key = 0, .field = 2, .offset = 300, .length = 3, .descending = true},
      {.key = 1,
       .field = 1,
       .offset = 0,
       .length = 10,
       .flags = SEG_UNIQUE | SEG_UPPER_CASE,
       .nullByte = 0x20},
      {.key = 2, .field = 0, .offset = 0, .length = 4, .flags = SEG_AUTO_BINARY},
  };
  WithOpen(Write(dir, layout), [](FileHandle& h) {
    EXPECT_EQ(h.layout.highestKey, 2);
    // The buffer counts expected in these tests, 9 for three keys, 8 for one and 48 for sixteen,
    // fit three buffers per key with a minimum of 8.
    EXPECT_EQ(h.cache->bufferCount, 9);
    EXPECT_EQ(h.layout.keyLengths[0], 6 + 3 + 4);  // the sequence suffix of duplicates
    EXPECT_EQ(h.layout.keyLengths[1], 4 + 10);     // the address suffix
    EXPECT_EQ(h.layout.keyLengths[2], 4 + 4);
    EXPECT_EQ(h.layout.keyFlags[0], KEY_DUPLICATES);
    EXPECT_EQ(h.layout.keyFlags[1], KEY_UNIQUE);
    // The segment's auto-number flag does not show up among the key flags; it is found through
    // autoNumberSegment instead.
    EXPECT_EQ(h.layout.keyFlags[2], 0);
    EXPECT_EQ(h.layout.segmentCounts[0], 2);
    EXPECT_EQ(h.layout.segmentCounts[1], 1);
    // A key's segments are a run that starts at firstSegments and is segmentCounts long, which is
    // why they must stand next to each other in the table.
    EXPECT_EQ(h.layout.firstSegments[1], 2);
    EXPECT_EQ(h.layout.firstSegments[2], 3);
    EXPECT_EQ(h.layout.segOffsets[1], 300);  // bits 8..11 from the high nibble
    // Bit 0x80 marks a descending segment and the low seven bits hold the length, here 3. Code
    // that needs the length has to mask the bit off, and one segment cannot be longer than 127
    // bytes.
    EXPECT_EQ(h.layout.segLengths[1], 0x83);
    EXPECT_EQ(h.layout.segFields[2], 1);
    EXPECT_EQ(h.layout.segFlags[2], SEG_UNIQUE | SEG_UPPER_CASE);
    EXPECT_EQ(h.layout.segNullBytes[2], 0x20);
    // This is a segment index, which here differs from the key number, 2.
    EXPECT_EQ(h.layout.autoNumberSegment, 3);
    // Key 1 sets the size with 10 segment bytes. Key 0 has 6 + 3 = 9 and would need only 14,
    // although its stored key length is close to that of key 1.
    EXPECT_EQ(h.layout.keyBufferSize, 5 + 10);  // the largest 5 + segment lengths
  });

  HeaderLayout single;
  single.segments = {{.length = 8}};
  WithOpen(Write(dir, single, "one.dat"), [](FileHandle& h) {
    EXPECT_EQ(h.layout.highestKey, 0);
    EXPECT_EQ(h.cache->bufferCount, 8);
  });
}

TEST_F(OpenTest, DescriptorTableForms) {
  // No descriptors: key 0 over the key area.
  HeaderLayout none;
  none.keyAreaLength = 12;
  // An entry is four bytes: key, field, offset, length; a first byte of 0xFF ends the table. The
  // first entry here is all zero, and its zero length must not be taken as a real segment: the
  // expected length 12 comes from keyAreaLength.
  none.descriptorEntries = Bytes{0x00, 0x00, 0x00, 0x00, 0xFF, 0, 0, 0};
  WithOpen(Write(dir, none, "none.dat"), [](FileHandle& h) {
    EXPECT_EQ(h.layout.highestKey, 0);
    EXPECT_EQ(h.layout.segFields[0], 255);
    EXPECT_EQ(h.layout.segLengths[0], 12);
    EXPECT_EQ(h.layout.keyLengths[0], 12);
  });
  // An extension entry with no segment before it is ignored.
  HeaderLayout stray;
  // 0xFE marks an extension entry, which adds flags to the segment before it. If this one were
  // wrongly applied to the segment after it, key 0 would allow duplicates and its length would be
  // 8 + 4 = 12 instead of 8.
  stray.descriptorEntries = Bytes{0xFE, 0x20, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x08, 0xFF, 0, 0, 0};
  WithOpen(Write(dir, stray, "stray.dat"), [](FileHandle& h) {
    EXPECT_EQ(h.layout.keyFlags[0], 0);
    EXPECT_EQ(h.layout.keyLengths[0], 8);
  });
  // More than 32 entries continue in the second header block.
  HeaderLayout many;
  many.keyAreaLength = 40;
  // 16 keys with two segments make 32 entries, which alone would just fit. The flag on the second
  // segment of each key needs an extension entry, so 16 more are added and the table reaches 48.
  for (int k = 0; k < 16; ++k)
    for (int s = 0; s < 2; ++s)
      many.segments.push_back({.key = k,
                               .field = 255,
                               .offset = s,
                               .length = 1,
                               .flags = static_cast<uint16_t>(s ? SEG_UPPER_CASE : 0)});
  WithOpen(Write(dir, many, "many.dat"), [](FileHandle& h) {
    EXPECT_TRUE(h.fileFlags & FILE_SECOND_BLOCK);
    EXPECT_EQ(h.layout.highestKey, 15);
    EXPECT_EQ(h.layout.segmentCounts[15], 2);
    EXPECT_EQ(h.layout.segFlags[31], SEG_UPPER_CASE);  // an extension entry in the second block
    EXPECT_EQ(h.cache->bufferCount, 48);
  });
}

// Three opens share one layout object that is changed between them, so a setting stays in force
// until a later step resets it; checkBytes, for one, remains true to the end.
TEST_F(OpenTest, FlagsSeparatorAndCounter) {
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  layout.separator = 0x7C;
  layout.changeCounter = 0x01020304;
  layout.checkBytes = true;
  layout.fileFlags2 = FILE2_FORCE_RELOAD;
  std::string path = Write(dir, layout);
  WithOpen(path, [](FileHandle& h) {
    EXPECT_EQ(h.layout.separator, 0x7C);
    EXPECT_TRUE(h.fileFlags & FILE_CHECK_BYTES);
    // The file was written with this flag set and the counter at 0x01020304. Both are looked up in
    // the open handle, where the flag is gone and the counter has changed.
    EXPECT_EQ(h.fileFlags2 & FILE2_FORCE_RELOAD, 0);
    EXPECT_EQ(FileHeader_GetCounter(h.headerImage.data()), 0x01020303u);  // lowered by one
  });
  // The separator is cleared so that the layout no longer supplies one while both format flags are
  // set. -1 then stands for no separator character at all.
  layout.separator.reset();
  layout.fileFlags = FILE_LENGTH_CODED | FILE_OWN_SEPARATOR;  // length-coded fields win
  layout.fileFlags2 = 0;
  layout.raw = {{HDR_CHECK_BYTE_1, Bytes{0x55}}};  // a check byte that does not match
  WithOpen(Write(dir, layout, "g.dat"), [](FileHandle& h) {
    EXPECT_EQ(h.layout.separator, -1);
    // The handle keeps two views: fileFlags is what the library acts on and drops the check-byte
    // flag after the mismatch, while headerImage still holds the flag as it was read from the
    // file.
    EXPECT_FALSE(h.fileFlags & FILE_CHECK_BYTES);
    EXPECT_TRUE(h.headerImage[HDR_FILE_FLAGS] & FILE_CHECK_BYTES);  // the file is mended later
  });
  // With neither flag set the default applies: 138 is 0x8A, the same separator the model test puts
  // between its fields.
  layout.fileFlags = 0;
  layout.raw.clear();
  WithOpen(Write(dir, layout, "h.dat"), [](FileHandle& h) { EXPECT_EQ(h.layout.separator, 138); });
}

TEST_F(OpenTest, BadFilesAreRefused) {
  HeaderLayout good;
  good.segments = {{.length = 8}};
  Bytes goodHeader = KeyedFileBuilder(good).fileBytes();
  // Each case starts from a fresh copy of a valid header, so the patch is its only defect. The
  // copy grows if a patch reaches past its end. Two-byte header numbers are stored high byte
  // first, which is what makes 0x80 0x00 a negative length.
  auto patched = [&](std::initializer_list<std::pair<size_t, Bytes>> patches) {
    Bytes bytes = goodHeader;
    for (const auto& [offset, patch] : patches) {
      if (bytes.size() < offset + patch.size()) bytes.resize(offset + patch.size());
      std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<long>(offset));
    }
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t error;
  };
  Bytes secondBlockMissing = patched({{HDR_FILE_FLAGS, Bytes{FILE_BLOCKED | FILE_SECOND_BLOCK}}});
  // 300 bytes is more than the 200 that are refused as too short, but the second block the flag
  // promises is cut off. The different code, 1 instead of 5, tells this failure from a header that
  // is invalid in itself.
  secondBlockMissing.resize(300);
  // The length cases sit right at the boundary, where a full key with its suffix may have at most
  // 254 bytes. Key 0 with 127 + 127 + 1 = 255 is refused, and so is an alternate key with 127 +
  // 124 = 251 plus its 4-byte address suffix.
  const Case cases[] = {
      {"shorter than the header", Bytes(goodHeader.begin(), goodHeader.begin() + 200), 5},
      {"empty file", Bytes{}, 5},
      {"wrong magic", patched({{0, Bytes{'[', 'T', 'z', 'r', 'k', 'e', 'x', ']'}}}), 5},
      {"negative data length", patched({{HDR_MAX_DATA_LENGTH, Bytes{0xFF, 0xF0}}}), 5},
      {"negative key area", patched({{HDR_KEY_AREA_LENGTH, Bytes{0x80, 0x00}}}), 5},
      {"block size code -1", patched({{HDR_BLOCK_SIZE_CODE, Bytes{0xFF}}}), 5},
      {"block size code -2", patched({{HDR_BLOCK_SIZE_CODE, Bytes{0xFE}}}), 5},
      {"block size code 8", patched({{HDR_BLOCK_SIZE_CODE, Bytes{8}}}), 5},
      {"no key 0", patched({{HDR_DESCRIPTORS, Bytes{0x01, 0xFF, 0x00, 0x08}}}), 5},
      {"key longer than 255",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x7F, 0x00, 0xFF, 0, 0x7F, 0x00, 0xFF, 0,
                                        0x7F, 0xFF, 0, 0, 0}}}),
       5},
      {"key 0's segments on both sides of key 1's",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x7F, 0x01, 0x01, 0, 0x01, 0x00, 0xFF, 0,
                                        0x7F, 0xFF, 0, 0, 0}}}),
       5},
      {"a segment of a key after a gap between key 0's segments",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x08, 0x03, 0x01, 0, 0x7F, 0x00, 0xFF, 0,
                                        0x08, 0xFF, 0, 0, 0}}}),
       5},
      {"a segment with two extension entries",
       patched({{HDR_DESCRIPTORS,
                 Bytes{0x00, 0xFF, 0, 0x08, 0xFE, 0x20, 0, 0, 0xFE, 0x20, 0, 0, 0xFF, 0, 0, 0}}}),
       5},
      {"duplicates on key 0's second segment",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x04, 0x00, 0xFF, 4, 0x04, 0xFE, 0x20, 0, 0,
                                        0xFF, 0, 0, 0}}}),
       5},
      // A full value's length byte would be 255, an end entry's.
      {"key 0 of 255 bytes",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x7F, 0x00, 0xFF, 0, 0x7F, 0x00, 0xFF, 0,
                                        0x01, 0xFF, 0, 0, 0}}}),
       5},
      {"alternate key of 255 bytes with its suffix",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x08, 0x01, 0x01, 0, 0x7F, 0x01, 0x02, 0,
                                        0x7C, 0xFF, 0, 0, 0}}}),
       5},
      {"key 0 of 255 bytes with its sequence suffix",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x7F, 0xFE, 0x20, 0, 0, 0x00, 0xFF, 0, 0x7C,
                                        0xFF, 0, 0, 0}}}),
       5},
      {"alternate key longer than 255 with its suffix",
       patched({{HDR_DESCRIPTORS, Bytes{0x00, 0xFF, 0, 0x08, 0x01, 0x01, 0, 0x7F, 0x01, 0x02, 0,
                                        0x7D, 0xFF, 0, 0, 0}}}),
       5},
      {"second header block missing", secondBlockMissing, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("bad.dat");
    WriteRaw(path, c.bytes);
    // The open and the question for its error run on the same new thread, so the code read belongs
    // to that open. The join comes before the next pass because the lambda holds `c` and `path` by
    // reference.
    std::thread([&] {
      EXPECT_EQ(LQF_open(path.c_str()), -1);
      EXPECT_EQ(LQF_geterrno(), c.error);
    }).join();
  }
}

// Only a missing file has a code of its own. A directory, a name too long to resolve and a null
// pointer all report the general open error.
TEST_F(OpenTest, NamesThatCannotBeOpened) {
  std::thread([&] {
    EXPECT_EQ(LQF_open(dir.File("absent.dat").c_str()), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_NO_FILE);
    EXPECT_STREQ(LQF_strerr(), "File does not exist");
    EXPECT_EQ(LQF_open(dir.path.string().c_str()), -1);  // a directory
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
    std::string tooLong(300, 'a');
    EXPECT_EQ(LQF_open(tooLong.c_str()), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
    EXPECT_EQ(LQF_open(nullptr), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
  }).join();
}

// The expected value is the canonical form and not `path` itself, since the temporary directory
// may be reached through a symbolic link.
TEST_F(OpenTest, RelativeNameIsResolvedToTheCanonicalPath) {
  if (OS_WINDOWS_NAMES) GTEST_SKIP() << "Windows names follow the Windows rules";
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  std::filesystem::create_directory(dir.path / "sub");
  std::string path = Write(dir, layout, "sub/r.dat");
  auto previous = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back at the end, before the
  // fixture removes the directory. WithOpen returns here even when its open fails, so the reset is
  // still reached.
  std::filesystem::current_path(dir.path / "sub");
  WithOpen("./../sub/r.dat", [&](FileHandle& h) {
    EXPECT_EQ(std::string(h.path.data()), std::filesystem::canonical(path).string());
  });
  std::filesystem::current_path(previous);
}

// Runs in a separate process, with the file's path as its argument. The order in the expression
// matters: the error code is read only after the open has failed.
CHILD_BODY(OpenRefusedByAnExclusiveOpen) {
  return LQF_open(self.Argument(0).c_str()) == -1 && LQF_geterrno() == LQF_ERR_OPEN;
}

TEST_F(OpenTest, ExclusiveOpenKeepsOtherOpensOut) {
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  std::string path = Write(dir, layout);
  int32_t exclusive = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_NE(exclusive, -1);
  EXPECT_TRUE(HandleOf(exclusive)->stateFlags & EXCLUSIVE);
  EXPECT_EQ(LQF_open(path.c_str()), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
  // The refusal is tested from this process and from another one because locks can differ between
  // the two; POSIX record locks, for instance, do not conflict within the process that holds them.
  EXPECT_TRUE(ChildProcess("OpenRefusedByAnExclusiveOpen", {path}).Succeeded());
  EXPECT_EQ(LQF_close(exclusive), 0);
  int32_t again = LQF_open(path.c_str());
  EXPECT_NE(again, -1);
  EXPECT_EQ(LQF_close(again), 0);
}

TEST_F(OpenTest, ReadOnlyOpen) {
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  std::string path = Write(dir, layout);
  WithOpen(
      path,
      [](FileHandle& h) {
        EXPECT_EQ(h.writable, 0);
        EXPECT_TRUE(h.stateFlags & READ_ONLY_OPEN);
      },
      LQF_OPEN_READ_ONLY);
}

// The handle in the middle is closed so that neighbours on both sides would show damage. LQF_deffh
// serves as the probe: it gives back a valid handle and returns -1 for a closed one. No file is
// opened in between, so the closed value cannot have been given out again.
TEST_F(OpenTest, CloseInvalidatesOnlyItsOwnHandle) {
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  std::string path = Write(dir, layout);
  int32_t first = LQF_open(path.c_str());
  int32_t middle = LQF_open(path.c_str());
  int32_t last = LQF_open(path.c_str());
  ASSERT_TRUE(first != -1 && middle != -1 && last != -1);
  EXPECT_EQ(LQF_deffh(middle), middle);
  EXPECT_EQ(LQF_close(middle), 0);
  EXPECT_EQ(LQF_close(middle), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
  EXPECT_EQ(LQF_deffh(middle), -1);
  EXPECT_EQ(LQF_deffh(first), first);
  EXPECT_EQ(LQF_deffh(last), last);
  EXPECT_EQ(LQF_close(first), 0);
  EXPECT_EQ(LQF_close(last), 0);
}

TEST_F(OpenTest, UnloadClosesHandlesLeftOpen) {
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  std::string path = Write(dir, layout);
  // Loads the library separately at run time, because a library the test is linked to could not be
  // unloaded. Its functions are reached only through the looked-up pointer, which must not be
  // called after Unload.
  SharedLibrary library(LQF_SHARED_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded()) << SharedLibrary::Error();
  auto openEx =
      library.Symbol<int32_t(LQF_CALL*)(const char*, const void*, int32_t, int32_t)>("LQF_openEx");
  ASSERT_NE(openEx, nullptr);
  ASSERT_NE(openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE), -1);
  EXPECT_EQ(LQF_open(path.c_str()), -1);  // kept out by the library's exclusive handle
  ASSERT_TRUE(library.Unload());
  // An exclusive open is the strict test here: it would be refused if the unloaded library had
  // left its descriptor open.
  int32_t after = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  EXPECT_NE(after, -1);  // the unload closed that handle's descriptor
  EXPECT_EQ(LQF_close(after), 0);
}

struct NameCase {
  const char* name;
  const char* directory;
  const char* expected;  // what is opened
  const char* lookedUp;  // the full name whose short form was asked for, or ""
};

// The short-name lookup is passed in as a function, so these rules can be tested on any platform.
// A relative name is joined to the directory with a single backslash, even after "C:\\", while a
// name with a leading backslash replaces all but the drive or the server and share.
TEST(NameResolution, WindowsRules) {
  const NameCase cases[] = {
      {"DATA\\CUST", "C:\\APP", "SHORT(C:\\APP\\DATA\\CUST)", "C:\\APP\\DATA\\CUST"},
      {"DATA\\CUST", "C:\\", "SHORT(C:\\DATA\\CUST)", "C:\\DATA\\CUST"},
      {"\\DATA\\CUST", "C:\\APP", "SHORT(C:\\DATA\\CUST)", "C:\\DATA\\CUST"},
      {"\\DATA\\CUST", "\\\\SRV\\SHARE\\APP", "SHORT(\\\\SRV\\SHARE\\DATA\\CUST)",
       "\\\\SRV\\SHARE\\DATA\\CUST"},
      {"\\DATA\\CUST", "\\\\SRV\\SHARE", "SHORT(\\\\SRV\\SHARE\\DATA\\CUST)",
       "\\\\SRV\\SHARE\\DATA\\CUST"},
      {"D:\\X\\Y", "C:\\APP", "D:\\X\\Y", ""},  // a drive letter: unchanged, not shortened
      {"\\\\SRV\\S\\F", "C:\\APP", "\\\\SRV\\S\\F", ""},
      {"F", "C:", "F", ""},  // a directory shorter than 3 characters
      {"MISSING", "C:\\APP", "MISSING", "C:\\APP\\MISSING"},  // no short form: unchanged
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the lookup is called, which is how the cases with an empty lookedUp prove
    // that no short form was asked for.
    std::string asked;
    auto shortForm = [&](const std::string& full) {
      asked = full;
      return full.ends_with("MISSING") ? std::string() : "SHORT(" + full + ")";
    };
    std::optional<std::string> resolved = Name_ResolveWindows(c.name, c.directory, shortForm);
    // An unchanged name is still a result. The empty optional is kept for names that do not fit.
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, c.expected);
    EXPECT_EQ(asked, c.lookedUp);
  }
  // A composed name that does not fit in 256 bytes is refused, not cut.
  std::string longDirectory = "C:\\" + std::string(250, 'd');
  // The directory has 3 + 250 characters, and a backslash and NAME bring the total to 258. The
  // lookup returns its input, so no shorter form can make it fit.
  EXPECT_FALSE(Name_ResolveWindows("NAME", longDirectory, [](const std::string& f) { return f; }));
}

TEST(NameResolution, PosixRules) {
  if (OS_WINDOWS_NAMES) GTEST_SKIP() << "Windows names follow the Windows rules";
  TempDir dir;
  std::string path = dir.File("x.dat");
  // The file has to exist, because only an existing name is resolved to its canonical path; the
  // missing one below comes back as given.
  std::ofstream(path) << "x";
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  EXPECT_EQ(Name_ResolvePosix("x.dat"), std::filesystem::canonical(path).string());
  EXPECT_EQ(Name_ResolvePosix("missing.dat"), "missing.dat");  // unchanged
  std::filesystem::current_path(previous);
  EXPECT_EQ(Name_ResolvePosix(path.c_str()), std::filesystem::canonical(path).string());
  // 256 characters leave no room for the terminating null in 256 bytes, so this is the shortest
  // name that is refused.
  EXPECT_FALSE(Name_ResolvePosix(std::string(256, 'n').c_str()).has_value());
}

}  // namespace
