// create_test.cpp - lqf create, run as a user would: files of several header
// shapes that the library then opens, fills through LQF_insert and reads back
// by every key; the bytes it lays down; and the combinations it refuses,
// with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::Cat;
using fixture::Get16;
using fixture::Get32;
using fixture::Text;

constexpr uint8_t kSeparator = 0x8A;

Bytes Num(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return Text(text);
}

Bytes FileBytes(const std::string& path) {
  std::string bytes = ReadFile(path);
  return Bytes(bytes.begin(), bytes.end());
}

std::string ErrorText() {
  return "error " + std::to_string(LQF_geterrno()) + " " + LQF_strerr();
}

// One record to insert: the key passed to LQF_insert and the data.
struct Rec {
  Bytes key;
  Bytes data;
};

// A lookup of record i through key `key` with value `value(i)`. With
// fixed-width segments an alternate key's seek value is taken at the key's
// full length, suffix included, so the seek stands on the record without an
// equal entry (result -1, error 3): `exact` false.
struct Lookup {
  int key;
  std::function<Bytes(int)> value;
  bool exact = true;
};

struct Shape {
  std::string name;
  std::vector<std::string> args;
  int records;
  std::function<Rec(int)> make;
  std::vector<Lookup> lookups;
  // What reading record i gives after the key area; unset: the data inserted.
  std::function<Bytes(int)> storedData;
  // Header expectations.
  bool blocked;
  int blockSize;
  int keyArea;
  uint8_t fileFlags;  // bits of header byte 241 that must be set
  uint8_t fileFlags2;
};
void PrintTo(const Shape& value, std::ostream* out) {
  *out << value.name;
}

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  auto keyArea = [](int i) { return Num("K%05d", i * 3); };
  shapes.push_back({"blocked_defaults",
                    {},
                    400,
                    [=](int i) {
                      return Rec{keyArea(i), Num("data of record %d", i)};
                    },
                    {{0, keyArea}},
                    nullptr,
                    true,
                    4096,
                    16,
                    0x01,
                    0x00});
  // Two keys, the second over a data field, case-blind and unique.
  auto email = [](int i) { return Num("person%d@example.com", i); };
  shapes.push_back(
      {"blocked_1024_alternate_key",
       {"--block-size", "1024", "--key-area", "8", "--max-data", "100", "--key",
        "field=key,length=8", "--key", "field=2,length=30,upper,unique"},
       600,
       [=](int i) {
         return Rec{Num("C%06d", i), Cat({Num("Name %d", i), Bytes{kSeparator}, email(i)})};
       },
       {{0, [](int i) { return Num("C%06d", i); }},
        {1, [](int i) { return Num("PERSON%d@EXAMPLE.COM", i); }}},
       nullptr,
       true,
       1024,
       8,
       0x01,
       0x00});
  shapes.push_back({"fixed_4096",
                    {"--fixed", "--block-size", "4096", "--key-area", "10", "--max-data", "60"},
                    500,
                    [](int i) {
                      return Rec{Num("F%08d", 7919 * i % 100000), Num("fixed %d", i)};
                    },
                    {{0, [](int i) { return Num("F%08d", 7919 * i % 100000); }}},
                    nullptr,
                    false,
                    4096,
                    10,
                    0x00,
                    0x00});
  // Compressed, with data longer than one stored record (continuation pieces).
  shapes.push_back({"compressed_with_long_records",
                    {"--compress", "--block-size", "2048", "--key-area", "6", "--max-data", "300"},
                    300,
                    [](int i) {
                      Bytes data = Cat({Num("r%d:", i), Bytes(static_cast<size_t>(i % 900), 'z'),
                                        Num(":%d", i)});
                      return Rec{Num("Z%05d", i), data};
                    },
                    {{0, [](int i) { return Num("Z%05d", i); }}},
                    nullptr,
                    true,
                    2048,
                    6,
                    0x01,
                    0x01});
  // Length-coded fields, no key area: key 0 is field 1, key 1 field 2 descending.
  auto lengthCoded = [](int i) {
    Bytes one = Num("L%06d", i);
    Bytes two = Num("%03d", i % 1000);
    return Cat({Bytes{static_cast<uint8_t>(one.size())}, one,
                Bytes{static_cast<uint8_t>(two.size())}, two});
  };
  shapes.push_back({"length_coded_keys_on_fields",
                    {"--length-coded", "--key-area", "0", "--max-data", "40", "--key",
                     "field=1,length=7", "--key", "field=2,length=3,desc"},
                    300,
                    [=](int i) {
                      return Rec{{}, lengthCoded(i)};
                    },
                    {{0, [](int i) { return Num("L%06d", i); }},
                     {1, [](int i) { return Num("%03d", i % 1000); }}},
                    nullptr,
                    true,
                    4096,
                    0,
                    0x11,
                    0x00});
  // Own separator, fixed-width segments, check bytes, an accent-blind key.
  shapes.push_back(
      {"separator_fixed_width_check_bytes",
       {"--separator", "|", "--fixed-width-keys", "--check-bytes", "--key-area", "6", "--key",
        "field=key,length=6", "--key", "field=1,length=12,accent,upper"},
       300,
       [](int i) {
         return Rec{Num("S%05d", i), Cat({Text("J"), Bytes{0xE9}, Num("r%d", i), Text("|x")})};
       },
       {{0, [](int i) { return Num("S%05d", i); }},
        {1, [](int i) { return Num("JER%d", i); }, false}},
       nullptr,
       true,
       4096,
       6,
       0x01 | 0x04 | 0x08 | 0x40,
       0x00});
  // Automatic numbers: field 1 is filled in by the insert with six zero-filled digits.
  shapes.push_back({"autonumber_zero_filled",
                    {"--key-area", "0", "--max-data", "60", "--last-auto-number", "1000", "--key",
                     "field=1,length=6,autonumber-zero"},
                    200,
                    [](int i) {
                      return Rec{{}, Cat({Bytes{kSeparator}, Num("auto %d", i)})};
                    },
                    {{0, [](int i) { return Num("%06d", 1001 + i); }}},
                    [](int i) {
                      return Cat({Num("%06d", 1001 + i), Bytes{kSeparator}, Num("auto %d", i)});
                    },
                    true,
                    4096,
                    0,
                    0x01,
                    0x00});
  // More than 32 descriptor entries: key 1's descriptor lives in the second
  // header block.
  std::string manySegments;
  for (int s = 0; s < 16; ++s) {
    if (s > 0) manySegments += "+";
    manySegments += "field=key,offset=" + std::to_string(2 * s) + ",length=2,upper";
  }
  shapes.push_back(
      {"second_header_block",
       {"--key-area", "32", "--key", manySegments, "--key", "field=1,length=10,unique"},
       200,
       [](int i) {
         return Rec{Cat({Num("abcdefghij%05d", i), Text("klmnopqrstuvwxyz")}), Num("uniq%05d", i)};
       },
       {{0,
         [](int i) {
           return Cat({Num("ABCDEFGHIJ%05d", i), Text("KLMNOPQRSTUVWXYZ")});
         }},
        {1, [](int i) { return Num("uniq%05d", i); }}},
       nullptr,
       true,
       4096,
       32,
       0x01 | 0x02,
       0x00});
  return shapes;
}

class CreateShape : public ::testing::TestWithParam<Shape> {};

// The file lqf create writes is the layout the library expects: it opens,
// takes hundreds of records through LQF_insert, finds each again by every key,
// and the structural check finds nothing wrong.
TEST_P(CreateShape, OpensTakesRecordsAndFindsThemByEveryKey) {
  const Shape& shape = GetParam();
  TempDir dir;
  std::string path = dir.File("shape.lqf");
  std::vector<std::string> args = {"create", path};
  args.insert(args.end(), shape.args.begin(), shape.args.end());
  ToolRun created = RunTool(args);
  ASSERT_TRUE(created.ExitedWith(0)) << Describe(created);

  // The header as laid down, read with the test fixture's knowledge of the format.
  Bytes file = FileBytes(path);
  ASSERT_GE(file.size(), 512u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "[Tzrkey]");
  EXPECT_EQ((file[240] + 1) * 1024, shape.blockSize);
  EXPECT_EQ(file[241] & shape.fileFlags, shape.fileFlags);
  EXPECT_EQ(file[241] & 0x01, shape.blocked ? 0x01 : 0x00);
  EXPECT_EQ(file[255], shape.fileFlags2);
  EXPECT_EQ(Get16(file, 18), shape.keyArea);
  EXPECT_EQ(Get32(file, 14), 0u) << "record count";
  for (int k = 0; k < 16; ++k) EXPECT_EQ(Get32(file, 40 + 4 * k), 0u) << "root of key " << k;
  if (shape.blocked) {
    EXPECT_EQ(file.size(), 512u + static_cast<size_t>(shape.blockSize));
    EXPECT_EQ(Get32(file, 32), 512u + static_cast<uint32_t>(shape.blockSize)) << "end address";
    EXPECT_EQ(file[512], 0xFC);
    EXPECT_EQ(Get32(file, 513), 512u);
    EXPECT_EQ(file[518], 0xFC) << "the map's entry for itself";
    EXPECT_TRUE(std::all_of(file.begin() + 519, file.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(fixture::Map_Disagreements(path).empty());
  } else {
    EXPECT_EQ(file.size(), 512u);
    EXPECT_EQ(Get32(file, 32), 512u) << "end address";
  }
  if (file[241] & 0x40) {
    EXPECT_EQ(file[253], file[36] ^ file[38]);
    EXPECT_EQ(file[254], file[37] ^ file[39]);
  }

  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0) << ErrorText();
  for (int i = 0; i < shape.records; ++i) {
    Rec rec = shape.make(i);
    ASSERT_EQ(LQF_insert(handle, rec.data.data(), static_cast<int32_t>(rec.data.size()),
                         rec.key.empty() ? nullptr : rec.key.data(),
                         static_cast<int32_t>(rec.key.size())),
              0)
        << "record " << i << ": " << ErrorText();
    if (i == 0 && !shape.blocked) {
      // An empty fixed-format file puts its first record after a key block at 512.
      EXPECT_EQ(LQF_getpos(handle), 512 + shape.blockSize);
    }
  }
  ASSERT_EQ(LQF_close(handle), 0);

  handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(handle, 0) << ErrorText();
  std::vector<uint8_t> buffer(70000);
  for (int i = 0; i < shape.records; ++i) {
    Rec rec = shape.make(i);
    Bytes expected(static_cast<size_t>(shape.keyArea), 0);
    std::copy(rec.key.begin(), rec.key.end(), expected.begin());
    Bytes data = shape.storedData ? shape.storedData(i) : rec.data;
    expected.insert(expected.end(), data.begin(), data.end());
    for (const Lookup& lookup : shape.lookups) {
      Bytes value = lookup.value(i);
      int32_t seek =
          LQF_seek(handle, value.data(), static_cast<int32_t>(value.size()), lookup.key + 1);
      if (lookup.exact) {
        ASSERT_EQ(seek, 0) << "record " << i << " by key " << lookup.key << ": " << ErrorText();
      } else {
        ASSERT_TRUE(seek == 0 || LQF_geterrno() == LQF_ERR_KEY) << ErrorText();
      }
      int32_t got =
          LQF_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), READ_CURRENT);
      ASSERT_EQ(got, static_cast<int32_t>(expected.size())) << "record " << i;
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), expected) << "record " << i;
    }
  }
  ASSERT_EQ(LQF_close(handle), 0);
  EXPECT_EQ(Get32(FileBytes(path), 14), static_cast<uint32_t>(shape.records));

  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
  EXPECT_NE(check.out.find("no problems found"), std::string::npos) << Describe(check);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CreateShape, ::testing::ValuesIn(Shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return info.param.name;
                         });

// The remaining header choices, each seen in the bytes and in what the
// library then does with them.
TEST(Create, MaxRecordsMagicFillAndAlwaysLockReachTheHeader) {
  TempDir dir;
  std::string path = dir.File("limits.lqf");
  ToolRun created = RunTool({"create", path, "--magic", "[Hwokey]", "--max-records", "20", "--fill",
                             "35", "--always-lock", "--key-area", "4", "--block-size", "8192"});
  ASSERT_TRUE(created.ExitedWith(0)) << Describe(created);
  Bytes file = FileBytes(path);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "[Hwokey]");
  EXPECT_EQ(Get32(file, 10), 20u);
  EXPECT_EQ(file[242], 35);
  EXPECT_EQ(file[255] & 0x08, 0x08);
  EXPECT_EQ(file[240], 7);

  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0) << ErrorText();
  for (int i = 0; i < 20; ++i) {
    Bytes key = Num("%04d", i);
    ASSERT_EQ(LQF_insert(handle, "x", 1, key.data(), 4), 0) << ErrorText();
  }
  EXPECT_EQ(LQF_insert(handle, "x", 1, "9999", 4), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FULL);
  LQF_close(handle);
}

TEST(Create, DuplicateKeysOnKeyZeroTakeEveryRecord) {
  TempDir dir;
  std::string path = dir.File("dups.lqf");
  ToolRun created =
      RunTool({"create", path, "--key-area", "4", "--key", "field=key,length=4,dups"});
  ASSERT_TRUE(created.ExitedWith(0)) << Describe(created);
  int32_t handle = LQF_open(path.c_str());
  ASSERT_GT(handle, 0) << ErrorText();
  for (int i = 0; i < 30; ++i) {
    Bytes key = Num("D%03d", i % 3);
    ASSERT_EQ(LQF_insert(handle, &i, sizeof i, key.data(), 4), 0) << ErrorText();
  }
  ASSERT_EQ(LQF_close(handle), 0);
  handle = LQF_open(path.c_str());  // no position: READ_NEXT starts at the first record
  ASSERT_GT(handle, 0) << ErrorText();
  int count = 0;
  while (LQF_read(handle, nullptr, 0, READ_NEXT) >= 0) ++count;
  EXPECT_EQ(count, 30);
  LQF_close(handle);
}

TEST(Create, RefusesToOverwriteUnlessForced) {
  TempDir dir;
  std::string path = dir.File("once.lqf");
  WriteFile(path, "precious");
  ToolRun again = RunTool({"create", path});
  EXPECT_TRUE(again.ExitedWith(1)) << Describe(again);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << Describe(again);
  EXPECT_EQ(ReadFile(path), "precious");
  ToolRun forced = RunTool({"create", path, "--force"});
  EXPECT_TRUE(forced.ExitedWith(0)) << Describe(forced);
  EXPECT_EQ(ReadFile(path).substr(0, 8), "[Tzrkey]");
}

// Segment descriptors as the library reads them back, shown by lqf info: the
// offset's high bits, descending, the flags and the null byte all survive.
TEST(Create, KeySegmentsReadBackAsGiven) {
  TempDir dir;
  std::string path = dir.File("segments.lqf");
  ToolRun created = RunTool({"create", path, "--key-area", "12", "--max-data", "500", "--key",
                             "field=key,length=12", "--key",
                             "field=1,offset=300,length=5,desc,upper+field=data,length=4", "--key",
                             "field=3,length=2,reverse,signed,null-single,null=0x20"});
  ASSERT_TRUE(created.ExitedWith(0)) << Describe(created);
  Bytes file = FileBytes(path);
  // Key 1's first segment: key number 1 with offset bits 8..11 (300 >> 8 = 1)
  // in the high nibble, field 1, offset low byte 44, length 5 | descending.
  EXPECT_EQ(Bytes(file.begin() + 108, file.begin() + 112), (Bytes{0x11, 1, 44, 0x85}));
  EXPECT_EQ(Bytes(file.begin() + 112, file.begin() + 116), (Bytes{0xFE, 0x02, 0x00, 0x00}));

  ToolRun info = RunTool({"info", path, "--no-stats"});
  ASSERT_TRUE(info.ExitedWith(0)) << Describe(info);
  for (const char* line : {
           "key 0: primary, unique, 12 bytes",
           "segment 1: key area, bytes 0..11, ascending",
           "key 1: alternate, duplicates allowed, 13 bytes",
           "segment 1: field 1, 5 bytes from byte 300, descending; compared in upper case",
           "segment 2: whole data, 4 bytes from byte 0, ascending",
           "key 2: alternate, duplicates allowed, 6 bytes",
           "segment 1: field 3, 2 bytes from byte 0, ascending; bytes reversed",
           "null byte 0x20",
       }) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << Describe(info);
  }
}

// What lqf info says of the header besides the keys: the room a data block
// keeps, a fixed file's slot, check bytes that match or not, the dictionary's
// start and a file made without key descriptors.
TEST(Create, InfoDescribesTheHeader) {
  TempDir dir;
  const std::string blocked = dir.File("blocked.lqf");
  const std::string fixed = dir.File("fixed.lqf");
  ASSERT_TRUE(RunTool({"create", blocked, "--key-area", "8", "--fill", "20", "--check-bytes",
                       "--key", "field=key,length=8"})
                  .ExitedWith(0));
  ASSERT_TRUE(
      RunTool({"create", fixed, "--fixed", "--key-area", "6", "--max-data", "40"}).ExitedWith(0));
  auto info = [](const std::string& path) {
    ToolRun run = RunTool({"info", path, "--no-stats"});
    EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
    return run.out;
  };
  const struct {
    std::string path;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      // A 4096-byte block holds 4090 bytes of records: 20% of them is 818.
      {blocked,
       {"below 20% of it (818 bytes)", "check bytes       maintained\n"},
       {"do not match", "no key descriptors", "dictionary"}},
      // A slot: key length byte, 6 bytes of key area, data length, 40 bytes.
      {fixed,
       {"fixed: every record in a slot of 49 bytes; key blocks of 4096 bytes",
        "check bytes       not maintained", "(no key descriptors: key 0 is the whole key area)"},
       {"dictionary"}},
  };
  for (const auto& c : cases) {
    const std::string out = info(c.path);
    for (const std::string& line : c.present)
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const std::string& line : c.absent)
      EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
  }

  ASSERT_TRUE(RunTool({"dict", "add", blocked, "an entry"}).ExitedWith(0));
  EXPECT_NE(info(blocked).find("dictionary        starts at "), std::string::npos);
  // Check bytes that no longer match the header (byte 253 is the first).
  std::string bytes = ReadFile(blocked);
  bytes[253] = static_cast<char>(bytes[253] ^ 0x5A);
  WriteFile(blocked, bytes);
  EXPECT_NE(info(blocked).find("maintained, but they do not match"), std::string::npos);
}

struct Refusal {
  std::string name;
  std::vector<std::string> args;
  std::string reason;  // a part of the message that says why
};
void PrintTo(const Refusal& value, std::ostream* out) {
  *out << value.name;
}

class CreateRefuses : public ::testing::TestWithParam<Refusal> {};

// A combination the format cannot hold is refused with exit code 2 and a
// message that says why, and no file is left behind.
TEST_P(CreateRefuses, WithTheReason) {
  const Refusal& refusal = GetParam();
  TempDir dir;
  std::string path = dir.File("refused.lqf");
  std::vector<std::string> args = {"create", path};
  args.insert(args.end(), refusal.args.begin(), refusal.args.end());
  ToolRun run = RunTool(args);
  EXPECT_TRUE(run.ExitedWith(2)) << Describe(run);
  EXPECT_NE(run.err.find(refusal.reason), std::string::npos) << Describe(run);
  EXPECT_FALSE(std::filesystem::exists(path));
}

std::vector<Refusal> Refusals() {
  std::string seventeen;
  std::vector<Refusal> refusals = {
      {"block_size_not_a_multiple", {"--block-size", "1500"}, "a multiple of 1024"},
      {"block_size_too_large", {"--block-size", "16384"}, "1024 to 8192"},
      {"key_area_too_long", {"--key-area", "200"}, "0 to 127"},
      {"record_larger_than_a_block",
       {"--block-size", "1024", "--key-area", "8", "--max-data", "1000"},
       "at most 999 data bytes"},
      {"data_longer_than_its_length_field", {"--fixed", "--max-data", "40000"}, "0 to 32767"},
      {"compressed_fixed_format", {"--fixed", "--compress"}, "never compressed"},
      {"separator_with_length_coded", {"--separator", "|", "--length-coded"}, "no separator"},
      {"separator_not_a_byte", {"--separator", "ab"}, "not one byte"},
      {"fill_over_100", {"--fill", "150"}, "0 to 100"},
      {"no_key_at_all", {"--key-area", "0"}, "key 0 would be empty"},
      {"unique_on_key_0", {"--key", "field=key,length=4,unique"}, "key 0 is unique already"},
      {"dups_on_an_alternate_key",
       {"--key", "field=key,length=4", "--key", "field=1,length=4,dups"},
       "key 0's first segment"},
      {"upper_and_lower", {"--key", "field=key,length=4,upper,lower"}, "exclude each other"},
      {"autonumber_int_of_3_bytes", {"--key", "field=key,length=3,autonumber-int"}, "1, 2 or 4"},
      {"two_kinds_of_autonumber",
       {"--key", "field=key,length=4,autonumber-zero,autonumber-blank"},
       "one kind of automatic number"},
      {"null_empty_on_key_0", {"--key", "field=key,length=4,null-empty"}, "indexes every record"},
      {"null_single_in_two_segments",
       {"--key", "field=key,length=4", "--key", "field=1,length=2,null-single+field=2,length=2"},
       "exactly one segment"},
      {"null_byte_without_null_flag",
       {"--key", "field=key,length=4", "--key", "field=1,length=2,null=32"},
       "null-empty or null-single"},
      {"segment_beyond_the_key_area",
       {"--key-area", "8", "--key", "field=key,offset=4,length=6"},
       "the key area has 8 bytes"},
      {"data_field_without_data", {"--max-data", "0", "--key", "field=1,length=4"}, "no data"},
      {"segment_length_0", {"--key", "field=key,length=0"}, "1 to 127 bytes"},
      {"segment_offset_too_far", {"--key", "field=1,offset=5000,length=4"}, "4095"},
      {"segment_without_field", {"--key", "length=4"}, "no field="},
      {"unknown_flag", {"--key", "field=key,length=4,uppercase"}, "unknown flag 'uppercase'"},
      {"key_longer_than_255",
       {"--key", "field=key,length=4", "--key", "field=1,length=127+field=2,length=127"},
       "a key value holds at most 254 bytes"},
      {"key_of_255_bytes",
       {"--key", "field=key,length=4", "--key", "field=1,length=127+field=2,length=124"},
       "a key value holds at most 254 bytes"},
      {"indexed_record_length_0", {"--indexed", "--record-length", "0"}, "1 to 32767 bytes"},
      {"wrong_magic", {"--magic", "[Tzrind]"}, "[Tzrkey] or [Hwokey]"},
  };
  // Seventeen keys.
  std::vector<std::string> keys = {"--key-area", "17"};
  for (int k = 0; k < 17; ++k) {
    keys.push_back("--key");
    keys.push_back("field=key,offset=" + std::to_string(k) + ",length=1");
  }
  refusals.push_back({"seventeen_keys", keys, "at most 16 keys"});
  // 97 descriptor entries: 49 segments with flags need 98.
  std::string many;
  for (int s = 0; s < 49; ++s) many += std::string(s ? "+" : "") + "field=data,length=1,upper";
  refusals.push_back({"more_than_96_descriptor_entries", {"--key", many}, "at most 96"});
  return refusals;
}

INSTANTIATE_TEST_SUITE_P(Refusals, CreateRefuses, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

}  // namespace
