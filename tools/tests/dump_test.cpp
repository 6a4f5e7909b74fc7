// dump_test.cpp - lqf dump and lqf load: thousands of records with arbitrary
// bytes, keys of every length and data spread over continuation pieces go out
// and in again unchanged, in jsonl and in csv, in both key orders and both
// directions; a bad input line is named and stops the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    // The high half comes first and a leading zero is kept, so 0x0A gives "0a" and a text is twice
    // as long as its bytes.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// UTF-8 whose characters are U+0000..U+00FF -> bytes.
Bytes Latin(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      bytes.push_back(c);
    } else {
      // Characters from U+0080 to U+00FF take two UTF-8 bytes. For C3 86, the lead's low bits 3
      // shifted by 6 give 0xC0, and the low six bits of 0x86 add 6, so the byte is 0xC6. The ++i
      // steps over the second byte.
      bytes.push_back(static_cast<uint8_t>(((c & 0x1F) << 6) | (text[++i] & 0x3F)));
    }
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break, and a final one adds no empty line, so an empty text gives no
  // lines. That lets the tests count records in a jsonl dump by counting lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Rec {
  Bytes key;
  Bytes data;
  // Compares key and data byte for byte, lengths included, so a key with trailing zero bytes
  // differs from the same key without them.
  bool operator==(const Rec&) const = default;
};

// The records of a jsonl dump, in the dump's order.
std::vector<Rec> Parse(const std::string& dump) {
  std::vector<Rec> records;
  for (const std::string& line : Lines(dump)) {
    nlohmann::json object = nlohmann::json::parse(line);
    // at() throws when a member is missing, so a dump line without "key" or "data" as text fails
    // the test instead of passing as an empty record.
    records.push_back({Latin(object.at("key")), Latin(object.at("data"))});
  }
  return records;
}

// The expected tool messages below spell this count out as 3000 and 3001, so they must change
// along with it.
constexpr int kRecords = 3000;
constexpr uint8_t kSeparator = 0x8A;

// Key 0: the key area (up to 12 bytes, some ending in zero bytes, which the
// record's key length keeps apart from shorter keys). Field 2: letters, the
// value of key 1. The rest: any bytes, sometimes longer than one stored
// record holds.
std::vector<Rec> Sample() {
  // A fixed seed, with plain remainders taken from the raw numbers, gives the same records on each
  // run. Adding or moving a random() call changes every record after it.
  std::mt19937 random(20240611);
  std::vector<Rec> records;
  for (int i = 0; i < kRecords; ++i) {
    Rec rec;
    char key[16];
    // 7919 shares no factor with 100000, so the 3000 numbers are all different and no two keys
    // clash. They also come out of key order: i = 1 gives R007919 and i = 13 gives R002947, so the
    // load has to do the sorting.
    std::snprintf(key, sizeof key, "R%06d", (i * 7919) % 100000);
    // Seven characters are taken and the terminating zero is left out, because a zero byte would
    // count as part of the key.
    rec.key.assign(key, key + 7);
    if (i % 10 == 3) rec.key.push_back(0x00);  // same visible bytes, longer key
    if (i % 10 == 3) rec.key.push_back(0x00);
    // Both additions can meet, as at i = 73, for 7 + 2 + 1 = 10 bytes, which still fits the
    // 12-byte key area.
    if (i % 17 == 5) rec.key.push_back(static_cast<uint8_t>(random()));
    std::string name;
    // Names have 3 to 27 letters, so some run past the 20 bytes key 1 takes and are cut short in
    // the key.
    for (int c = 0, n = 3 + static_cast<int>(random() % 25); c < n; ++c) {
      name += static_cast<char>('a' + random() % 26);
    }
    Bytes rest;
    // Every 41st record gets 150 to 449 bytes here, which puts its data past --max-data 100 and
    // onto continuation pieces. The others get at most 59, and with at most 30 bytes before them
    // they stay within one piece.
    size_t restLength = (i % 41 == 0) ? 150 + random() % 300 : random() % 60;
    for (size_t b = 0; b < restLength; ++b) rest.push_back(static_cast<uint8_t>(random()));
    rec.data = {'x'};
    rec.data.push_back(kSeparator);
    rec.data.insert(rec.data.end(), name.begin(), name.end());
    rec.data.push_back(kSeparator);
    // These bytes may contain the separator too. Key 1 is unaffected, since field 2 ends at the
    // second separator, which comes before them.
    rec.data.insert(rec.data.end(), rest.begin(), rest.end());
    records.push_back(rec);
  }
  return records;
}

// The sample as load input: half the lines in hexadecimal, half as text.
std::string SampleJsonl(const std::vector<Rec>& records) {
  std::string text;
  for (size_t i = 0; i < records.size(); ++i) {
    nlohmann::json line;
    // The keys given two zero bytes have an i ending in 3, which is odd, so they go in as text and
    // test zero bytes inside a JSON string.
    if (i % 2 == 0) {
      line["key_hex"] = Hex(records[i].key);
      line["data_hex"] = Hex(records[i].data);
    } else {
      // Characters U+0000..U+00FF, written as UTF-8.
      auto utf8 = [](const Bytes& bytes) {
        std::string out;
        for (uint8_t b : bytes) {
          if (b < 0x80) {
            out += static_cast<char>(b);
          } else {
            // The reverse of Latin: 0xC6 becomes C3 86. Raw bytes from 0x80 up would not be valid
            // UTF-8, and the JSON library throws on such strings when it writes them.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
          }
        }
        return out;
      };
      line["key"] = utf8(records[i].key);
      line["data"] = utf8(records[i].data);
    }
    // dump() without an indent writes one line and escapes control characters, so a 0x0A in the
    // data cannot split a record.
    text += line.dump() + "\n";
  }
  return text;
}

// The tests rely on these numbers: the expected order pads keys to 12 bytes, the name check cuts
// at 20, and an expected message says the key area holds 12. Key 1 is not unique, so equal names
// are allowed.
const std::vector<std::string> kCreate = {
    "--block-size", "1024",  "--key-area",          "12",    "--max-data",
    "100",          "--key", "field=key,length=12", "--key", "field=2,length=20"};

std::string Create(TempDir& dir, const std::string& name) {
  std::string path = dir.File(name);
  std::vector<std::string> args = {"create", path};
  args.insert(args.end(), kCreate.begin(), kCreate.end());
  ToolRun run = RunTool(args);
  // EXPECT, because ASSERT can only be used in functions that return void. After a failure the
  // path is still returned and the caller's next command shows the consequence.
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  return path;
}

// The load runs once for the whole suite and the tests share its results. They only read the
// original file and the first dump, and write copies under names of their own, so they can run in
// any order. A test that changed the original would break the others.
class DumpLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    records = new std::vector<Rec>(Sample());
    original = Create(*dir, "original.lqf");
    input = dir->File("input.jsonl");
    WriteFile(input, SampleJsonl(*records));
    ToolRun load = RunTool({"load", original, input});
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    ASSERT_EQ(load.out, "loaded 3000 records into " + original + "\n");
    ToolRun dump = RunTool({"dump", original});
    ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
    // The reference for the later tests, which compare other dumps with it as text.
    firstDump = new std::string(dump.out);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the setup stopped before the
    // first dump was taken.
    delete firstDump;
    delete records;
    delete dir;
  }
  static TempDir* dir;
  static std::vector<Rec>* records;
  static std::string original;
  static std::string input;
  static std::string* firstDump;
};
TempDir* DumpLoad::dir = nullptr;
std::vector<Rec>* DumpLoad::records = nullptr;
std::string DumpLoad::original;
std::string DumpLoad::input;
std::string* DumpLoad::firstDump = nullptr;

TEST_F(DumpLoad, DumpHoldsEveryRecordInKeyOrder) {
  std::vector<Rec> dumped = Parse(*firstDump);
  ASSERT_EQ(dumped.size(), static_cast<size_t>(kRecords));
  // Key 0 order: the key area's bytes (zero-padded), then the key's length.
  std::vector<Rec> expected = *records;
  std::sort(expected.begin(), expected.end(), [](const Rec& a, const Rec& b) {
    // Copies are padded so that the keys themselves keep their length. "AB" and "AB" plus a zero
    // byte become equal after padding, and then the shorter key goes first. The bytes are
    // unsigned, so 0x80 and above sort after the letters.
    Bytes pa = a.key, pb = b.key;
    pa.resize(12, 0);
    pb.resize(12, 0);
    return pa != pb ? pa < pb : a.key.size() < b.key.size();
  });
  EXPECT_TRUE(dumped == expected);
  ToolRun check = RunTool({"check", original});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
}

// The copy receives its records in key order, the original received them shuffled. Equal dumps
// under both keys show that the order of loading leaves no trace in the output.
TEST_F(DumpLoad, LoadingTheDumpIntoANewFileGivesTheSameDump) {
  std::string copy = Create(*dir, "copy.lqf");
  ToolRun load = RunTool({"load", copy}, *firstDump);  // from standard input
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  ToolRun dump = RunTool({"dump", copy});
  ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two whole dumps.
  EXPECT_TRUE(dump.out == *firstDump);
  for (const char* key : {"0", "1"}) {
    EXPECT_TRUE(RunTool({"dump", copy, "--key", key}).out ==
                RunTool({"dump", original, "--key", key}).out)
        << "key " << key;
  }
}

TEST_F(DumpLoad, CsvRoundTripGivesTheSameRecords) {
  std::string csv = dir->File("dump.csv");
  ToolRun out = RunTool({"dump", original, "--format", "csv", "-o", csv});
  ASSERT_TRUE(out.ExitedWith(0)) << Describe(out);
  EXPECT_EQ(out.out, "3000 records written to " + csv + "\n");
  // "key,data" and its line break are exactly 9 characters.
  EXPECT_EQ(ReadFile(csv).substr(0, 9), "key,data\n");
  std::string copy = Create(*dir, "fromcsv.lqf");
  ToolRun load = RunTool({"load", copy, csv, "--format", "csv"});
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  // Compared as jsonl, so any byte that CSV quoting lost or altered, such as a comma, quote or
  // line break in the random data, shows up here.
  EXPECT_TRUE(RunTool({"dump", copy}).out == *firstDump);
}

TEST_F(DumpLoad, ReverseAndAlternateKeyOrders) {
  std::vector<std::string> forward = Lines(*firstDump);
  std::vector<std::string> backward = Lines(RunTool({"dump", original, "--reverse"}).out);
  // Turning the lines around is enough because a jsonl record takes exactly one line. The same
  // would not work on CSV, where a quoted field may span lines.
  std::reverse(backward.begin(), backward.end());
  EXPECT_TRUE(backward == forward);

  ToolRun byName = RunTool({"dump", original, "--key", "1"});
  ASSERT_TRUE(byName.ExitedWith(0)) << Describe(byName);
  std::vector<Rec> named = Parse(byName.out);
  ASSERT_EQ(named.size(), static_cast<size_t>(kRecords));
  // Key 1 is field 2's first 20 letters: never descending along the dump.
  auto name = [](const Rec& rec) {
    // Field 1 is a single "x" and the name is all letters, so the first two separators enclose the
    // name even when the later bytes contain more of them.
    auto start = std::find(rec.data.begin(), rec.data.end(), kSeparator) + 1;
    auto end = std::find(start, rec.data.end(), kSeparator);
    return std::string(start, std::min(end, start + 20));
  };
  for (size_t i = 1; i < named.size(); ++i) {
    // Less or equal, since two records may share a name.
    ASSERT_LE(name(named[i - 1]), name(named[i])) << "at " << i;
  }
  std::vector<std::string> nameBackward =
      Lines(RunTool({"dump", original, "--key", "1", "--reverse"}).out);
  std::reverse(nameBackward.begin(), nameBackward.end());
  // Whole lines are compared, so records with equal names must also come out in exactly the
  // opposite order.
  EXPECT_TRUE(nameBackward == Lines(byName.out));
}

TEST_F(DumpLoad, HexListingShowsEveryRecord) {
  ToolRun hex = RunTool({"dump", original, "--format", "hex"});
  ASSERT_TRUE(hex.ExitedWith(0)) << Describe(hex);
  // The listing numbers its records from 1, so finding 3000 and not 3001 pins the count from both
  // sides.
  EXPECT_NE(hex.out.find("record 3000: key "), std::string::npos);
  EXPECT_EQ(hex.out.find("record 3001"), std::string::npos);
}

TEST(Load, ReplaceRewritesExistingKeysAndPlainLoadRefusesThem) {
  TempDir dir;
  std::string path = Create(dir, "replace.lqf");
  ASSERT_TRUE(RunTool({"load", path},
                      "{\"key\":\"A\",\"data\":\"1\"}\n{\"key\":\"B\",\"fields\":"
                      "[\"2\",\"bee\"]}\n")
                  .ExitedWith(0));
  std::string changes = "{\"key\":\"B\",\"data\":\"changed\"}\n{\"key\":\"C\",\"data\":\"3\"}\n";
  ToolRun refused = RunTool({"load", path}, changes);
  EXPECT_TRUE(refused.ExitedWith(1)) << Describe(refused);
  EXPECT_NE(refused.err.find("line 1: storing the record with key \"B\": error 26 (Duplicate key "
                             "not allowed): key 0 value \"B\" is held by the record with key "
                             "\"B\" (0 records were stored before it)"),
            std::string::npos)
      << Describe(refused);
  // The same input now goes through: B is rewritten and C, which did not exist, is added.
  ToolRun replaced = RunTool({"load", path, "--replace"}, changes);
  ASSERT_TRUE(replaced.ExitedWith(0)) << Describe(replaced);
  EXPECT_EQ(RunTool({"dump", path}).out,
            "{\"key\":\"A\",\"data\":\"1\"}\n{\"key\":\"B\",\"data\":\"changed\"}\n"
            "{\"key\":\"C\",\"data\":\"3\"}\n");
}

// One malformed input. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores; the message is a piece of the expected error output, not all of it.
struct BadInput {
  std::string name;
  std::string format;
  std::string text;
  std::string message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadInput. Failures then show the case's name.
void PrintTo(const BadInput& value, std::ostream* out) {
  *out << value.name;
}

class LoadRefuses : public ::testing::TestWithParam<BadInput> {};

// A bad line stops the load with exit code 2, its line number and what is
// wrong; the records before it stay stored.
TEST_P(LoadRefuses, NamingTheLine) {
  const BadInput& bad = GetParam();
  TempDir dir;
  std::string path = Create(dir, "bad.lqf");
  ToolRun run = RunTool({"load", path, "--format", bad.format}, bad.text);
  EXPECT_TRUE(run.ExitedWith(2)) << Describe(run);
  EXPECT_NE(run.err.find(bad.message), std::string::npos) << Describe(run);
  size_t stored = Lines(RunTool({"dump", path}).out).size();
  std::string count = stored == 1
                          ? "(1 record was stored before it)"
                          : "(" + std::to_string(stored) + " records were stored before it)";
  EXPECT_NE(run.err.find(count), std::string::npos) << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LoadRefuses,
    ::testing::Values(
        BadInput{"broken_json", "jsonl", "{\"key\":\"A\"}\n\n{\"key\":\"B\",\n",
                 "line 3: not valid JSON"},
        BadInput{"no_key", "jsonl", "{\"key\":\"A\"}\n{\"data\":\"x\"}\n", "line 2: no \"key\""},
        BadInput{"unknown_member", "jsonl", "{\"key\":\"A\",\"date\":\"x\"}\n",
                 "line 1: unknown member \"date\""},
        BadInput{"not_an_object", "jsonl", "[1,2]\n", "line 1: a record is a JSON object"},
        BadInput{"character_without_byte", "jsonl", "{\"key\":\"A\"}\n{\"key\":\"\\u20ac\"}\n",
                 "line 2: key: \"\xe2\x82\xac\" has a character (\xe2\x82\xac) that latin-1 cannot "
                 "hold"},
        BadInput{"key_too_long", "jsonl", "{\"key\":\"A\"}\n{\"key\":\"0123456789abc\"}\n",
                 "line 2: the key is 13 bytes; the key area holds 12"},
        BadInput{"bad_hex", "jsonl", "{\"key_hex\":\"4g\"}\n", "line 1: key_hex"},
        BadInput{"csv_unknown_column", "csv", "key,name\nA,x\n", "unknown column \"name\""},
        BadInput{"csv_no_key_column", "csv", "data\nx\n", "no key column"},
        BadInput{"csv_wrong_count", "csv", "key,data\nA,1\nB,2,3\n",
                 "line 3: 3 columns, the first line names 2"},
        BadInput{"csv_open_quote", "csv", "key,data\nA,\"never\nclosed\n",
                 "line 2: a quoted CSV field is not closed"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; });

// Rows short of trailing columns (as distro-info-data's CSVs have them) get
// empty fields, and the load says how many there were.
TEST(Load, CsvShortRowsGetEmptyTrailingColumns) {
  TempDir dir;
  std::string path = Create(dir, "short.lqf");
  const std::string csv = "id,name,city,email\nC1,Ada,London,ada@x.org\nC2,Alan\nC3,Grace,NY\n";
  ToolRun load = RunTool({"load", path, "--format", "csv", "--key-column", "id"}, csv);
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  // C2 lacks city and email and C3 lacks email, so two rows are counted. This is a notice on the
  // error output of a load that succeeds; a row with too many columns is refused, as
  // csv_wrong_count shows.
  EXPECT_NE(load.err.find("2 rows short of columns"), std::string::npos) << load.err;
  ToolRun dump = RunTool(
      {"dump", path, "--format", "csv", "--fields", "name,city,email", "--key-column", "id"});
  ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
  // The missing columns come back as explicit empty ones, so the dump is not the same text as the
  // input.
  EXPECT_EQ(dump.out, "id,name,city,email\nC1,Ada,London,ada@x.org\nC2,Alan,,\nC3,Grace,NY,\n");
}

TEST(Load, CsvQuotingKeepsCommasQuotesAndLineBreaks) {
  TempDir dir;
  std::string path = Create(dir, "quotes.lqf");
  // Rows end in CR LF here, but the break inside the quotes is a bare LF and belongs to the data.
  // The comma after "plain" makes its data an empty column.
  std::string csv = "key,data\r\n\"a,b\",\"say \"\"hi\"\"\nnext line\"\r\nplain,\n";
  ToolRun load = RunTool({"load", path, "--format", "csv"}, csv);
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  EXPECT_EQ(RunTool({"dump", path}).out,
            "{\"key\":\"a,b\",\"data\":\"say \\\"hi\\\"\\nnext line\"}\n"
            "{\"key\":\"plain\",\"data\":\"\"}\n");
  // Rows come out ending in LF alone, and only the fields that need quotes get them.
  EXPECT_EQ(RunTool({"dump", path, "--format", "csv"}).out,
            "key,data\n\"a,b\",\"say \"\"hi\"\"\nnext line\"\nplain,\n");
}

}  // namespace
