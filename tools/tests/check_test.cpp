// check_test.cpp - lqf check on a sound file and on copies damaged on
// purpose: each damage is named in the output with the place it lies, the
// exit code is 1, and neither check, info nor dump crashes or hangs on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "run_tool.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::Get32;

constexpr int kBlock = 1024;
constexpr int kEntry = 8 + 5;  // key 0: 8 bytes of key value, 4 of pointer, 1 length byte

std::string HexAddress(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", address);
  return text;
}

Bytes Load(const std::string& path) {
  std::string bytes = ReadFile(path);
  return Bytes(bytes.begin(), bytes.end());
}

void Save(const std::string& path, const Bytes& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The leftmost leaf of key 0: follow first entries down from the root.
uint32_t FirstLeaf(const Bytes& file) {
  uint32_t block = Get32(file, 40);
  while (static_cast<int32_t>(Get32(file, block + 6)) > 0) block = Get32(file, block + 6);
  return block;
}

uint32_t FirstBlockOfType(const Bytes& file, uint8_t type) {
  for (size_t at = 512; at + kBlock <= file.size(); at += kBlock) {
    if (file[at] == type) return static_cast<uint32_t>(at);
  }
  return 0;
}

class Check : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    sound = dir->File("sound.lqf");
    ToolRun created =
        RunTool({"create", sound, "--block-size", "1024", "--key-area", "8", "--max-data", "40",
                 "--key", "field=key,length=8", "--key", "field=1,length=6,unique"});
    ASSERT_TRUE(created.ExitedWith(0)) << Describe(created);
    std::string input;
    for (int i = 0; i < 2000; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "{\"key\":\"K%06d\",\"fields\":[\"%06d\",\"some data\"]}\n",
                    i * 7 % 2000, i);
      input += line;
    }
    ToolRun load = RunTool({"load", sound}, input);
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  }
  static void TearDownTestSuite() { delete dir; }

  // A copy of the sound file with `damage` done to its bytes.
  std::string Damaged(const std::function<void(Bytes&)>& damage) {
    std::string path = dir->File("damaged-" + std::to_string(++copies) + ".lqf");
    Bytes file = Load(sound);
    damage(file);
    Save(path, file);
    return path;
  }

  static TempDir* dir;
  static std::string sound;
  int copies = 0;
};
TempDir* Check::dir = nullptr;
std::string Check::sound;

TEST_F(Check, SoundFileHasNoProblems) {
  ToolRun run = RunTool({"check", sound});
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  EXPECT_NE(run.out.find("2000 records (the header says 2000)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no problems found"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("problem:"), std::string::npos) << run.out;
}

struct Damage {
  std::string name;
  std::function<void(Bytes&)> apply;
  // What the check must say, given the sound file's bytes (to name places).
  std::function<std::string(const Bytes&)> named;
};

void PrintTo(const Damage& value, std::ostream* out) {
  *out << value.name;
}

std::vector<Damage> Damages() {
  return {
      {"root_holds_a_wrong_address", [](Bytes& f) { Put32(f, Get32(f, 40) + 1, 0x12345600); },
       [](const Bytes& f) {
         return "block " + HexAddress(Get32(f, 40)) +
                " (from the header's root field) cannot be read: error 11";
       }},
      {"record_count_off", [](Bytes& f) { Put32(f, 14, 2005); },
       [](const Bytes&) {
         return std::string("its tree holds 2000 entries, but the header's record count is 2005");
       }},
      {"slot_offset_outside_the_block",
       [](Bytes& f) {
         uint32_t data = FirstBlockOfType(f, 0x80);
         f[data + 8] = 0x7F;
         f[data + 9] = 0xF0;
       },
       [](const Bytes& f) {
         return "data block " + HexAddress(FirstBlockOfType(f, 0x80)) + ": slot 1";
       }},
      {"leaf_entries_swapped",
       [](Bytes& f) {
         size_t first = FirstLeaf(f) + 6;
         Bytes a(f.begin() + static_cast<long>(first),
                 f.begin() + static_cast<long>(first + kEntry));
         std::copy(f.begin() + static_cast<long>(first + kEntry),
                   f.begin() + static_cast<long>(first + 2 * kEntry),
                   f.begin() + static_cast<long>(first));
         std::copy(a.begin(), a.end(), f.begin() + static_cast<long>(first + kEntry));
       },
       [](const Bytes& f) {
         return "block " + HexAddress(FirstLeaf(f)) + ": entries 0 and 1 are out of order";
       }},
      {"key_block_marked_free_in_the_map",
       [](Bytes& f) { f[512 + 6 + (Get32(f, 40) - 512) / kBlock] = 0x00; },
       [](const Bytes& f) { return HexAddress(Get32(f, 40)); }},
      {"tree_loops_back_to_its_root",
       [](Bytes& f) {
         // The root's first child pointer names the root itself.
         Put32(f, Get32(f, 40) + 6, Get32(f, 40));
       },
       [](const Bytes& f) { return "points back at block " + HexAddress(Get32(f, 40)); }},
      {"file_cut_short", [](Bytes& f) { f.resize(f.size() / 2); },
       [](const Bytes& f) { return "disagrees with the end address " + HexAddress(Get32(f, 32)); }},
  };
}

class CheckDamage : public Check, public ::testing::WithParamInterface<Damage> {};

TEST_P(CheckDamage, IsNamedAndNothingCrashes) {
  const Damage& damage = GetParam();
  std::string path = Damaged(damage.apply);
  std::string expected = damage.named(Load(sound));

  ToolRun check = RunTool({"check", path}, "", 60);
  EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
  EXPECT_NE(check.out.find("problem: "), std::string::npos) << Describe(check);
  EXPECT_NE(check.out.find(expected), std::string::npos) << expected << "\n" << Describe(check);
  EXPECT_NE(check.out.find(" found\n"), std::string::npos) << Describe(check);

  ToolRun info = RunTool({"info", path}, "", 60);
  EXPECT_TRUE(info.ExitedWith(0)) << Describe(info);
  EXPECT_NE(info.out.find("found: run lqf check for the list"), std::string::npos)
      << Describe(info);

  // Reading a damaged file succeeds, steps past the records it cannot read
  // (naming each), or ends with the library's error; it never takes the tool
  // down.
  ToolRun dump = RunTool({"dump", path}, "", 60);
  EXPECT_TRUE(dump.ExitedWith(0) || dump.ExitedWith(1)) << Describe(dump);
  if (dump.exitCode == 1) {
    const bool stopped =
        std::regex_search(dump.err, std::regex("^lqf: .*: error [0-9]+ \\(.+\\)\n$"));
    const bool skipped = std::regex_search(
        dump.err, std::regex("^(lqf: skipped the record at 0x[0-9A-F]+ .*\n)+lqf: [0-9]+ records "
                             "could not be read .*\n$"));
    EXPECT_TRUE(stopped || skipped) << Describe(dump);
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, CheckDamage, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return info.param.name;
                         });

// A file the library will not open at all is reported with the library's
// error number and text.
TEST_F(Check, FilesThatDoNotOpenGiveTheLibrarysError) {
  std::string notKeyed = Damaged([](Bytes& f) { f[1] = 'X'; });
  ToolRun run = RunTool({"check", notKeyed});
  EXPECT_TRUE(run.ExitedWith(1)) << Describe(run);
  EXPECT_NE(
      run.err.find("cannot open " + notKeyed + ": error 5 (Bad file type -- Not a KEYED file)"),
      std::string::npos)
      << Describe(run);

  std::string headerOnly = Damaged([](Bytes& f) { f.resize(100); });
  EXPECT_TRUE(RunTool({"check", headerOnly}).ExitedWith(1));

  ToolRun missing = RunTool({"check", dir->File("nothing-here.lqf")});
  EXPECT_TRUE(missing.ExitedWith(1)) << Describe(missing);
  EXPECT_NE(missing.err.find("error 33 (File does not exist)"), std::string::npos)
      << Describe(missing);
}

// A key descriptor table the library refuses keeps the file from opening;
// the check names what is wrong with the table instead.
TEST_F(Check, KeyDescriptorTablesTheOpenRefusesAreNamed) {
  const std::string damaged = std::string(LQF_TEST_DATA_DIR) + "/damaged/";
  struct Case {
    std::string path;
    std::string named;
  };
  const Case cases[] = {
      {damaged + "keytable_stack_overflow.dat",
       "key descriptor table: the segments of key 0 do not follow one another: segment 5"},
      {damaged + "keytable_heap_overread.dat",
       "key descriptor table: the segments of key 0 do not follow one another: segment 3"},
      {damaged + "keytable_dupflag_overflow.dat",
       "key descriptor table: segment 1 has more than one extension entry"},
      {Damaged([](Bytes& f) {
         const Bytes table{0x00, 0xFF, 0, 0x7F, 0x01, 0x01, 0, 0x7F, 0x01, 0x02, 0, 0x7D, 0xFF};
         std::copy(table.begin(), table.end(), f.begin() + 104);
       }),
       "key descriptor table: key 1 is 256 bytes long with its 4-byte suffix; a key holds at most "
       "255 bytes"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool({"check", c.path}, "", 60);
    EXPECT_TRUE(run.ExitedWith(1)) << Describe(run);
    EXPECT_NE(run.out.find("problem: " + c.named), std::string::npos) << c.named << "\n"
                                                                      << Describe(run);
  }
}

}  // namespace

// ---- A file left half changed ------------------------------------------------------------

namespace {

// A writer that changes a block, writes it and is killed before its change
// is done: the file is half changed, its journal live.
void LeaveHalfChanged(const std::string& path) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t value = LQF_open(path.c_str());
    int32_t result = Frame_Entry(Frame_GetContext(), [&]() -> int32_t {
      FileHandle* handle = Frame_CheckHandle(value);
      Header_Lock(handle);
      CacheBuffer* block = Cache_Fetch(handle, 512 + 1024, FETCH_ANY);
      Cache_WillChange(block);
      block->image[200] ^= 0xFF;
      Cache_WriteBack(block);
      return 0;
    });
    char byte = result == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(byte, 'y');
}

}  // namespace

TEST_F(Check, AFileLeftHalfChangedIsReportedAndRecovered) {
  const std::string path = Damaged([](Bytes&) {});
  const std::string before = ReadFile(path);
  LeaveHalfChanged(path);
  ASSERT_NE(ReadFile(path), before);

  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
  EXPECT_NE(check.out.find("half changed"), std::string::npos) << Describe(check);
  // A read-only open is refused, in words.
  ToolRun info = RunTool({"info", path});
  EXPECT_TRUE(info.ExitedWith(1)) << Describe(info);
  EXPECT_NE(info.err.find("lqf recover"), std::string::npos) << Describe(info);

  ToolRun recover = RunTool({"recover", path});
  EXPECT_TRUE(recover.ExitedWith(0)) << Describe(recover);
  EXPECT_NE(recover.out.find("put back"), std::string::npos) << Describe(recover);
  // The file is as it was, but for its change counter (header bytes 36-39).
  std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 36), before.substr(0, 36));
  EXPECT_EQ(after.substr(40), before.substr(40));
  EXPECT_TRUE(RunTool({"check", path}).ExitedWith(0));
  ToolRun again = RunTool({"info", path, "--no-stats"});
  EXPECT_TRUE(again.ExitedWith(0)) << Describe(again);
  EXPECT_NE(again.out.find("-journal (empty)"), std::string::npos) << Describe(again);
}

// Something other than a journal file under the journal's name (a folder, a
// FIFO, a symbolic link, even one to a live journal): check, info and recover
// say so in words and fail, none of them hangs, and the file stays as it was.
TEST_F(Check, WhatStandsInTheJournalsPlaceIsNamed) {
  const struct {
    const char* name;
    std::function<void(const std::string& journal)> make;
  } cases[] = {
      {"a folder", [](const std::string& journal) { std::filesystem::create_directory(journal); }},
      {"a FIFO", [](const std::string& journal) { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }},
      {"a symbolic link to a live journal",
       [](const std::string& journal) {
         std::filesystem::rename(journal, journal + ".moved");
         std::filesystem::create_symlink(journal + ".moved", journal);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir->File(std::string("in-the-way, ") + c.name + ".lqf");
    WriteFile(path, ReadFile(sound));
    const std::string journal = path + "-journal";
    LeaveHalfChanged(path);
    if (std::string(c.name) != "a symbolic link to a live journal")
      std::filesystem::remove(journal);
    c.make(journal);
    const std::string before = ReadFile(path);
    ToolRun check = RunTool({"check", path}, "", 60);
    EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
    EXPECT_NE(check.out.find("is not a regular file"), std::string::npos) << Describe(check);
    for (const char* command : {"info", "recover"}) {
      ToolRun run = RunTool({command, path}, "", 60);
      EXPECT_TRUE(run.ExitedWith(1)) << command << ": " << Describe(run);
      EXPECT_NE(run.err.find("is not a regular file"), std::string::npos) << Describe(run);
    }
    EXPECT_EQ(ReadFile(path), before);
  }
}

// A half-changed file copied with its live journal to another name: the
// journal names the file it was copied from, so it is never discarded or put
// back silently. check says so, recover fails and changes nothing; recover
// --force puts it back, and the file checks clean.
TEST_F(Check, ACopiedPairIsPutBackOnlyWithForce) {
  const std::string original = dir->File("pair-original.lqf");
  WriteFile(original, ReadFile(sound));
  const std::string before = ReadFile(original);
  LeaveHalfChanged(original);
  const std::string path = dir->File("pair-copy.lqf");
  WriteFile(path, ReadFile(original));
  WriteFile(path + "-journal", ReadFile(original + "-journal"));
  const std::string half = ReadFile(path);

  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
  EXPECT_NE(check.out.find("names another file"), std::string::npos) << Describe(check);
  ToolRun recover = RunTool({"recover", path});
  EXPECT_TRUE(recover.ExitedWith(1)) << Describe(recover);
  EXPECT_NE(recover.err.find("lqf recover --force"), std::string::npos) << Describe(recover);
  EXPECT_EQ(ReadFile(path), half);

  ToolRun forced = RunTool({"recover", "--force", path});
  EXPECT_TRUE(forced.ExitedWith(0)) << Describe(forced);
  EXPECT_NE(forced.out.find("put back"), std::string::npos) << Describe(forced);
  const std::string after = ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 36), before.substr(0, 36));
  EXPECT_EQ(after.substr(40), before.substr(40));
  EXPECT_TRUE(RunTool({"check", path}).ExitedWith(0));
}

// A live journal that holds fewer whole images than it recorded is damaged:
// check sends to lqf repair, recover (with --force too) fails, and the file
// and its journal stay as they are.
TEST_F(Check, ADamagedJournalIsReportedAndNotPutBack) {
  const std::string path = dir->File("damaged-journal.lqf");
  WriteFile(path, ReadFile(sound));
  LeaveHalfChanged(path);
  std::string journal = ReadFile(path + "-journal");
  ASSERT_GT(journal.size(), 560u);
  journal[556] = 0x7F;  // images recorded: far more than there are
  WriteFile(path + "-journal", journal);
  const std::string half = ReadFile(path);

  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(1)) << Describe(check);
  EXPECT_NE(check.out.find("damaged"), std::string::npos) << Describe(check);
  EXPECT_NE(check.out.find("lqf repair"), std::string::npos) << Describe(check);
  for (bool force : {false, true}) {
    ToolRun recover = RunTool(force ? std::vector<std::string>{"recover", "--force", path}
                                    : std::vector<std::string>{"recover", path});
    EXPECT_TRUE(recover.ExitedWith(1)) << Describe(recover);
    EXPECT_NE(recover.err.find("damaged"), std::string::npos) << Describe(recover);
  }
  EXPECT_EQ(ReadFile(path), half);
  EXPECT_EQ(ReadFile(path + "-journal"), journal);
}
