// headerlock_test.cpp - header-lock periods: the change counter and check
// bytes, change detection across processes, the busy header, exclusive
// handles, failures inside the release, and burst mode's flush thread.
#include "storage/headerlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "frame/environment.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "support/faults.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;

constexpr int B = 1024;

uint32_t CounterOf(const Bytes& header) {
  return FileHeader_GetCounter(header.data());
}

struct SharedFile {
  TempDir dir;
  std::string path;

  explicit SharedFile(HeaderLayout layout = {}, int blocks = 4) {
    if (layout.segments.empty()) layout.segments = {{.length = 8}};
    KeyedFileBuilder builder(layout);
    builder.setAutoMapBlocks(false);
    for (int i = 0; i < blocks; ++i) builder.addFreeBlock();
    path = dir.File("shared.dat");
    builder.write(path);
  }
  static int32_t Address(int i) { return 512 + i * B; }
};

// Runs `body` inside a header-lock period of the handle; returns the error.
template <class Body>
int32_t InPeriod(int32_t value, Body&& body) {
  return RaisedBy([&] {
    FileHandle* h = Frame_CheckHandle(value);
    Header_Lock(h);
    body(h);
    Header_Unlock(h);
  });
}

// Changes a block in place (so that it is written back at the period's end).
void Dirty(FileHandle* h, int32_t address, uint8_t byte) {
  CacheBuffer* buffer = Cache_Fetch(h, address, FETCH_ANY);
  Cache_WillChange(buffer);
  buffer->image[10] = byte;
}

class HeaderLockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LQF_CheckLock(1);
    LQF_burst(0);
    Fault_Clear();
  }
};

TEST_F(HeaderLockTest, CounterAdvancesOncePerWriteOfTheHeader) {
  HeaderLayout layout;
  layout.changeCounter = 0x000000FF;
  SharedFile file(layout);
  int32_t value = LQF_open(file.path.c_str());
  // A period that writes three blocks: the header goes out before the first
  // block (counter +1) and again at the end (+1 more).
  ASSERT_EQ(InPeriod(value,
                     [&](FileHandle* h) {
                       for (int i = 0; i < 3; ++i) Dirty(h, SharedFile::Address(i), 0x11);
                     }),
            0);
  Bytes header = ReadFileBytes(file.path, 0, 256);
  EXPECT_EQ(CounterOf(header), 0x101u);
  // 0xFF became 0x100 on the first write: the carry into the second byte.
  // A period that only changes the header image advances it by one.
  ASSERT_EQ(InPeriod(value, [&](FileHandle* h) { h->stateFlags |= HEADER_CHANGED; }), 0);
  EXPECT_EQ(CounterOf(ReadFileBytes(file.path, 0, 256)), 0x102u);
  // A period that changes nothing writes nothing.
  ASSERT_EQ(InPeriod(value, [](FileHandle*) {}), 0);
  EXPECT_EQ(CounterOf(ReadFileBytes(file.path, 0, 256)), 0x102u);
  EXPECT_EQ(LQF_close(value), 0);

  HeaderLayout carry;
  carry.changeCounter = 0x000000FF;
  SharedFile second(carry);
  value = LQF_open(second.path.c_str());
  ASSERT_EQ(InPeriod(value, [](FileHandle* h) { h->stateFlags |= HEADER_CHANGED; }), 0);
  header = ReadFileBytes(second.path, 0, 256);
  EXPECT_EQ(header[36], 0x00);
  EXPECT_EQ(header[37], 0x01);
  EXPECT_EQ(LQF_close(value), 0);
}

TEST_F(HeaderLockTest, CheckBytesAndBytesTheLibraryDoesNotUse) {
  HeaderLayout layout;
  layout.changeCounter = 0x12345678;
  layout.checkBytes = true;
  layout.reserved20 = 0xA1B2C3D4;
  layout.reserved236 = 0x0BADF00D;
  layout.fileFlags = 0x20 | 0x80;
  SharedFile file(layout);
  int32_t value = LQF_open(file.path.c_str());
  for (int round = 0; round < 3; ++round)
    ASSERT_EQ(InPeriod(value, [](FileHandle* h) { h->stateFlags |= HEADER_CHANGED; }), 0);
  Bytes header = ReadFileBytes(file.path, 0, 256);
  EXPECT_EQ(CounterOf(header), 0x1234567Bu);
  EXPECT_TRUE(FileHeader_CheckBytesMatch(header.data()));
  EXPECT_EQ(header[HDR_FILE_FLAGS] & (0x20 | 0x80 | FILE_CHECK_BYTES),
            0x20 | 0x80 | FILE_CHECK_BYTES);
  EXPECT_EQ(Bytes(header.begin() + 20, header.begin() + 24), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(Bytes(header.begin() + 236, header.begin() + 240), (Bytes{0x0B, 0xAD, 0xF0, 0x0D}));
  EXPECT_EQ(LQF_close(value), 0);

  // Check bytes that do not match at open: the next header write clears the
  // flag and zeroes both bytes.
  layout.raw = {{HDR_CHECK_BYTE_2, Bytes{0x99}}};
  SharedFile damaged(layout);
  value = LQF_open(damaged.path.c_str());
  ASSERT_EQ(InPeriod(value, [](FileHandle* h) { h->stateFlags |= HEADER_CHANGED; }), 0);
  header = ReadFileBytes(damaged.path, 0, 256);
  EXPECT_EQ(header[HDR_FILE_FLAGS] & FILE_CHECK_BYTES, 0);
  EXPECT_EQ(header[HDR_FILE_FLAGS] & (0x20 | 0x80), 0x20 | 0x80);
  EXPECT_EQ(header[HDR_CHECK_BYTE_1], 0);
  EXPECT_EQ(header[HDR_CHECK_BYTE_2], 0);
  EXPECT_EQ(LQF_close(value), 0);
}

// Another process: changes block 0 of the shared file in a period of its own.
CHILD_BODY(DirtiesTheFirstBlock) {
  int32_t own = LQF_open(self.Argument(0).c_str());
  bool ok = own != -1 &&
            InPeriod(own, [](FileHandle* h) { Dirty(h, SharedFile::Address(0), 0x77); }) == 0;
  ok = ok && LQF_close(own) == 0;
  self.Tell();
  return ok;
}

// Another process: holds the header byte until the parent has seen it busy.
CHILD_BODY(HoldsTheHeaderByte) {
  int descriptor = Os_OpenFile(self.Argument(0).c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool locked = Os_TryLock(descriptor, HEADER_LOCK_OFFSET, 1);
  self.Tell();
  self.Hear();
  return locked;
}

TEST_F(HeaderLockTest, AnotherProcessesChangeEmptiesTheCache) {
  SharedFile file;
  int32_t value = LQF_open(file.path.c_str());
  ASSERT_EQ(InPeriod(value, [](FileHandle* h) { Cache_Fetch(h, SharedFile::Address(0), 1); }), 0);
  // Nobody changed the file: the block stays cached over the next period.
  bool cached = false;
  ASSERT_EQ(InPeriod(value, [&](FileHandle* h) { cached = Cache_Peek(h, SharedFile::Address(0)); }),
            0);
  EXPECT_TRUE(cached);

  ChildProcess child("DirtiesTheFirstBlock", {file.path});
  ASSERT_TRUE(child.Hear());
  ASSERT_TRUE(child.Succeeded());
  uint8_t seen = 0;
  ASSERT_EQ(InPeriod(value,
                     [&](FileHandle* h) {
                       cached = Cache_Peek(h, SharedFile::Address(0));
                       seen = Cache_Fetch(h, SharedFile::Address(0), 1)->image[10];
                     }),
            0);
  EXPECT_FALSE(cached);
  EXPECT_EQ(seen, 0x77);  // the other process's change, read afresh
  EXPECT_EQ(LQF_close(value), 0);
}

TEST_F(HeaderLockTest, BusyHeaderFailsAfterOneRetryWithCheckLock8) {
  SharedFile file;
  int32_t value = LQF_open(file.path.c_str());
  ChildProcess child("HoldsTheHeaderByte", {file.path});
  ASSERT_TRUE(child.Hear());
  ASSERT_EQ(LQF_CheckLock(8), 1);
  EXPECT_EQ(InPeriod(value, [](FileHandle*) {}), LQF_ERR_HEADER_BUSY);
  EXPECT_STREQ(LQF_strerr(), "File header is busy -- retry later");
  // The close fails the same way and leaves the handle open, marked closing.
  EXPECT_EQ(LQF_close(value), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  ASSERT_NE(HandleOf(value), nullptr);
  EXPECT_TRUE(HandleOf(value)->stateFlags & CLOSING);
  child.Tell();
  ASSERT_TRUE(child.Succeeded());
  EXPECT_EQ(LQF_close(value), 0);
}

TEST_F(HeaderLockTest, ExclusiveHandleNeverLocksAndWritesAtClose) {
  SharedFile file;
  Bytes before = ReadFileBytes(file.path, 0, 256);
  int32_t value = LQF_openEx(file.path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_NE(value, -1);
  // No other open gets in while it is open, and it takes no header lock.
  EXPECT_EQ(Os_OpenFile(file.path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone), OS_OPEN_FAILED);
  ASSERT_EQ(InPeriod(value,
                     [](FileHandle* h) {
                       EXPECT_FALSE(h->stateFlags & HEADER_LOCKED);
                       Dirty(h, SharedFile::Address(1), 0x42);
                       h->stateFlags |= HEADER_CHANGED;
                     }),
            0);
  // Nothing reached the file at the end of the call (read through the
  // handle's own descriptor: on Windows the exclusive open keeps readers out
  // too)...
  int descriptor = HandleOf(value)->fileDescriptor;
  Bytes header(256);
  EXPECT_EQ(Os_ReadAt(descriptor, header.data(), header.size(), 0), 256);
  EXPECT_EQ(header, before);
  uint8_t byte = 0xFF;
  EXPECT_EQ(Os_ReadAt(descriptor, &byte, 1, SharedFile::Address(1) + 10), 1);
  EXPECT_EQ(byte, 0);
  // ...and everything at close.
  EXPECT_EQ(LQF_close(value), 0);
  // One block: the header goes out once, before it.
  EXPECT_EQ(CounterOf(ReadFileBytes(file.path, 0, 256)), CounterOf(before) + 1);
  std::ifstream after(file.path, std::ios::binary);
  after.seekg(SharedFile::Address(1) + 10);
  EXPECT_EQ(after.get(), 0x42);
}

TEST_F(HeaderLockTest, FailedWriteBackTakesThePeriodBackAndReleasesTheHeader) {
  SharedFile file;
  const std::vector<uint8_t> before = ReadFileBytes(file.path);
  int32_t value = LQF_open(file.path.c_str());
  // The journal's write and the header's pass (skip 2), then the block's
  // write is short: the period is taken back and the byte unlocked.
  int32_t error = InPeriod(value, [](FileHandle* h) {
    Dirty(h, SharedFile::Address(2), 0x33);
    Fault_Inject(Fault::ShortWrite, 2);
  });
  EXPECT_EQ(error, LQF_ERR_WRITE);
  FileHandle* h = HandleOf(value);
  EXPECT_FALSE(h->stateFlags & HEADER_LOCKED);
  EXPECT_EQ(h->ownerThread, nullptr);
  int other = Os_OpenFile(file.path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  EXPECT_TRUE(Os_TryLock(other, HEADER_LOCK_OFFSET, 1));
  Os_Close(other);
  // The block is as it was, and so is every other byte but the change
  // counter, which moved on twice (the period's write, its taking back).
  std::vector<uint8_t> after = ReadFileBytes(file.path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(CounterOf(after), CounterOf(before) + 2);
  std::copy_n(before.begin() + 36, 4, after.begin() + 36);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "byte " << i;
  // Nothing of it stays pending: the next period writes nothing.
  EXPECT_EQ(InPeriod(value, [](FileHandle*) {}), 0);
  EXPECT_EQ(CounterOf(ReadFileBytes(file.path, 0, 256)), CounterOf(before) + 2);
  EXPECT_EQ(LQF_close(value), 0);
}

TEST_F(HeaderLockTest, IsCurrent) {
  SharedFile file;
  int32_t value = LQF_open(file.path.c_str());
  FileHandle* h = HandleOf(value);
  bool current = false;
  // Unchanged file: current (after reading the header).
  ASSERT_EQ(RaisedBy([&] { current = Header_IsCurrent(h); }), 0);
  EXPECT_TRUE(current);
  // Under the lock it is current without any I/O: a failing read would show.
  ASSERT_EQ(InPeriod(value,
                     [&](FileHandle* held) {
                       Fault_Inject(Fault::SeekFailure);
                       current = Header_IsCurrent(held);
                       Fault_Clear();
                     }),
            0);
  EXPECT_TRUE(current);
  // Changed by another handle: not current.
  int32_t writer = LQF_open(file.path.c_str());
  ASSERT_EQ(InPeriod(writer, [](FileHandle* w) { w->stateFlags |= HEADER_CHANGED; }), 0);
  const int64_t reads = Fault_CallCounts().reads;
  ASSERT_EQ(RaisedBy([&] { current = Header_IsCurrent(h); }), 0);
  EXPECT_FALSE(current);
  // On a local file system the header's view shows the write without a read.
  if (h->headerView != nullptr) {
    EXPECT_EQ(Fault_CallCounts().reads, reads);
  }
  // A header that cannot be read is an error, not an answer.
  Fault_Inject(Fault::ShortRead);
  EXPECT_EQ(RaisedBy([&] { Header_IsCurrent(h); }), LQF_ERR_READ);
  Fault_Inject(Fault::SeekFailure);
  EXPECT_EQ(RaisedBy([&] { Header_IsCurrent(h); }), LQF_ERR_SEEK);
  EXPECT_EQ(LQF_close(writer), 0);
  EXPECT_EQ(LQF_close(value), 0);
}

TEST_F(HeaderLockTest, ReloadSeesNewSegmentsAndRecordCount) {
  SharedFile file;
  int32_t reader = LQF_open(file.path.c_str());
  int32_t writer = LQF_open(file.path.c_str());
  ASSERT_EQ(InPeriod(writer,
                     [](FileHandle* w) {
                       w->headerImage[HDR_HIGHEST_SEGMENT] = 1;
                       Bytes_Put32(&w->headerImage[HDR_RECORD_COUNT], 42);
                       w->stateFlags |= HEADER_CHANGED;
                     }),
            0);
  FileHandle* h = HandleOf(reader);
  ASSERT_EQ(InPeriod(reader, [](FileHandle*) {}), 0);
  EXPECT_EQ(h->sizeLimit, static_cast<int32_t>(std::filesystem::file_size(file.path)));
  EXPECT_EQ(h->recordCount, 42);
  LQF_close(writer);
  LQF_close(reader);
}

// Waits (polling, never as a means of ordering) until `done` holds.
template <class Done>
bool Eventually(Done&& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(HeaderLockTest, FlushThreadFollowsBurstModeAndOpenFiles) {
  SharedFile file;
  Environment& environment = *Env_Current();
  ASSERT_EQ(LQF_burst(1), 0);
  ASSERT_EQ(environment.flushThreadRunning.load(), 0);
  int32_t value = LQF_open(file.path.c_str());
  EXPECT_EQ(environment.flushThreadRunning.load(), 1);  // started by the open
  int32_t generation = environment.generation.load();
  EXPECT_TRUE(Eventually([&] { return environment.generation.load() > generation; }));
  // Switched off: the thread ends after its pass.
  ASSERT_EQ(LQF_burst(0), 1);
  EXPECT_TRUE(Eventually([&] { return environment.flushThreadRunning.load() == 0; }));
  // On again: the next open starts a new one, and the last close ends it.
  ASSERT_EQ(LQF_burst(1), 0);
  int32_t second = LQF_open(file.path.c_str());
  EXPECT_EQ(environment.flushThreadRunning.load(), 1);
  EXPECT_EQ(LQF_close(value), 0);
  EXPECT_EQ(LQF_close(second), 0);
  EXPECT_TRUE(Eventually([&] { return environment.flushThreadRunning.load() == 0; }));
}

TEST_F(HeaderLockTest, BurstModeTrustsTheViewWithinOneGeneration) {
  SharedFile file;
  Environment& environment = *Env_Current();
  ASSERT_EQ(LQF_burst(1), 0);
  int32_t value = LQF_open(file.path.c_str());
  FileHandle* h = HandleOf(value);
  // Confirm the view right after a pass, then check it again at once with a
  // failing read injected: it must not be needed. Retried over a few passes in
  // case a pass lands between the two checks.
  bool trusted = false;
  for (int attempt = 0; attempt < 20 && !trusted; ++attempt) {
    int32_t generation = environment.generation.load();
    ASSERT_TRUE(Eventually([&] { return environment.generation.load() != generation; }));
    ASSERT_EQ(RaisedBy([&] { Header_IsCurrent(h); }), 0);
    Fault_Inject(Fault::SeekFailure);
    int32_t error = RaisedBy([&] { Header_IsCurrent(h); });
    Fault_Clear();
    trusted = error == 0 && h->generationSeen == environment.generation.load();
  }
  EXPECT_TRUE(trusted);
  EXPECT_EQ(LQF_close(value), 0);
}

}  // namespace
