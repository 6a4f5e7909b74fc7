// reclock_test.cpp - record locks: the pending lock, kept locks in chunks,
// the lock behaviour setting, other handles and other processes.
#include "storage/reclock.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixture/keyed_fixture.h"
#include "frame/environment.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

struct LockFile {
  TempDir dir;
  std::string path;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  LockFile() {
    fixture::HeaderLayout layout;
    layout.segments = {{.length = 8}};
    path = dir.File("locks.dat");
    fixture::KeyedFileBuilder(layout).write(path);
    value = LQF_open(path.c_str());
    handle = HandleOf(value);
  }
  ~LockFile() {
    if (HandleOf(value) != nullptr) LQF_close(value);
  }
};

// Whether a separate descriptor could lock the record's range now.
bool FreeForOthers(const std::string& path, int32_t address, int32_t length = 1) {
  int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool free = Os_TryLock(descriptor, RECORD_LOCK_BASE + static_cast<uint32_t>(address),
                         static_cast<uint64_t>(length));
  Os_Close(descriptor);
  return free;
}

int32_t LockingCall(FileHandle* h, int32_t address, int32_t length = 1) {
  h->stateFlags |= LOCK_RECORDS;
  return RecLock_Lock(h, address, length);
}

int ChunkCount(const FileHandle* h) {
  int chunks = 0;
  for (const LockChunk* chunk = &h->heldLocks; chunk; chunk = chunk->nextChunk) ++chunks;
  return chunks;
}

class RecLockTest : public ::testing::Test {
 protected:
  void TearDown() override { LQF_CheckLock(1); }
};

TEST_F(RecLockTest, PendingLockMovesToTheNextRecord) {
  LockFile file;
  FileHandle* h = file.handle;
  ASSERT_EQ(LockingCall(h, 1000), 0);
  EXPECT_EQ(h->pendingLockAddress, 1000);
  EXPECT_FALSE(FreeForOthers(file.path, 1000));
  EXPECT_EQ(LockingCall(h, 1000, 50), 0);  // the same address: nothing changes
  EXPECT_EQ(h->pendingLockLength, 1);
  ASSERT_EQ(LockingCall(h, 2000), 0);
  EXPECT_TRUE(FreeForOthers(file.path, 1000));
  EXPECT_FALSE(FreeForOthers(file.path, 2000));
  RecLock_DropPending(h);
  EXPECT_EQ(h->pendingLockLength, 0);
  EXPECT_TRUE(FreeForOthers(file.path, 2000));
}

TEST_F(RecLockTest, PlainCallsLockOnlyWithoutCheckLockBit1) {
  LockFile file;
  FileHandle* h = file.handle;
  h->stateFlags &= static_cast<uint16_t>(~LOCK_RECORDS);
  ASSERT_EQ(RecLock_Lock(h, 1000, 1), 0);  // checkLock 1: a plain read locks nothing
  EXPECT_EQ(h->pendingLockLength, 0);
  EXPECT_TRUE(FreeForOthers(file.path, 1000));
  ASSERT_EQ(LQF_CheckLock(2), 1);
  ASSERT_EQ(RecLock_Lock(h, 1000, 1), 0);
  EXPECT_EQ(h->pendingLockLength, 1);
  EXPECT_FALSE(FreeForOthers(file.path, 1000));
  RecLock_DropPending(h);
}

// Another process: locks record 1000 until the parent says so, then unlocks
// it (and ends).
CHILD_BODY(LocksRecord1000) {
  int descriptor = Os_OpenFile(self.Argument(0).c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool locked = Os_TryLock(descriptor, RECORD_LOCK_BASE + 1000, 1);
  self.Tell();
  self.Hear();
  Os_Unlock(descriptor, RECORD_LOCK_BASE + 1000, 1);
  return locked;
}

// Another process: finds record 7000 locked, then (once told) free.
CHILD_BODY(FindsRecord7000BusyThenFree) {
  int descriptor = Os_OpenFile(self.Argument(0).c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool busyBefore = !Os_TryLock(descriptor, RECORD_LOCK_BASE + 7000, 1);
  self.Tell();
  self.Hear();
  bool freeAfter = Os_TryLock(descriptor, RECORD_LOCK_BASE + 7000, 1);
  return busyBefore && freeAfter;
}

TEST_F(RecLockTest, BusyRecordFailsAtOnceWithCheckLock4) {
  LockFile file;
  ChildProcess child("LocksRecord1000", {file.path});
  ASSERT_TRUE(child.Hear());
  ASSERT_EQ(LQF_CheckLock(4), 1);
  EXPECT_EQ(LockingCall(file.handle, 1000), LQF_ERR_BUSY);
  EXPECT_EQ(file.handle->pendingLockLength, 0);
  EXPECT_EQ(RaisedBy([&] {
              file.handle->stateFlags |= LOCK_RECORDS;
              RecLock_LockOrFail(file.handle, 1000);
            }),
            LQF_ERR_BUSY);
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
  EXPECT_EQ(LockingCall(file.handle, 1000), 0);
  RecLock_DropPending(file.handle);
}

TEST_F(RecLockTest, WaitsForABusyRecordThatIsReleased) {
  LockFile file;
  ChildProcess child("LocksRecord1000", {file.path});
  ASSERT_TRUE(child.Hear());
  std::thread release([&] { child.Tell(); });
  EXPECT_EQ(LockingCall(file.handle, 1000), 0);  // checkLock 1: waits instead of failing
  release.join();
  EXPECT_TRUE(child.Succeeded());
  EXPECT_EQ(file.handle->pendingLockAddress, 1000);
  RecLock_DropPending(file.handle);
}

TEST_F(RecLockTest, LockKeptByAnotherHandleOfThisProcessCounts) {
  LockFile file;
  int32_t secondValue = LQF_open(file.path.c_str());
  FileHandle* second = HandleOf(secondValue);
  ASSERT_EQ(LockingCall(second, 3000), 0);
  RecLock_Keep(second);
  ASSERT_EQ(LQF_CheckLock(4), 1);  // would fail at once if it were another's lock
  EXPECT_EQ(LockingCall(file.handle, 3000), 0);
  EXPECT_EQ(file.handle->pendingLockLength, 0);  // nothing recorded
  EXPECT_FALSE(RecLock_IsHeld(file.handle, 3000));
  EXPECT_EQ(LQF_close(secondValue), 0);  // releases the kept lock
  EXPECT_TRUE(FreeForOthers(file.path, 3000));
}

TEST_F(RecLockTest, KeptLocksLiveInChunksOfTwenty) {
  LockFile file;
  FileHandle* h = file.handle;
  Environment* environment = h->environment;
  int32_t generation = environment->generation.load();
  for (int32_t i = 1; i <= 21; ++i) {
    ASSERT_EQ(LockingCall(h, 1000 + i), 0);
    RecLock_Keep(h);
  }
  EXPECT_EQ(environment->generation.load(), generation + 21);
  EXPECT_EQ(h->pendingLockLength, 0);
  EXPECT_EQ(ChunkCount(h), 2);
  EXPECT_EQ(h->heldLocks.count, 20);
  EXPECT_EQ(h->heldLocks.nextChunk->count, 1);
  for (int32_t i = 1; i <= 21; ++i) EXPECT_TRUE(RecLock_IsHeld(h, 1000 + i));
  // A kept address is not locked twice.
  EXPECT_EQ(LockingCall(h, 1005), 0);
  EXPECT_EQ(h->pendingLockLength, 0);

  // Releasing the second chunk's only entry frees that chunk.
  RecLock_Release(h, 1021);
  EXPECT_EQ(ChunkCount(h), 1);
  EXPECT_TRUE(FreeForOthers(file.path, 1021));
  EXPECT_FALSE(RecLock_IsHeld(h, 1021));
  // One from the middle of the first chunk: the rest stay held.
  RecLock_Release(h, 1007);
  EXPECT_FALSE(RecLock_IsHeld(h, 1007));
  EXPECT_EQ(h->heldLocks.count, 19);
  EXPECT_TRUE(RecLock_IsHeld(h, 1020));

  // Release with 0 and no current record, or at the pending lock, does nothing.
  h->currentAddress = 0;
  RecLock_Release(h, 0);
  EXPECT_EQ(h->heldLocks.count, 19);
  ASSERT_EQ(LockingCall(h, 5000), 0);
  RecLock_Release(h, 5000);
  EXPECT_EQ(h->pendingLockAddress, 5000);
  EXPECT_FALSE(FreeForOthers(file.path, 5000));
  // Release with 0 takes the current record.
  h->currentAddress = 1001;
  RecLock_Release(h, 0);
  EXPECT_FALSE(RecLock_IsHeld(h, 1001));

  // -1 releases every kept lock and leaves only the first chunk.
  for (int32_t i = 30; i < 55; ++i) {
    ASSERT_EQ(LockingCall(h, 1000 + i), 0);
    RecLock_Keep(h);
  }
  EXPECT_EQ(ChunkCount(h), 3);
  ASSERT_EQ(LockingCall(h, 5000), 0);  // pending again (the keeps above dropped it)
  RecLock_Release(h, -1);
  EXPECT_EQ(ChunkCount(h), 1);
  EXPECT_EQ(h->heldLocks.count, 0);
  for (int32_t i = 2; i < 55; ++i) EXPECT_TRUE(FreeForOthers(file.path, 1000 + i)) << i;
  EXPECT_EQ(h->pendingLockAddress, 5000);  // the pending lock is untouched
  RecLock_DropPending(h);
}

TEST_F(RecLockTest, CloseReleasesKeptLocksForOtherProcesses) {
  LockFile file;
  ASSERT_EQ(LockingCall(file.handle, 7000), 0);
  RecLock_Keep(file.handle);
  ChildProcess child("FindsRecord7000BusyThenFree", {file.path});
  ASSERT_TRUE(child.Hear());
  EXPECT_EQ(LQF_close(file.value), 0);
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
}

}  // namespace
