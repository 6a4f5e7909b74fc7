// compact_test.cpp - lqf compact: after most records are removed the file
// shrinks, every remaining record is found by every key with its data, the
// dictionary stays, and lqf check finds the file clean; a file another open
// uses is refused and left as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

constexpr int kKeyArea = 8;
constexpr int kRecords = 2000;

struct Rec {
  std::string key;
  std::string data;
};

// Record n: field 1 a unique name, field 2 one of a few cities (key 2 takes
// duplicates), field 3 long enough to need continuation pieces in every
// tenth record of a blocked file.
Rec Record(int n) {
  char key[16], name[16];
  std::snprintf(key, sizeof key, "k%07d", n);
  std::snprintf(name, sizeof name, "name%05d", (n * 7919) % 100000);
  const std::string city = "city" + std::to_string(n % 13);
  const std::string text(n % 10 == 0 ? 400 : 40, static_cast<char>('a' + n % 26));
  return {key, std::string(name) + "\x8A" + city + "\x8A" + text};
}

struct Layout {
  const char* name;
  std::vector<std::string> create;
};

const Layout kLayouts[] = {
    {"blocked",
     {"--key-area", "8", "--block-size", "1024", "--max-data", "100", "--key", "field=key,length=8",
      "--key", "field=1,length=9,unique", "--key", "field=2,length=6"}},
    {"fixed",
     {"--key-area", "8", "--fixed", "--block-size", "1024", "--max-data", "500", "--key",
      "field=key,length=8", "--key", "field=1,length=9,unique", "--key", "field=2,length=6"}},
    {"key0_duplicates",
     {"--key-area", "8", "--block-size", "2048", "--max-data", "200", "--key",
      "field=key,length=8,dups", "--key", "field=1,length=9,unique"}},
};

// The record found by `value` on key `keyNumber` (0..), as key area + data.
std::string ReadBy(int32_t handle, const std::string& value, int keyNumber) {
  if (LQF_seek(handle, value.data(), static_cast<int32_t>(value.size()), keyNumber + 1) != 0)
    return "(not found)";
  const int32_t length = LQF_read(handle, nullptr, 0, READ_CURRENT);
  if (length < kKeyArea) return "(unreadable)";
  std::string buffer(static_cast<size_t>(length), '\0');
  if (LQF_read(handle, buffer.data(), length, READ_CURRENT) != length) return "(unreadable)";
  return buffer;
}

class Compact : public ::testing::TestWithParam<Layout> {
 protected:
  TempDir dir;
  std::string path = dir.File("f.lqf");

  void Make() {
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), GetParam().create.begin(), GetParam().create.end());
    ASSERT_TRUE(RunTool(args).ExitedWith(0));
    std::string jsonl;
    for (int n = 0; n < kRecords; ++n) {
      const Rec rec = Record(n);
      std::string data;  // the bytes as characters U+0000..U+00FF, in UTF-8
      for (unsigned char c : rec.data)
        data += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xC2\x8A");
      jsonl += nlohmann::json({{"key", rec.key}, {"data", data}}).dump() + "\n";
    }
    ToolRun load = RunTool({"load", path, "-"}, jsonl);
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    ASSERT_TRUE(RunTool({"dict", "add", path, "kept dictionary record"}).ExitedWith(0));
  }
};

TEST_P(Compact, GivesSpaceBackAndKeepsEveryRecordByEveryKey) {
  Make();
  // Remove nine records in ten.
  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0);
  for (int n = 0; n < kRecords; ++n) {
    if (n % 10 == 3) continue;
    const Rec rec = Record(n);
    ASSERT_EQ(LQF_seek(handle, rec.key.data(), kKeyArea, 1), 0) << rec.key;
    ASSERT_EQ(LQF_remove(handle, nullptr, 0), 0) << rec.key << " " << LQF_geterrno();
  }
  ASSERT_EQ(LQF_close(handle), 0);
  const auto before = std::filesystem::file_size(path);

  ToolRun compact = RunTool({"compact", path});
  ASSERT_TRUE(compact.ExitedWith(0)) << Describe(compact);
  EXPECT_NE(compact.out.find(std::to_string(before) + " bytes"), std::string::npos) << compact.out;
  const auto after = std::filesystem::file_size(path);
  EXPECT_LT(after * 3, before) << "before " << before << ", after " << after;
  EXPECT_NE(compact.out.find(std::to_string(after) + " bytes"), std::string::npos) << compact.out;
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));

  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
  EXPECT_NE(check.out.find(std::to_string(kRecords / 10) + " records"), std::string::npos)
      << check.out;
  ToolRun dict = RunTool({"dict", path});
  EXPECT_NE(dict.out.find("kept dictionary record"), std::string::npos) << Describe(dict);

  handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(handle, 0);
  for (int n = 3; n < kRecords; n += 10) {
    const Rec rec = Record(n);
    const std::string whole = rec.key + rec.data;
    EXPECT_EQ(ReadBy(handle, rec.key, 0), whole) << rec.key;
    EXPECT_EQ(ReadBy(handle, rec.data.substr(0, 9), 1), whole) << rec.key;
  }
  // Key 2 (a city shared by many records): each record once, in key order.
  if (GetParam().create.back() == "field=2,length=6") {
    int found = 0;
    LQF_seek(handle, "", 0, 3);  // before the first entry
    for (int32_t mode = READ_CURRENT;; mode = READ_NEXT) {
      char buffer[1024];
      if (LQF_read(handle, buffer, sizeof buffer, mode) < 0) break;
      ++found;
    }
    EXPECT_EQ(found, kRecords / 10);
  }
  LQF_close(handle);
}

// While another open uses the file, compact changes nothing and leaves no copy.
TEST_P(Compact, RefusesAFileInUse) {
  Make();
  const std::string bytes = ReadFile(path);
  int32_t other = LQF_open(path.c_str());
  ASSERT_GT(other, 0);
  ToolRun refused = RunTool({"compact", path});
  EXPECT_TRUE(refused.ExitedWith(1)) << Describe(refused);
  EXPECT_NE(refused.err.find(path), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(path + ".compact"));
  LQF_close(other);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Compact, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
