// crossbuild_test.cpp - files written by one build of the library (Linux or
// Windows) read by the other. These tests skip unless LQF_CROSS_DIR names a
// folder; tests/cross_build_test.sh runs the writer of each build and then
// the reader of the other build on what it wrote, and compares the files the
// two writers made byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"
#include "support/check_support.h"

namespace {

constexpr int kRecords = 400;

// Record i: an 8-digit key and data of varying length with runs (the file
// compresses records), some longer than a 4096-byte block. Data starts with a
// 10-byte word of its own, key 1's value.
std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%08d", i * 7);
  return text;
}

std::string Data(int i, int version) {
  char word[16];
  std::snprintf(word, sizeof word, "w%04dv%d---", (i * 37) % kRecords, version);
  std::string data(word, 10);
  size_t length = static_cast<size_t>(i % 13 == 0 ? 3000 + 10 * i : 20 + (i * 11) % 180);
  for (size_t n = 0; data.size() < length; ++n)
    data += static_cast<char>(n % 40 < 20 ? 'a' + (i + n) % 26 : ' ');
  return data;
}

// What the file holds after the writer: key -> data.
std::map<std::string, std::string> Expected() {
  std::map<std::string, std::string> records;
  for (int i = 0; i < kRecords; ++i) {
    if (i % 5 == 0) continue;  // removed
    records[Key(i)] = Data(i, i % 3 == 0 ? 2 : 1);
  }
  return records;
}

std::string Folder(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

class CrossBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Folder("LQF_CROSS_DIR");
    if (folder_.empty()) GTEST_SKIP() << "run by tests/cross_build_test.sh";
  }
  std::string folder_;
};

TEST_F(CrossBuild, Write) {
  fixture::HeaderLayout layout;
  layout.maxDataLength = 8000;
  layout.blockSizeCode = 3;
  layout.compressed = true;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8},
                     {.key = 1, .field = 0, .offset = 0, .length = 10}};
  std::string path = (std::filesystem::path(folder_) / "CROSS.DAT").string();
  fixture::KeyedFileBuilder(layout).write(path);
  int32_t h = LQF_open(path.c_str());
  ASSERT_GT(h, 0) << LQF_strerr();
  for (int i = 0; i < kRecords; ++i) {
    std::string key = Key(i), data = Data(i, 1);
    ASSERT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8), 0)
        << i << ": " << LQF_strerr();
  }
  for (int i = 0; i < kRecords; i += 3) {
    std::string key = Key(i), data = Data(i, 2);
    ASSERT_EQ(LQF_update(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8), 0)
        << i << ": " << LQF_strerr();
  }
  for (int i = 0; i < kRecords; i += 5) {
    std::string key = Key(i);
    ASSERT_EQ(LQF_remove(h, key.data(), 8), 0) << i << ": " << LQF_strerr();
  }
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(CrossBuild, Read) {
  std::string path = (std::filesystem::path(folder_) / "CROSS.DAT").string();
  int32_t h = LQF_open(path.c_str());
  ASSERT_GT(h, 0) << LQF_strerr();
  ExpectSound(h);
  std::map<std::string, std::string> expected = Expected();
  // Key 0 in order, every record whole.
  std::string buffer(8 + 8000, '\0');
  auto next = expected.begin();
  for (int32_t n;
       (n = LQF_read(h, buffer.data(), static_cast<int32_t>(buffer.size()), READ_NEXT)) >= 0;
       ++next) {
    ASSERT_NE(next, expected.end());
    EXPECT_EQ(buffer.substr(0, 8), next->first);
    EXPECT_EQ(buffer.substr(8, static_cast<size_t>(n) - 8), next->second);
  }
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  EXPECT_EQ(next, expected.end());
  // Key 1 finds each record by the first word of its data.
  for (const auto& [key, data] : expected) {
    ASSERT_EQ(LQF_seek(h, data.data(), 10, 2), 0) << key;  // number 2: key 1
    int32_t n = LQF_read(h, buffer.data(), static_cast<int32_t>(buffer.size()), READ_CURRENT);
    ASSERT_GE(n, 8);
    EXPECT_EQ(buffer.substr(0, 8), key);
  }
  EXPECT_EQ(LQF_close(h), 0);
}

}  // namespace
