// write_test.cpp - storing and removing records through the exports, for the
// shapes of file whose rules differ from the common case: files whose records
// have no data (the key area lives only in key 0's entry, every leaf pointer
// is 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "keyindex/keyvalue.h"
#include "support/check_support.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

// Every key value of key `keyNumber` (1-based, as the exports count), in
// order: the key area bytes a read returns.
std::vector<std::string> Walk(int32_t handle, int32_t keyNumber) {
  std::vector<std::string> keys;
  if (LQF_seek(handle, "", 0, keyNumber) != 0 && LQF_geterrno() != LQF_ERR_KEY) return {"<seek>"};
  char buffer[64];
  for (int32_t n; (n = LQF_read(handle, buffer, sizeof buffer, READ_NEXT)) >= 0;)
    keys.emplace_back(buffer, static_cast<size_t>(n));
  if (LQF_geterrno() != LQF_ERR_EOF)
    keys.push_back("<error " + std::to_string(LQF_geterrno()) + ">");
  return keys;
}

struct HeaderCounts {
  uint32_t records;
  uint32_t lastAutoNumber;
};

HeaderCounts CountsOnDisk(const std::string& path) {
  fixture::Bytes header = ReadFileBytes(path, 0, 256);
  return {fixture::Get32(header, 14), fixture::Get32(header, 249)};
}

// Key 0 is the whole key area; key 1 (when asked for), unique and
// case-blind, its first four bytes. No data part.
std::string MakeKeyOnlyFile(const TempDir& dir, bool withKey1) {
  fixture::HeaderLayout layout;
  layout.maxDataLength = 0;
  layout.keyAreaLength = 8;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  if (withKey1)
    layout.segments.push_back(
        {.key = 1, .field = 255, .offset = 0, .length = 4, .flags = SEG_UNIQUE | SEG_UPPER_CASE});
  std::string path = dir.File("keyonly.dat");
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

// What a walk in key 1 returns: the key 1 value (upper case) and its 4-byte
// suffix, the record address, which is 0 without data.
std::string Key1(const char* text) {
  return std::string(text) + std::string(4, '\0');
}

enum class Replace { Update, Write, Insert };

// Replacing a record that exists must not add a second entry, count a new
// record or give out an automatic number; removing it afterwards must leave
// no entry under any key.
class KeyOnlyFile : public ::testing::TestWithParam<bool> {};

TEST_P(KeyOnlyFile, ReplacingARecordKeepsOneEntryUnderEveryKey) {
  const bool withKey1 = GetParam();
  for (Replace how : {Replace::Update, Replace::Write, Replace::Insert}) {
    SCOPED_TRACE(static_cast<int>(how));
    TempDir dir;
    const std::string path = MakeKeyOnlyFile(dir, withKey1);
    int32_t h = LQF_open(path.c_str());
    ASSERT_GT(h, 0) << LQF_strerr();
    ASSERT_EQ(LQF_insert(h, "", 0, "abcd0001", 8), 0);
    ASSERT_EQ(LQF_insert(h, "", 0, "efgh0002", 8), 0);

    int32_t result = how == Replace::Update  ? LQF_update(h, "", 0, "abcd0001", 8)
                     : how == Replace::Write ? LQF_write(h, "", 0, "abcd0001", 8)
                                             : LQF_insert(h, "", 0, "abcd0001", 8);
    if (how == Replace::Insert) {
      ASSERT_EQ(result, -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_DUPLICATE);
    } else {
      ASSERT_EQ(result, 0) << LQF_strerr();
    }
    EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"abcd0001", "efgh0002"}));
    if (withKey1) {
      EXPECT_EQ(Walk(h, 2), (std::vector<std::string>{Key1("ABCD"), Key1("EFGH")}));
    }
    ExpectSound(h);
    ASSERT_EQ(LQF_close(h), 0);
    EXPECT_EQ(CountsOnDisk(path).records, 2u);
    EXPECT_EQ(CountsOnDisk(path).lastAutoNumber, 2u);

    h = LQF_open(path.c_str());
    ASSERT_EQ(LQF_remove(h, "abcd0001", 8), 0) << LQF_strerr();
    EXPECT_EQ(LQF_seek(h, "abcd0001", 8, 1), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
    EXPECT_EQ(Walk(h, 1), (std::vector<std::string>{"efgh0002"}));
    EXPECT_EQ(LQF_insert(h, "", 0, "ABCD0003", 8), 0) << LQF_strerr();
    if (withKey1) {
      EXPECT_EQ(Walk(h, 2), (std::vector<std::string>{Key1("ABCD"), Key1("EFGH")}));
      // The removed record's unique key 1 value was free again; a taken one is refused.
      EXPECT_EQ(LQF_insert(h, "", 0, "Efgh0004", 8), -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_DUPLICATE);
    }
    ExpectSound(h);
    ASSERT_EQ(LQF_close(h), 0);
    EXPECT_EQ(CountsOnDisk(path).records, 2u);
    EXPECT_EQ(CountsOnDisk(path).lastAutoNumber, 3u);
  }
}

// Many rounds of the same replacements keep the tree at one entry per key.
TEST_P(KeyOnlyFile, RepeatedWritesOfExistingKeysAddNothing) {
  const bool withKey1 = GetParam();
  TempDir dir;
  const std::string path = MakeKeyOnlyFile(dir, withKey1);
  int32_t h = LQF_open(path.c_str());
  ASSERT_GT(h, 0) << LQF_strerr();
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "%c%c%c%c%04d", 'a' + i % 26, 'a' + i / 26, 'x', 'y', i);
    keys.emplace_back(key, 8);
    ASSERT_EQ(LQF_write(h, "", 0, key, 8), 0);
  }
  for (int round = 0; round < 3; ++round)
    for (const std::string& key : keys) ASSERT_EQ(LQF_write(h, "", 0, key.data(), 8), 0);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Walk(h, 1), sorted);
  if (withKey1) {
    EXPECT_EQ(Walk(h, 2).size(), keys.size());
  }
  ExpectSound(h);
  ASSERT_EQ(LQF_close(h), 0);
  EXPECT_EQ(CountsOnDisk(path).records, keys.size());
  EXPECT_EQ(CountsOnDisk(path).lastAutoNumber, keys.size());
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyOnlyFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Key0And1" : "Key0"; });

}  // namespace
