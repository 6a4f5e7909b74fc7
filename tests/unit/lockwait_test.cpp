// lockwait_test.cpp - record locks kept between calls by one process while
// another waits for them: nobody waits for a record while holding the header
// byte, so the keeper's update or close goes through at once, and a third
// process's writes are not held up. Several processes doing locked reads and
// updates of a few shared records never wait long and lose no update.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "support/check_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A wait that the old protocol turned into a minute.
constexpr auto kPrompt = std::chrono::seconds(5);

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "REC%05d", i);
  return key;
}

// A keyed file with records REC00000 .. REC0000n-1, data "v0".
std::string KeyedFile(const TempDir& dir, int records) {
  fixture::HeaderLayout layout;
  layout.maxDataLength = 100;
  layout.keyAreaLength = 8;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  std::string path = dir.File("shared.dat");
  fixture::KeyedFileBuilder(layout).write(path);
  int32_t h = LQF_open(path.c_str());
  for (int i = 0; i < records; ++i) LQF_insert(h, "v0", 2, Key(i).data(), 8);
  LQF_close(h);
  return path;
}

// The data of record `key` as the file holds it now ("" when it cannot be read).
std::string DataOf(int32_t h, const std::string& key) {
  char buffer[128];
  if (LQF_seek(h, key.data(), static_cast<int32_t>(key.size()), 1) != 0) return "";
  int32_t n = LQF_read(h, buffer, sizeof buffer, READ_CURRENT);
  return n < 8 ? "" : std::string(buffer + 8, static_cast<size_t>(n - 8));
}

// Reads record `key` with a kept lock; the data read, or "" on failure.
std::string LockedRead(int32_t h, const std::string& key) {
  char buffer[128];
  if (LQF_seek(h, key.data(), static_cast<int32_t>(key.size()), 1) != 0) return "";
  int32_t n = LQF_read(h, buffer, sizeof buffer, READ_CURRENT | READ_LOCK);
  return n < 8 ? "" : std::string(buffer + 8, static_cast<size_t>(n - 8));
}

// The waiter (arguments: file, key, expected data): told to go, it reads the
// record with a lock (which waits for the parent's kept lock) and expects the
// data; the read must have waited for the parent and not for a minute.
CHILD_BODY(WaitingLockedRead) {
  const std::string& key = self.Argument(1);
  const std::string& expected = self.Argument(2);
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (h <= 0 || !self.Hear()) return false;
  self.Tell();  // about to read
  auto start = Clock::now();
  std::string got = LockedRead(h, key);
  auto took = Clock::now() - start;
  bool ok = got == expected && took > std::chrono::milliseconds(150) && took < kPrompt;
  if (!ok)
    std::fprintf(stderr, "waiting read got \"%s\" (wanted \"%s\") after %.2f s, error %d\n",
                 got.c_str(), expected.c_str(), Seconds(took), LQF_geterrno());
  return LQF_close(h) == 0 && ok;
}

// A keeps a record; B reads it with a lock and waits; A updates it. The update
// goes through at once and B reads the new data.
TEST(KeptRecordLock, TheKeepersUpdateDoesNotWaitForTheWaiter) {
  TempDir dir;
  const std::string path = KeyedFile(dir, 3);
  const std::string key = Key(1);
  ChildProcess b("WaitingLockedRead", {path, key, "new"});
  int32_t a = LQF_open(path.c_str());
  ASSERT_EQ(LockedRead(a, key), "v0");
  b.Tell();
  ASSERT_TRUE(b.Hear());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // b is waiting now
  auto start = Clock::now();
  ASSERT_EQ(LQF_update(a, "new", 3, key.data(), 8), 0) << LQF_strerr();
  EXPECT_LT(Clock::now() - start, kPrompt) << Seconds(Clock::now() - start) << " s";
  EXPECT_TRUE(b.Succeeded());
  EXPECT_EQ(LQF_close(a), 0);
}

// A keeps a record; B waits for it; A closes. The close goes through at once
// and B gets the record.
TEST(KeptRecordLock, TheKeepersCloseDoesNotWaitForTheWaiter) {
  TempDir dir;
  const std::string path = KeyedFile(dir, 3);
  const std::string key = Key(2);
  ChildProcess b("WaitingLockedRead", {path, key, "v0"});
  int32_t a = LQF_open(path.c_str());
  ASSERT_EQ(LockedRead(a, key), "v0");
  b.Tell();
  ASSERT_TRUE(b.Hear());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto start = Clock::now();
  ASSERT_EQ(LQF_close(a), 0) << LQF_strerr();
  EXPECT_LT(Clock::now() - start, kPrompt) << Seconds(Clock::now() - start) << " s";
  EXPECT_TRUE(b.Succeeded());
}

// An indexed file of 16-byte records 0..2, each "r<n>".
std::string IndexedFile(const TempDir& dir) {
  fixture::Bytes header(512, 0);
  const std::string magic = "[Tzrind]";
  std::copy(magic.begin(), magic.end(), header.begin());
  header[8] = 0;
  header[9] = 16;  // record length
  std::string path = dir.File("shared.idx");
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), file);
    std::fclose(file);
  }
  int32_t h = LQF_open(path.c_str());
  for (int n = 0; n < 3; ++n) {
    std::string number = std::to_string(n);
    std::string data = "r" + number;
    LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), number.data(),
               static_cast<int32_t>(number.size()));
  }
  LQF_close(h);
  return path;
}

// Record n of an indexed file, without its padding ("" when unreadable).
std::string IndexedRecord(int32_t h, int n) {
  std::string number = std::to_string(n);
  char buffer[64];
  if (LQF_seek(h, number.data(), static_cast<int32_t>(number.size()), 1) != 0) return "";
  int32_t got = LQF_read(h, buffer, sizeof buffer, READ_CURRENT);
  if (got < 8) return "";
  std::string data(buffer + 8, static_cast<size_t>(got - 8));
  return data.substr(0, data.find('\0'));
}

// Writes "from b" as record 1 of the indexed file (argument 0) when told to,
// which waits for the parent's kept lock, not for a minute.
CHILD_BODY(WritesAKeptIndexedRecord) {
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (!self.Hear()) return false;
  self.Tell();
  auto start = Clock::now();
  bool ok = LQF_write(h, "from b", 6, "1", 1) == 0;
  auto took = Clock::now() - start;
  if (!ok || took < std::chrono::milliseconds(150) || took > kPrompt)
    std::fprintf(stderr, "b's write: %d after %.2f s\n", LQF_geterrno(), Seconds(took));
  return LQF_close(h) == 0 && ok && took > std::chrono::milliseconds(150) && took < kPrompt;
}

// Appends "from c" as record 3 when told to, without waiting long.
CHILD_BODY(AppendsAnIndexedRecord) {
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (!self.Hear()) return false;
  auto start = Clock::now();
  bool ok = LQF_insert(h, "from c", 6, "3", 1) == 0;
  auto took = Clock::now() - start;
  if (!ok || took > kPrompt)
    std::fprintf(stderr, "c's append: %d after %.2f s\n", LQF_geterrno(), Seconds(took));
  return LQF_close(h) == 0 && ok && took < kPrompt;
}

// Indexed file: A keeps record 1; B writes record 1 and waits; meanwhile C
// appends record 3 without waiting for B; then A closes at once and B's write
// goes through.
TEST(KeptRecordLock, AnIndexedWriteWaitingForARecordHoldsNoOneElseUp) {
  TempDir dir;
  const std::string path = IndexedFile(dir);
  ChildProcess b("WritesAKeptIndexedRecord", {path});
  ChildProcess c("AppendsAnIndexedRecord", {path});
  int32_t a = LQF_open(path.c_str());
  ASSERT_EQ(LQF_seek(a, "1", 1, 1), 0);
  char buffer[64];
  ASSERT_GT(LQF_read(a, buffer, sizeof buffer, READ_CURRENT | READ_LOCK), 0);
  b.Tell();
  ASSERT_TRUE(b.Hear());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // b is waiting for record 1
  c.Tell();
  EXPECT_TRUE(c.Succeeded());

  auto start = Clock::now();
  ASSERT_EQ(LQF_close(a), 0) << LQF_strerr();
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(b.Succeeded());

  int32_t h = LQF_open(path.c_str());
  EXPECT_EQ(IndexedRecord(h, 1), "from b");
  EXPECT_EQ(IndexedRecord(h, 3), "from c");
  EXPECT_EQ(LQF_close(h), 0);
}

// One of the processes of the test below (arguments: file, seed, number of
// operations, number of shared records): locked reads, each followed by an
// update of a counter in the data after a moment of editing, mixed with plain
// reads; no call may take long.
CHILD_BODY(LocksAndUpdatesSharedRecords) {
  const unsigned seed = static_cast<unsigned>(std::stoul(self.Argument(1)));
  const int operations = std::stoi(self.Argument(2));
  const int shared = std::stoi(self.Argument(3));
  std::mt19937 random(seed);
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (h <= 0 || !self.Hear()) return false;
  Clock::duration slowest{};
  bool ok = true;
  for (int i = 0; i < operations && ok; ++i) {
    const std::string key = Key(static_cast<int>(random() % static_cast<unsigned>(shared)));
    auto start = Clock::now();
    if (random() % 2 == 0) {
      std::string value = LockedRead(h, key);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the record is edited
      std::string next = std::to_string(std::stol(value.empty() ? "-1" : value) + 1);
      ok = !value.empty() &&
           LQF_update(h, next.data(), static_cast<int32_t>(next.size()), key.data(), 8) == 0;
    } else {
      ok = !DataOf(h, key).empty();
    }
    slowest = std::max(slowest, Clock::now() - start);
    if (!ok)
      std::fprintf(stderr, "process %u: error %d on %s\n", seed, LQF_geterrno(), key.c_str());
  }
  if (slowest > kPrompt)
    std::fprintf(stderr, "process %u: a call took %.2f s\n", seed, Seconds(slowest));
  return LQF_close(h) == 0 && ok && slowest < kPrompt;
}

// Several processes read a few shared records with a kept lock, take a moment
// to edit them and update them (a counter in the data), mixed with plain
// reads. No call waits long,
// no update is lost, and the file is sound.
TEST(KeptRecordLock, LockedReadsAndUpdatesBySeveralProcessesNeverStall) {
  constexpr int kProcesses = 4;
  constexpr int kOperations = 1500;
  constexpr int kShared = 3;
  TempDir dir;
  const std::string path = KeyedFile(dir, kShared);
  {
    int32_t h = LQF_open(path.c_str());
    for (int i = 0; i < kShared; ++i) ASSERT_EQ(LQF_update(h, "0", 1, Key(i).data(), 8), 0);
    ASSERT_EQ(LQF_close(h), 0);
  }

  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<ChildProcess>(
        "LocksAndUpdatesSharedRecords",
        std::vector<std::string>{path, std::to_string(p + 1), std::to_string(kOperations),
                                 std::to_string(kShared)}));
  for (auto& child : children) child->Tell();  // all at once
  for (auto& child : children) EXPECT_TRUE(child->Succeeded());

  // Each locked read was followed by its update: the counters add up to the
  // number of locked reads the processes made, which the same seeds repeat.
  long expected = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::mt19937 random(static_cast<unsigned>(p + 1));
    for (int i = 0; i < kOperations; ++i) {
      random();  // the key
      if (random() % 2 == 0) ++expected;
    }
  }
  int32_t h = LQF_open(path.c_str());
  long total = 0;
  for (int i = 0; i < kShared; ++i) total += std::stol(DataOf(h, Key(i)));
  EXPECT_EQ(total, expected);
  ExpectSound(h);
  EXPECT_EQ(LQF_close(h), 0);
}

}  // namespace
