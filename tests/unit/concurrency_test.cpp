// concurrency_test.cpp - several processes, each with several threads and
// handles of their own, change one file at once: each in its own key range,
// all on a shared counter (read with a record lock, then updated) and on a
// shared range of keys. Afterwards the file holds exactly what every plan
// says: no lost update, no duplicate, nothing missing, and the checker finds
// nothing wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "fixture/keyed_fixture.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kProcesses = 3;
constexpr int kThreads = 2;
constexpr int kOwnRecords = 60;
constexpr int kIncrements = 15;
constexpr int kSharedKeys = 20;
const std::string kCounter = "COUNTER0";

std::string OwnKey(int process, int thread, int i) {
  char key[16];
  std::snprintf(key, sizeof key, "P%dT%d%04d", process, thread, i);
  return key;
}

std::string SharedKey(int j) {
  char key[16];
  std::snprintf(key, sizeof key, "S%07d", j);
  return key;
}

// What a thread's own range holds at the end: records i with i % 4 != 0
// (every fourth is removed), the even ones updated.
std::string OwnData(int process, int thread, int i) {
  return (i % 2 == 0 ? "updated-" : "first-") + OwnKey(process, thread, i);
}

bool Ok(int32_t result, const char* what, const std::string& key) {
  if (result >= 0) return true;
  std::fprintf(stderr, "%s %s: error %d %s\n", what, key.c_str(), LQF_geterrno(), LQF_strerr());
  return false;
}

// One thread's work on its own handle.
bool OwnRange(const std::string& path, int process, int thread) {
  int32_t h = LQF_open(path.c_str());
  if (h == -1) return false;
  bool ok = true;
  for (int i = 0; i < kOwnRecords && ok; ++i) {
    std::string key = OwnKey(process, thread, i);
    std::string data = "first-" + key;
    ok = Ok(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8), "insert",
            key);
  }
  for (int i = 0; i < kOwnRecords && ok; i += 2) {
    std::string key = OwnKey(process, thread, i);
    std::string data = OwnData(process, thread, i);
    ok = Ok(LQF_update(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8), "update",
            key);
  }
  for (int i = 0; i < kOwnRecords && ok; i += 4) {
    std::string key = OwnKey(process, thread, i);
    ok = Ok(LQF_remove(h, key.data(), 8), "remove", key);
  }
  return LQF_close(h) == 0 && ok;
}

// Increments the shared counter: a locked read, then an update that ends the
// lock. A locked read takes the header lock and then waits for the record
// while another process that keeps the record's lock needs the header lock
// for its update: the two would wait on each other until the record wait
// ends with "busy". So the readers run with lock behaviour 4 (a busy record
// fails at once) and try again, as the error's text asks.
bool Increment(int32_t h, std::mt19937& random) {
  if (LQF_seek(h, kCounter.data(), 8, 1) != 0) return Ok(-1, "seek", kCounter);
  char buffer[64] = {};
  int32_t n = -1;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    n = LQF_read(h, buffer, sizeof buffer - 1, READ_CURRENT | READ_LOCK);
    if (n >= 0 || LQF_geterrno() != LQF_ERR_BUSY) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 2000));
  }
  if (n < 8) return Ok(-1, "read", kCounter);
  std::string next = std::to_string(std::stoi(std::string(buffer + 8, buffer + n)) + 1);
  return Ok(LQF_update(h, next.data(), static_cast<int32_t>(next.size()), kCounter.data(), 8),
            "update", kCounter);
}

bool SharedWork(const std::string& path, int process) {
  int32_t h = LQF_open(path.c_str());
  if (h == -1) return false;
  LQF_CheckLock(4);
  std::mt19937 random(static_cast<unsigned>(process) + 1);
  bool ok = true;
  for (int i = 0; i < kIncrements && ok; ++i) {
    ok = Increment(h, random);
    std::string key = SharedKey((i * 7 + process) % kSharedKeys);
    std::string data = "from-" + std::to_string(process);
    ok = ok && Ok(LQF_write(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8),
                  "write", key);
  }
  return LQF_close(h) == 0 && ok;
}

// One of the processes: argument 0 the file, argument 1 the process number.
CHILD_BODY(ChangesTheSharedFile) {
  const std::string& path = self.Argument(0);
  int p = std::stoi(self.Argument(1));
  self.Hear();  // all start together
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads + 1, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { results[static_cast<size_t>(t)] = OwnRange(path, p, t); });
  results[kThreads] = SharedWork(path, p);
  for (std::thread& thread : threads) thread.join();
  for (int result : results)
    if (!result) return false;
  return true;
}

TEST(Concurrency, ProcessesAndThreadsChangingOneFile) {
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 40;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  std::string path = dir.File("shared.dat");
  fixture::KeyedFileBuilder(layout).write(path);
  int32_t setup = LQF_open(path.c_str());
  ASSERT_EQ(LQF_insert(setup, "0", 1, kCounter.data(), 8), 0);
  ASSERT_EQ(LQF_close(setup), 0);

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>("ChangesTheSharedFile",
                                                      std::vector{path, std::to_string(p)}));
  }
  for (auto& child : children) child->Tell();
  for (auto& child : children) EXPECT_TRUE(child->Succeeded());

  // What the file holds now.
  int32_t h = LQF_open(path.c_str());
  std::set<std::string> seen;
  std::vector<std::string> records;
  char buffer[128];
  for (int32_t n; (n = LQF_read(h, buffer, sizeof buffer, READ_NEXT)) >= 0;)
    records.emplace_back(buffer, buffer + n);
  ASSERT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kOwnRecords; ++i)
        if (i % 4 != 0) expected.insert(OwnKey(p, t, i) + OwnData(p, t, i));
  std::string counter;
  std::set<std::string> sharedKeys;
  for (const std::string& record : records) {
    EXPECT_TRUE(seen.insert(record.substr(0, 8)).second) << "duplicate " << record;
    std::string key = record.substr(0, 8);
    if (key == kCounter) {
      counter = record.substr(8);
    } else if (key[0] == 'S') {
      sharedKeys.insert(key);
      EXPECT_EQ(record.substr(8, 5), "from-");
    } else {
      EXPECT_EQ(expected.erase(record), 1u) << "unexpected " << record;
    }
  }
  EXPECT_TRUE(expected.empty()) << expected.size() << " records missing, e.g. "
                                << *expected.begin();
  EXPECT_EQ(counter, std::to_string(kProcesses * kIncrements));  // no lost update
  std::set<std::string> sharedExpected;
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kIncrements; ++i)
      sharedExpected.insert(SharedKey((i * 7 + p) % kSharedKeys));
  EXPECT_EQ(sharedKeys, sharedExpected);

  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

}  // namespace
