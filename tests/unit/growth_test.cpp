// growth_test.cpp - records written through the exports: a file that grows
// past its size limit into segment files, and records whose data shrinks and
// grows again across continuation pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "check/check.h"
#include "fixture/keyed_fixture.h"
#include "keyedfile/header.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

std::string Key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "R%07d", i);
  return key;
}

std::string ReadCurrent(int32_t handle) {
  std::string buffer(4096, '\0');
  int32_t n = LQF_read(handle, buffer.data(), 4096, READ_CURRENT);
  if (n < 0) return "<error " + std::to_string(LQF_geterrno()) + ">";
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

TEST(Growth, PastTheSizeLimitIntoSegmentFiles) {
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 200;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  std::string path = dir.File("grow.dat");
  fixture::KeyedFileBuilder(layout).write(path);
  ASSERT_EQ(LQF_set_max_mb(1), 0);  // 1,042,944 bytes a segment with 1024-byte blocks
  int32_t h = LQF_open(path.c_str());
  LQF_set_max_mb(2000);      // the open has taken its limit
  const int records = 9000;  // about 2 MB of records and keys: three segment files
  std::string data(180, 'd');
  for (int i = 0; i < records; ++i) {
    data[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(LQF_insert(h, data.data(), 180, Key(i).data(), 8), 0) << i << ": " << LQF_strerr();
  }
  FileHandle* handle = HandleOf(h);
  int segments = handle->headerImage[HDR_HIGHEST_SEGMENT];
  EXPECT_GE(segments, 1);
  for (int s = 1; s <= segments; ++s)
    EXPECT_TRUE(std::filesystem::exists(path + ".00" + std::to_string(s))) << s;
  EXPECT_LE(std::filesystem::file_size(path), 1042944u);

  // Every record in key order both ways, and in storage order across the
  // segment files.
  auto walk = [&](int32_t flags) {
    int count = 0;
    for (std::string buffer(512, '\0'); LQF_read(h, buffer.data(), 512, flags) > 0;) ++count;
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
    return count;
  };
  ASSERT_EQ(LQF_seek(h, "", 0, 1), -1);
  EXPECT_EQ(walk(READ_NEXT), records);
  EXPECT_EQ(walk(READ_PREVIOUS), records - 1);
  ASSERT_EQ(LQF_seek(h, nullptr, 0, SEEK_PHYSICAL), 0);
  EXPECT_EQ(walk(READ_NEXT), records);
  EXPECT_EQ(walk(READ_PREVIOUS), records - 1);
  ASSERT_EQ(LQF_seek(h, Key(records - 1).data(), 8, 1), 0);
  data[0] = static_cast<char>('a' + (records - 1) % 26);
  EXPECT_EQ(ReadCurrent(h), Key(records - 1) + data);
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);

  // Another open finds the segments and keeps growing into them.
  h = LQF_open(path.c_str());
  for (int i = records; i < records + 200; ++i)
    ASSERT_EQ(LQF_insert(h, data.data(), 180, Key(i).data(), 8), 0) << LQF_strerr();
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

// A record of several pieces updated to fewer pieces and to less data than
// one piece holds reads back exactly what was written, never the old tail.
TEST(Growth, RecordsShrinkAndGrowAcrossPieces) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TempDir dir;
    fixture::HeaderLayout layout;
    constexpr int M = 50;
    layout.maxDataLength = M;
    layout.compressed = compressed;
    layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
    std::string path = dir.File("shrink.dat");
    fixture::KeyedFileBuilder(layout).write(path);
    int32_t h = LQF_open(path.c_str());
    std::mt19937 random(5);
    auto text = [&](int length) {
      std::string s;
      for (int i = 0; i < length; ++i) s += static_cast<char>('A' + random() % 3);
      return s;
    };
    const std::string key = Key(1);
    ASSERT_EQ(LQF_insert(h, text(3 * M).data(), 3 * M, key.data(), 8), 0);
    // Sizes of the table: two pieces, M + 1, exactly M, fewer than M, none,
    // then growing again; every second one through the current-record form.
    const int sizes[] = {2 * M, M + 1, M, M - 7, 0, 3 * M + 5, 1, 2 * M + 3};
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string data = text(sizes[i]);
      int32_t result;
      if (i % 2 == 1) {
        ASSERT_EQ(LQF_seek(h, key.data(), 8, 1), 0);
        result = LQF_update(h, data.data(), sizes[i], nullptr, -1);
      } else {
        result = LQF_write(h, data.data(), sizes[i], key.data(), 8);
      }
      ASSERT_EQ(result, 0) << sizes[i] << ": " << LQF_strerr();
      ASSERT_EQ(LQF_seek(h, key.data(), 8, 1), 0);
      EXPECT_EQ(ReadCurrent(h), key + data) << "after " << sizes[i] << " bytes";
      EXPECT_EQ(LQF_read(h, nullptr, 0, READ_CURRENT), 8 + sizes[i]);
      ExpectSound(h);
    }
    // Many grow/shrink cycles on a few records: the space is reused, so the
    // file stays small.
    for (int r = 2; r < 6; ++r) ASSERT_EQ(LQF_insert(h, "x", 1, Key(r).data(), 8), 0);
    auto size = [&] { return std::filesystem::file_size(path); };
    uint64_t sizeAfterFirstRound = 0;
    for (int round = 0; round < 300; ++round) {
      for (int r = 1; r < 6; ++r) {
        int length = static_cast<int>((round * 7 + r * 13) % (5 * M));
        std::string data = text(length);
        ASSERT_EQ(LQF_write(h, data.data(), length, Key(r).data(), 8), 0) << LQF_strerr();
      }
      if (round == 10) sizeAfterFirstRound = size();
    }
    EXPECT_LE(size(), sizeAfterFirstRound + 4 * 1024);
    ExpectSound(h);
    EXPECT_EQ(LQF_close(h), 0);
  }
}

}  // namespace
