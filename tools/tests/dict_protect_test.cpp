// dict_protect_test.cpp - lqf dict, protect and unprotect on keyed files, and
// lqf on indexed files, checked through the library's exports and the file's
// bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test its own directory with an empty keyed file and a password file. gtest builds a
// new fixture object for every test, so none sees another's records, dictionary entries or
// password.
class KeyedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("file.lqf");
    passwordFile = dir.File("password");
    // The line end is not part of the password: the tests open the protected file with the seven
    // bytes of Secret7.
    WriteFile(passwordFile, "Secret7\n");
    chmod(passwordFile.c_str(), 0600);  // a password file only its owner may read
    ToolRun run = RunTool({"create", path, "--key-area", "8"});
    ASSERT_TRUE(run.ExitedWith(0)) << Describe(run);
  }
  // A failed ASSERT in here only leaves this helper; the test that called it runs on with the
  // failure noted.
  void Put(const std::string& key, const std::string& data) {
    ToolRun run = RunTool({"put", path, key, data});
    ASSERT_TRUE(run.ExitedWith(0)) << Describe(run);
  }
  // Hands back the run unchecked, so that the caller can use ASSERT and stop its own test.
  ToolRun Protect(int kind) {
    return RunTool(
        {"protect", path, "--kind", std::to_string(kind), "--password-file", passwordFile});
  }
  TempDir dir;
  std::string path;
  std::string passwordFile;
};

// The data of the record with `key` read through the library (key area of 8
// bytes dropped), or the library's error number as a negative value.
int32_t ReadData(int32_t handle, const std::string& key, std::string& data) {
  // The key is passed with its length, so it needs no terminating zero and no padding to the 8
  // bytes of the key area.
  if (LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1) != 0)
    return -LQF_geterrno();
  char buffer[512];
  int32_t got = LQF_read(handle, buffer, sizeof buffer, READ_CURRENT);
  // The count includes the key area, so a record with empty data gives exactly 8 and is no error;
  // anything shorter can't hold the key area.
  if (got < 8) return -LQF_geterrno();
  data.assign(buffer + 8, buffer + got);
  return 0;
}

TEST_F(KeyedFile, DictListsWhatAddAppended) {
  ToolRun empty = RunTool({"dict", path});
  ASSERT_TRUE(empty.ExitedWith(0)) << Describe(empty);
  EXPECT_NE(empty.out.find("no dictionary"), std::string::npos) << empty.out;

  ToolRun first = RunTool({"dict", "add", path, "first entry"});
  ASSERT_TRUE(first.ExitedWith(0)) << Describe(first);
  EXPECT_NE(first.out.find("record 0"), std::string::npos) << first.out;
  // With --hex the text is turned into bytes, here three. The leading zero byte shows that an
  // entry is kept by its length and not ended at a zero.
  ToolRun second = RunTool({"dict", "add", path, "00ff7f", "--hex"});
  ASSERT_TRUE(second.ExitedWith(0)) << Describe(second);
  EXPECT_NE(second.out.find("record 1"), std::string::npos) << second.out;

  ToolRun list = RunTool({"dict", path});
  ASSERT_TRUE(list.ExitedWith(0)) << Describe(list);
  // Entries are listed in the order they were added, numbered from 0. Text is shown in quotes; an
  // entry with bytes such as 00 and ff is shown as hex.
  EXPECT_EQ(list.out,
            "record 0: 11 bytes: \"first entry\"\n"
            "record 1: 3 bytes: hex 00ff7f\n");

  // The export reads the same chain.
  int32_t handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(handle, 0);
  char buffer[32] = {};
  // The call returns the entry's length, 11 for "first entry". The comparison below uses that
  // length, as nothing here relies on a zero after the text.
  EXPECT_EQ(LQF_dict(handle, 0, buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer, 11), "first entry");
  EXPECT_EQ(LQF_dict(handle, 1, buffer, sizeof buffer), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x00, 0xFF, 0x7F}));
  LQF_close(handle);

  // The file is still sound, its records untouched.
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
}

TEST_F(KeyedFile, KindOneOpensReadOnlyWithoutThePassword) {
  Put("k1", "one");
  ToolRun protect = Protect(1);
  ASSERT_TRUE(protect.ExitedWith(0)) << Describe(protect);

  std::string data;
  // No password and no read-only flag: the open itself succeeds, and the limit shows only when the
  // guest tries to write.
  int32_t guest = LQF_openEx(path.c_str(), nullptr, 0, 0);
  ASSERT_GT(guest, 0) << LQF_geterrno();
  EXPECT_EQ(ReadData(guest, "k1", data), 0);
  EXPECT_EQ(data, "one");
  EXPECT_NE(LQF_write(guest, "two", 3, "k2", 2), 0);
  LQF_close(guest);

  int32_t owner = LQF_openEx(path.c_str(), "Secret7", 7, 0);
  ASSERT_GT(owner, 0) << LQF_geterrno();
  // The very write the guest was denied, k2 with the same data, now goes through, so the password
  // makes the difference and not the record.
  EXPECT_EQ(LQF_write(owner, "two", 3, "k2", 2), 0) << LQF_geterrno();
  EXPECT_EQ(ReadData(owner, "k2", data), 0);
  EXPECT_EQ(data, "two");
  LQF_close(owner);

  // The entry is in the dictionary listing.
  ToolRun list = RunTool({"dict", path});
  ASSERT_TRUE(list.ExitedWith(0)) << Describe(list);
  // protect leaves its mark as a dictionary entry, and the listing shows it without a password.
  // The first byte, 03, is the length of the three letters after it.
  EXPECT_NE(list.out.find("hex 03455854"), std::string::npos) << list.out;  // [3]"EXT"
}

TEST_F(KeyedFile, KindTwoEnciphersAndUnprotectRestores) {
  Put("alpha", "plaintext-alpha");
  Put("beta", "plaintext-beta");
  ToolRun protect = RunTool({"protect", path, "--kind", "2", "--password-stdin"}, "Secret7\n");
  ASSERT_TRUE(protect.ExitedWith(0)) << Describe(protect);
  // Looks at the raw file, not through the library: the text put in before protect must no longer
  // be readable on disk.
  EXPECT_EQ(ReadFile(path).find("plaintext-alpha"), std::string::npos);

  // Unlike kind 1, this kind allows no open at all without the password. A missing and a wrong
  // password give the same error, 31.
  EXPECT_LE(LQF_openEx(path.c_str(), nullptr, 0, 0), 0);
  EXPECT_EQ(LQF_geterrno(), 31);
  EXPECT_LE(LQF_openEx(path.c_str(), "Wrong", 5, 0), 0);
  EXPECT_EQ(LQF_geterrno(), 31);

  int32_t owner = LQF_openEx(path.c_str(), "Secret7", 7, LQF_OPEN_READ_ONLY);
  ASSERT_GT(owner, 0) << LQF_geterrno();
  std::string data;
  EXPECT_EQ(ReadData(owner, "alpha", data), 0);
  EXPECT_EQ(data, "plaintext-alpha");
  EXPECT_EQ(ReadData(owner, "beta", data), 0);
  EXPECT_EQ(data, "plaintext-beta");
  LQF_close(owner);

  // The tool refuses without the password too.
  ToolRun get = RunTool({"get", path, "alpha"});
  EXPECT_TRUE(get.ExitedWith(1)) << Describe(get);
  EXPECT_NE(get.err.find("error 31"), std::string::npos) << get.err;

  // A wrong password does not unprotect.
  ToolRun wrong = RunTool({"unprotect", path, "--password-stdin"}, "Wrong\n");
  EXPECT_TRUE(wrong.ExitedWith(1)) << Describe(wrong);

  // The password went in through standard input and comes back from a file, so both ways must drop
  // the line end alike. That this run succeeds also shows that the failed try before it left the
  // file intact.
  ToolRun unprotect = RunTool({"unprotect", path, "--password-file", passwordFile});
  ASSERT_TRUE(unprotect.ExitedWith(0)) << Describe(unprotect);
  EXPECT_NE(ReadFile(path).find("plaintext-alpha"), std::string::npos);
  // Opened with neither password nor read-only flag; reading beta and writing gamma show that both
  // limits are gone.
  int32_t anyone = LQF_openEx(path.c_str(), nullptr, 0, 0);
  ASSERT_GT(anyone, 0) << LQF_geterrno();
  EXPECT_EQ(ReadData(anyone, "beta", data), 0);
  EXPECT_EQ(data, "plaintext-beta");
  EXPECT_EQ(LQF_write(anyone, "gamma", 5, "gamma", 5), 0) << LQF_geterrno();
  LQF_close(anyone);
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
}

TEST_F(KeyedFile, PasswordLongerThanEightBytesIsRefused) {
  Put("k1", "one");
  std::string before = ReadFile(path);
  // Nine bytes, one too many. The tool must refuse them rather than cut the password short, and
  // must do so before it touches the file, whose bytes are compared below.
  ToolRun run = RunTool({"protect", path, "--kind", "0", "--password-stdin"}, "123456789\n");
  EXPECT_TRUE(run.ExitedWith(2)) << Describe(run);
  EXPECT_NE(run.err.find("at most 8 bytes"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(path), before);
  // Eight bytes are taken, without the line end.
  ToolRun eight = RunTool({"protect", path, "--kind", "0", "--password-stdin"}, "12345678\r\n");
  ASSERT_TRUE(eight.ExitedWith(0)) << Describe(eight);
  int32_t handle = LQF_openEx(path.c_str(), "12345678", 8, 0);
  EXPECT_GT(handle, 0) << LQF_geterrno();
  LQF_close(handle);
}

TEST(IndexedFile, CreatePutGetDump) {
  TempDir dir;
  std::string path = dir.File("numbers.lqf");
  ToolRun create =
      RunTool({"create", path, "--indexed", "--record-length", "6", "--max-records", "3"});
  ASSERT_TRUE(create.ExitedWith(0)) << Describe(create);
  std::string file = ReadFile(path);
  // A new file is nothing but a 512-byte header. After the eight-byte mark, byte 9 holds the
  // record length 6 and byte 13 the limit of 3 records; the rest is zero, including byte 17, the
  // record count that is checked later.
  std::string header(512, '\0');
  header.replace(0, 8, "[Tzrind]");
  header[9] = 6;
  header[13] = 3;
  EXPECT_EQ(file, header);

  ToolRun info = RunTool({"info", path});
  ASSERT_TRUE(info.ExitedWith(0)) << Describe(info);
  EXPECT_NE(info.out.find("6 bytes"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("0 (at most 3)"), std::string::npos) << info.out;

  ASSERT_TRUE(RunTool({"put", path, "0", "abc"}).ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "1", "defghi"}).ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "0", "xyz"}).ExitedWith(0));  // replaces
  // Two records exist, so the next number is 2; storing 5 would leave 2 to 4 empty. That is a
  // failure against the file, exit code 1, while the seven-byte record below can't fit six bytes
  // and gives exit code 2.
  ToolRun gap = RunTool({"put", path, "5", "no"});
  EXPECT_TRUE(gap.ExitedWith(1)) << Describe(gap);
  ToolRun tooLong = RunTool({"put", path, "2", "1234567"});
  EXPECT_TRUE(tooLong.ExitedWith(2)) << Describe(tooLong);

  ToolRun get = RunTool({"get", path, "1", "--format", "hex"});
  ASSERT_TRUE(get.ExitedWith(0)) << Describe(get);
  EXPECT_NE(get.out.find("|00000001|"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("|defghi|"), std::string::npos) << get.out;
  // Number 2 was only ever tried with the record that was too long, so it must not exist.
  EXPECT_TRUE(RunTool({"get", path, "2"}).ExitedWith(1));

  ToolRun dump = RunTool({"dump", path});
  ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
  // Records have a fixed length: xyz is filled with three zero bytes, which the dump shows as
  // escapes. Nothing of the abc it replaced remains.
  EXPECT_EQ(dump.out,
            "{\"key\":\"00000000\",\"data\":\"xyz\\u0000\\u0000\\u0000\"}\n"
            "{\"key\":\"00000001\",\"data\":\"defghi\"}\n");
  // Header plus two records of 6 bytes. Writing number 0 twice added only one record.
  EXPECT_EQ(ReadFile(path).size(), 512u + 12u);
  EXPECT_EQ(ReadFile(path)[17], 2);  // the count

  // put --insert only appends; --update has no meaning of its own here.
  ToolRun insertExisting = RunTool({"put", path, "1", "new", "--insert"});
  EXPECT_TRUE(insertExisting.ExitedWith(1)) << Describe(insertExisting);
  EXPECT_NE(insertExisting.err.find("Duplicate key"), std::string::npos) << insertExisting.err;
  EXPECT_TRUE(RunTool({"put", path, "1", "new", "--update"}).ExitedWith(2));
  // Number 2 is the next free one, so the insert appends it and fills the file to its limit of 3.
  ASSERT_TRUE(RunTool({"put", path, "2", "third", "--insert"}).ExitedWith(0));
  // Record 1 begins at 512 + 6 = 518. It still reads defghi, so the refused insert and update
  // wrote nothing.
  EXPECT_EQ(ReadFile(path).substr(512 + 6, 6), std::string("defghi"));
  EXPECT_EQ(ReadFile(path)[17], 3);
}

TEST(IndexedFile, DumpLoadsIntoAnEmptyFileAsTheSameBytes) {
  TempDir dir;
  std::string from = dir.File("from.lqf");
  std::string to = dir.File("to.lqf");
  for (const std::string& path : {from, to}) {
    ASSERT_TRUE(RunTool({"create", path, "--indexed", "--record-length", "5"}).ExitedWith(0));
  }
  // "zero", "one" + 0x01, "two" + 0x8A: bytes that need escapes in either format.
  for (const char* record : {"7a65726f", "6f6e6501", "74776f8a"}) {
    // The count in byte 17 is also the next free number, so the three records get 0, 1 and 2.
    // Reading one byte is enough for so few records.
    std::string number = std::to_string(ReadFile(from)[17]);
    ASSERT_TRUE(RunTool({"put", from, number, record, "--hex"}).ExitedWith(0)) << record;
  }
  for (const char* format : {"jsonl", "csv"}) {
    std::string dumpFile = dir.File(std::string("dump.") + format);
    ASSERT_TRUE(RunTool({"dump", from, "--format", format, "-o", dumpFile}).ExitedWith(0));
    // --force makes the target anew for each format, so the CSV round doesn't start with the
    // records of the JSON round.
    ASSERT_TRUE(
        RunTool({"create", to, "--indexed", "--record-length", "5", "--force"}).ExitedWith(0));
    ToolRun load = RunTool({"load", to, dumpFile, "--format", format});
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    EXPECT_NE(load.out.find("loaded 3 records"), std::string::npos) << load.out;
    // The whole files must match: header, count, and the zero that fills each four-byte record up
    // to five.
    EXPECT_EQ(ReadFile(to), ReadFile(from)) << format;
  }
}

TEST(IndexedFile, LoadAddsInNumberOrderAndRefusesWhatDoesNotFit) {
  TempDir dir;
  std::string path = dir.File("numbers.lqf");
  ASSERT_TRUE(RunTool({"create", path, "--indexed", "--record-length", "4"}).ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "0", "AAAA"}).ExitedWith(0));
  // Header and record 0, AAAA. Each case writes these bytes back first, so the cases don't depend
  // on one another.
  const std::string before = ReadFile(path);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> flags;
    int exit;
    const char* message;  // in stderr
    uint8_t count;        // records in the file afterwards
  };
  // Exit code 1 stands for a record that clashes with the file's state, 2 for input that can't be
  // a record here. In the first case number 1 is stored before 0 turns out to exist, so the count
  // stays at 2. A number has one to eight digits: +1, an empty key and 000000001 are refused,
  // though the last has the value 1.
  const Case cases[] = {
      {"existing number",
       "{\"key\":\"1\",\"data\":\"b\"}\n{\"key\":\"0\",\"data\":\"x\"}\n",
       {},
       1,
       "Duplicate key",
       2},
      {"gap", "{\"key\":\"00000002\",\"data\":\"c\"}\n", {}, 1, "no gaps", 1},
      {"not a number", "{\"key\":\"+1\",\"data\":\"c\"}\n", {}, 2, "record number", 1},
      {"empty key", "{\"key\":\"\",\"data\":\"c\"}\n", {}, 2, "record number", 1},
      {"nine digits", "{\"key\":\"000000001\",\"data\":\"c\"}\n", {}, 2, "record number", 1},
      {"fields", "{\"key\":\"1\",\"fields\":[\"a\",\"b\"]}\n", {}, 2, "no fields", 1},
      {"too long", "{\"key\":\"1\",\"data\":\"12345\"}\n", {}, 2, "at most 4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, before);
    std::vector<std::string> args = {"load", path, "-"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun load = RunTool(args, c.input);
    EXPECT_TRUE(load.ExitedWith(c.exit)) << Describe(load);
    EXPECT_NE(load.err.find(c.message), std::string::npos) << load.err;
    std::string after = ReadFile(path);
    // The cast keeps the comparison between unsigned values, as char may be signed.
    EXPECT_EQ(static_cast<uint8_t>(after[17]), c.count);
    EXPECT_EQ(after.substr(512, 4), "AAAA");  // record 0 kept
  }

  // With --replace an existing number is written over.
  WriteFile(path, before);
  ToolRun replace = RunTool({"load", path, "-", "--replace"},
                            "{\"key\":\"0\",\"data\":\"x\"}\n{\"key\":\"1\",\"data\":\"y\"}\n");
  ASSERT_TRUE(replace.ExitedWith(0)) << Describe(replace);
  // The length 8 is given because the text holds zero bytes; without it the string would end after
  // x. Comparing everything past the header also shows that there are exactly two records, and
  // that x replaced all four bytes of AAAA.
  EXPECT_EQ(ReadFile(path).substr(512), std::string("x\0\0\0y\0\0\0", 8));
}

}  // namespace
