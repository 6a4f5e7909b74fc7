// journal_test.cpp - every change all or nothing. Each file call of an
// insert, update, write and remove fails in turn (once, or from then on):
// the call returns -1 and the file is as it was before it, or the call
// succeeds whole. Writers killed at random leave files that the next open
// puts back: sound, with every record acknowledged before the kill, and the
// one in flight wholly old or wholly new. A reader never sees a half-changed
// record, a handle that cannot write refuses a half-changed file, and an
// exclusive handle loses at most the calls since its last checkpoint.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/faults.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kSeparator = static_cast<char>(0x8A);

// ---- Files and records ------------------------------------------------------

// Key 0 is the key area; key 1 a unique, case-blind name (field 1); key 2 a
// city (field 2) that may repeat and is left out when empty; field 3 a payload
// of any length, beyond the record's maximum data in continuation pieces in
// the blocked format.
struct Shape {
  const char* name;
  bool blocked;
  int16_t maxData;
  int maxPayload;
};
constexpr Shape kShapes[] = {{"blocked", true, 200, 1500}, {"fixed", false, 300, 250}};

std::string CreateFile(const std::string& path, const Shape& shape) {
  fixture::HeaderLayout layout;
  layout.blocked = shape.blocked;
  layout.maxDataLength = shape.maxData;
  layout.keyAreaLength = 8;
  layout.fillPercent = 20;
  layout.segments = {
      {.key = 0, .field = 255, .offset = 0, .length = 8},
      {.key = 1, .field = 1, .offset = 0, .length = 6, .flags = SEG_UNIQUE | SEG_UPPER_CASE},
      {.key = 2, .field = 2, .offset = 0, .length = 3, .flags = SEG_NULL_EMPTY},
  };
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

std::string Key(int n) {
  char key[16];
  std::snprintf(key, sizeof key, "K%07d", n);
  return key;
}

// The data of record n in its version `seed`: its own name (unique), a city
// and a payload whose bytes follow from the seed, so that a record read back
// shows whether it is whole.
std::string Data(int n, unsigned seed, int payload) {
  char name[8];
  std::snprintf(name, sizeof name, "n%05d", n % 100000);
  std::string city = seed % 5 == 0 ? "" : std::string(1, static_cast<char>('a' + seed % 7)) + "zz";
  std::string data = std::string(name) + kSeparator + city + kSeparator;
  data += std::to_string(seed) + ":";
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < payload; ++i) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>('0' + (x >> 16) % 75);
  }
  return data;
}

// Whether `data` is whole: its payload is what its seed makes.
bool Whole(int n, const std::string& data) {
  size_t second = data.find(kSeparator, data.find(kSeparator) + 1);
  if (second == std::string::npos) return false;
  size_t colon = data.find(':', second);
  if (colon == std::string::npos) return false;
  unsigned seed = static_cast<unsigned>(std::stoul(data.substr(second + 1, colon - second - 1)));
  return Data(n, seed, static_cast<int>(data.size() - colon - 1)) == data;
}

// The data of record `key`, or nothing when it is not there (or on error:
// then `error` is set).
std::optional<std::string> ReadRecord(int32_t h, const std::string& key, int32_t* error = nullptr) {
  if (error) *error = 0;
  if (LQF_seek(h, key.data(), 8, 1) != 0) {
    if (error && LQF_geterrno() != LQF_ERR_KEY) *error = LQF_geterrno();
    return std::nullopt;
  }
  std::string buffer(4096, '\0');
  int32_t n = LQF_read(h, buffer.data(), static_cast<int32_t>(buffer.size()), READ_CURRENT);
  if (n < 8) {
    if (error) *error = LQF_geterrno();
    return std::nullopt;
  }
  return buffer.substr(8, static_cast<size_t>(n - 8));
}

// Every record in key 0's order: key -> data.
std::map<std::string, std::string> AllRecords(int32_t h) {
  std::map<std::string, std::string> records;
  EXPECT_TRUE(LQF_seek(h, "", 0, 1) == 0 || LQF_geterrno() == LQF_ERR_KEY);
  std::string buffer(4096, '\0');
  for (int32_t n; (n = LQF_read(h, buffer.data(), 4096, READ_NEXT)) >= 0;)
    records[buffer.substr(0, 8)] = buffer.substr(8, static_cast<size_t>(n - 8));
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  return records;
}

// A file's bytes with its change counter left out: taking a change back
// moves the counter on (so that every handle that read meanwhile reads
// again), and nothing else.
Bytes WithoutCounter(Bytes bytes) {
  if (bytes.size() >= 40) std::fill(bytes.begin() + 36, bytes.begin() + 40, 0);
  return bytes;
}

bool HeaderByteFree(const std::string& path) {
  int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool free = Os_TryLock(descriptor, HEADER_LOCK_OFFSET, 1);
  if (free) Os_Unlock(descriptor, HEADER_LOCK_OFFSET, 1);
  Os_Close(descriptor);
  return free;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sets an environment variable for the opens that follow, and puts it back.
struct ScopedEnvironment {
  std::string name;
  std::optional<std::string> before;
  ScopedEnvironment(const char* variable, const char* value) : name(variable) {
    if (const char* old = std::getenv(variable)) before = old;
    Os_SetEnvironment(variable, value);
  }
  ~ScopedEnvironment() { Os_SetEnvironment(name.c_str(), before ? before->c_str() : nullptr); }
};

// ---- Failing file calls -----------------------------------------------------

// A file of 30 records, several of them in pieces, as every case starts.
Bytes BaseFile(const TempDir& dir, const Shape& shape) {
  const std::string path = CreateFile(dir.File(std::string("base-") + shape.name), shape);
  int32_t h = LQF_open(path.c_str());
  EXPECT_GT(h, 0);
  for (int n = 0; n < 60; n += 2) {
    std::string data = Data(n, static_cast<unsigned>(n + 1), (n * 97) % shape.maxPayload);
    EXPECT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8), 0);
  }
  EXPECT_EQ(LQF_close(h), 0);
  return ReadFileBytes(path);
}

struct Change {
  const char* name;
  std::function<int32_t(int32_t, const Shape&)> run;
  // Record `key` as the change leaves it (nothing: removed).
  std::string key;
  std::function<std::optional<std::string>(const Shape&)> after;
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      {"insert",
       [](int32_t h, const Shape& s) {
         std::string data = Data(101, 7, s.maxPayload - 20);
         return LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(101).data(), 8);
       },
       Key(101), [](const Shape& s) { return std::optional(Data(101, 7, s.maxPayload - 20)); }},
      {"update",
       [](int32_t h, const Shape& s) {
         std::string data = Data(4, 12, s.maxPayload - 3);
         return LQF_update(h, data.data(), static_cast<int32_t>(data.size()), Key(4).data(), 8);
       },
       Key(4), [](const Shape& s) { return std::optional(Data(4, 12, s.maxPayload - 3)); }},
      {"write",
       [](int32_t h, const Shape&) {
         std::string data = Data(58, 9, 5);
         return LQF_write(h, data.data(), static_cast<int32_t>(data.size()), Key(58).data(), 8);
       },
       Key(58), [](const Shape&) { return std::optional(Data(58, 9, 5)); }},
      {"remove", [](int32_t h, const Shape&) { return LQF_remove(h, Key(56).data(), 8); }, Key(56),
       [](const Shape&) { return std::optional<std::string>(); }},
  };
  return changes;
}

struct FaultKind {
  Fault fault;
  const char* name;
  int64_t FileCallCounts::*counted;  // the calls it strikes (a seek failure: reads and writes)
  bool lasting;                      // also tried as a fault that stays
};
// A seek failure that stays is left out: the header's reload waits a second
// for a seek that fails before it gives up, at every call.
constexpr FaultKind kFaults[] = {
    {Fault::ShortWrite, "short write", &FileCallCounts::writes, true},
    {Fault::NoSpace, "full disk", &FileCallCounts::writes, true},
    {Fault::ShortRead, "short read", &FileCallCounts::reads, true},
    {Fault::ReadFailure, "failing read", &FileCallCounts::reads, true},
    {Fault::SeekFailure, "seek failure", nullptr, false},
    {Fault::SyncFailure, "failing sync", &FileCallCounts::syncs, true},
};

int64_t Calls(const FileCallCounts& before, const FileCallCounts& after, const FaultKind& kind) {
  if (kind.counted == nullptr) return after.reads - before.reads + after.writes - before.writes;
  return after.*kind.counted - before.*kind.counted;
}

// Runs `attempt` with each file call between `before` and `after` failing in
// turn, for every kind of fault that `tried` takes: once, and from then on
// where the fault can last. Stops at the first attempt that failed a check.
template <class Tried, class Attempt>
void EachFailingCall(const FileCallCounts& before, const FileCallCounts& after, Tried tried,
                     Attempt attempt) {
  for (const FaultKind& kind : kFaults) {
    if (!tried(kind)) continue;
    const int64_t calls = Calls(before, after, kind);
    for (bool persistent : {false, true}) {
      if (persistent && !kind.lasting) continue;
      for (int64_t call = 0; call < calls; ++call) {
        SCOPED_TRACE(testing::Message() << kind.name << (persistent ? " from" : " at") << " call "
                                        << call << " of " << calls);
        attempt(kind, persistent, call);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

class FailingFileCalls : public ::testing::TestWithParam<bool> {};  // param: LQF_SYNC=1

TEST_P(FailingFileCalls, EveryCallIsAllOrNothing) {
  ScopedEnvironment sync("LQF_SYNC", GetParam() ? "1" : "0");
  for (const Shape& shape : kShapes) {
    TempDir dir;
    const Bytes base = BaseFile(dir, shape);
    const std::string path = dir.File("file.dat");
    auto fresh = [&] {
      std::filesystem::remove(Journal_PathOf(path));
      WriteFileBytes(path, base);
    };
    for (const Change& change : Changes()) {
      // The calls the change makes when nothing fails.
      fresh();
      int32_t h = LQF_open(path.c_str());
      ASSERT_GT(h, 0);
      const FileCallCounts before = Fault_CallCounts();
      ASSERT_EQ(change.run(h, shape), 0) << change.name << ": " << LQF_strerr();
      const FileCallCounts after = Fault_CallCounts();
      ASSERT_EQ(LQF_close(h), 0);
      SCOPED_TRACE(testing::Message() << shape.name << ", " << change.name);
      // With syncs on (each costs a wait for the disk) only their failures
      // are tried; the other kinds are the same either way.
      auto tried = [](const FaultKind& kind) {
        return GetParam() == (kind.fault == Fault::SyncFailure);
      };
      EachFailingCall(before, after, tried,
                      [&](const FaultKind& kind, bool persistent, int64_t call) {
                        fresh();
                        h = LQF_open(path.c_str());
                        ASSERT_GT(h, 0);
                        Fault_Inject(kind.fault, static_cast<int>(call), persistent);
                        const int32_t result = change.run(h, shape);
                        Fault_Clear();
                        EXPECT_TRUE(HeaderByteFree(path));
                        if (result == 0) {
                          // The failure did not matter: the change is whole.
                          EXPECT_EQ(ReadRecord(h, change.key), change.after(shape));
                        } else {
                          // A one-shot failure is taken back by the call itself; after a
                          // lasting one the journal holds what the next open puts back.
                          if (persistent) {
                            int32_t other = LQF_open(path.c_str());
                            EXPECT_GT(other, 0) << LQF_strerr();
                            EXPECT_EQ(LQF_close(other), 0);
                          }
                          EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(base))
                              << "error " << LQF_geterrno();
                          // Once the fault is gone the change goes through.
                          EXPECT_EQ(change.run(h, shape), 0) << LQF_strerr();
                          EXPECT_EQ(ReadRecord(h, change.key), change.after(shape));
                        }
                        ExpectSound(h);
                        EXPECT_EQ(LQF_close(h), 0);
                      });
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, FailingFileCalls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Synced" : "Default"; });

// An exclusive handle writes its changes at its close (a checkpoint). Each
// file call of that close fails in turn, once or from then on: the close
// returns -1 and the handle stays open with every change; once the fault is
// gone the close writes them all. A process that died in between would find
// the file as it was at the open.
TEST(FailingFileCalls, ExclusiveCloseKeepsItsChangesUntilItCanWriteThem) {
  const Shape& shape = kShapes[0];
  TempDir dir;
  const Bytes base = BaseFile(dir, shape);
  const std::string path = dir.File("file.dat");
  auto changed = [&] {
    std::filesystem::remove(Journal_PathOf(path));
    WriteFileBytes(path, base);
    int32_t h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
    for (int n = 1; n < 40; n += 2) {
      std::string data = Data(n, 5, 300);
      EXPECT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8), 0);
    }
    return h;
  };
  int32_t h = changed();
  const FileCallCounts before = Fault_CallCounts();
  ASSERT_EQ(LQF_close(h), 0);
  const FileCallCounts after = Fault_CallCounts();
  auto tried = [](const FaultKind& kind) { return kind.fault != Fault::SyncFailure; };
  EachFailingCall(before, after, tried, [&](const FaultKind& kind, bool persistent, int64_t call) {
    h = changed();
    Fault_Inject(kind.fault, static_cast<int>(call), persistent);
    const int32_t result = LQF_close(h);
    Fault_Clear();
    if (result != 0) {
      EXPECT_EQ(LQF_deffh(h), h);  // still open, with its changes
      EXPECT_EQ(LQF_close(h), 0) << LQF_strerr();
    }
    h = LQF_open(path.c_str());
    ASSERT_GT(h, 0);
    for (int n = 1; n < 40; n += 2) EXPECT_EQ(ReadRecord(h, Key(n)), Data(n, 5, 300));
    ExpectSound(h);
    EXPECT_EQ(LQF_close(h), 0);
  });
}

// An exclusive handle keeps its changes in its cache between calls. With 8
// buffers, a call evicts the changed blocks of the calls before it and writes
// them. Each file call of such a call fails in turn, once or from then on. A
// call that fails leaves every record as it was before the call; after a
// lasting fault that also kept the call from being taken back, the file is as
// the open found it instead. Once the fault is gone the change goes through,
// and the close leaves a sound file with what the handle read last.
TEST(FailingFileCalls, ExclusiveCallsThatEvictChangedBlocksAreAllOrNothing) {
  for (const Shape& shape : kShapes) {
    TempDir dir;
    const Bytes base = BaseFile(dir, shape);
    const std::string path = dir.File("file.dat");
    WriteFileBytes(path, base);
    int32_t h = LQF_open(path.c_str());
    ASSERT_GT(h, 0);
    const std::map<std::string, std::string> atOpen = AllRecords(h);
    ASSERT_EQ(LQF_close(h), 0);
    // The base file, opened exclusive with 8 buffers, and changed by calls
    // of its own first.
    auto opened = [&] {
      std::filesystem::remove(Journal_PathOf(path));
      WriteFileBytes(path, base);
      int32_t value = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
      EXPECT_GT(value, 0);
      FileHandle* handle = HandleOf(value);
      Cache_Free(handle);
      Cache_Setup(handle, 8, 8);
      for (int n = 1; n < 30; n += 4) {
        std::string data = Data(n, 3, (n * 53) % shape.maxPayload);
        EXPECT_EQ(
            LQF_insert(value, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8), 0);
      }
      return value;
    };
    for (const Change& change : Changes()) {
      h = opened();
      const FileCallCounts before = Fault_CallCounts();
      ASSERT_EQ(change.run(h, shape), 0) << change.name << ": " << LQF_strerr();
      const FileCallCounts after = Fault_CallCounts();
      ASSERT_EQ(LQF_close(h), 0);
      // The call wrote blocks the calls before it changed.
      ASSERT_GT(after.writes, before.writes) << shape.name << ", " << change.name;
      SCOPED_TRACE(testing::Message() << shape.name << ", " << change.name);
      auto tried = [](const FaultKind& kind) { return kind.fault != Fault::SyncFailure; };
      EachFailingCall(
          before, after, tried, [&](const FaultKind& kind, bool persistent, int64_t call) {
            h = opened();
            const std::map<std::string, std::string> previous = AllRecords(h);
            Fault_Inject(kind.fault, static_cast<int>(call), persistent);
            const int32_t result = change.run(h, shape);
            Fault_Clear();
            if (result != 0) {
              const std::map<std::string, std::string> now = AllRecords(h);
              if (persistent)
                EXPECT_TRUE(now == previous || now == atOpen) << "error " << LQF_geterrno();
              else
                EXPECT_TRUE(now == previous) << "error " << LQF_geterrno();
              EXPECT_EQ(change.run(h, shape), 0) << LQF_strerr();
            }
            EXPECT_EQ(ReadRecord(h, change.key), change.after(shape));
            const std::map<std::string, std::string> last = AllRecords(h);
            EXPECT_EQ(LQF_close(h), 0) << LQF_strerr();
            h = LQF_open(path.c_str());
            ASSERT_GT(h, 0);
            EXPECT_TRUE(AllRecords(h) == last);
            ExpectSound(h);
            EXPECT_EQ(LQF_close(h), 0);
          });
      if (HasFailure()) return;
    }
  }
}

// Every new record moves the last automatic number on. A call that fails
// (a remove of a key that is not there) takes back only what it changed: on
// an exclusive handle, whose header is written at its close, as on a shared
// one; the next record goes on from the number before the failed call.
TEST(FailedCall, KeepsTheLastAutomaticNumber) {
  for (int32_t flags : {0, LQF_OPEN_EXCLUSIVE}) {
    SCOPED_TRACE(flags != 0 ? "exclusive" : "shared");
    TempDir dir;
    const std::string path = CreateFile(dir.File("file.dat"), kShapes[0]);
    int32_t h = LQF_openEx(path.c_str(), nullptr, 0, flags);
    ASSERT_GT(h, 0);
    for (int n = 0; n < 5; ++n) {
      std::string data = Data(n, 1, 10);
      ASSERT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8), 0);
    }
    EXPECT_EQ(LQF_remove(h, Key(99).data(), 8), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
    std::string data = Data(5, 1, 10);
    ASSERT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(5).data(), 8), 0);
    ASSERT_EQ(LQF_close(h), 0);
    const Bytes header = ReadFileBytes(path, 0, 256);
    EXPECT_EQ(Bytes_Get32(&header[HDR_LAST_AUTO_NUMBER]), 6u);
  }
}

// Without a journal a failed call is still taken back, from memory, when the
// disk lets it be: a one-shot failure changes nothing.
TEST(JournalOff, AOneShotFailureIsTakenBackFromMemory) {
  ScopedEnvironment off("LQF_JOURNAL", "off");
  TempDir dir;
  const Bytes base = BaseFile(dir, kShapes[0]);
  const std::string path = dir.File("file.dat");
  WriteFileBytes(path, base);
  int32_t h = LQF_open(path.c_str());
  ASSERT_GT(h, 0);
  const Change& update = Changes()[1];
  Fault_Inject(Fault::ShortWrite, 2);  // the header passes, then a block is short
  EXPECT_EQ(update.run(h, kShapes[0]), -1);
  Fault_Clear();
  EXPECT_FALSE(std::filesystem::exists(Journal_PathOf(path)));
  EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(base));
  EXPECT_EQ(update.run(h, kShapes[0]), 0);
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

// ---- Killed writers ---------------------------------------------------------

// How many writers each kill test kills per file shape: a few in every test
// run; scripts/kill.sh sets LQF_KILL_ROUNDS for the long run.
int KillRounds(int usual) {
  const char* rounds = std::getenv("LQF_KILL_ROUNDS");
  return rounds != nullptr ? std::max(1, std::atoi(rounds)) : usual;
}

// One step a writer logs: "B op n seed length" before its call, "D result"
// after it. The file is written a line at a time, unbuffered, so that a kill
// leaves whole lines (and at most one call begun but not done).
struct Step {
  char op = 0;  // 'i' insert, 'u' update, 'r' remove
  int n = 0;
  unsigned seed = 0;
  int length = 0;
  std::optional<int32_t> result;  // none: the writer was killed during the call
  std::optional<std::string> After() const {
    if (op == 'r') return std::nullopt;
    return Data(n, seed, length);
  }
};

std::vector<Step> ReadLog(const std::string& path) {
  std::vector<Step> steps;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line without its end: cut by the kill
    std::istringstream words(line);
    char kind = 0;
    words >> kind;
    if (kind == 'B') {
      Step step;
      words >> step.op >> step.n >> step.seed >> step.length;
      steps.push_back(step);
    } else if (kind == 'D' && !steps.empty()) {
      int32_t result = 0;
      words >> result;
      steps.back().result = result;
    }
  }
  return steps;
}

// Writes to the file without end (until it is killed): inserts, updates and
// removes of records 0..799, long ones in pieces. Arguments: the file, a
// seed, the shape's index, the log file, and "exclusive" to write through an
// exclusive handle that closes and opens again every 40 calls (a checkpoint:
// logged "C").
CHILD_BODY(RandomWriter) {
  const std::string& path = self.Argument(0);
  std::mt19937 random(static_cast<unsigned>(std::stoul(self.Argument(1))));
  const Shape& shape = kShapes[std::stoi(self.Argument(2))];
  const bool exclusive = self.Arguments().size() > 4 && self.Argument(4) == "exclusive";
  std::FILE* log = std::fopen(self.Argument(3).c_str(), "a");
  if (log == nullptr) return false;
  std::setvbuf(log, nullptr, _IONBF, 0);
  const int32_t flags = exclusive ? LQF_OPEN_EXCLUSIVE : 0;
  int32_t h = LQF_openEx(path.c_str(), nullptr, 0, flags);
  if (h <= 0) {
    std::fprintf(stderr, "writer: open: error %d\n", LQF_geterrno());
    return false;
  }
  std::vector<int> present;
  for (const auto& [key, data] : AllRecords(h)) present.push_back(std::stoi(key.substr(1)));
  self.Tell();
  for (int call = 1;; ++call) {
    Step step;
    const unsigned what = random() % 100;
    if (present.empty() || what < 45) {
      step.op = 'i';
      step.n = static_cast<int>(random() % 800);
    } else {
      step.op = what < 80 ? 'u' : 'r';
      step.n = present[random() % present.size()];
    }
    step.seed = static_cast<unsigned>(random());
    step.length = static_cast<int>(random() % static_cast<unsigned>(shape.maxPayload + 1));
    std::fprintf(log, "B %c %d %u %d\n", step.op, step.n, step.seed, step.length);
    const std::string key = Key(step.n);
    const std::string data = Data(step.n, step.seed, step.length);
    int32_t result = 0;
    if (step.op == 'r') {
      result = LQF_remove(h, key.data(), 8);
    } else if (step.op == 'i') {
      result = LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8);
    } else {
      result = LQF_update(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8);
    }
    result = result == 0 ? 0 : LQF_geterrno();
    std::fprintf(log, "D %d\n", result);
    if (result == 0 && step.op == 'i') present.push_back(step.n);
    if (result == 0 && step.op == 'r') std::erase(present, step.n);
    if (exclusive && call % 40 == 0) {
      if (LQF_close(h) != 0) return false;
      std::fprintf(log, "C\n");
      h = LQF_openEx(path.c_str(), nullptr, 0, flags);
      if (h <= 0) {
        std::fprintf(stderr, "writer: open again: error %d\n", LQF_geterrno());
        return false;
      }
    }
  }
}

// Kills a writer at a random moment of its work.
void RunAndKill(const std::vector<std::string>& arguments, std::mt19937& random) {
  ChildProcess writer("RandomWriter", arguments);
  ASSERT_TRUE(writer.Hear());
  std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 25000));
  writer.Kill();
}

// Killed writers, one after the other on the same file: after each kill the
// next open puts the file back. It is sound, every record a call reported
// done is there exactly, a call that failed changed nothing, and the call in
// flight is there wholly or not at all.
TEST(KilledWriter, LeavesASoundFileWithEveryAcknowledgedRecord) {
  const int rounds = KillRounds(12);
  for (int s = 0; s < 2; ++s) {
    const Shape& shape = kShapes[s];
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const std::string path = CreateFile(dir.File("killed.dat"), shape);
    const std::string log = dir.File("writer.log");
    std::map<std::string, std::string> model;
    std::mt19937 random(static_cast<unsigned>(s + 1));
    int inFlight = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "kill " << round);
      std::filesystem::remove(log);
      RunAndKill({path, std::to_string(round * 7 + s), std::to_string(s), log}, random);
      int32_t h = LQF_open(path.c_str());
      ASSERT_GT(h, 0) << LQF_strerr();
      std::map<std::string, std::string> found = AllRecords(h);
      for (const Step& step : ReadLog(log)) {
        const std::string key = Key(step.n);
        if (step.result.has_value()) {
          if (*step.result == 0) {
            if (auto data = step.After())
              model[key] = *data;
            else
              model.erase(key);
          }
          continue;
        }
        // The call in flight: wholly done, or not at all.
        ++inFlight;
        std::optional<std::string> now;
        if (found.count(key)) now = found[key];
        std::optional<std::string> old;
        if (model.count(key)) old = model[key];
        EXPECT_TRUE(now == old || now == step.After()) << key;
        if (now)
          model[key] = *now;
        else
          model.erase(key);
      }
      EXPECT_EQ(found, model);
      for (const auto& [key, data] : found) EXPECT_TRUE(Whole(std::stoi(key.substr(1)), data));
      ExpectSound(h);
      EXPECT_EQ(LQF_close(h), 0);
      if (HasFailure()) return;
    }
    // Most kills land inside a call.
    std::printf("%s: %d kills, %d inside a call, %zu records\n", shape.name, rounds, inFlight,
                model.size());
  }
}

// An exclusive handle's changes reach the file at its checkpoints: a killed
// exclusive writer leaves the file as its last checkpoint (or a later one)
// left it, sound, with a prefix of its calls.
TEST(KilledWriter, ExclusiveLosesOnlyTheCallsSinceItsLastCheckpoint) {
  const int rounds = KillRounds(6);
  for (int s = 0; s < 2; ++s) {
    const Shape& shape = kShapes[s];
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const std::string path = CreateFile(dir.File("exclusive.dat"), shape);
    const std::string log = dir.File("writer.log");
    std::map<std::string, std::string> model;  // as of the last checkpoint
    std::mt19937 random(static_cast<unsigned>(s + 11));
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "kill " << round);
      std::filesystem::remove(log);
      RunAndKill({path, std::to_string(round * 5 + s), std::to_string(s), log, "exclusive"},
                 random);
      int32_t h = LQF_open(path.c_str());
      ASSERT_GT(h, 0) << LQF_strerr();
      const std::map<std::string, std::string> found = AllRecords(h);
      // The file is the model after some prefix of the calls, at least up to
      // the last checkpoint logged.
      std::vector<Step> steps = ReadLog(log);
      size_t checkpointed = 0;
      {
        std::ifstream in(log);
        std::string line;
        size_t begun = 0;
        while (std::getline(in, line)) {
          if (line.rfind("B ", 0) == 0) ++begun;
          if (line == "C") checkpointed = begun;
        }
      }
      std::map<std::string, std::string> state = model;
      bool matched = state == found && checkpointed == 0;
      for (size_t i = 0; i < steps.size() && !matched; ++i) {
        const Step& step = steps[i];
        if (step.result.value_or(0) == 0) {
          if (auto data = step.After())
            state[Key(step.n)] = *data;
          else
            state.erase(Key(step.n));
        }
        matched = i + 1 >= checkpointed && state == found;
      }
      EXPECT_TRUE(matched) << found.size() << " records found, checkpoint after call "
                           << checkpointed << " of " << steps.size();
      model = found;
      ExpectSound(h);
      EXPECT_EQ(LQF_close(h), 0);
      if (HasFailure()) return;
    }
  }
}

// Reads every record again and again, seeking and walking, and checks that
// each is whole; stops when told. Arguments: the file.
CHILD_BODY(CheckingReader) {
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (h <= 0) {
    std::fprintf(stderr, "reader: open: error %d\n", LQF_geterrno());
    return false;
  }
  self.Tell();
  std::mt19937 random(99);
  int bad = 0;
  std::string buffer(4096, '\0');
  while (bad == 0) {
    if (LQF_seek(h, "", 0, 1) != 0 && LQF_geterrno() != LQF_ERR_KEY) break;
    for (int32_t n; (n = LQF_read(h, buffer.data(), 4096, READ_NEXT)) >= 0;) {
      std::string key = buffer.substr(0, 8);
      if (!Whole(std::stoi(key.substr(1)), buffer.substr(8, static_cast<size_t>(n - 8)))) {
        std::fprintf(stderr, "half-changed record %s\n", key.c_str());
        ++bad;
      }
    }
    const int32_t error = LQF_geterrno();
    if (error != LQF_ERR_EOF && error != LQF_ERR_KEY) {
      std::fprintf(stderr, "walk ended with error %d\n", error);
      ++bad;
    }
    const std::string key = Key(static_cast<int>(random() % 800));
    int32_t readError = 0;
    if (auto data = ReadRecord(h, key, &readError); data && !Whole(std::stoi(key.substr(1)), *data))
      ++bad;
    if (readError != 0 && readError != LQF_ERR_KEY) ++bad;
    // A byte from the parent ends the reading.
    if (self.Arguments().size() > 1) break;
    if (std::filesystem::exists(self.Argument(0) + ".stop")) break;
  }
  return LQF_close(h) == 0 && bad == 0;
}

// A writer is killed while another process reads: the reader never returns a
// half-changed record, and its next read after the kill puts the file back.
TEST(KilledWriter, AReaderMeanwhileNeverSeesAHalfChangedRecord) {
  const int rounds = KillRounds(4);
  const Shape& shape = kShapes[0];
  TempDir dir;
  const std::string path = CreateFile(dir.File("read.dat"), shape);
  const std::string log = dir.File("writer.log");
  std::mt19937 random(5);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "kill " << round);
    std::filesystem::remove(path + ".stop");
    ChildProcess reader("CheckingReader", {path});
    ASSERT_TRUE(reader.Hear());
    RunAndKill({path, std::to_string(round + 100), "0", log}, random);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // reads after the kill
    { std::ofstream(path + ".stop").put('x'); }
    EXPECT_TRUE(reader.Succeeded());
  }
  int32_t h = LQF_open(path.c_str());
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

// ---- A half-changed file and handles that cannot write ----------------------

// Changes a block and writes it to the file, then waits to be killed: the
// file is left half changed with a live journal. Arguments: the file.
CHILD_BODY(DiesInTheMiddleOfAChange) {
  int32_t value = LQF_open(self.Argument(0).c_str());
  int32_t error = RaisedBy([&] {
    FileHandle* h = Frame_CheckHandle(value);
    Header_Lock(h);
    CacheBuffer* block = Cache_Fetch(h, 512 + 1024, FETCH_ANY);
    Cache_WillChange(block);
    block->image[100] ^= 0xFF;
    Cache_WriteBack(block);
  });
  if (error != 0) return false;
  self.Tell();
  self.Hear();  // killed here
  return false;
}

TEST(LiveJournal, OnlyAHandleThatCanWritePutsTheFileBack) {
  TempDir dir;
  const Bytes base = BaseFile(dir, kShapes[0]);
  const std::string path = dir.File("half.dat");
  WriteFileBytes(path, base);
  int32_t before = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_GT(before, 0);
  {
    ChildProcess writer("DiesInTheMiddleOfAChange", {path});
    ASSERT_TRUE(writer.Hear());
    writer.Kill();
  }
  EXPECT_FALSE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(base));
  // Read-only handles refuse the half-changed file, opened before or after.
  EXPECT_EQ(LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  std::string buffer(4096, '\0');
  EXPECT_EQ(LQF_seek(before, "", 0, 1), -1);
  EXPECT_EQ(LQF_read(before, buffer.data(), 4096, READ_NEXT), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  // A handle that can write puts it back at its open.
  int32_t writer = LQF_open(path.c_str());
  ASSERT_GT(writer, 0) << LQF_strerr();
  EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(base));
  ExpectSound(writer);
  EXPECT_EQ(LQF_close(writer), 0);
  // Now the read-only handle reads again.
  EXPECT_EQ(LQF_seek(before, "", 0, 1) == 0 || LQF_geterrno() == LQF_ERR_KEY, true);
  EXPECT_GE(LQF_read(before, buffer.data(), 4096, READ_NEXT), 8);
  EXPECT_EQ(LQF_close(before), 0);
}

// A journal that cannot be made (its name taken by a directory, or by a
// symbolic link, which is never followed) refuses every writing call with 19
// and changes nothing, the link's target included; with the journal turned
// off the calls go through.
TEST(JournalFile, ThatCannotBeMadeRefusesWritesUntilTurnedOff) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a symbolic link" : "a directory");
    TempDir dir;
    const Bytes base = BaseFile(dir, kShapes[0]);
    const std::string path = dir.File("file.dat");
    WriteFileBytes(path, base);
    const std::string target = dir.File("target");
    WriteFileBytes(target, Bytes(100, 'x'));
    std::error_code error;
    if (link)
      std::filesystem::create_symlink(target, Journal_PathOf(path), error);
    else
      std::filesystem::create_directory(Journal_PathOf(path), error);
    if (error && link) continue;  // a system without symbolic links
    ASSERT_FALSE(error) << error.message();
    int32_t h = LQF_open(path.c_str());
    ASSERT_GT(h, 0) << LQF_strerr();
    const Change& insert = Changes()[0];
    EXPECT_EQ(insert.run(h, kShapes[0]), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_WRITE);
    EXPECT_TRUE(ReadFileBytes(path) == base);
    EXPECT_TRUE(ReadFileBytes(target) == Bytes(100, 'x'));
    EXPECT_EQ(ReadRecord(h, Key(2)), Data(2, 3, (2 * 97) % kShapes[0].maxPayload));
    EXPECT_EQ(LQF_close(h), 0);
    {
      ScopedEnvironment off("LQF_JOURNAL", "off");
      h = LQF_open(path.c_str());
      EXPECT_EQ(insert.run(h, kShapes[0]), 0) << LQF_strerr();
      ExpectSound(h);
      EXPECT_EQ(LQF_close(h), 0);
    }
    EXPECT_TRUE(ReadFileBytes(target) == Bytes(100, 'x'));
  }
}

}  // namespace
