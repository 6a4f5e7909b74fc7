// records_test.cpp - lqf put, get and del on one record at a time, key and
// data as text (one byte per character U+0000..U+00FF) or hexadecimal, checked
// against what the library itself reads from the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Key area then data, as LQF_read returns the record with `key` under key 0.
Bytes LibraryRead(const std::string& path, const std::string& key) {
  int32_t handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  EXPECT_GT(handle, 0);
  Bytes record;
  // A seek that fails leaves the record empty, so an empty result tells the tests that no record
  // has the key. A record that is found starts with its key area and is therefore not empty.
  if (LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1) == 0) {
    // 4096 bytes are ample for these tests: the longest record read here is 206 bytes, a 2-byte
    // key area and 204 of data.
    record.resize(4096);
    int32_t got = LQF_read(handle, record.data(), 4096, READ_CURRENT);
    // The result is cut to what was read; a negative return becomes 0, since cast to size_t it
    // would ask for a huge size.
    record.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  LQF_close(handle);
  return record;
}

// Builds the record LibraryRead should return. Padded("K", 8, "first") is 13 bytes: 'K', seven
// zeros, then the five of the data. The key must fit in keyArea, because resize would cut a longer
// one.
Bytes Padded(const std::string& key, size_t keyArea, const Bytes& data) {
  Bytes record(key.begin(), key.end());
  record.resize(keyArea, 0);
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// Each test gets a new fixture object and so a newly created file. Key 0 is the whole 8-byte key
// area; key 1 is field 2, upper-cased and unique, so two records whose second fields differ only
// in case clash.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("people.lqf");
    ToolRun run = RunTool({"create", path, "--key-area", "8", "--key", "field=key,length=8",
                           "--key", "field=2,length=30,upper,unique"});
    ASSERT_TRUE(run.ExitedWith(0)) << Describe(run);
  }
  // The path goes in after the subcommand, so args must start with one: {"get", "C1"} runs as get,
  // path, C1. The vector is taken by value, which leaves the caller's copy as it was.
  ToolRun Run(std::vector<std::string> args) {
    args.insert(args.begin() + 1, path);
    return RunTool(args);
  }
  TempDir dir;
  std::string path;
};

TEST_F(Records, PutWithFieldsThenGetByEitherKey) {
  ToolRun put = Run({"put", "C1", "--field", "Anna", "--field", "anna@x.org"});
  ASSERT_TRUE(put.ExitedWith(0)) << Describe(put);
  // 0x8A is the separator put writes between fields when create names no other: 4 + 1 + 10 = 15
  // bytes of data.
  EXPECT_EQ(LibraryRead(path, "C1"),
            Padded("C1", 8,
                   {'A', 'n', 'n', 'a', 0x8A, 'a', 'n', 'n', 'a', '@', 'x', '.', 'o', 'r', 'g'}));

  ToolRun get = Run({"get", "C1"});
  ASSERT_TRUE(get.ExitedWith(0)) << Describe(get);
  EXPECT_EQ(get.out,
            "key:  \"C1\"\n"
            "data: \"Anna\\x8aanna@x.org\" (15 bytes)\n"
            "  field 1: \"Anna\"\n"
            "  field 2: \"anna@x.org\"\n");

  // The address was stored in lower case and is sought in upper case. The output still gives the
  // data as stored, and the record's key 0 value instead of the one sought.
  ToolRun byMail = Run({"get", "ANNA@X.ORG", "--key", "1", "--format", "jsonl"});
  ASSERT_TRUE(byMail.ExitedWith(0)) << Describe(byMail);
  EXPECT_EQ(byMail.out, "{\"key\":\"C1\",\"data\":\"Anna\\u008aanna@x.org\"}\n");
}

TEST_F(Records, InsertUpdateAndWriteModes) {
  ASSERT_TRUE(Run({"put", "K", "first"}).ExitedWith(0));

  // K exists, so --insert must fail and leave "first" in place. --update is the reverse and fails
  // on a key that is missing, while a plain put further down replaces the record.
  ToolRun again = Run({"put", "K", "second", "--insert"});
  EXPECT_TRUE(again.ExitedWith(1)) << Describe(again);
  EXPECT_NE(again.err.find("error 26 (Duplicate key not allowed)"), std::string::npos)
      << Describe(again);
  EXPECT_EQ(LibraryRead(path, "K"), Padded("K", 8, {'f', 'i', 'r', 's', 't'}));

  ToolRun missing = Run({"put", "NOPE", "x", "--update"});
  EXPECT_TRUE(missing.ExitedWith(1)) << Describe(missing);
  EXPECT_NE(missing.err.find("error 3 (Invalid key specified)"), std::string::npos);
  EXPECT_TRUE(LibraryRead(path, "NOPE").empty());

  EXPECT_TRUE(Run({"put", "K", "third", "--update"}).ExitedWith(0));
  EXPECT_EQ(LibraryRead(path, "K"), Padded("K", 8, {'t', 'h', 'i', 'r', 'd'}));
  EXPECT_TRUE(Run({"put", "K", "fourth"}).ExitedWith(0));
  EXPECT_EQ(LibraryRead(path, "K"), Padded("K", 8, {'f', 'o', 'u', 'r', 't', 'h'}));
}

TEST_F(Records, UniqueAlternateKeyIsCaseBlind) {
  ASSERT_TRUE(Run({"put", "A", "--field", "x", "--field", "Same@Mail"}).ExitedWith(0));
  // Both second fields become SAME@MAIL under key 1. The key 0 values A and B differ, so only the
  // alternate key can cause the refusal.
  ToolRun clash = Run({"put", "B", "--field", "y", "--field", "SAME@mail"});
  EXPECT_TRUE(clash.ExitedWith(1)) << Describe(clash);
  EXPECT_NE(clash.err.find("error 26"), std::string::npos) << Describe(clash);
  // The refusal covers the whole record: nothing may stay behind under key 0 either.
  EXPECT_TRUE(LibraryRead(path, "B").empty());
}

TEST_F(Records, HexAndTextGiveTheSameBytes) {
  // 'Z' 'o' 0xEB is "Zoë": one byte per character, not UTF-8's two.
  ASSERT_TRUE(Run({"put", "T", "Zo\xc3\xab"}).ExitedWith(0));
  EXPECT_EQ(LibraryRead(path, "T"), Padded("T", 8, {'Z', 'o', 0xEB}));
  // Field 2 (unique key 1) differs from the first record's empty one.
  ASSERT_TRUE(Run({"put", "--hex", "00ff10", "5a 6f eb 00 8a 71"}).ExitedWith(0));
  // The length 3 is given because the key starts with a NUL, where a plain C string would end.
  EXPECT_EQ(LibraryRead(path, std::string("\x00\xff\x10", 3)),
            Padded(std::string("\x00\xff\x10", 3), 8, {'Z', 'o', 0xEB, 0x00, 0x8A, 'q'}));

  ToolRun json = Run({"get", "--hex", "00ff10", "--format", "jsonl"});
  ASSERT_TRUE(json.ExitedWith(0)) << Describe(json);
  EXPECT_EQ(json.out,
            "{\"key\":\"\\u0000\\u00ff\\u0010\",\"data\":\"Zo\\u00eb\\u0000\\u008aq\"}\n");
  // CSV carries the same characters unescaped, NUL included.
  ToolRun csv = Run({"get", "--hex", "00ff10", "--format", "csv"});
  ASSERT_TRUE(csv.ExitedWith(0)) << Describe(csv);
  // The length 23 keeps the NULs in the comparison: 9 bytes of heading line, 4 of key, 1 comma, 8
  // of data and 1 newline. 0xFF, 0xEB and 0x8A each take two bytes in UTF-8.
  EXPECT_EQ(csv.out, std::string("key,data\n\0\xc3\xbf\x10,Zo\xc3\xab\0\xc2\x8aq\n", 23));
  ToolRun hex = Run({"get", "--hex", "00ff10", "--format", "hex"});
  ASSERT_TRUE(hex.ExitedWith(0)) << Describe(hex);
  // The key counts 3 bytes, not the 8 of its area: the zero padding is left out, the leading 00 is
  // kept.
  EXPECT_NE(hex.out.find("key 3 bytes, data 6 bytes"), std::string::npos) << hex.out;
  EXPECT_NE(hex.out.find("00 ff 10"), std::string::npos) << hex.out;
  EXPECT_NE(hex.out.find("5a 6f eb 00 8a 71"), std::string::npos) << hex.out;
  ToolRun text = Run({"get", "T"});
  EXPECT_NE(text.out.find("data: \"Zo\xc3\xab\""), std::string::npos) << text.out;
}

TEST_F(Records, BadKeysAndDataAreRefusedBeforeTheFileChanges) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // The cases cover characters above U+00FF, malformed UTF-8, a 12-byte key for an 8-byte area,
  // bad hexadecimal, data given in two ways, a separator inside a field and a key number past the
  // last.
  const Case cases[] = {
      {{"put", "K", "\xe2\x82\xac"}, "that latin-1 cannot hold; choose another with --encoding"},
      {{"put", "K", "\xff\xfe"}, "not valid UTF-8"},
      {{"put", "TOO-LONG-KEY", "x"}, "the key area of"},
      {{"put", "--hex", "0g", "x"}, "not a hexadecimal digit"},
      {{"put", "--hex", "abc", "x"}, "odd number"},
      {{"put", "K", "x", "--field", "y"}, "not both"},
      {{"put", "K", "--field",
        "a\xc2\x8a"
        "b"},
       "field separator"},
      {{"get", "K", "--key", "2"}, "keys 0 to 1"},
  };
  for (const Case& c : cases) {
    ToolRun run = Run(c.args);
    // Exit status 2 marks a request the tool turns down itself; an absent record or a duplicate
    // key reported by the library gives 1 in the tests above.
    EXPECT_TRUE(run.ExitedWith(2)) << c.args[1] << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << Describe(run);
  }
  // All cases ran on the same file, so one dump at the end shows a record that any of them had
  // stored.
  ToolRun dump = Run({"dump"});
  EXPECT_EQ(dump.out, "") << "nothing was stored";
}

TEST_F(Records, DelByPrimaryAndByAlternateKey) {
  ASSERT_TRUE(Run({"put", "A", "--field", "a", "--field", "a@m"}).ExitedWith(0));
  ASSERT_TRUE(Run({"put", "B", "--field", "b", "--field", "b@m"}).ExitedWith(0));
  ASSERT_TRUE(Run({"put", "C", "--field", "c", "--field", "c@m"}).ExitedWith(0));

  EXPECT_TRUE(Run({"del", "A"}).ExitedWith(0));
  ToolRun gone = Run({"get", "A"});
  EXPECT_TRUE(gone.ExitedWith(1)) << Describe(gone);
  EXPECT_NE(gone.err.find("no record with key \"A\""), std::string::npos);
  ToolRun twice = Run({"del", "A"});
  EXPECT_TRUE(twice.ExitedWith(1)) << Describe(twice);
  EXPECT_NE(twice.err.find("no record with key \"A\""), std::string::npos);

  // C@M finds the record stored with c@m, and deleting through key 1 must remove it from key 0 as
  // well, while B stays.
  EXPECT_TRUE(Run({"del", "C@M", "--key", "1"}).ExitedWith(0));
  EXPECT_TRUE(LibraryRead(path, "C").empty());
  EXPECT_FALSE(LibraryRead(path, "B").empty());
  ToolRun check = Run({"check"});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
}

TEST(RecordsDuplicates, PutAddsAndDelRemovesOneOfEqualKeys) {
  TempDir dir;
  std::string path = dir.File("dups.lqf");
  ASSERT_TRUE(RunTool({"create", path, "--key-area", "4", "--key", "field=key,length=4,dups"})
                  .ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "D", "one"}).ExitedWith(0));
  // With duplicates allowed on key 0, a plain put adds a second record where it would otherwise
  // replace the first.
  ASSERT_TRUE(RunTool({"put", path, "D", "two"}).ExitedWith(0));
  ToolRun update = RunTool({"put", path, "D", "three", "--update"});
  EXPECT_TRUE(update.ExitedWith(2)) << Describe(update);
  EXPECT_NE(update.err.find("duplicate keys"), std::string::npos);
  EXPECT_EQ(RunTool({"dump", path}).out,
            "{\"key\":\"D\",\"data\":\"one\"}\n{\"key\":\"D\",\"data\":\"two\"}\n");
  // One del takes one record, the first in dump order: "one" goes and "two" stays.
  EXPECT_TRUE(RunTool({"del", path, "D"}).ExitedWith(0));
  EXPECT_EQ(RunTool({"dump", path}).out, "{\"key\":\"D\",\"data\":\"two\"}\n");
}

TEST(RecordsLayouts, FieldsFollowTheFileLayout) {
  TempDir dir;
  std::string coded = dir.File("coded.lqf");
  ASSERT_TRUE(RunTool({"create", coded, "--length-coded", "--key-area", "2"}).ExitedWith(0));
  std::string big(200, 'b');
  ASSERT_TRUE(RunTool({"put", coded, "L", "--field", "a", "--field", big}).ExitedWith(0));
  // A short field is preceded by its length alone, 0x01 for "a"; 200 takes two bytes, 0xF1 0xC8.
  // The literal is split after \x01 because 'a' is a hexadecimal digit and would be read as part
  // of the escape.
  std::string codes = std::string(
                          "\x01"
                          "a"
                          "\xF1\xC8") +
                      big;  // 0xF1: a length byte, 200
  Bytes expected(codes.begin(), codes.end());
  EXPECT_EQ(LibraryRead(coded, "L"), Padded("L", 2, expected));
  ToolRun get = RunTool({"get", coded, "L"});
  EXPECT_NE(get.out.find("field 1: \"a\"\n  field 2: \"" + big + "\""), std::string::npos)
      << get.out;

  std::string fixed = dir.File("fixed.lqf");
  ASSERT_TRUE(RunTool({"create", fixed, "--fixed", "--separator", "|", "--key-area", "2",
                       "--max-data", "5"})
                  .ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", fixed, "F", "--field", "a", "--field", "b"}).ExitedWith(0));
  // The data comes back as the 3 bytes stored, not filled up to the maximum of 5, and with '|' in
  // place of 0x8A.
  EXPECT_EQ(LibraryRead(fixed, "F"), Padded("F", 2, {'a', '|', 'b'}));
  // Six bytes are one more than --max-data allows.
  ToolRun tooLong = RunTool({"put", fixed, "G", "123456"});
  EXPECT_TRUE(tooLong.ExitedWith(2)) << Describe(tooLong);
  EXPECT_NE(tooLong.err.find("at most 5"), std::string::npos);
}

// With fixed-width segments a seek on an alternate key never finds an equal
// entry (the value sought takes the key's full length, suffix included); get
// and del still find the record whose value it is, and only that one.
TEST(RecordsFixedWidth, AlternateKeysAreFoundByValue) {
  TempDir dir;
  std::string path = dir.File("padded.lqf");
  ASSERT_TRUE(RunTool({"create", path, "--fixed-width-keys", "--key-area", "4", "--key",
                       "field=key,length=4", "--key", "field=1,length=8,upper"})
                  .ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "A", "--field", "Apple"}).ExitedWith(0));
  // Key 1 holds 8 bytes, so this value is cut to APPLESAU. It starts with APPLE, yet the search
  // for APPLE below must return record A alone.
  ASSERT_TRUE(RunTool({"put", path, "B", "--field", "Applesauce"}).ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "C", "--field", "Banana"}).ExitedWith(0));

  ToolRun apple = RunTool({"get", path, "APPLE", "--key", "1", "--format", "jsonl"});
  ASSERT_TRUE(apple.ExitedWith(0)) << Describe(apple);
  EXPECT_EQ(apple.out, "{\"key\":\"A\",\"data\":\"Apple\"}\n");
  // "APPL" is only the start of two values: no record has it.
  ToolRun part = RunTool({"get", path, "APPL", "--key", "1"});
  EXPECT_TRUE(part.ExitedWith(1)) << Describe(part);
  ToolRun cherry = RunTool({"get", path, "CHERRY", "--key", "1"});
  EXPECT_TRUE(cherry.ExitedWith(1)) << Describe(cherry);

  // The value sought is upper-cased like the stored ones, so "banana" matches Banana and only
  // record C goes.
  ASSERT_TRUE(RunTool({"del", path, "banana", "--key", "1"}).ExitedWith(0));
  EXPECT_EQ(RunTool({"dump", path}).out,
            "{\"key\":\"A\",\"data\":\"Apple\"}\n{\"key\":\"B\",\"data\":\"Applesauce\"}\n");
}

}  // namespace
