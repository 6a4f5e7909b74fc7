// salvage_repair_test.cpp - lqf salvage, lqf repair and lqf dump on files
// damaged by writers killed in the middle of their work and by random bytes:
// after repair the checker finds the file clean and every record salvage
// read is found by its key 0 with the same data. Deterministic damage shows
// each reason to drop a record; repair holds the file for its sole use and
// keeps the original; create --force and password files are handled safely.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kKeyArea = 8;

// UTF-8 whose characters are U+0000..U+00FF -> bytes.
std::string Latin(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
    } else {
      bytes += static_cast<char>(((c & 0x1F) << 6) | (text[++i] & 0x3F));
    }
  }
  return bytes;
}

struct Rec {
  std::string key;
  std::string data;
  bool operator<(const Rec& other) const {
    return std::tie(key, data) < std::tie(other.key, other.data);
  }
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> ParseDump(const std::string& text) {
  std::vector<Rec> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json object = nlohmann::json::parse(line);
    records.push_back({Latin(object.at("key")), Latin(object.at("data"))});
  }
  return records;
}

std::string Jsonl(const std::vector<Rec>& records) {
  std::string text;
  for (const Rec& rec : records) {
    text += nlohmann::json({{"key", rec.key}, {"data", rec.data}}).dump() + "\n";
  }
  return text;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The data of the record whose key 0 value is `key` (the whole key area),
// read through the library; nullopt when there is none.
std::optional<std::string> ReadByKey(int32_t handle, const std::string& key) {
  if (LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1) != 0) return std::nullopt;
  int32_t length = LQF_read(handle, nullptr, 0, READ_CURRENT);
  if (length < kKeyArea) return std::nullopt;
  std::string buffer(static_cast<size_t>(length), '\0');
  if (LQF_read(handle, buffer.data(), length, READ_CURRENT) != length) return std::nullopt;
  return buffer.substr(kKeyArea);
}

// How a file is made for the tests.
struct Layout {
  const char* name;
  std::vector<std::string> create;  // lqf create options
  int maxData;                      // the longest data the records get
  bool duplicates;                  // key 0 allows duplicates
};

const Layout kLayouts[] = {
    {"blocked", {"--block-size", "1024", "--max-data", "100"}, 300, false},
    {"fixed", {"--fixed", "--block-size", "1024", "--max-data", "60"}, 60, false},
    {"compressed_two_keys",
     {"--block-size", "1024", "--max-data", "100", "--compress", "--key", "field=key,length=8",
      "--key", "field=data,length=6"},
     300,
     false},
    {"duplicates",
     {"--block-size", "1024", "--max-data", "100", "--key", "field=key,length=8,dups"},
     300,
     true},
};

Rec RandomRecord(std::mt19937& random, int maxData) {
  char key[16];
  std::snprintf(key, sizeof key, "k%07u", static_cast<unsigned>(random() % 3000));
  std::string data(random() % static_cast<unsigned>(maxData + 1), ' ');
  for (char& c : data) c = static_cast<char>('a' + random() % 6);
  return {key, data};
}

// Salvages, repairs and checks `path`; then every record salvage read must be
// found by key 0 with its data. With unique key 0 values, records whose key
// repeats in the salvage clash: repair keeps one of them and names each other
// one as dropped; the repaired file holds exactly one record per key.
void SalvageRepairAndCompare(const std::string& path, bool duplicates) {
  const std::string out = path + ".salvage";
  ToolRun salvage = RunTool({"salvage", path, out});
  ASSERT_TRUE(salvage.ExitedWith(0) || salvage.ExitedWith(1)) << Describe(salvage);
  const std::vector<Rec> salvaged = ParseDump(ReadFile(out));
  ToolRun repair = RunTool({"repair", path});
  ASSERT_TRUE(repair.ExitedWith(0)) << Describe(repair);
  ToolRun check = RunTool({"check", path});
  ASSERT_TRUE(check.ExitedWith(0)) << Describe(check);

  ToolRun dump = RunTool({"dump", path});
  ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
  std::vector<Rec> repaired = ParseDump(dump.out);
  if (duplicates) {
    std::vector<Rec> expected = salvaged;
    std::sort(expected.begin(), expected.end());
    std::sort(repaired.begin(), repaired.end());
    EXPECT_EQ(repaired, expected);
    return;
  }
  std::map<std::string, std::vector<std::string>> byKey;
  for (const Rec& rec : salvaged) byKey[rec.key].push_back(rec.data);
  EXPECT_EQ(repaired.size(), byKey.size());
  size_t clashes = 0;
  int32_t handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(handle, 0) << LQF_geterrno();
  for (const auto& [key, datas] : byKey) {
    std::optional<std::string> found = ReadByKey(handle, key);
    ASSERT_TRUE(found.has_value()) << "key " << key;
    EXPECT_NE(std::find(datas.begin(), datas.end(), *found), datas.end()) << "key " << key;
    clashes += datas.size() - 1;
  }
  LQF_close(handle);
  EXPECT_EQ(Count(repair.out, "its key 0 value is that of record"), clashes) << repair.out;
}

class Damaged : public ::testing::TestWithParam<Layout> {
 protected:
  void Create() {
    std::vector<std::string> args = {"create", path, "--key-area", std::to_string(kKeyArea)};
    for (const std::string& option : GetParam().create) args.push_back(option);
    ToolRun run = RunTool(args);
    ASSERT_TRUE(run.ExitedWith(0)) << Describe(run);
  }
  TempDir dir;
  std::string path = dir.File("file.lqf");
};

// Random bytes of a sound file overwritten, seeded so that a failure can be
// replayed; most fall in the blocks, some in the header's counts, roots,
// hints and end address.
TEST_P(Damaged, RandomBytes) {
  const Layout& layout = GetParam();
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    Create();
    std::mt19937 random(seed);
    std::vector<Rec> records;
    for (int i = 0; i < 500; ++i) records.push_back(RandomRecord(random, layout.maxData));
    if (!layout.duplicates) {
      std::sort(records.begin(), records.end(),
                [](const Rec& a, const Rec& b) { return a.key < b.key; });
      records.erase(std::unique(records.begin(), records.end(),
                                [](const Rec& a, const Rec& b) { return a.key == b.key; }),
                    records.end());
    }
    ToolRun load = RunTool({"load", path, "-"}, Jsonl(records));
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    std::string bytes = ReadFile(path);
    const int hits = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < hits; ++i) {
      const size_t from = random() % 10 == 0 ? 14 : 512;  // 14: the record count and on
      const size_t at = from + random() % (bytes.size() - from);
      bytes[at] = static_cast<char>(random());
    }
    WriteFile(path, bytes);
    SalvageRepairAndCompare(path, layout.duplicates);
  }
}

// A writer that inserts, replaces and removes records is killed at random
// moments, again and again, with burst mode deferring its writes and the
// rollback journal off; what it leaves behind is repaired.
TEST_P(Damaged, KilledWriters) {
  const Layout& layout = GetParam();
  Create();
  std::mt19937 random(7);
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    const unsigned childSeed = static_cast<unsigned>(random());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("LQF_JOURNAL", "off", 1);
      std::mt19937 own(childSeed);
      if (own() % 2 == 0) LQF_burst(1);
      int32_t handle = LQF_open(path.c_str());
      if (handle <= 0) _exit(3);
      for (;;) {
        Rec rec = RandomRecord(own, layout.maxData);
        const unsigned what = own() % 10;
        if (what < 6) {
          LQF_write(handle, rec.data.data(), static_cast<int32_t>(rec.data.size()), rec.key.data(),
                    kKeyArea);
        } else if (what < 8) {
          LQF_insert(handle, rec.data.data(), static_cast<int32_t>(rec.data.size()), rec.key.data(),
                     kKeyArea);
        } else {
          LQF_remove(handle, rec.key.data(), kKeyArea);
        }
      }
    }
    usleep(static_cast<useconds_t>(20000 + random() % 200000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ++killed;
  }
  EXPECT_EQ(killed, 8);
  SalvageRepairAndCompare(path, layout.duplicates);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Damaged, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.name);
                         });

// ---- Deterministic damage ------------------------------------------------------------

class Sample : public ::testing::Test {
 protected:
  void Make(const std::vector<std::string>& options, const std::vector<Rec>& records) {
    std::vector<std::string> args = {"create",       path,  "--key-area", std::to_string(kKeyArea),
                                     "--block-size", "1024"};
    args.insert(args.end(), options.begin(), options.end());
    ToolRun create = RunTool(args);
    ASSERT_TRUE(create.ExitedWith(0)) << Describe(create);
    ToolRun load = RunTool({"load", path, "-"}, Jsonl(records));
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  }
  // Blocked format, 1024-byte blocks: replaces the only occurrence of `from`
  // inside a data block by `to`.
  void Patch(const std::string& from, const std::string& to) {
    std::string bytes = ReadFile(path);
    int found = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
      if (at < 512 || static_cast<uint8_t>(bytes[512 + (at - 512) / 1024 * 1024]) != 0x80) continue;
      bytes.replace(at, to.size(), to);
      ++found;
    }
    ASSERT_EQ(found, 1) << from;
    WriteFile(path, bytes);
  }
  // Blocked format, 1024-byte blocks: empties the slot that holds the record
  // bytes starting with `marker` (the slot table entry becomes 0), or sets it
  // to `offset`.
  void SetSlotOf(const std::string& marker, uint16_t offset) {
    std::string bytes = ReadFile(path);
    size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    const size_t block = 512 + (at - 512) / 1024 * 1024;
    const size_t count = static_cast<uint8_t>(bytes[block + 5]);
    bool done = false;
    for (size_t n = 1; n <= count && !done; ++n) {
      const size_t entry = block + 6 + 2 * n;
      const size_t stored =
          static_cast<uint8_t>(bytes[entry]) << 8 | static_cast<uint8_t>(bytes[entry + 1]);
      if (stored == 0 || block + 6 + stored > at || at - (block + 6 + stored) > 3 + kKeyArea)
        continue;
      bytes[entry] = static_cast<char>(offset >> 8);
      bytes[entry + 1] = static_cast<char>(offset & 0xFF);
      done = true;
    }
    ASSERT_TRUE(done) << "no slot holds " << marker;
    WriteFile(path, bytes);
  }
  TempDir dir;
  std::string path = dir.File("file.lqf");
};

// A record whose key 0 value, or value of a unique alternate key, has become
// another record's is dropped with the record it clashes with named; the
// record stored first stays.
TEST_F(Sample, RepairDropsRecordsWhoseUniqueKeysClash) {
  Make({"--max-data", "100", "--separator", "|", "--key", "field=key,length=8", "--key",
        "field=1,length=6,unique"},
       {{"k0000001", "AAAAAA|one"},
        {"k0000002", "BBBBBB|two"},
        {"k0000003", "CCCCCC|three"},
        {"k0000004", "DDDDDD|four"}});
  Patch("BBBBBB|two", "AAAAAA|two");
  Patch("k0000003", "k0000001");
  ToolRun repair = RunTool({"repair", path});
  ASSERT_TRUE(repair.ExitedWith(0)) << Describe(repair);
  EXPECT_EQ(Count(repair.out, "its value of the unique key 1 is that of record"), 1u) << repair.out;
  EXPECT_EQ(Count(repair.out, "its key 0 value is that of record"), 1u) << repair.out;
  EXPECT_NE(repair.out.find("kept 2 records"), std::string::npos) << repair.out;
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
  int32_t handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(ReadByKey(handle, "k0000001"), "AAAAAA|one");
  EXPECT_EQ(ReadByKey(handle, "k0000002"), std::nullopt);
  EXPECT_EQ(ReadByKey(handle, "k0000004"), "DDDDDD|four");
  LQF_close(handle);
}

// A record whose chain of continuation pieces breaks is skipped by salvage
// and dropped by repair, with the reason; its pieces go too, and dump steps
// past it where the key tree still names it.
TEST_F(Sample, BrokenChainIsSkippedDroppedAndSteppedPast) {
  std::vector<Rec> records;
  for (int i = 0; i < 40; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%07d", i);
    records.push_back({key, std::string(50, static_cast<char>('a' + i % 20))});
  }
  records[17].data = std::string(100, 'x') + "SECONDPIECE" + std::string(200, 'y');
  Make({"--max-data", "100"}, records);
  SetSlotOf("SECONDPIECE", 0);  // the second piece's slot: empty

  ToolRun dump = RunTool({"dump", path});
  EXPECT_TRUE(dump.ExitedWith(1)) << Describe(dump);
  EXPECT_NE(dump.err.find("\"k0000017\""), std::string::npos) << dump.err;
  EXPECT_EQ(ParseDump(dump.out).size(), 39u);
  ToolRun reverse = RunTool({"dump", path, "--reverse"});
  EXPECT_TRUE(reverse.ExitedWith(1)) << Describe(reverse);
  EXPECT_EQ(ParseDump(reverse.out).size(), 39u);

  ToolRun salvage = RunTool({"salvage", path, "-"});
  EXPECT_TRUE(salvage.ExitedWith(1)) << Describe(salvage);
  EXPECT_NE(salvage.err.find("which holds no readable continuation piece"), std::string::npos)
      << salvage.err;
  std::vector<Rec> salvaged = ParseDump(salvage.out);
  std::vector<Rec> expected = records;
  expected.erase(expected.begin() + 17);
  EXPECT_EQ(salvaged, expected);

  ToolRun repair = RunTool({"repair", path});
  ASSERT_TRUE(repair.ExitedWith(0)) << Describe(repair);
  EXPECT_NE(repair.out.find("dropped: record"), std::string::npos) << repair.out;
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
  ToolRun after = RunTool({"dump", path});
  ASSERT_TRUE(after.ExitedWith(0)) << Describe(after);
  EXPECT_EQ(ParseDump(after.out), expected);
}

// Repair holds the file for its sole use: while another program has it open
// it changes nothing; afterwards the original is kept whole as the backup,
// and a backup name that is taken is not overwritten.
TEST_F(Sample, RepairNeedsSoleUseAndKeepsTheOriginal) {
  Make({"--max-data", "100"}, {{"k0000001", "one"}, {"k0000002", "two"}});
  SetSlotOf("two", 0x7FF0);  // an offset beyond the block
  const std::string damaged = ReadFile(path);
  int32_t other = LQF_open(path.c_str());
  ASSERT_GT(other, 0);
  ToolRun refused = RunTool({"repair", path});
  EXPECT_TRUE(refused.ExitedWith(1)) << Describe(refused);
  EXPECT_NE(refused.err.find("for sole use"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(path), damaged);
  EXPECT_FALSE(std::filesystem::exists(path + ".repair"));
  EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
  LQF_close(other);

  WriteFile(path + ".bak", "someone's file");
  chmod(path.c_str(), 0640);
  ToolRun repair = RunTool({"repair", path});
  ASSERT_TRUE(repair.ExitedWith(0)) << Describe(repair);
  EXPECT_NE(repair.out.find(path + ".bak1"), std::string::npos) << repair.out;
  EXPECT_EQ(ReadFile(path + ".bak"), "someone's file");
  EXPECT_EQ(ReadFile(path + ".bak1"), damaged);
  EXPECT_FALSE(std::filesystem::exists(path + ".repair"));
  // The copy's journal goes with it.
  EXPECT_FALSE(std::filesystem::exists(path + ".repair-journal"));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
}

// A file spread over segment files: the segment files take the data file's
// permissions whatever the umask, and repair rebuilds and renames them along
// with the main file.
TEST_F(Sample, SegmentFilesTakeThePermissionsAndAreRepaired) {
  Make({"--max-data", "100"}, {});
  chmod(path.c_str(), 0660);
  const mode_t mask = umask(022);
  LQF_set_max_mb(1);
  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0);
  std::vector<Rec> records;
  for (int i = 0; i < 12000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%07d", i);
    records.push_back({key, std::string(80, static_cast<char>('a' + i % 26))});
    ASSERT_EQ(LQF_insert(handle, records.back().data.data(), 80, key, kKeyArea), 0)
        << LQF_geterrno();
  }
  LQF_close(handle);
  LQF_set_max_mb(0);
  umask(mask);
  const std::string segment = path + ".001";
  ASSERT_TRUE(std::filesystem::exists(segment));
  struct stat status {};
  ASSERT_EQ(stat(segment.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0660u);

  // A block of the segment file no longer holds its own address.
  std::string bytes = ReadFile(segment);
  bytes[512 + 3 * 1024 + 2] ^= 0x55;
  WriteFile(segment, bytes);
  SalvageRepairAndCompare(path, false);
  EXPECT_TRUE(std::filesystem::exists(path + ".bak.001"));
  ASSERT_EQ(stat(segment.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0660u);
}

// ---- create --force and password files -----------------------------------------------

TEST(CreateForce, NeverFollowsALinkKeepsPermissionsAndSparesAnOpenFile) {
  TempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link.lqf");
  WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ToolRun viaLink = RunTool({"create", link, "--force"});
  ASSERT_TRUE(viaLink.ExitedWith(0)) << Describe(viaLink);
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(link).substr(0, 8), "[Tzrkey]");

  const std::string path = dir.File("file.lqf");
  ToolRun create = RunTool({"create", path});
  ASSERT_TRUE(create.ExitedWith(0)) << Describe(create);
  chmod(path.c_str(), 0640);
  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0);
  ASSERT_EQ(LQF_insert(handle, "data", 4, "k1", 2), 0);
  const std::string before = ReadFile(path);
  ToolRun refused = RunTool({"create", path, "--force", "--key-area", "4"});
  EXPECT_TRUE(refused.ExitedWith(1)) << Describe(refused);
  EXPECT_EQ(ReadFile(path), before);
  LQF_close(handle);
  ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
  ToolRun replaced = RunTool({"create", path, "--force", "--key-area", "4"});
  ASSERT_TRUE(replaced.ExitedWith(0)) << Describe(replaced);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_NE(ReadFile(path), before);
  // The old file's journal is gone with it.
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

TEST(PasswordFile, OthersMayNotReadIt) {
  TempDir dir;
  const std::string path = dir.File("file.lqf");
  const std::string password = dir.File("password");
  ToolRun create = RunTool({"create", path});
  ASSERT_TRUE(create.ExitedWith(0)) << Describe(create);
  WriteFile(password, "Secret7\n");
  for (mode_t mode : {0644, 0604, 0620}) {
    chmod(password.c_str(), mode);
    ToolRun refused = RunTool({"protect", path, "--kind", "0", "--password-file", password});
    EXPECT_TRUE(refused.ExitedWith(2)) << Describe(refused);
    EXPECT_NE(refused.err.find("chmod 600"), std::string::npos) << refused.err;
  }
  chmod(password.c_str(), 0600);
  ToolRun protect = RunTool({"protect", path, "--kind", "0", "--password-file", password});
  ASSERT_TRUE(protect.ExitedWith(0)) << Describe(protect);
  ToolRun salvage = RunTool({"salvage", path, "-", "--password-file", password});
  EXPECT_TRUE(salvage.ExitedWith(0)) << Describe(salvage);
  ToolRun repair = RunTool({"repair", path, "--password-file", password});
  EXPECT_TRUE(repair.ExitedWith(0)) << Describe(repair);
}

}  // namespace
