// current_record_test.cpp - an update, a write with key length -1 and a
// removal without a key act on the current record: the one READ_CURRENT
// returns at that moment, whichever way the handle came to its position, and
// on no other; where the handle has no current record they fail and change
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "support/check_support.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kKeyArea = 8;

// The records of a file by their key 0 value (a one-letter key): their data.
// The first four data bytes are the key 1 value.
using Records = std::map<char, std::string>;

const Records kStored = {{'B', "cccc:B"}, {'D', "bbbb:D"}, {'F', "aaaa:F"}};

// 1 KB blocks (or the fixed format), key area 8, data up to 200 bytes; key 0
// is the key area, key 1 the first four data bytes, so that key 1 orders the
// records F, D, B. `key0Flags` may let key 0 allow duplicates.
std::string MakeFile(const TempDir& dir, bool blocked, uint16_t key0Flags = 0) {
  fixture::HeaderLayout layout;
  layout.blocked = blocked;
  layout.blockSizeCode = 0;
  layout.keyAreaLength = kKeyArea;
  layout.maxDataLength = 200;
  layout.segments = {{.key = 0, .field = 255, .length = kKeyArea, .flags = key0Flags},
                     {.key = 1, .field = 0, .length = 4}};
  const std::string path = dir.File(blocked ? "blocked.dat" : "fixed.dat");
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

struct Read {
  int32_t result;
  char key;  // the key area's first byte
  std::string data;
};

Read ReadRecord(int32_t h, int32_t mode) {
  char buffer[256];
  const int32_t n = LQF_read(h, buffer, sizeof buffer, mode);
  if (n < kKeyArea) return {n, 0, {}};
  return {n, buffer[0], std::string(buffer + kKeyArea, static_cast<size_t>(n - kKeyArea))};
}

// Every record in the order of key `number` (1-based, as LQF_seek counts).
std::vector<std::pair<char, std::string>> Walk(int32_t h, int32_t number) {
  std::vector<std::pair<char, std::string>> records;
  EXPECT_EQ(LQF_seek(h, "", 0, number), -1);
  for (Read r; (r = ReadRecord(h, READ_NEXT)).result >= 0;) records.emplace_back(r.key, r.data);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  return records;
}

std::vector<std::pair<char, std::string>> InKey1Order(const Records& records) {
  std::vector<std::pair<char, std::string>> order(records.begin(), records.end());
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return order;
}

// One call of the way to a position. Seek: `key` of key `number`, found or
// not; Next, Previous, Current: the record read (an empty `key`: the read
// fails with error 4); Save, Restore: LQF_getpos, LQF_setpos; Insert, Write,
// Update, RemoveKey: the record `key` with `data`; RemoveCurrent: a removal
// of the current record, `key`.
struct Step {
  enum Kind {
    Seek,
    Physical,
    Next,
    Previous,
    Current,
    Save,
    Restore,
    Insert,
    Write,
    Update,
    RemoveKey,
    RemoveCurrent
  };
  Kind kind;
  std::string key{};
  int32_t number = 0;
  bool found = true;
  std::string data{};
};

Step Seek(std::string key, int32_t number, bool found) {
  return {Step::Seek, std::move(key), number, found};
}
Step Physical() {
  return {Step::Physical};
}
Step Next(char key) {
  return {Step::Next, key ? std::string(1, key) : ""};
}
Step Previous(char key) {
  return {Step::Previous, key ? std::string(1, key) : ""};
}
Step Current(char key) {
  return {Step::Current, std::string(1, key)};
}
Step Save() {
  return {Step::Save};
}
Step Restore() {
  return {Step::Restore};
}
Step Store(Step::Kind kind, char key, std::string data) {
  return {kind, std::string(1, key), 0, true, std::move(data)};
}

struct Row {
  const char* name;
  std::vector<Step> steps;
  char current;  // the record the call must change; 0: there is none
};

// Runs one step and checks its result.
void RunStep(int32_t h, const Step& step, int32_t& saved) {
  const auto mode = step.kind == Step::Next       ? READ_NEXT
                    : step.kind == Step::Previous ? READ_PREVIOUS
                                                  : READ_CURRENT;
  const auto key = static_cast<int32_t>(step.key.size());
  switch (step.kind) {
    case Step::Seek:
      ASSERT_EQ(LQF_seek(h, step.key.data(), key, step.number), step.found ? 0 : -1);
      break;
    case Step::Physical:
      ASSERT_EQ(LQF_seek(h, nullptr, 0, SEEK_PHYSICAL), 0);
      break;
    case Step::Next:
    case Step::Previous:
    case Step::Current: {
      const Read r = ReadRecord(h, mode);
      if (step.key.empty()) {
        ASSERT_EQ(r.result, -1);
        ASSERT_EQ(LQF_geterrno(), LQF_ERR_EOF);
      } else {
        ASSERT_GE(r.result, 0) << LQF_strerr();
        ASSERT_EQ(std::string(1, r.key), step.key);
      }
      break;
    }
    case Step::Save:
      saved = LQF_getpos(h);
      break;
    case Step::Restore:
      ASSERT_EQ(LQF_setpos(h, saved), 0);
      break;
    case Step::Insert:
    case Step::Write:
    case Step::Update: {
      const auto store = step.kind == Step::Insert  ? LQF_insert
                         : step.kind == Step::Write ? LQF_write
                                                    : LQF_update;
      ASSERT_EQ(
          store(h, step.data.data(), static_cast<int32_t>(step.data.size()), step.key.data(), key),
          0)
          << LQF_strerr();
      break;
    }
    case Step::RemoveKey:
      ASSERT_EQ(LQF_remove(h, step.key.data(), key), 0) << LQF_strerr();
      break;
    case Step::RemoveCurrent:
      ASSERT_EQ(LQF_remove(h, nullptr, 0), 0) << LQF_strerr();
      break;
  }
}

// Stores `records` in a fresh file, opens it again and takes the steps.
int32_t Arrive(const std::string& path, const std::vector<std::pair<char, std::string>>& records,
               const std::vector<Step>& steps) {
  int32_t h = LQF_open(path.c_str());
  EXPECT_GT(h, 0) << LQF_strerr();
  for (const auto& [key, data] : records)
    EXPECT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), &key, 1), 0);
  // A fresh handle: nothing the inserts left on the position.
  EXPECT_EQ(LQF_close(h), 0);
  h = LQF_open(path.c_str());
  int32_t saved = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    RunStep(h, steps[i], saved);
  }
  return h;
}

// The records B, D and F after the row's steps.
Records StoredAfter(const std::vector<Step>& steps) {
  Records records = kStored;
  for (const Step& step : steps) {
    if (step.kind == Step::Insert || step.kind == Step::Write || step.kind == Step::Update)
      records[step.key[0]] = step.data;
    if (step.kind == Step::RemoveKey || step.kind == Step::RemoveCurrent)
      records.erase(step.key[0]);
  }
  return records;
}

std::vector<std::pair<char, std::string>> InKey0Order(const Records& records) {
  return {records.begin(), records.end()};
}

bool InStorageOrder(const std::vector<Step>& steps) {
  return std::any_of(steps.begin(), steps.end(),
                     [](const Step& step) { return step.kind == Step::Physical; });
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"exact seek", {Seek("D", 1, true)}, 'D'},
      {"seek that missed", {Seek("C", 1, false)}, 'D'},
      {"seek that missed beyond the last record", {Seek("G", 1, false)}, 0},
      {"key 0 forward", {Seek("", 1, false), Next('B'), Next('D')}, 'D'},
      {"key 0 backward", {Seek("G", 1, false), Previous('F'), Previous('D')}, 'D'},
      {"exact seek in key 1", {Seek("bbbb", 2, true)}, 'D'},
      {"seek in key 1 that missed", {Seek("bbba", 2, false)}, 'D'},
      {"key 1 forward", {Seek("", 2, false), Next('F'), Next('D')}, 'D'},
      {"key 1 backward", {Seek("zzzz", 2, false), Previous('B'), Previous('D')}, 'D'},
      {"storage order forward", {Physical(), Next('B'), Next('D')}, 'D'},
      {"storage order backward", {Physical(), Next('B'), Next('D'), Next('F'), Previous('D')}, 'D'},
      {"storage order after key order",
       {Seek("", 1, false), Next('B'), Next('D'), Next('F'), Physical(), Next('B')},
       'B'},
      {"storage order before the first record", {Physical()}, 0},
      {"setpos in storage order, then reads",
       {Physical(), Next('B'), Save(), Next('D'), Restore(), Next('D'), Current('D')},
       'D'},
      {"setpos in storage order",
       {Physical(), Next('B'), Next('D'), Save(), Next('F'), Restore()},
       'D'},
      {"setpos in key 0 order",
       {Seek("", 1, false), Next('B'), Next('D'), Save(), Next('F'), Restore()},
       'D'},
      {"setpos in key 1 order",
       {Seek("", 2, false), Next('F'), Next('D'), Save(), Next('B'), Restore()},
       'D'},
      {"setpos in key 1 order of a storage-order position",
       {Physical(), Next('B'), Next('D'), Save(), Seek("aaaa", 2, true), Restore()},
       'D'},
      {"setpos in storage order of a key-order position",
       {Seek("D", 1, true), Save(), Physical(), Next('B'), Restore()},
       'D'},
      {"after an insert", {Seek("B", 1, true), Store(Step::Insert, 'E', "dddd:E")}, 'E'},
      {"after a write that adds", {Seek("F", 1, true), Store(Step::Write, 'C', "eeee:C")}, 'C'},
      {"after a write that replaces",
       {Seek("", 2, false), Next('F'), Store(Step::Write, 'D', "hhhh:D")},
       'D'},
      {"after an update in key 1 order",
       {Seek("", 2, false), Next('F'), Store(Step::Update, 'B', "ffff:B")},
       'B'},
      {"after an update in storage order",
       {Physical(), Next('B'), Store(Step::Update, 'D', "ffff:D")},
       'D'},
      {"after a failed read forward", {Seek("F", 1, true), Next(0)}, 'F'},
      {"after a failed read backward", {Seek("B", 1, true), Previous(0)}, 'B'},
      {"after a failed read in key 1",
       {Seek("", 2, false), Next('F'), Next('D'), Next('B'), Next(0)},
       'B'},
      {"after a failed read in storage order",
       {Physical(), Next('B'), Next('D'), Next('F'), Next(0)},
       'F'},
      {"after the open", {}, 0},
      {"after a removal by key", {Seek("B", 1, true), Step{Step::RemoveKey, "D"}}, 0},
      {"after a removal of the current record",
       {Seek("D", 1, true), Step{Step::RemoveCurrent, "D"}},
       0},
  };
  return rows;
}

enum class Call { Update, Write, Remove };

const char* NameOf(Call call) {
  return call == Call::Update ? "update" : call == Call::Write ? "write" : "remove";
}

int32_t Perform(int32_t h, Call call, const std::string& data) {
  const auto length = static_cast<int32_t>(data.size());
  switch (call) {
    case Call::Update:
      return LQF_update(h, data.data(), length, nullptr, -1);
    case Call::Write:
      return LQF_write(h, data.data(), length, nullptr, -1);
    case Call::Remove:
      return LQF_remove(h, nullptr, 0);
  }
  return 0;
}

class CurrentRecord : public ::testing::TestWithParam<bool> {};

// The row's record is the one READ_CURRENT returns, so that the table below
// states READ_CURRENT's answer.
TEST_P(CurrentRecord, TheTableNamesTheRecordReadCurrentReturns) {
  const bool blocked = GetParam();
  for (const Row& row : Rows()) {
    if (row.current == 0 || (InStorageOrder(row.steps) && !blocked)) continue;
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = MakeFile(dir, blocked);
    const int32_t h = Arrive(path, InKey0Order(kStored), row.steps);
    const Read r = ReadRecord(h, READ_CURRENT);
    EXPECT_GE(r.result, 0) << LQF_strerr();
    EXPECT_EQ(r.key, row.current);
    EXPECT_EQ(LQF_close(h), 0);
  }
}

// Every way to a position, times an update, a write and a removal of the
// current record: exactly that record changes, every key tree holds each
// record once under its own values, and the header counts the records.
TEST_P(CurrentRecord, ChangesExactlyTheRecordAtThePosition) {
  const bool blocked = GetParam();
  const std::string data = "gggg:new";
  for (const Row& row : Rows()) {
    if (InStorageOrder(row.steps) && !blocked) continue;  // the fixed format has no storage order
    for (Call call : {Call::Update, Call::Write, Call::Remove}) {
      SCOPED_TRACE(std::string(row.name) + ", " + NameOf(call));
      TempDir dir;
      const std::string path = MakeFile(dir, blocked);
      Records expected = StoredAfter(row.steps);
      const int32_t h = Arrive(path, InKey0Order(kStored), row.steps);
      const int32_t result = Perform(h, call, data);
      if (row.current == 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(LQF_geterrno(), call == Call::Remove ? LQF_ERR_LENGTH : LQF_ERR_KEY);
      } else {
        EXPECT_EQ(result, 0) << LQF_strerr();
        if (call == Call::Remove) {
          expected.erase(row.current);
        } else {
          expected[row.current] = data;
          const Read r = ReadRecord(h, READ_CURRENT);
          EXPECT_EQ(r.key, row.current);
          EXPECT_EQ(r.data, data);
        }
      }
      EXPECT_EQ(Walk(h, 1), InKey0Order(expected));
      EXPECT_EQ(Walk(h, 2), InKey1Order(expected));
      ExpectSound(h);
      ASSERT_EQ(LQF_close(h), 0);
      EXPECT_EQ(fixture::Get32(ReadFileBytes(path, 0, 256), 14), expected.size());
    }
  }
}

// The calls of the report that found the fault, with what followed them: a
// removal of the record just read after LQF_setpos in storage order, and an
// update after a seek that missed, then a removal and an insert by key.
TEST_P(CurrentRecord, ReportedSequences) {
  const bool blocked = GetParam();
  TempDir dir;
  const std::string path = MakeFile(dir, blocked);
  const int32_t h = Arrive(path, InKey0Order(kStored), {});
  if (blocked) {
    ASSERT_EQ(LQF_seek(h, "", 0, SEEK_PHYSICAL), 0);
    EXPECT_EQ(ReadRecord(h, READ_NEXT).key, 'B');
    const int32_t p = LQF_getpos(h);
    EXPECT_EQ(ReadRecord(h, READ_NEXT).key, 'D');
    ASSERT_EQ(LQF_setpos(h, p), 0);
    EXPECT_EQ(ReadRecord(h, READ_NEXT).key, 'D');
    EXPECT_EQ(ReadRecord(h, READ_CURRENT).key, 'D');
    ASSERT_EQ(LQF_remove(h, nullptr, 0), 0);
    EXPECT_EQ(Walk(h, 1),
              (std::vector<std::pair<char, std::string>>{{'B', "cccc:B"}, {'F', "aaaa:F"}}));
    ASSERT_EQ(LQF_insert(h, "bbbb:D", 6, "D", 1), 0);
  }
  ASSERT_EQ(LQF_seek(h, "C", 1, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
  ASSERT_EQ(LQF_update(h, "d2", 2, nullptr, -1), 0);
  ASSERT_EQ(LQF_remove(h, "D", 1), 0);
  ASSERT_EQ(LQF_insert(h, "z", 1, "Z", 1), 0);
  EXPECT_EQ(Walk(h, 1), (std::vector<std::pair<char, std::string>>{
                            {'B', "cccc:B"}, {'F', "aaaa:F"}, {'Z', "z"}}));
  ExpectSound(h);
  ASSERT_EQ(LQF_close(h), 0);
  EXPECT_EQ(fixture::Get32(ReadFileBytes(path, 0, 256), 14), 3u);
}

// Where key 0 allows duplicates, the current record is told from its equals
// by its address, and an update leaves it in its place among them.
TEST_P(CurrentRecord, AmongEqualKeysChangesThatRecordOnly) {
  const std::vector<std::pair<char, std::string>> stored = {
      {'B', "ssss:B"}, {'D', "qqqq:D1"}, {'D', "pppp:D2"}, {'D', "rrrr:D3"}, {'F', "oooo:F"}};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t current;  // in `stored`
  };
  const std::vector<Case> cases = {
      {"key 0 forward", {Seek("", 1, false), Next('B'), Next('D'), Next('D')}, 2},
      {"seek that missed", {Seek("C", 1, false)}, 1},
      {"setpos in key 0 order",
       {Seek("", 1, false), Next('B'), Next('D'), Next('D'), Save(), Next('D'), Restore()},
       2},
      {"exact seek in key 1", {Seek("pppp", 2, true)}, 2},
      {"storage order", {Physical(), Next('B'), Next('D'), Next('D'), Next('D')}, 3},
  };
  const bool blocked = GetParam();
  const std::string data = "gggg:new";
  for (const Case& c : cases) {
    if (InStorageOrder(c.steps) && !blocked) continue;
    for (Call call : {Call::Update, Call::Remove}) {
      SCOPED_TRACE(std::string(c.name) + ", " + NameOf(call));
      TempDir dir;
      const std::string path = MakeFile(dir, blocked, fixture::kSegDuplicates);
      const int32_t h = Arrive(path, stored, c.steps);
      std::vector<std::pair<char, std::string>> expected = stored;
      EXPECT_EQ(Perform(h, call, data), 0) << LQF_strerr();
      if (call == Call::Remove)
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.current));
      else
        expected[c.current].second = data;
      EXPECT_EQ(Walk(h, 1), expected);
      ExpectSound(h);
      ASSERT_EQ(LQF_close(h), 0);
      EXPECT_EQ(fixture::Get32(ReadFileBytes(path, 0, 256), 14), expected.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CurrentRecord, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocked" : "Fixed"; });

}  // namespace
