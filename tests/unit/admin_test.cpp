// admin_test.cpp - the administration library's C interface (lqfadmin.h) as a
// program calls it: files made and described, layouts read back into the key
// syntax and made again, wrong arguments and caller layouts refused with a
// number and a sentence and nothing changed, the check's reports, the key a
// record clashes on, consistent copies, dictionary records and protection,
// the header's state and the journal, folding as key segments compare, the
// words of error numbers, and the last error kept per thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lqfadmin.h"
#include "lqfio32.h"
#include "support/temp_dir.h"

namespace {

const char* const kCustomerKeys[] = {"field=key,length=8", "field=3,length=40,upper,unique",
                                     "field=2,length=20,desc"};

int32_t MakeCustomers(const std::string& path) {
  lqfadmin_create_options options;
  lqfadmin_create_defaults(&options);
  options.key_area = 8;
  options.keys = kCustomerKeys;
  options.key_count = 3;
  return lqfadmin_create(path.c_str(), &options);
}

std::string Error() {
  return std::to_string(lqfadmin_errno()) + " " + lqfadmin_strerror();
}

TEST(Admin, CreateDescribeAndMakeAlike) {
  TempDir dir;
  const std::string path = dir.File("customers.lqf");
  ASSERT_EQ(MakeCustomers(path), 0) << Error();
  lqfadmin_layout layout;
  ASSERT_EQ(lqfadmin_describe(path.c_str(), nullptr, 0, &layout), 0) << Error();
  EXPECT_EQ(layout.kind, LQFADMIN_KEYED);
  EXPECT_STREQ(layout.magic, "[Tzrkey]");
  EXPECT_EQ(layout.key_area, 8);
  EXPECT_EQ(layout.separator, 0x8A);
  ASSERT_EQ(layout.key_count, 3);
  EXPECT_EQ(layout.keys[1].unique, 1);
  const lqfadmin_segment& email = layout.segments[layout.keys[1].first_segment];
  EXPECT_EQ(email.field, 3);
  EXPECT_EQ(email.length, 40);
  EXPECT_NE(email.flags & LQFADMIN_SEG_UPPER, 0u);

  char text[64];
  const std::vector<std::string> expected = {"field=key,length=8", "field=3,length=40,unique,upper",
                                             "field=2,length=20,desc"};
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(lqfadmin_key_text(&layout, k, text, sizeof text),
              static_cast<int32_t>(expected[static_cast<size_t>(k)].size()));
    EXPECT_EQ(text, expected[static_cast<size_t>(k)]);
  }
  // A short buffer gets the start of the text, zero-terminated; the result
  // is the whole length.
  char shortText[6];
  std::memset(shortText, 'x', sizeof shortText);
  EXPECT_EQ(lqfadmin_key_text(&layout, 1, shortText, sizeof shortText), 30);
  EXPECT_STREQ(shortText, "field");

  const std::string like = dir.File("like.lqf");
  ASSERT_EQ(lqfadmin_create_like(like.c_str(), &layout, 0), 0) << Error();
  lqfadmin_layout made;
  ASSERT_EQ(lqfadmin_describe(like.c_str(), nullptr, 0, &made), 0) << Error();
  EXPECT_EQ(made.key_count, 3);
  EXPECT_EQ(std::memcmp(made.segments, layout.segments, sizeof made.segments), 0);
  EXPECT_EQ(made.block_size, layout.block_size);
  EXPECT_EQ(made.max_data, layout.max_data);

  // An indexed file.
  const std::string numbered = dir.File("numbered.idx");
  lqfadmin_create_options options;
  lqfadmin_create_defaults(&options);
  options.indexed = 1;
  options.record_length = 24;
  ASSERT_EQ(lqfadmin_create(numbered.c_str(), &options), 0) << Error();
  ASSERT_EQ(lqfadmin_describe(numbered.c_str(), nullptr, 0, &made), 0) << Error();
  EXPECT_EQ(made.kind, LQFADMIN_INDEXED);
  EXPECT_EQ(made.record_length, 24);
  EXPECT_EQ(lqfadmin_key_text(&made, 0, text, sizeof text), -1);
}

// Wrong arguments and layouts that came from a caller: -1 with
// LQFADMIN_ERR_ARGUMENT (or EXISTS) and a sentence; nothing made or changed.
TEST(Admin, WrongArgumentsChangeNothing) {
  TempDir dir;
  const std::string path = dir.File("f.lqf");
  const char* badKeys[] = {"field=3,length=40,bogus"};
  const char* nullKey[] = {nullptr};
  struct Case {
    const char* name;
    const char* path;
    bool options;
    const char* const* keys;
    int32_t keyCount;
    int32_t keyArea;
    int32_t number;
    const char* words;
  };
  const Case cases[] = {
      {"no path", nullptr, true, nullptr, 0, 16, LQFADMIN_ERR_ARGUMENT, "no file name"},
      {"no options", path.c_str(), false, nullptr, 0, 16, LQFADMIN_ERR_ARGUMENT, "no options"},
      {"keys without texts", path.c_str(), true, nullptr, 2, 16, LQFADMIN_ERR_ARGUMENT,
       "without texts"},
      {"a null key text", path.c_str(), true, nullKey, 1, 16, LQFADMIN_ERR_ARGUMENT, "no text"},
      {"a bad flag", path.c_str(), true, badKeys, 1, 16, LQFADMIN_ERR_ARGUMENT, "bogus"},
      {"a key area too long", path.c_str(), true, nullptr, 0, 200, LQFADMIN_ERR_ARGUMENT,
       "key area"},
  };
  for (const Case& c : cases) {
    lqfadmin_create_options options;
    lqfadmin_create_defaults(&options);
    options.keys = c.keys;
    options.key_count = c.keyCount;
    options.key_area = c.keyArea;
    EXPECT_EQ(lqfadmin_create(c.path, c.options ? &options : nullptr), -1) << c.name;
    EXPECT_EQ(lqfadmin_errno(), c.number) << c.name;
    EXPECT_NE(std::string(lqfadmin_strerror()).find(c.words), std::string::npos)
        << c.name << ": " << lqfadmin_strerror();
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }

  // An existing file is kept as it is.
  ASSERT_EQ(MakeCustomers(path), 0) << Error();
  const int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  ASSERT_EQ(LQF_write(handle, "Ada", 3, "C1", 2), 0);
  ASSERT_EQ(LQF_close(handle), 0);
  const auto size = std::filesystem::file_size(path);
  EXPECT_EQ(MakeCustomers(path), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(path), size);

  // Layouts a caller filled wrongly are refused without reading past them.
  lqfadmin_layout layout;
  ASSERT_EQ(lqfadmin_describe(path.c_str(), nullptr, 0, &layout), 0) << Error();
  char text[64];
  struct LayoutCase {
    const char* name;
    int32_t key;
    void (*spoil)(lqfadmin_layout&);
  };
  const LayoutCase spoiled[] = {
      {"segments beyond the table", 0,
       [](lqfadmin_layout& l) {
         l.keys[0].first_segment = 95;
         l.keys[0].segment_count = 5;
       }},
      {"a negative first segment", 0, [](lqfadmin_layout& l) { l.keys[0].first_segment = -3; }},
      {"a huge segment count", 0, [](lqfadmin_layout& l) { l.keys[0].segment_count = 0x7FFFFFFF; }},
      {"more keys than there are", 20, [](lqfadmin_layout& l) { l.key_count = 40; }},
      {"a segment count past the table", 0,
       [](lqfadmin_layout& l) {
         l.segment_count = 1000;
         l.keys[0].first_segment = 200;
       }},
  };
  for (const LayoutCase& c : spoiled) {
    lqfadmin_layout copy = layout;
    c.spoil(copy);
    const int32_t key = c.key;
    EXPECT_EQ(lqfadmin_key_text(&copy, key, text, sizeof text), -1) << c.name;
    EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT) << c.name;
    const std::string like = dir.File("like.lqf");
    EXPECT_EQ(lqfadmin_create_like(like.c_str(), &copy, 0), -1) << c.name;
    EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT) << c.name << ": " << lqfadmin_strerror();
    EXPECT_FALSE(std::filesystem::exists(like)) << c.name;
  }
  EXPECT_EQ(lqfadmin_describe(dir.File("absent.lqf").c_str(), nullptr, 0, &layout), -1);
  EXPECT_EQ(lqfadmin_errno(), LQF_ERR_NO_FILE);
  EXPECT_NE(std::string(lqfadmin_strerror()).find("; the system says: "), std::string::npos)
      << lqfadmin_strerror();
}

struct Lines {
  std::vector<std::string> kinds;
  std::vector<std::string> texts;
};

void Collect(void* context, const char* kind, const char* text) {
  auto* lines = static_cast<Lines*>(context);
  lines->kinds.push_back(kind);
  lines->texts.push_back(text);
}

TEST(Admin, CheckClashBackupDictionaryAndProtection) {
  TempDir dir;
  const std::string path = dir.File("customers.lqf");
  ASSERT_EQ(MakeCustomers(path), 0) << Error();
  int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  const std::string ada =
      "Ada\x8aLondon\x8a"
      "ada@example.org";
  ASSERT_EQ(LQF_insert(handle, ada.data(), static_cast<int32_t>(ada.size()), "C1", 2), 0);
  ASSERT_EQ(LQF_close(handle), 0);

  Lines lines;
  EXPECT_EQ(lqfadmin_check(path.c_str(), nullptr, 0, Collect, &lines), 0) << Error();
  EXPECT_TRUE(lines.texts.empty());
  const std::string damaged =
      std::string(LQF_TEST_DATA_DIR) + "/damaged/keytable_heap_overread.dat";
  EXPECT_GE(lqfadmin_check(damaged.c_str(), nullptr, 0, Collect, &lines), 1);
  ASSERT_FALSE(lines.texts.empty());
  EXPECT_EQ(lines.kinds[0], "problem");
  EXPECT_NE(lines.texts[0].find("key descriptor table"), std::string::npos) << lines.texts[0];

  const std::string other =
      "Someone\x8aParis\x8a"
      "ADA@example.org";
  lqfadmin_clash clash;
  ASSERT_EQ(lqfadmin_find_clash(path.c_str(), "C2", 2, other.data(),
                                static_cast<int32_t>(other.size()), &clash),
            1)
      << Error();
  EXPECT_EQ(clash.key, 1);
  EXPECT_EQ(
      std::string(reinterpret_cast<char*>(clash.value), static_cast<size_t>(clash.value_length)),
      "ADA@example.org");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(clash.holder), 2), "C1");
  const std::string fresh =
      "Someone\x8aParis\x8a"
      "someone@example.org";
  EXPECT_EQ(lqfadmin_find_clash(path.c_str(), "C2", 2, fresh.data(),
                                static_cast<int32_t>(fresh.size()), &clash),
            0);
  EXPECT_EQ(lqfadmin_find_clash(path.c_str(), "C1", 2, fresh.data(),
                                static_cast<int32_t>(fresh.size()), &clash),
            1);
  EXPECT_EQ(clash.key, 0);
  EXPECT_EQ(lqfadmin_find_clash(path.c_str(), nullptr, 5, nullptr, 0, &clash), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);

  // A copy taken while a handle keeps the file open; a copy never overwrites.
  handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  const std::string copy = dir.File("copy.lqf");
  EXPECT_EQ(lqfadmin_backup(path.c_str(), copy.c_str(), nullptr, 0), 0) << Error();
  EXPECT_EQ(lqfadmin_backup(path.c_str(), copy.c_str(), nullptr, 0), -1);
  EXPECT_EQ(LQF_close(handle), 0);
  handle = LQF_open(copy.c_str());
  ASSERT_NE(handle, -1);
  char record[128];
  ASSERT_EQ(LQF_seek(handle, "C1", 2, 1), 0);
  EXPECT_EQ(LQF_read(handle, record, sizeof record, READ_CURRENT),
            8 + static_cast<int32_t>(ada.size()));
  EXPECT_EQ(LQF_close(handle), 0);

  // Dictionary records, and a password that guards the file.
  const int32_t first = lqfadmin_dict_append(path.c_str(), nullptr, 0, "hello", 5);
  ASSERT_GE(first, 0) << Error();
  EXPECT_EQ(lqfadmin_dict_append(path.c_str(), nullptr, 0, "again", 5), first + 1);
  ASSERT_GE(lqfadmin_protect(path.c_str(), nullptr, 0, 2, "secret", 6), 0) << Error();
  lqfadmin_layout layout;
  EXPECT_EQ(lqfadmin_describe(path.c_str(), nullptr, 0, &layout), -1);
  EXPECT_EQ(lqfadmin_errno(), LQF_ERR_PASSWORD) << Error();
  EXPECT_EQ(lqfadmin_describe(path.c_str(), "secret", 6, &layout), 0) << Error();
  EXPECT_EQ(layout.dictionary, 1);
  EXPECT_EQ(lqfadmin_check(path.c_str(), "secret", 6, nullptr, nullptr), 0) << Error();
  EXPECT_EQ(lqfadmin_unprotect(path.c_str(), "wrong", 5), -1);
  EXPECT_EQ(lqfadmin_unprotect(path.c_str(), "secret", 6), 1) << Error();
  handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  EXPECT_EQ(LQF_dict(handle, first, record, sizeof record), 5);
  EXPECT_EQ(std::string(record, 5), "hello");
  EXPECT_EQ(LQF_close(handle), 0);
}

lqfadmin_state StateOf(const std::string& path) {
  lqfadmin_state state;
  std::memset(&state, 0x5A, sizeof state);
  EXPECT_EQ(lqfadmin_describe_state(path.c_str(), nullptr, 0, &state), 0) << Error();
  return state;
}

int32_t MakeFile(const std::string& path, int32_t fixed, int32_t fill, int32_t checkBytes,
                 int32_t keyCount) {
  lqfadmin_create_options options;
  lqfadmin_create_defaults(&options);
  options.fixed = fixed;
  options.fill_percent = fill;
  options.check_bytes = checkBytes;
  options.key_area = 8;
  options.keys = kCustomerKeys;
  options.key_count = keyCount;
  return lqfadmin_create(path.c_str(), &options);
}

TEST(Admin, StateFollowsTheHeader) {
  TempDir dir;
  const std::string blocked = dir.File("blocked.lqf");
  const std::string fuller = dir.File("fuller.lqf");
  const std::string fixed = dir.File("fixed.lqf");
  ASSERT_EQ(MakeFile(blocked, 0, 10, 1, 2), 0) << Error();
  ASSERT_EQ(MakeFile(fuller, 0, 30, 0, 2), 0) << Error();
  ASSERT_EQ(MakeFile(fixed, 1, 10, 0, 0), 0) << Error();

  const lqfadmin_state start = StateOf(blocked);
  EXPECT_EQ(start.journal, LQFADMIN_JOURNAL_NONE);
  EXPECT_EQ(start.key_descriptors, 1);
  EXPECT_EQ(start.dictionary_start, 0u);
  EXPECT_EQ(start.slot_size, 0);
  EXPECT_EQ(start.check_bytes_match, 1);
  // The threshold is the fill percentage of a block's room for records (its
  // size less the 6 bytes of its own).
  EXPECT_EQ(start.fill_threshold, (4096 - 6) * 10 / 100);
  EXPECT_EQ(StateOf(fuller).fill_threshold, (4096 - 6) * 30 / 100);
  // The fixed format has slots instead (a key length byte, the key area, a
  // 2-byte data length and the most data: 256 bytes by default), and a file
  // made without keys has no key descriptors.
  const lqfadmin_state slots = StateOf(fixed);
  EXPECT_EQ(slots.fill_threshold, 0);
  EXPECT_EQ(slots.slot_size, 1 + 8 + 2 + 256);
  EXPECT_EQ(slots.key_descriptors, 0);

  // Changes move the counter and the end; a dictionary record gives a start.
  const int32_t handle = LQF_open(blocked.c_str());
  ASSERT_GT(handle, 0);
  const std::string data(300, 'x');
  for (int n = 0; n < 40; ++n) {
    const std::string key = "K" + std::to_string(1000 + n);
    const std::string fields =
        "name\x8a"
        "city\x8a" +
        key + "@example.com" + data;
    ASSERT_EQ(LQF_insert(handle, fields.data(), static_cast<int32_t>(fields.size()), key.data(),
                         static_cast<int32_t>(key.size())),
              0);
  }
  ASSERT_EQ(LQF_close(handle), 0);
  ASSERT_GE(lqfadmin_dict_append(blocked.c_str(), nullptr, 0, "entry", 5), 0) << Error();
  const lqfadmin_state changed = StateOf(blocked);
  EXPECT_GT(changed.change_counter, start.change_counter);
  EXPECT_GT(changed.end_address, start.end_address);
  EXPECT_NE(changed.dictionary_start, 0u);
  EXPECT_EQ(changed.journal, LQFADMIN_JOURNAL_EMPTY);

  // Check bytes that no longer match the header are reported so, and the
  // file still opens.
  {
    std::fstream file(blocked, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(253);
    const char byte = static_cast<char>(file.get());
    file.seekp(253);
    file.put(static_cast<char>(byte ^ 0x5A));
  }
  EXPECT_EQ(StateOf(blocked).check_bytes_match, 0);

  char name[256];
  const int32_t length = lqfadmin_journal_path(blocked.c_str(), name, sizeof name);
  ASSERT_GT(length, static_cast<int32_t>(blocked.size()));
  EXPECT_EQ(std::string(name).rfind(blocked, 0), 0u);
  EXPECT_NE(std::string(name), blocked);

  lqfadmin_state untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  const lqfadmin_state before = untouched;
  EXPECT_EQ(lqfadmin_describe_state(dir.File("absent.lqf").c_str(), nullptr, 0, &untouched), -1);
  EXPECT_EQ(lqfadmin_errno(), LQF_ERR_NO_FILE) << Error();
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
  EXPECT_EQ(lqfadmin_describe_state(blocked.c_str(), nullptr, 0, nullptr), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);
}

TEST(Admin, FoldsAsKeySegmentsCompare) {
  struct Case {
    uint32_t flags;
    std::string in;
    std::string out;
  };
  // Code page 1252: 0xE9 e acute, 0xC9 E acute, 0xFF y diaeresis, 0x9F Y
  // diaeresis, 0xC0 A grave, 0xE0 a grave.
  const std::vector<Case> cases = {
      {LQFADMIN_SEG_UPPER,
       "ab\xe9\xff"
       "1",
       "AB\xc9\x9f"
       "1"},
      {LQFADMIN_SEG_LOWER,
       "AB\xc0\x9f"
       "1",
       "ab\xe0\xff"
       "1"},
      {LQFADMIN_SEG_ACCENT, "\xe9\xc9\xc0x", "eEAx"},
      {LQFADMIN_SEG_ACCENT | LQFADMIN_SEG_UPPER, "\xe9t\xe9", "ETE"},
      {LQFADMIN_SEG_ACCENT | LQFADMIN_SEG_LOWER, "\xc9T\xc9", "ete"},
      {LQFADMIN_SEG_UPPER | LQFADMIN_SEG_LOWER, "aB", "AB"},
      {LQFADMIN_SEG_UNIQUE | LQFADMIN_SEG_REVERSE, "aB\xe9", "aB\xe9"},
  };
  for (const Case& c : cases) {
    std::string bytes = c.in;
    EXPECT_EQ(lqfadmin_fold(c.flags, bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    EXPECT_EQ(bytes, c.out) << "flags " << c.flags;
  }
  EXPECT_EQ(lqfadmin_fold(LQFADMIN_SEG_UPPER, nullptr, 0), 0);
  EXPECT_EQ(lqfadmin_fold(LQFADMIN_SEG_UPPER, nullptr, 3), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);
}

// ---- Keys of up to 254 bytes ---------------------------------------------------------

// A full key value's length byte is its length, and 255 marks a key block's
// end entry: a key of 255 bytes is refused with the limit named, by the
// create and by the create of a layout a caller changed, and nothing is made.
TEST(Admin, KeyValuesOfMoreThan254BytesAreRefused) {
  TempDir dir;
  const std::string path = dir.File("long.lqf");
  const std::string words = "a key value holds at most 254 bytes";
  struct Case {
    const char* name;
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"key 0 of 255 bytes", {"field=key,length=127+field=1,length=127+field=2,length=1"}},
      {"an alternate key of 251 bytes and the record address",
       {"field=key,length=8", "field=1,length=127+field=2,length=124"}},
      {"key 0 of 251 bytes and the sequence suffix of duplicates",
       {"field=key,length=127,dups+field=1,length=124"}},
  };
  for (const Case& c : cases) {
    lqfadmin_create_options options;
    lqfadmin_create_defaults(&options);
    options.key_area = 127;
    options.keys = c.keys.data();
    options.key_count = static_cast<int32_t>(c.keys.size());
    EXPECT_EQ(lqfadmin_create(path.c_str(), &options), -1) << c.name;
    EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT) << c.name;
    EXPECT_NE(std::string(lqfadmin_strerror()).find(words), std::string::npos)
        << c.name << ": " << lqfadmin_strerror();
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }

  // A layout of 254-byte keys, its key 1 made one byte longer.
  const char* const keys[] = {"field=key,length=127+field=1,length=127",
                              "field=1,length=127+field=2,length=123"};
  lqfadmin_create_options options;
  lqfadmin_create_defaults(&options);
  options.key_area = 127;
  options.keys = keys;
  options.key_count = 2;
  ASSERT_EQ(lqfadmin_create(path.c_str(), &options), 0) << Error();
  lqfadmin_layout layout;
  ASSERT_EQ(lqfadmin_describe(path.c_str(), nullptr, 0, &layout), 0) << Error();
  layout.segments[layout.keys[1].first_segment + 1].length += 1;
  const std::string like = dir.File("like.lqf");
  EXPECT_EQ(lqfadmin_create_like(like.c_str(), &layout, 0), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);
  EXPECT_NE(std::string(lqfadmin_strerror()).find(words), std::string::npos) << lqfadmin_strerror();
  EXPECT_FALSE(std::filesystem::exists(like));
}

// The records in the order of key `number` (as LQF_seek counts), forwards
// from the first, then backwards from the last: their key areas' first bytes.
std::pair<std::vector<std::string>, std::vector<std::string>> WalkBothWays(int32_t handle,
                                                                           int32_t number) {
  std::vector<std::string> forwards, backwards;
  std::string record(1024, '\0');
  auto read = [&](int32_t flags) {
    const int32_t n = LQF_read(handle, record.data(), static_cast<int32_t>(record.size()), flags);
    return n < 0 ? std::string() : record.substr(0, static_cast<size_t>(n));
  };
  LQF_seek(handle, "", 0, number);
  for (std::string r = read(READ_CURRENT); !r.empty(); r = read(READ_NEXT)) forwards.push_back(r);
  for (std::string r = read(READ_CURRENT); !r.empty(); r = read(READ_PREVIOUS))
    backwards.push_back(r);
  return {forwards, backwards};
}

// Keys of exactly 254 bytes, whose full values have the length byte 254: key
// 0 of the key area and the first field, key 1 of two fields and the record
// address, in 1024-byte blocks of three entries. Values that differ only in
// their last bytes, and one of all 0xFF bytes (above it only the end entry),
// are found by exact seeks and walked in order both ways; the check is clean.
TEST(Admin, KeysOf254BytesAreFoundAndWalked) {
  TempDir dir;
  const std::string path = dir.File("longest.lqf");
  const char* const keys[] = {"field=key,length=127+field=1,length=127",
                              "field=1,length=127+field=2,length=123"};
  lqfadmin_create_options options;
  lqfadmin_create_defaults(&options);
  options.block_size = 1024;
  options.key_area = 127;
  options.max_data = 300;
  options.keys = keys;
  options.key_count = 2;
  ASSERT_EQ(lqfadmin_create(path.c_str(), &options), 0) << Error();

  struct Long {
    std::string keyArea, first, second;
    std::string Data() const { return first + "\x8a" + second; }
    std::string Record() const { return keyArea + Data(); }
  };
  std::vector<Long> records;
  for (int i = 0; i < 40; ++i) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%03d", (i * 17) % 40);
    records.push_back({std::string(127, 'K'), std::string(124, 'f') + tail,
                       std::string(120, 'g') + std::to_string(900 - i)});
  }
  records.push_back({std::string(127, '\xff'), std::string(127, '\xff'), std::string(123, '\xff')});
  int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1) << LQF_geterrno();
  for (const Long& r : records) {
    const std::string data = r.Data();
    ASSERT_EQ(
        LQF_insert(handle, data.data(), static_cast<int32_t>(data.size()), r.keyArea.data(), 127),
        0)
        << LQF_geterrno();
  }

  std::string record(1024, '\0');
  for (const Long& r : {records[5], records[39], records.back()}) {
    const std::string zero = r.keyArea + r.first;
    ASSERT_EQ(LQF_seek(handle, zero.data(), 254, 1), 0) << LQF_geterrno();
    EXPECT_EQ(LQF_read(handle, record.data(), 1024, READ_CURRENT),
              static_cast<int32_t>(r.Record().size()));
    EXPECT_EQ(record.substr(0, r.Record().size()), r.Record());
    const std::string one = r.first + r.second;
    ASSERT_EQ(LQF_seek(handle, one.data(), 250, 2), 0) << LQF_geterrno();
    EXPECT_EQ(LQF_read(handle, record.data(), 1024, READ_CURRENT),
              static_cast<int32_t>(r.Record().size()));
    EXPECT_EQ(record.substr(0, r.Record().size()), r.Record());
  }

  // Both keys' values sort as their bytes do (std::string compares them as
  // unsigned bytes); key 1's suffix never decides, its values all differ.
  auto inOrder = [&](std::string (*value)(const Long&)) {
    std::vector<Long> sorted = records;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Long& a, const Long& b) { return value(a) < value(b); });
    std::vector<std::string> texts;
    for (const Long& r : sorted) texts.push_back(r.Record());
    return texts;
  };
  const std::vector<std::string> orders[] = {
      inOrder([](const Long& r) { return r.keyArea + r.first; }),
      inOrder([](const Long& r) { return r.first + r.second; }),
  };
  for (int32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    const auto [forwards, backwards] = WalkBothWays(handle, k + 1);
    EXPECT_EQ(forwards, orders[k]);
    EXPECT_EQ(backwards, std::vector<std::string>(orders[k].rbegin(), orders[k].rend()));
  }
  EXPECT_EQ(LQF_close(handle), 0);
  Lines problems;
  EXPECT_EQ(lqfadmin_check(path.c_str(), nullptr, 0, Collect, &problems), 0) << Error();
  EXPECT_TRUE(problems.texts.empty()) << problems.texts.front();
}

// ---- What salvage and repair lost -----------------------------------------------------

// The counts in their order: expected, found, kept, lost.
std::vector<uint32_t> Of(const lqfadmin_recovery& r) {
  return {r.expected, r.found, r.kept, r.lost};
}

// A file cut to a third: salvage and repair count the records the header
// counts that they did not bring back; the calls without counts answer as
// before. The repaired file's header counts what it holds: nothing is lost.
TEST(Admin, SalvageAndRepairCountTheRecordsLost) {
  TempDir dir;
  const std::string path = dir.File("customers.lqf");
  ASSERT_EQ(MakeFile(path, 0, 10, 0, 1), 0) << Error();
  constexpr uint32_t kRecords = 249;
  int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  for (uint32_t i = 0; i < kRecords; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "C%07u", i);
    const std::string data(60, static_cast<char>('a' + i % 26));
    ASSERT_EQ(LQF_insert(handle, data.data(), static_cast<int32_t>(data.size()), key, 8), 0);
  }
  ASSERT_EQ(LQF_close(handle), 0);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);

  lqfadmin_recovery counts;
  std::memset(&counts, 0x5A, sizeof counts);
  const int32_t found =
      lqfadmin_salvage_counted(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr, &counts);
  ASSERT_GT(found, 0) << Error();
  ASSERT_LT(found, static_cast<int32_t>(kRecords));
  const auto n = static_cast<uint32_t>(found);
  EXPECT_EQ(Of(counts), (std::vector<uint32_t>{kRecords, n, n, kRecords - n}));
  EXPECT_EQ(lqfadmin_salvage(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr), found);

#ifndef _WIN32
  // Windows refuses to rename a file that the repair keeps open for its sole
  // use (it opens files without delete sharing): repair is not run there.
  std::memset(&counts, 0x5A, sizeof counts);
  ASSERT_EQ(lqfadmin_repair_counted(path.c_str(), nullptr, 0, nullptr, nullptr, &counts), 0)
      << Error();
  EXPECT_EQ(Of(counts), (std::vector<uint32_t>{kRecords, n, n, kRecords - n}));
  EXPECT_EQ(lqfadmin_check(path.c_str(), nullptr, 0, nullptr, nullptr), 0) << Error();

  EXPECT_EQ(lqfadmin_salvage_counted(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr, &counts),
            found);
  EXPECT_EQ(Of(counts), (std::vector<uint32_t>{n, n, n, 0}));
  ASSERT_EQ(lqfadmin_repair_counted(path.c_str(), nullptr, 0, nullptr, nullptr, &counts), 0)
      << Error();
  EXPECT_EQ(Of(counts), (std::vector<uint32_t>{n, n, n, 0}));
  EXPECT_EQ(lqfadmin_repair(path.c_str(), nullptr, 0, nullptr, nullptr), 0) << Error();
#endif

  // A failed call leaves the counts as they were.
  std::memset(&counts, 0x5A, sizeof counts);
  const lqfadmin_recovery untouched = counts;
  const std::string absent = dir.File("absent.lqf");
  EXPECT_EQ(
      lqfadmin_salvage_counted(absent.c_str(), nullptr, 0, nullptr, nullptr, nullptr, &counts), -1);
  EXPECT_EQ(lqfadmin_repair_counted(absent.c_str(), nullptr, 0, nullptr, nullptr, &counts), -1);
  EXPECT_EQ(Of(counts), Of(untouched));
}

// Which keys a record would get from its first piece only: keys over fields
// that lie past the first max_data bytes of the data; none for a record
// whose keyed fields lie before them, whatever its length; a wrong argument
// or a layout filled wrongly is refused or read no further than its tables.
TEST(Admin, KeysPastTheFirstPiece) {
  TempDir dir;
  const std::string path = dir.File("customers.lqf");
  ASSERT_EQ(MakeCustomers(path), 0) << Error();
  lqfadmin_layout layout;
  ASSERT_EQ(lqfadmin_describe(path.c_str(), nullptr, 0, &layout), 0) << Error();
  ASSERT_LT(layout.max_data, 600);
  const std::string separator(1, '\x8A');
  const std::string longName = std::string(600, 'n') + separator + "Oslo" + separator + "a@b.org";
  const std::string longTail =
      "Ada" + separator + "Oslo" + separator + "a@b.org" + separator + std::string(2000, 'z');
  auto keys = [](const lqfadmin_layout& described, const std::string& data) {
    return lqfadmin_keys_past_first_piece(&described, data.data(),
                                          static_cast<int32_t>(data.size()));
  };
  EXPECT_EQ(keys(layout, longName), (1 << 1) | (1 << 2)) << Error();  // fields 3 and 2
  EXPECT_EQ(keys(layout, longTail), 0);

  lqfadmin_layout fixed = layout;
  fixed.blocked = 0;
  EXPECT_EQ(keys(fixed, longName), 0);
  lqfadmin_layout spoiled = layout;
  spoiled.segment_count = 1 << 20;
  spoiled.segments[layout.keys[1].first_segment].key = 40;
  EXPECT_EQ(keys(spoiled, longName), 1 << 2);

  EXPECT_EQ(lqfadmin_keys_past_first_piece(nullptr, "x", 1), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);
  EXPECT_EQ(lqfadmin_keys_past_first_piece(&layout, nullptr, 5), -1);
  EXPECT_EQ(lqfadmin_errno(), LQFADMIN_ERR_ARGUMENT);
}

TEST(Admin, ErrorTexts) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {LQF_ERR_DUPLICATE, "Duplicate key not allowed"},
      {LQF_ERR_FILE_TYPE, "Bad file type -- Not a KEYED file"},
      {LQFADMIN_ERR_ARGUMENT, "Wrong argument"},
      {LQFADMIN_ERR_EXISTS, "The file exists already"},
      {LQFADMIN_ERR_DAMAGED, "The file cannot be worked on as it is"},
      {41, "Unknown error"},
      {-1, "Unknown error"},
      {1000, "Unknown error"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(lqfadmin_error_text(number), text) << number;
}

TEST(Admin, TheLastErrorBelongsToItsThread) {
  TempDir dir;
  EXPECT_EQ(lqfadmin_recover(dir.File("absent.lqf").c_str()), -1);
  const int32_t mine = lqfadmin_errno();
  const std::string sentence = lqfadmin_strerror();
  EXPECT_NE(mine, 0);
  int32_t theirs = -1;
  std::string theirSentence = "unset";
  std::thread other([&] {
    theirs = lqfadmin_errno();
    theirSentence = lqfadmin_strerror();
    lqfadmin_layout layout;
    lqfadmin_describe(nullptr, nullptr, 0, &layout);
  });
  other.join();
  EXPECT_EQ(theirs, 0);
  EXPECT_EQ(theirSentence, "");
  EXPECT_EQ(lqfadmin_errno(), mine);
  EXPECT_EQ(lqfadmin_strerror(), sentence);
  EXPECT_STREQ(lqfadmin_version(), LQFIO32_VERSION);
}

}  // namespace
