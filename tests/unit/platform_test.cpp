// platform_test.cpp - the OS layer: byte-range locks that belong to one open
// file, the exclusive open, read-only descriptors and injected faults.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "support/faults.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// Equals 2^31 + 256, which a signed 32-bit offset cannot hold. It also lies far past the end of
// the small files made here, so these tests need locks on ranges that no file bytes back.
constexpr uint64_t kHeaderByte = 0x80000100ull;  // above 2^31, as the file format's locks

// The stream is a temporary, so it is flushed and closed at the end of that statement. No stray
// open of the file is left to upset the exclusive opens or the lengths checked later.
std::string MakeFile(const TempDir& dir, size_t size = 1024) {
  std::string name = dir.File("data.dat");
  std::ofstream(name, std::ios::binary) << std::string(size, 'x');
  return name;
}

// Opens the file and finds the header byte busy; once the parent has
// unlocked it, takes it.
CHILD_BODY(PlatformLockWaiter) {
  int own = Os_OpenFile(self.Argument(0).c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  // The test on own comes first, so a failed open counts as a failed check instead of passing an
  // error code to the lock call.
  bool refusedWhileHeld = own > 0 && !Os_TryLock(own, kHeaderByte, 1);
  // Told only after the refused attempt: the parent unlocks on this signal, and an earlier one
  // would let the unlock race with the attempt.
  self.Tell();
  if (!self.Hear()) return false;  // parent has unlocked
  bool takenAfterwards = Os_TryLock(own, kHeaderByte, 1);
  return refusedWhileHeld && takenAfterwards;
}

// Compares with the exact code, so a missing file, which gives OS_NOT_FOUND, does not pass as a
// refusal.
CHILD_BODY(PlatformOpenRefused) {
  return Os_OpenFile(self.Argument(0).c_str(), OsAccess::ReadWrite, OsShare::DenyNone) ==
         OS_OPEN_FAILED;
}

TEST(PlatformLocks, TwoDescriptorsOfOneProcessExcludeEachOther) {
  TempDir dir;
  std::string name = MakeFile(dir);
  int first = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  int second = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(Os_TryLock(first, kHeaderByte, 1));
  // Classic POSIX record locks belong to the process and would grant this one; the lock has to
  // belong to the open instead.
  EXPECT_FALSE(Os_TryLock(second, kHeaderByte, 1));
  // Ranges that do not overlap are independent.
  EXPECT_TRUE(Os_TryLock(second, kHeaderByte + 1, 4));
  Os_Unlock(first, kHeaderByte, 1);
  EXPECT_TRUE(Os_TryLock(second, kHeaderByte, 1));
  Os_Close(first);
  Os_Close(second);
}

// With process-owned POSIX record locks, closing any descriptor of a file drops all the process's
// locks on it. The bystander never locks anything, so its close must leave the holder's lock in
// place.
TEST(PlatformLocks, ClosingOneDescriptorKeepsAnothersLock) {
  TempDir dir;
  std::string name = MakeFile(dir);
  int holder = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  int bystander = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_TRUE(Os_TryLock(holder, kHeaderByte, 1));
  Os_Close(bystander);
  int third = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  EXPECT_FALSE(Os_TryLock(third, kHeaderByte, 1));
  Os_Close(holder);  // closing the holder does release its locks
  EXPECT_TRUE(Os_TryLock(third, kHeaderByte, 1));
  Os_Close(third);
}

TEST(PlatformLocks, ChildProcessSeesTheLock) {
  TempDir dir;
  std::string name = MakeFile(dir);
  int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_TRUE(Os_TryLock(descriptor, kHeaderByte, 1));
  ChildProcess child("PlatformLockWaiter", {name});
  ASSERT_TRUE(child.Hear());
  // The unlock must come before Tell, since the child tries the byte again as soon as it hears and
  // expects to get it.
  Os_Unlock(descriptor, kHeaderByte, 1);
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
  Os_Close(descriptor);
}

TEST(PlatformOpen, ExclusiveOpenKeepsOthersOut) {
  TempDir dir;
  std::string name = MakeFile(dir);
  int exclusive = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyAll);
  ASSERT_GT(exclusive, 0);
  EXPECT_EQ(Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone), OS_OPEN_FAILED);
  EXPECT_EQ(Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone), OS_OPEN_FAILED);
  // The same refusal seen from another process, which bookkeeping inside this process alone could
  // not bring about.
  EXPECT_TRUE(ChildProcess("PlatformOpenRefused", {name}).Succeeded());
  Os_Close(exclusive);
  // Once it is closed, opens work again; and an exclusive open fails while
  // another open exists.
  int shared = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_GT(shared, 0);
  // The exclusion works both ways: DenyAll is refused even though the earlier open was made with
  // DenyNone.
  EXPECT_EQ(Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyAll), OS_OPEN_FAILED);
  Os_Close(shared);
}

TEST(PlatformOpen, MissingFileIsToldApart) {
  TempDir dir;
  EXPECT_EQ(Os_OpenFile(dir.File("absent").c_str(), OsAccess::ReadWrite, OsShare::DenyNone),
            OS_NOT_FOUND);
  EXPECT_EQ(Os_OpenFile(dir.path.string().c_str(), OsAccess::ReadWrite, OsShare::DenyNone),
            OS_OPEN_FAILED);  // a directory exists but is no data file
}

TEST(PlatformOpen, CreateFailsWhenTheFileExists) {
  TempDir dir;
  std::string name = dir.File("new.dat");
  int created = Os_CreateFile(name.c_str());
  ASSERT_GT(created, 0);
  EXPECT_EQ(Os_CreateFile(name.c_str()), OS_OPEN_FAILED);
  Os_Close(created);
}

TEST(PlatformOpen, ReadOnlyOpenRefusesWritesButLocksExclusively) {
  TempDir dir;
  std::string name = MakeFile(dir);
  int reader = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  int writer = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_GT(reader, 0);
  char byte = 'y';
  EXPECT_EQ(Os_WriteAt(reader, &byte, 1, 0), -1);
  // The variable still holds 'y' here, so reading back 'x' shows both that the read filled it and
  // that the refused write changed nothing.
  EXPECT_EQ(Os_ReadAt(reader, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  // The reader's lock keeps out a writer's lock on the same byte.
  EXPECT_TRUE(Os_TryLock(reader, kHeaderByte, 1));
  // A plain POSIX write lock needs a descriptor open for writing, so the reader's exclusive lock
  // cannot rest on that call alone.
  EXPECT_FALSE(Os_TryLock(writer, kHeaderByte, 1));
  Os_Close(reader);
  Os_Close(writer);
}

TEST(PlatformIo, PositionalReadWriteAndLength) {
  TempDir dir;
  std::string name = MakeFile(dir, 100);
  int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  EXPECT_EQ(Os_Length(descriptor), 100);
  // Bytes 98 and 99 are overwritten and 100 and 101 appended, so the length becomes 98 + 4 = 102.
  EXPECT_EQ(Os_WriteAt(descriptor, "abcd", 4, 98), 4);
  EXPECT_EQ(Os_Length(descriptor), 102);
  char buffer[8] = {};
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 8, 98), 4);  // short at the end of the file
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // A read wholly past the end yields 0 and is no error, while a negative offset has a code of its
  // own.
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 8, 5000), 0);
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 8, -1), OS_SEEK_FAILED);
  Os_Close(descriptor);
}

TEST(PlatformIo, TruncateSyncRenameAndExists) {
  TempDir dir;
  std::string name = MakeFile(dir, 100);
  int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_GT(descriptor, 0);
  // Cut first, so that bytes 40 to 63, once 'x', must come back as zeros when the file grows to 64
  // again.
  EXPECT_TRUE(Os_Truncate(descriptor, 40));
  EXPECT_EQ(Os_Length(descriptor), 40);
  EXPECT_TRUE(Os_Truncate(descriptor, 64));  // extended with zeros
  char tail[24] = {1};
  EXPECT_EQ(Os_ReadAt(descriptor, tail, sizeof tail, 40), 24);
  EXPECT_EQ(std::string(tail, sizeof tail), std::string(24, '\0'));
  EXPECT_TRUE(Os_Sync(descriptor));
  // A read-only descriptor cuts nothing.
  int reader = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  EXPECT_FALSE(Os_Truncate(reader, 0));
  EXPECT_EQ(Os_Length(reader), 64);
  Os_Close(reader);
  Os_Close(descriptor);
  // A rename replaces a file of the new name.
  std::string target = dir.File("target.dat");
  std::ofstream(target, std::ios::binary) << "earlier";
  EXPECT_TRUE(Os_Exists(target.c_str()));
  EXPECT_TRUE(Os_Rename(name.c_str(), target.c_str()));
  EXPECT_FALSE(Os_Exists(name.c_str()));
  int renamed = Os_OpenFile(target.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  // 64 is the length of the renamed file; the replaced one held the 7 bytes of "earlier".
  EXPECT_EQ(Os_Length(renamed), 64);
  Os_Close(renamed);
  EXPECT_FALSE(Os_Rename(dir.File("absent").c_str(), target.c_str()));
  EXPECT_TRUE(Os_Exists(dir.path.string().c_str()));  // anything, a folder too
}

TEST(PlatformIo, InjectedFaultsHitOnceAfterTheirSkipCount) {
  TempDir dir;
  std::string name = MakeFile(dir, 64);
  int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  char buffer[16];

  // A skip count of 1 lets one read pass; the next gets half of its 16 bytes, and the fault is
  // then used up.
  Fault_Inject(Fault::ShortRead, 1);
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), 16);  // skipped
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), 8);   // the fault
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), 16);  // gone again

  Fault_Inject(Fault::ShortWrite);
  EXPECT_EQ(Os_WriteAt(descriptor, buffer, 16, 0), 8);
  EXPECT_EQ(Os_WriteAt(descriptor, buffer, 16, 0), 16);

  Fault_Inject(Fault::SeekFailure);
  EXPECT_EQ(Os_WriteAt(descriptor, buffer, 16, 0), OS_SEEK_FAILED);
  // Injected again because the write above consumed the first one; reads and writes both answer to
  // this fault.
  Fault_Inject(Fault::SeekFailure);
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), OS_SEEK_FAILED);
  EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), 16);

  Fault_Inject(Fault::ShortRead, 5);
  Fault_Clear();
  // Eight reads go past the sixth, which the fault would have hit after skipping five, so one that
  // outlived Fault_Clear would show.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Os_ReadAt(descriptor, buffer, 16, 0), 16);
  Os_Close(descriptor);
}

TEST(PlatformNames, CurrentDirectoryAndCanonicalPath) {
  TempDir dir;
  std::string name = MakeFile(dir);
  char current[4096];
  ASSERT_TRUE(Os_CurrentDirectory(current, sizeof current));
  EXPECT_TRUE(std::filesystem::path(current).is_absolute()) << current;
  char tiny[2];
  // Two bytes hold one character and the terminator; a longer path must be refused, not cut short.
  EXPECT_FALSE(Os_CurrentDirectory(tiny, sizeof tiny));
  // Leaves the folder and enters it again by name, so the text differs from name while the file is
  // the same.
  std::string dotted = dir.path.string() + "/../" + dir.path.filename().string() + "/data.dat";
  EXPECT_EQ(Os_CanonicalPath(dotted.c_str()), std::filesystem::canonical(name).string());
  EXPECT_EQ(Os_CanonicalPath(dir.File("absent").c_str()), "");
}

}  // namespace
