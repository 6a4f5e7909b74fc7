// powerloss_test.cpp - power losses at every point of a run. The file calls of
// a workload are recorded with their bytes (support/powerloss.h); crash
// states are built from the record at cut points (what was synced stays,
// later writes kept, lost or torn, new names kept or lost), and each is opened
// through the library, read and checked: every call acknowledged before the
// cut is there whole, the call in flight is wholly there or wholly absent,
// the checker finds nothing, and the file takes a change afterwards. For an
// exclusive handle, everything since its last checkpoint may be lost. A
// second power loss strikes the recovery of some of the states.
//
// With LQF_SYNC=1 every state must come back whole. Without it the journal
// only protects against a process that dies: those states are counted for
// the record, not judged.
//
// LQF_POWERLOSS_ROUNDS=N (scripts/powerloss.sh) judges N times as many
// states, with other seeds.
#ifndef _WIN32

#include "support/powerloss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "support/check_support.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using Records = std::map<std::string, std::string>;  // key area -> data
constexpr char kSeparator = static_cast<char>(0x8A);

// ---- Files and records --------------------------------------------------------

struct Workload {
  const char* name;
  bool blocked;
  int8_t blockSizeCode;  // blocks of (code + 1) KB
  bool compressed;
  int16_t maxData;
  int maxPayload;  // above maxData: records in continuation pieces
  bool exclusive;  // calls through an exclusive handle with a small cache
  bool segments;   // a 1 MB size limit: the file grows into .001 and .002
  int prefill;     // records stored before the record begins
  int calls;       // calls recorded
};

constexpr Workload kWorkloads[] = {
    {"blocked 1K", true, 0, false, 200, 180, false, false, 40, 60},
    {"blocked 4K, long records", true, 3, false, 200, 3000, false, false, 30, 50},
    {"compressed 1K, long records", true, 0, true, 200, 900, false, false, 40, 50},
    {"fixed", false, 0, false, 300, 250, false, false, 40, 60},
    {"segments", true, 0, false, 200, 2400, false, true, 330, 480},
    {"exclusive 1K, long records", true, 0, false, 200, 900, true, false, 40, 60},
    {"exclusive 4K", true, 3, false, 200, 180, true, false, 40, 60},
};

void PrintTo(const Workload& w, std::ostream* out) {
  *out << w.name;
}

void CreateFile(const std::string& path, const Workload& w) {
  fixture::HeaderLayout layout;
  layout.blocked = w.blocked;
  layout.blockSizeCode = w.blockSizeCode;
  layout.compressed = w.compressed;
  layout.maxDataLength = w.maxData;
  layout.keyAreaLength = 8;
  layout.fillPercent = 20;
  layout.segments = {
      {.key = 0, .field = 255, .offset = 0, .length = 8},
      {.key = 1,
       .field = 1,
       .offset = 0,
       .length = 6,
       .flags = fixture::kSegUnique | fixture::kSegUpper},
      {.key = 2, .field = 2, .offset = 0, .length = 3, .flags = fixture::kSegNullEmptiesKey},
  };
  fixture::KeyedFileBuilder(layout).write(path);
}

std::string Key(int n) {
  char key[16];
  std::snprintf(key, sizeof key, "K%07d", n);
  return key;
}

// Record n in its version `seed`: a unique name, a city (key 2, empty for
// some) and a payload that follows from the seed; runs of one byte for a
// compressed file to shorten.
std::string Data(int n, unsigned seed, int payload) {
  char name[8];
  std::snprintf(name, sizeof name, "n%05d", n % 100000);
  std::string city = seed % 5 == 0 ? "" : std::string(1, static_cast<char>('a' + seed % 7)) + "zz";
  std::string data =
      std::string(name) + kSeparator + city + kSeparator + std::to_string(seed) + ":";
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < payload; ++i) {
    if (i % 64 == 0) x = x * 1103515245u + 12345u;
    data += static_cast<char>('0' + ((x >> 16) + (i % 64 < 40 ? 0 : i)) % 75);
  }
  return data;
}

// Every record in key 0's order; false (with the error) when a read fails.
bool ReadAll(int32_t h, Records& records, int32_t& error) {
  records.clear();
  if (LQF_seek(h, "", 0, 1) != 0 && LQF_geterrno() != LQF_ERR_KEY) {
    error = LQF_geterrno();
    return false;
  }
  std::string buffer(64 * 1024, '\0');
  for (int32_t n; (n = LQF_read(h, buffer.data(), std::ssize(buffer), READ_NEXT)) >= 0;)
    records[buffer.substr(0, 8)] = buffer.substr(8, static_cast<size_t>(n - 8));
  error = LQF_geterrno();
  return error == LQF_ERR_EOF;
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

// The 1 MB size limit of the segment workload, for the opens while it lasts.
struct ScopedSizeLimit {
  explicit ScopedSizeLimit(bool small) { LQF_set_max_mb(small ? 1 : 2000); }
  ~ScopedSizeLimit() { LQF_set_max_mb(2000); }
};

// The recorder in place of the fault wrapper while a test lasts.
struct ScopedRecorder {
  ScopedRecorder() { PowerLoss_Install(); }
  ~ScopedRecorder() { PowerLoss_Uninstall(); }
};

// ---- A recorded run ---------------------------------------------------------

// One call of the run: its events are [begin, end) of the record; it takes
// records from states[i] to states[i + 1]. A checkpoint makes every call
// before it durable (every call of a shared handle is one).
struct Step {
  size_t begin = 0;
  size_t end = 0;
  bool checkpoint = true;
};

struct Run {
  int changePayload = 0;  // the payload of the change made after a recovery
  FileCallRecord record;
  std::vector<Step> steps;
  std::vector<Records> states;  // states[0]: as the record began
};

int32_t OpenFor(const std::string& path, const Workload& w) {
  if (!w.exclusive) return LQF_open(path.c_str());
  const int32_t h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  // A small cache: calls write changed blocks of earlier calls before the
  // checkpoint.
  if (FileHandle* handle = HandleOf(h)) {
    Cache_Free(handle);
    Cache_Setup(handle, 8, 8);
  }
  return h;
}

// One change of the workload, on `records` as the model; returns the call's
// result.
int32_t Change(int32_t h, const Workload& w, std::mt19937& random, int& next, Records& records) {
  const int choice = w.segments ? 0 : static_cast<int>(random() % 10);
  const auto seed = static_cast<unsigned>(random() % 100000);
  const int payload = w.segments ? w.maxPayload : static_cast<int>(random() % w.maxPayload);
  auto existing = [&] {
    auto at = records.begin();
    std::advance(at, random() % records.size());
    return at->first;
  };
  if (choice < 5 || records.empty()) {
    const int n = next++;
    const std::string data = Data(n, seed, payload);
    records[Key(n)] = data;
    return LQF_insert(h, data.data(), std::ssize(data), Key(n).data(), 8);
  }
  const std::string key = existing();
  const int n = std::stoi(key.substr(1));
  const std::string data = Data(n, seed, payload);
  if (choice < 8) {
    records[key] = data;
    return LQF_update(h, data.data(), std::ssize(data), key.data(), 8);
  }
  if (choice < 9) {
    records[key] = data;
    return LQF_write(h, data.data(), std::ssize(data), key.data(), 8);
  }
  records.erase(key);
  return LQF_remove(h, key.data(), 8);
}

// Makes the workload's file in `dir`, stores its first records, and records
// the calls that follow.
Run RecordRun(const TempDir& dir, const std::string& path, const Workload& w) {
  CreateFile(path, w);
  std::mt19937 random(7);
  int next = 0;
  Records records;
  int32_t h = OpenFor(path, w);
  EXPECT_GT(h, 0) << LQF_strerr();
  for (int i = 0; i < w.prefill; ++i) EXPECT_EQ(Change(h, w, random, next, records), 0);
  EXPECT_EQ(LQF_close(h), 0);

  Run run;
  run.changePayload = std::min(w.maxPayload, 2000);
  run.states.push_back(records);
  auto step = [&](bool checkpoint, auto&& call) {
    const size_t begin = PowerLoss_Position();
    EXPECT_EQ(call(), 0) << LQF_strerr();
    run.steps.push_back({begin, PowerLoss_Position(), checkpoint});
    run.states.push_back(records);
  };
  PowerLoss_Start(dir.path.string());
  step(true, [&] { return (h = OpenFor(path, w)) > 0 ? 0 : -1; });
  for (int i = 0; i < w.calls; ++i) {
    step(!w.exclusive, [&] { return Change(h, w, random, next, records); });
    // An exclusive handle's close is its checkpoint; it opens again.
    if (w.exclusive && i % 20 == 19) {
      step(true, [&] { return LQF_close(h); });
      step(true, [&] { return (h = OpenFor(path, w)) > 0 ? 0 : -1; });
    }
  }
  step(true, [&] { return LQF_close(h); });
  run.record = PowerLoss_Stop();
  return run;
}

// The record states a crash state at cut `cut` may show: that of the last
// checkpoint acknowledged before the cut, or, for a checkpoint in flight,
// the one after it.
std::vector<size_t> Allowed(const Run& run, size_t cut) {
  size_t acknowledged = 0;
  while (acknowledged < run.steps.size() && run.steps[acknowledged].end <= cut) ++acknowledged;
  size_t durable = acknowledged;
  while (durable > 0 && !run.steps[durable - 1].checkpoint) --durable;
  std::vector<size_t> allowed{durable};
  if (acknowledged < run.steps.size() && run.steps[acknowledged].begin < cut &&
      run.steps[acknowledged].checkpoint)
    allowed.push_back(acknowledged + 1);
  return allowed;
}

// ---- Judging a crash state ----------------------------------------------------

// A checker's problem without its numbers (decimal or 0x...) and without
// what stands in parentheses, to count problems of a kind together.
std::string Pattern(const std::string& problem) {
  std::string pattern;
  int depth = 0;
  for (size_t i = 0; i < problem.size(); ++i) {
    const char c = problem[i];
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (depth > 0 || c == ')') continue;
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      pattern += c;
      continue;
    }
    pattern += '#';
    while (i + 1 < problem.size() &&
           (std::isxdigit(static_cast<unsigned char>(problem[i + 1])) || problem[i + 1] == 'x'))
      ++i;
  }
  return pattern;
}

// Opens the folder's file as it is after a power loss, reads and checks it,
// and changes it once. Empty when all is well; otherwise the cause (`detail`
// says more).
std::string Judge(const std::string& path, const Run& run, const std::vector<size_t>& allowed,
                  std::string& detail) {
  const int32_t h = LQF_open(path.c_str());
  if (h <= 0) return "open fails: error " + std::to_string(LQF_geterrno());
  std::string cause;
  Records found;
  int32_t error = 0;
  if (!ReadAll(h, found, error)) {
    cause = "reading fails: error " + std::to_string(error);
  } else if (std::none_of(allowed.begin(), allowed.end(),
                          [&](size_t i) { return run.states[i] == found; })) {
    const bool older = std::any_of(run.states.begin(), run.states.begin() + allowed[0],
                                   [&](const Records& state) { return state == found; });
    cause = older ? "acknowledged calls lost" : "records as no call left them";
    detail = std::to_string(found.size()) + " records, " +
             std::to_string(run.states[allowed[0]].size()) + " expected";
  } else {
    CheckReport report;
    const int32_t raised = Locked(h, [&](FileHandle* handle) { report = Check_File(handle); });
    if (raised != 0) {
      cause = "the check fails: error " + std::to_string(raised);
    } else if (!report.problems.empty()) {
      cause = "checker: " + Pattern(report.problems[0]);
      detail = report.problems[0];
    } else {
      const std::string data = Data(999999, 3, run.changePayload);
      if (LQF_insert(h, data.data(), std::ssize(data), Key(999999).data(), 8) != 0)
        cause = "a change after recovery fails: error " + std::to_string(LQF_geterrno());
    }
  }
  if (LQF_close(h) != 0 && cause.empty())
    cause = "close fails: error " + std::to_string(LQF_geterrno());
  return cause;
}

// Crash states judged, and the bad ones by cause.
struct Tally {
  int64_t states = 0;
  int64_t secondLosses = 0;  // of them, states after a power loss in a recovery
  std::map<std::string, int64_t> bad;
  std::vector<std::string> examples;  // the first few bad states, to reproduce

  void Add(const std::string& cause, const std::string& where) {
    ++states;
    if (cause.empty()) return;
    ++bad[cause];
    if (examples.size() < 5) examples.push_back(where + ": " + cause);
  }
  int64_t Bad() const {
    int64_t total = 0;
    for (const auto& [cause, count] : bad) total += count;
    return total;
  }
};

int Rounds() {
  const std::string rounds = Os_Environment("LQF_POWERLOSS_ROUNDS");
  return rounds.empty() ? 1 : std::max(1, std::atoi(rounds.c_str()));
}

// Cut points: around every creation, removal and rename of a file (the new
// names), and spread over the rest of the record.
std::vector<size_t> Cuts(const FileCallRecord& record, size_t spread, uint64_t salt) {
  std::vector<size_t> cuts;
  const size_t events = record.events.size();
  for (size_t i = 0; i < events; ++i) {
    if (record.events[i].kind == FileCallEvent::Write ||
        record.events[i].kind == FileCallEvent::Truncate ||
        record.events[i].kind == FileCallEvent::Sync)
      continue;
    for (size_t near = i; near <= std::min(events, i + 4); ++near) cuts.push_back(near);
  }
  std::mt19937_64 random(salt);
  for (size_t i = 0; i < spread && events > 0; ++i)
    cuts.push_back(i * (events + 1) / spread +
                   random() % std::max<size_t>(1, (events + 1) / spread));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  while (!cuts.empty() && cuts.back() > events) cuts.pop_back();
  return cuts;
}

// A second power loss in the recovery of `state`: the recovery's own calls
// are recorded and cut in turn; each state is judged as the first was.
void SecondCrash(const TempDir& dir, const std::string& path, const FolderImage& state,
                 const Run& run, const std::vector<size_t>& allowed, const std::string& where,
                 uint64_t seed, Tally& tally) {
  PowerLoss_WriteFolder(dir.path.string(), state);
  PowerLoss_Start(dir.path.string());
  if (const int32_t h = LQF_open(path.c_str()); h > 0) {
    Records ignored;
    int32_t error = 0;
    ReadAll(h, ignored, error);
    LQF_close(h);
  }
  const FileCallRecord recovery = PowerLoss_Stop();
  if (std::none_of(recovery.events.begin(), recovery.events.end(),
                   [](const FileCallEvent& e) { return e.kind == FileCallEvent::Write; }))
    return;  // nothing to put back
  for (size_t cut : Cuts(recovery, 4, seed)) {
    PowerLoss_WriteFolder(dir.path.string(), PowerLoss_CrashState(recovery, cut, seed + cut));
    std::string detail;
    const std::string cause = Judge(path, run, allowed, detail);
    tally.Add(cause, where + ", second loss at " + std::to_string(cut) + " " + detail);
    ++tally.secondLosses;
  }
}

// Judges the crash states of one workload under one model.
Tally JudgeWorkload(const Workload& w, bool sync) {
  ScopedEnvironment environment("LQF_SYNC", sync ? "1" : nullptr);
  ScopedSizeLimit limit(w.segments);
  TempDir dir;
  const std::string path = dir.File("file.dat");
  const Run run = RecordRun(dir, path, w);
  Tally tally;
  if (::testing::Test::HasFailure()) return tally;
  if (w.segments) {
    // The record saw the file grow into two new segment files.
    EXPECT_FALSE(run.record.base.contains("file.dat.001"));
    EXPECT_TRUE(std::filesystem::exists(dir.File("file.dat.002")));
  }
  if (w.exclusive) {
    // Calls between checkpoints wrote blocks that earlier calls changed.
    EXPECT_TRUE(std::any_of(run.steps.begin(), run.steps.end(), [&](const Step& step) {
      return !step.checkpoint &&
             std::any_of(run.record.events.begin() + step.begin,
                         run.record.events.begin() + step.end,
                         [](const FileCallEvent& e) { return e.kind == FileCallEvent::Write; });
    }));
  }
  const int rounds = Rounds();
  const std::vector<size_t> cuts = Cuts(run.record, 40 * rounds, rounds);
  for (size_t c = 0; c < cuts.size(); ++c) {
    const size_t cut = cuts[c];
    const std::vector<size_t> allowed = Allowed(run, cut);
    // Keep all, lose all, and random choices.
    for (uint64_t seed = 0; seed < 2 + static_cast<uint64_t>(rounds); ++seed) {
      const uint64_t drawn = seed < 2 ? seed : 2 + seed * 1000003 + rounds * 7919 + c;
      const FolderImage state = PowerLoss_CrashState(run.record, cut, drawn);
      PowerLoss_WriteFolder(dir.path.string(), state);
      const std::string where = std::string(w.name) + ", cut " + std::to_string(cut) + " of " +
                                std::to_string(run.record.events.size()) + ", seed " +
                                std::to_string(drawn);
      std::string detail;
      const std::string cause = Judge(path, run, allowed, detail);
      tally.Add(cause, where + " " + detail);
      if (drawn >= 2 && c % 3 == 0)
        SecondCrash(dir, path, state, run, allowed, where, drawn, tally);
    }
  }
  return tally;
}

void Report(const char* model, const Workload& w, const Tally& tally) {
  std::printf("[power loss] %-28s %-11s %5lld states (%4lld after a second loss), %4lld bad\n",
              w.name, model, static_cast<long long>(tally.states),
              static_cast<long long>(tally.secondLosses), static_cast<long long>(tally.Bad()));
  for (const auto& [cause, count] : tally.bad)
    std::printf("[power loss]     %5lld  %s\n", static_cast<long long>(count), cause.c_str());
  for (const std::string& example : tally.examples)
    std::printf("[power loss]     e.g. %s\n", example.c_str());
}

// ---- The simulator itself ------------------------------------------------------

// A record by hand: file "a" of 1000 bytes at the start; 1024 bytes of x
// written and synced; 1100 bytes of y written across three sectors; "b" made,
// written and synced; "a" cut to 600 bytes; the folder synced.
FileCallRecord SmallRecord() {
  FileCallRecord record;
  record.base["a"] = std::vector<uint8_t>(1000, 'a');
  record.baseIds["a"] = {1, 1};
  auto add = [&](FileCallEvent::Kind kind, OsFileId file, int64_t offset, size_t length,
                 uint8_t byte, const char* name = "") {
    FileCallEvent& event = record.events.emplace_back();
    event.kind = kind;
    event.file = file;
    event.offset = offset;
    event.bytes.assign(length, byte);
    event.name = name;
  };
  add(FileCallEvent::Write, {1, 1}, 0, 1024, 'x');    // 0
  add(FileCallEvent::Sync, {1, 1}, 0, 0, 0);          // 1
  add(FileCallEvent::Write, {1, 1}, 100, 1100, 'y');  // 2
  add(FileCallEvent::Create, {1, 2}, 0, 0, 0, "b");   // 3
  add(FileCallEvent::Write, {1, 2}, 0, 3, 'b');       // 4
  add(FileCallEvent::Sync, {1, 2}, 0, 0, 0);          // 5
  add(FileCallEvent::Truncate, {1, 1}, 600, 0, 0);    // 6
  add(FileCallEvent::SyncFolder, {}, 0, 0, 0);        // 7
  return record;
}

std::vector<uint8_t> Filled(std::initializer_list<std::pair<size_t, uint8_t>> runs) {
  std::vector<uint8_t> bytes;
  for (const auto& [count, byte] : runs) bytes.insert(bytes.end(), count, byte);
  return bytes;
}

// Seed 0 keeps everything written, seed 1 loses everything a sync did not
// make durable: a file's writes before its sync, names before the folder's.
TEST(PowerLossStates, SyncsDecideWhatSurvives) {
  const FileCallRecord record = SmallRecord();
  const std::vector<uint8_t> base(1000, 'a');
  const std::vector<uint8_t> synced(1024, 'x');
  const std::vector<uint8_t> whole = Filled({{100, 'x'}, {1100, 'y'}});
  struct Case {
    size_t cut;
    uint64_t seed;
    FolderImage state;
  };
  const Case cases[] = {
      {0, 1, {{"a", base}}},
      {1, 1, {{"a", base}}},  // written, not yet synced
      {1, 0, {{"a", synced}}},
      {2, 1, {{"a", synced}}},
      {3, 0, {{"a", whole}}},
      {6, 1, {{"a", synced}}},  // "b" synced, but not its name
      {6, 0, {{"a", whole}, {"b", {'b', 'b', 'b'}}}},
      {7,
       0,
       {{"a", std::vector<uint8_t>(whole.begin(), whole.begin() + 600)}, {"b", {'b', 'b', 'b'}}}},
      {7, 1, {{"a", synced}}},
      {8, 1, {{"a", synced}, {"b", {'b', 'b', 'b'}}}},  // the folder synced
  };
  for (const Case& c : cases)
    EXPECT_EQ(PowerLoss_CrashState(record, c.cut, c.seed), c.state)
        << "cut " << c.cut << ", seed " << c.seed;
}

// A write that may be lost is lost, kept or torn: each of its 512-byte
// sectors whole or not at all, and seeds differ.
TEST(PowerLossStates, WritesTearAtSectors) {
  const FileCallRecord record = SmallRecord();
  std::set<std::vector<uint8_t>> seen;
  for (uint64_t seed = 2; seed < 60; ++seed) {
    const std::vector<uint8_t> a = PowerLoss_CrashState(record, 3, seed).at("a");
    ASSERT_GE(a.size(), 1024u);
    ASSERT_TRUE(a.size() == 1024 || a.size() == 1200) << a.size();
    for (auto [from, to] :
         {std::pair<size_t, size_t>{0, 100}, {100, 512}, {512, 1024}, {1024, a.size()}})
      for (size_t i = from; i < to; ++i)
        ASSERT_EQ(a[i], a[from]) << "seed " << seed << " byte " << i;
    seen.insert(a);
  }
  // Whole, lost, and torn in several ways.
  EXPECT_GE(seen.size(), 5u);
}

// A file without a journal loses calls in a power loss: the judge sees it.
TEST(PowerLossStates, AFileWithoutJournalIsCaught) {
  ScopedRecorder recorder;
  ScopedEnvironment journal("LQF_JOURNAL", "off");
  const Tally tally = JudgeWorkload(kWorkloads[0], true);
  EXPECT_GT(tally.states, 0);
  EXPECT_GT(tally.Bad(), 0);
}

class PowerLoss : public ::testing::TestWithParam<Workload> {};

// With LQF_SYNC=1 every crash state comes back whole.
TEST_P(PowerLoss, SyncedStatesComeBackWhole) {
  ScopedRecorder recorder;
  const Tally tally = JudgeWorkload(GetParam(), true);
  Report("LQF_SYNC=1", GetParam(), tally);
  EXPECT_GT(tally.states, 0);
  EXPECT_EQ(tally.Bad(), 0);
  for (const std::string& example : tally.examples) ADD_FAILURE() << example;
}

// Without LQF_SYNC nothing waits for the disk: the bad states are counted
// for the record only.
TEST_P(PowerLoss, UnsyncedStatesAreCounted) {
  ScopedRecorder recorder;
  const Tally tally = JudgeWorkload(GetParam(), false);
  Report("no LQF_SYNC", GetParam(), tally);
  EXPECT_GT(tally.states, 0);
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLoss, ::testing::ValuesIn(kWorkloads),
                         [](const auto& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace

#endif  // _WIN32
