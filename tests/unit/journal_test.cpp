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

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/bounded.h"
#include "support/check_support.h"
#include "support/faults.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/journal_builder.h"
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

// ---- Segment files a change made --------------------------------------------

// A blocked file of 1 MB segments, filled up to the insert that makes segment
// file 1: its bytes before that insert, and the insert's number.
struct AtTheSizeLimit {
  Bytes base;
  int next = 0;
};

int32_t OpenWithLimit(const std::string& path, int32_t flags = 0) {
  LQF_set_max_mb(1);
  const int32_t h = LQF_openEx(path.c_str(), nullptr, 0, flags);
  LQF_set_max_mb(2000);
  return h;
}

int32_t InsertNumbered(int32_t h, int n) {
  const std::string data = Data(n, static_cast<unsigned>(n), 150);
  return LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8);
}

AtTheSizeLimit FillToTheSizeLimit(const std::string& path) {
  AtTheSizeLimit file;
  CreateFile(path, kShapes[0]);
  int32_t h = OpenWithLimit(path);
  for (int n = 0; HandleOf(h)->headerImage[HDR_HIGHEST_SEGMENT] == 0; ++n) {
    if (InsertNumbered(h, n) != 0) {
      ADD_FAILURE() << LQF_strerr();
      break;
    }
    file.next = n;
  }
  LQF_close(h);
  std::filesystem::remove(path + ".001");
  CreateFile(path, kShapes[0]);
  h = OpenWithLimit(path);
  for (int n = 0; n < file.next; ++n) EXPECT_EQ(InsertNumbered(h, n), 0);
  EXPECT_EQ(HandleOf(h)->headerImage[HDR_HIGHEST_SEGMENT], 0);
  LQF_close(h);
  file.base = ReadFileBytes(path);
  return file;
}

// The insert that makes segment file 1 fails at each of its writes in turn:
// the call leaves no segment file behind, the same handle (shared or
// exclusive) and a new open then make it, and the file is sound.
TEST(SegmentFile, ThatAFailedChangeMadeIsRemoved) {
  TempDir dir;
  const std::string path = dir.File("grow.dat");
  const AtTheSizeLimit file = FillToTheSizeLimit(path);
  for (int32_t mode : {0, LQF_OPEN_EXCLUSIVE}) {
    bool struck = true;
    for (int skip = 0; struck; ++skip) {
      SCOPED_TRACE(std::string(mode ? "exclusive" : "shared") + ", write " + std::to_string(skip));
      WriteFileBytes(path, file.base);
      std::filesystem::remove(path + ".001");
      int32_t h = OpenWithLimit(path, mode);
      ASSERT_GT(h, 0) << LQF_strerr();
      Fault_Inject(Fault::NoSpace, skip);
      const int32_t result = InsertNumbered(h, file.next);
      const int64_t writes = Fault_CallCounts().writes;
      Fault_Clear();
      struck = result == -1;
      if (struck) {
        EXPECT_FALSE(std::filesystem::exists(path + ".001"));
        // An exclusive handle's header waits in the handle until its close.
        if (mode == 0) {
          EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(file.base));
        }
        EXPECT_EQ(InsertNumbered(h, file.next), 0) << LQF_strerr();
      }
      EXPECT_EQ(HandleOf(h)->headerImage[HDR_HIGHEST_SEGMENT], 1);
      ExpectSound(h);
      EXPECT_EQ(LQF_close(h), 0);
      EXPECT_TRUE(std::filesystem::exists(path + ".001"));
      h = OpenWithLimit(path);
      EXPECT_EQ(InsertNumbered(h, file.next + 1), 0) << LQF_strerr();
      ExpectSound(h);
      EXPECT_EQ(LQF_close(h), 0);
      ASSERT_LT(skip, 50) << writes;
    }
  }
}

// A file of segment file 1's name that holds no block (empty, or a bare
// segment header area) is made again in place; anything else there stops
// the insert with 28 and is kept as it was.
TEST(SegmentFile, ALeftoverWithoutBlocksIsMadeAgain) {
  TempDir dir;
  const std::string path = dir.File("grow.dat");
  const AtTheSizeLimit file = FillToTheSizeLimit(path);
  Bytes bare(file.base.begin(), file.base.begin() + kHeaderAreaSize);
  std::copy_n("seg]", 4, bare.begin() + 4);
  Bytes foreign = bare;
  foreign.resize(kHeaderAreaSize + 1024, 7);
  const struct {
    const char* name;
    Bytes leftover;
    bool made;
  } cases[] = {{"empty", {}, true},
               {"a bare header area", bare, true},
               {"a segment with blocks", foreign, false},
               {"other bytes", Bytes(100, 'x'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(path, file.base);
    WriteFileBytes(path + ".001", c.leftover);
    int32_t h = OpenWithLimit(path);
    ASSERT_GT(h, 0) << LQF_strerr();
    if (c.made) {
      EXPECT_EQ(InsertNumbered(h, file.next), 0) << LQF_strerr();
      EXPECT_EQ(HandleOf(h)->headerImage[HDR_HIGHEST_SEGMENT], 1);
    } else {
      EXPECT_EQ(InsertNumbered(h, file.next), -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_SEGMENT);
      EXPECT_TRUE(ReadFileBytes(path + ".001") == c.leftover);
      EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(file.base));
    }
    // A leftover that is kept stays beyond the highest segment, as the
    // checker reports; the file itself is sound.
    if (c.made) ExpectSound(h);
    EXPECT_EQ(LQF_close(h), 0);
  }
}

// With LQF_SYNC=1 the folder is synced after a journal or a segment file is
// made (and only then); a folder sync that fails fails the call and leaves
// no new file behind. Without it, no folder is synced.
TEST(SegmentFile, ANewNameHasItsFolderSyncedUnderLqfSync) {
  TempDir dir;
  const std::string path = dir.File("grow.dat");
  const AtTheSizeLimit file = FillToTheSizeLimit(path);
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "LQF_SYNC=1" : "LQF_SYNC unset");
    ScopedEnvironment setting("LQF_SYNC", sync ? "1" : nullptr);
    WriteFileBytes(path, file.base);
    std::filesystem::remove(Journal_PathOf(path));
    std::filesystem::remove(path + ".001");
    const int64_t before = Fault_CallCounts().folderSyncs;
    int32_t h = OpenWithLimit(path);
    ASSERT_GT(h, 0) << LQF_strerr();
    EXPECT_EQ(Fault_CallCounts().folderSyncs - before, sync ? 1 : 0) << "the journal's";
    EXPECT_EQ(InsertNumbered(h, file.next), 0) << LQF_strerr();
    EXPECT_EQ(Fault_CallCounts().folderSyncs - before, sync ? 2 : 0) << "the segment file's";
    EXPECT_EQ(InsertNumbered(h, file.next + 1), 0) << LQF_strerr();
    EXPECT_EQ(Fault_CallCounts().folderSyncs - before, sync ? 2 : 0) << "no new name";
    EXPECT_EQ(LQF_close(h), 0);
  }
  ScopedEnvironment setting("LQF_SYNC", "1");
  WriteFileBytes(path, file.base);
  std::filesystem::remove(path + ".001");
  int32_t h = OpenWithLimit(path);
  ASSERT_GT(h, 0) << LQF_strerr();
  // The journal is there: the first sync that fails is the segment file's
  // folder's, or one after it.
  for (int skip = 0;; ++skip) {
    SCOPED_TRACE(skip);
    const int64_t syncs = Fault_CallCounts().syncs + Fault_CallCounts().folderSyncs;
    Fault_Inject(Fault::SyncFailure, skip);
    const int32_t result = InsertNumbered(h, file.next);
    const bool struck = Fault_CallCounts().syncs + Fault_CallCounts().folderSyncs - syncs > skip;
    Fault_Clear();
    if (!struck) {
      EXPECT_EQ(result, 0) << LQF_strerr();
      break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(std::filesystem::exists(path + ".001"));
    EXPECT_TRUE(WithoutCounter(ReadFileBytes(path)) == WithoutCounter(file.base));
    ASSERT_LT(skip, 20);
  }
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

// ---- The journal's size ---------------------------------------------------------

// A block written back, dropped from the cache, fetched and changed again in
// one period keeps one before-image, not one each time.
TEST(JournalSize, ABlockFetchedAgainInAPeriodIsKeptOnce) {
  TempDir dir;
  const std::string path = dir.File("file.dat");
  WriteFileBytes(path, BaseFile(dir, kShapes[0]));
  for (int32_t flags : {0, LQF_OPEN_EXCLUSIVE}) {
    SCOPED_TRACE(flags);
    const int32_t value = LQF_openEx(path.c_str(), nullptr, 0, flags);
    ASSERT_GT(value, 0) << LQF_strerr();
    std::vector<int64_t> sizes;
    const int32_t error = RaisedBy([&] {
      FileHandle* h = Frame_CheckHandle(value);
      Header_Lock(h);
      for (int round = 0; round < 4; ++round) {  // an even number of flips: the block as it was
        CacheBuffer* block = Cache_Fetch(h, 512 + 1024, FETCH_ANY);
        Cache_WillChange(block);
        block->image[100] ^= 0xFF;
        sizes.push_back(Journal_Size(h));
        Cache_WriteBack(block);
        Cache_Invalidate(h);
      }
      Header_Unlock(h);
    });
    ASSERT_EQ(error, 0);
    EXPECT_EQ(sizes, std::vector<int64_t>(4, sizes.at(0)));
    ExpectSound(value);
    EXPECT_EQ(LQF_close(value), 0);
  }
}

// After a commit a journal that grew big is cut back to its header: an
// exclusive handle that changes every block of a 1 MB file leaves a journal
// of a few hundred bytes.
TEST(JournalSize, ABigJournalIsCutBackAfterItsCommit) {
  TempDir dir;
  const std::string path = dir.File("grow.dat");
  const AtTheSizeLimit file = FillToTheSizeLimit(path);
  const int32_t h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_GT(h, 0) << LQF_strerr();
  for (int n = 0; n < file.next; ++n) {
    const std::string data = Data(n, static_cast<unsigned>(n + 1), 150);
    ASSERT_EQ(LQF_update(h, data.data(), static_cast<int32_t>(data.size()), Key(n).data(), 8), 0)
        << n << ": " << LQF_strerr();
  }
  EXPECT_EQ(LQF_close(h), 0);
  EXPECT_LE(std::filesystem::file_size(Journal_PathOf(path)), 4096u);
  EXPECT_EQ(Journal_Probe(path), JournalState::Empty);
}

// ---- Journals that may not be put back ---------------------------------------

// A live journal made from the layout, beside a blocked file of 30 records:
// a sound one (one block's before-image, the file's own header and length)
// is put back; each fault below makes every open fail with 38, write
// nothing and keep the journal as it is.
TEST(PlantedJournal, ThatDoesNotFitTheFileIsRefusedBeforeAnythingIsWritten) {
  using journal_builder::Image;
  using journal_builder::LiveJournal;
  constexpr int64_t kBlock = 1024;
  constexpr int64_t kSecondBlock = 512 + kBlock;
  const struct {
    const char* name;
    std::function<void(LiveJournal&)> spoil;
  } cases[] = {
      {"sound", [](LiveJournal&) {}},
      {"an image beyond the old length",
       [](LiveJournal& j) { j.images[0].offset = int64_t{1} << 40; }},
      {"an image that ends past the old length",
       [](LiveJournal& j) { j.images[0].offset = j.lengths[0] - 100; }},
      {"an image that is not one block", [](LiveJournal& j) { j.images[0].offset += 7; }},
      {"an image of a segment file the file did not have",
       [](LiveJournal& j) { j.images[0].segment = 3; }},
      {"an old length above the present one", [](LiveJournal& j) { j.lengths[0] += 1 << 20; }},
      {"an old length of 0", [](LiveJournal& j) { j.lengths[0] = 0; }},
      {"a segment file the file does not have", [](LiveJournal& j) { j.lengths[1] = 4096; }},
      {"a header of another kind",
       [](LiveJournal& j) { std::copy_n("[Tzrind]", 8, j.header.begin()); }},
      {"a header of another block size", [](LiveJournal& j) { j.header[HDR_BLOCK_SIZE_CODE] = 3; }},
      {"a header of another key table", [](LiveJournal& j) { j.header[HDR_DESCRIPTORS + 2] ^= 1; }},
      {"a header with more segment files",
       [](LiveJournal& j) { j.header[HDR_HIGHEST_SEGMENT] = 2; }},
      {"another file's identity", [](LiveJournal& j) { j.id.inode += 1; }},
      {"fewer images than recorded", [](LiveJournal& j) { j.recorded = 2; }},
      {"a bad image among those recorded",
       [](LiveJournal& j) {
         j.images.push_back(j.images[0]);
         j.images.push_back(j.images[0]);
         j.images[1].broken = true;
         j.recorded = 3;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes base = BaseFile(dir, kShapes[0]);
    const std::string path = dir.File("file.dat");
    WriteFileBytes(path, base);
    LiveJournal journal = LiveJournal::Of(path);
    Bytes old(base.begin() + kSecondBlock, base.begin() + kSecondBlock + kBlock);
    std::fill(old.begin() + 20, old.end(), 0);  // what the block held, as the journal says
    journal.images.push_back(Image{0, kSecondBlock, old});
    journal.recorded = 1;
    c.spoil(journal);
    const Bytes planted = journal.Build();
    WriteFileBytes(Journal_PathOf(path), planted);
    if (std::string(c.name) == "sound") {
      int32_t h = LQF_open(path.c_str());
      ASSERT_GT(h, 0) << LQF_strerr();
      const Bytes now = ReadFileBytes(path);
      EXPECT_TRUE(Bytes(now.begin() + kSecondBlock, now.begin() + kSecondBlock + kBlock) == old);
      EXPECT_EQ(LQF_close(h), 0);
      EXPECT_EQ(Journal_Probe(path), JournalState::Empty);
      continue;
    }
    for (int32_t flags : {0, LQF_OPEN_READ_ONLY, LQF_OPEN_EXCLUSIVE}) {
      EXPECT_EQ(LQF_openEx(path.c_str(), nullptr, 0, flags), -1) << flags;
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY) << flags;
    }
    EXPECT_TRUE(ReadFileBytes(path) == base);
    EXPECT_TRUE(ReadFileBytes(Journal_PathOf(path)) == planted);
    std::string why;
    EXPECT_NE(Journal_Probe(path, &why), JournalState::Live);
    EXPECT_FALSE(why.empty());
  }
}

#ifndef _WIN32
// A journal whose owner may not write the data file (by the data file's
// permission bits) is refused; one whose owner may write it through the
// file's group or everyone's bits is put back. Needs the superuser, who
// gives the journal another owner.
TEST(PlantedJournal, WhoseOwnerMayNotWriteTheFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs the superuser";
  using journal_builder::LiveJournal;
  const struct {
    const char* name;
    std::filesystem::perms dataPermissions;
    bool sameGroup;
    bool putBack;
  } cases[] = {
      {"the owner's bits only",
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, true, false},
      {"the group's bits, another group",
       std::filesystem::perms::owner_all | std::filesystem::perms::group_write, false, false},
      {"the group's bits, the same group",
       std::filesystem::perms::owner_all | std::filesystem::perms::group_write, true, true},
      {"everyone's bits", std::filesystem::perms::owner_all | std::filesystem::perms::others_write,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes base = BaseFile(dir, kShapes[0]);
    const std::string path = dir.File("file.dat");
    WriteFileBytes(path, base);
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    std::filesystem::permissions(path, c.dataPermissions);
    LiveJournal journal = LiveJournal::Of(path);
    const Bytes planted = journal.Build();
    const std::string journalPath = Journal_PathOf(path);
    WriteFileBytes(journalPath, planted);
    ASSERT_EQ(chown(journalPath.c_str(), 54321, c.sameGroup ? 0 : 54321), 0);
    const int32_t h = LQF_open(path.c_str());
    if (c.putBack) {
      EXPECT_GT(h, 0) << LQF_strerr();
      if (h > 0) {
        EXPECT_EQ(LQF_close(h), 0);
      }
    } else {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
      EXPECT_TRUE(ReadFileBytes(journalPath) == planted);
    }
  }
}
#endif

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

// Leaves `path` half changed by a writer killed in the middle of a change,
// with its journal live.
void LeaveLiveJournal(const std::string& path) {
  ChildProcess writer("DiesInTheMiddleOfAChange", {path});
  ASSERT_TRUE(writer.Hear());
  writer.Kill();
}

// Something other than a journal file under the journal's name: a folder, a
// symbolic link (dangling, or to a live journal: never followed), a FIFO (no
// open waits on it). Every open fails with 15 and changes nothing, the
// link's target included; with the journal turned off, a name that is no
// journal is passed over and writes go through.
TEST(JournalFile, ThatIsNotARegularFileFailsTheOpen) {
  const struct {
    const char* name;
    bool live;  // the file is left half changed first
    std::function<void(const std::string& journal)> make;
  } cases[] = {
      {"a folder", false,
       [](const std::string& journal) { std::filesystem::create_directory(journal); }},
      {"a dangling symbolic link", false,
       [](const std::string& journal) {
         std::filesystem::create_symlink(journal + ".x", journal);
       }},
      {"a symbolic link to a live journal", true,
       [](const std::string& journal) {
         std::filesystem::rename(journal, journal + ".moved");
         std::filesystem::create_symlink(journal + ".moved", journal);
       }},
#ifndef _WIN32
      {"a FIFO", false,
       [](const std::string& journal) { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes base = BaseFile(dir, kShapes[0]);
    const std::string path = dir.File("file.dat");
    WriteFileBytes(path, base);
    if (c.live) LeaveLiveJournal(path);
    const Bytes before = ReadFileBytes(path);
    const std::string journal = Journal_PathOf(path);
    const Bytes moved = c.live ? ReadFileBytes(journal) : Bytes{};
    try {
      c.make(journal);
    } catch (const std::filesystem::filesystem_error&) {
      continue;  // a system without symbolic links
    }
    bounded::RunInChild([&](bounded::Session& session) {
      for (int32_t flags : {LQF_OPEN_READ_ONLY, 0, LQF_OPEN_EXCLUSIVE}) {
        const int32_t h =
            session("open", [&] { return LQF_openEx(path.c_str(), nullptr, 0, flags); });
        session.Expect(h == -1 && LQF_geterrno() == LQF_ERR_READ,
                       "open " + std::to_string(flags) + ": " + std::to_string(h) + ", error " +
                           std::to_string(LQF_geterrno()));
      }
    });
    EXPECT_TRUE(ReadFileBytes(path) == before);
    if (c.live) {
      EXPECT_TRUE(ReadFileBytes(journal + ".moved") == moved);
      continue;
    }
    ScopedEnvironment off("LQF_JOURNAL", "off");
    bounded::RunInChild([&](bounded::Session& session) {
      const int32_t h = session("open", [&] { return LQF_open(path.c_str()); });
      session.Expect(h > 0, "open with the journal off: " + std::to_string(LQF_geterrno()));
      session.Expect(Changes()[0].run(h, kShapes[0]) == 0,
                     "insert: " + std::to_string(LQF_geterrno()));
      session.Expect(LQF_close(h) == 0, "close");
    });
  }
}

// A live journal that cannot be read is not taken for none: an open whose
// read of the journal fails fails too and changes nothing; one whose reads
// all go through puts the file back (or, read-only, fails with 38).
TEST(LiveJournal, ThatCannotBeReadFailsTheOpen) {
  TempDir dir;
  const Bytes base = BaseFile(dir, kShapes[0]);
  const std::string path = dir.File("half.dat");
  const std::string journal = Journal_PathOf(path);
  WriteFileBytes(path, base);
  LeaveLiveJournal(path);
  const Bytes half = ReadFileBytes(path);
  const Bytes live = ReadFileBytes(journal);
  for (int32_t flags : {LQF_OPEN_READ_ONLY, 0}) {
    bool struck = true;
    for (int skip = 0; struck; ++skip) {
      SCOPED_TRACE(std::to_string(flags) + ", read " + std::to_string(skip));
      WriteFileBytes(path, half);
      WriteFileBytes(journal, live);
      const int64_t reads = Fault_CallCounts().reads;
      Fault_Inject(Fault::ReadFailure, skip);
      const int32_t h = LQF_openEx(path.c_str(), nullptr, 0, flags);
      const int32_t error = LQF_geterrno();
      struck = Fault_CallCounts().reads - reads > skip;
      Fault_Clear();
      const bool putBack = WithoutCounter(ReadFileBytes(path)) == WithoutCounter(base);
      if (h > 0) {
        EXPECT_NE(flags, LQF_OPEN_READ_ONLY) << "a half-changed file served";
        EXPECT_TRUE(putBack);
        ExpectSound(h);
        EXPECT_EQ(LQF_close(h), 0);
      } else {
        EXPECT_TRUE(putBack || ReadFileBytes(path) == half);
        EXPECT_TRUE(struck || error == LQF_ERR_HEADER_BUSY) << error;
      }
      ASSERT_LT(skip, 100);
    }
  }
}

#ifndef _WIN32
// A journal file the user may not open fails the open with 38 (not as root,
// whom permissions do not stop).
TEST(LiveJournal, ThatTheUserMayNotOpenFailsTheOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  TempDir dir;
  const Bytes base = BaseFile(dir, kShapes[0]);
  const std::string path = dir.File("half.dat");
  const std::string journal = Journal_PathOf(path);
  WriteFileBytes(path, base);
  LeaveLiveJournal(path);
  const Bytes half = ReadFileBytes(path);
  std::filesystem::permissions(journal, std::filesystem::perms::none);
  for (int32_t flags : {LQF_OPEN_READ_ONLY, 0}) {
    EXPECT_EQ(LQF_openEx(path.c_str(), nullptr, 0, flags), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  }
  EXPECT_TRUE(ReadFileBytes(path) == half);
}
#endif

}  // namespace
