// windows_test.cpp - what only the Windows build has: names with drive
// letters, rooted names, short names and the current directory; the share
// modes of an exclusive open; LockFile locks between two handles of one
// process and against any other Windows handle; thread attach and detach
// through the entry routine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/names.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "support/frame_support.h"
#include "support/library.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string WriteKeyedFile(const std::string& path) {
  fixture::HeaderLayout layout;
  layout.segments = {{.length = 8}};
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

std::string ShortPath(const std::string& name) {
  char buffer[MAX_PATH];
  DWORD length = GetShortPathNameA(name.c_str(), buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
}

// The path a handle keeps for an open of `name`; "error N" when it fails.
std::string OpenedAs(const std::string& name) {
  int32_t handle = LQF_open(name.c_str());
  if (handle == -1) return "error " + std::to_string(LQF_geterrno());
  std::string path = HandleOf(handle)->path.data();
  EXPECT_EQ(LQF_close(handle), 0);
  return path;
}

// Runs with the current directory set to `directory`.
struct InDirectory {
  fs::path previous = fs::current_path();
  explicit InDirectory(const fs::path& directory) { fs::current_path(directory); }
  ~InDirectory() { fs::current_path(previous); }
};

// --- Names -------------------------------------------------------------------

class WindowsNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder whose long name has a short form different from it.
    folder = dir.path / "Long Folder Name";
    fs::create_directory(folder);
    file = WriteKeyedFile((folder / "customer file.dat").string());
  }
  TempDir dir;
  fs::path folder;
  std::string file;
};

TEST_F(WindowsNames, RelativeAndRootedNamesOpenTheShortFormOfTheFullName) {
  std::string shortName = ShortPath(file);
  ASSERT_FALSE(shortName.empty());
  ASSERT_NE(shortName, file);
  InDirectory here(dir.path);
  EXPECT_EQ(OpenedAs("Long Folder Name\\customer file.dat"), shortName);
  // A name rooted at the current drive: composed with the drive of the
  // current directory.
  std::string rooted = file.substr(2);
  ASSERT_EQ(rooted.front(), '\\');
  EXPECT_EQ(OpenedAs(rooted), shortName);
  // From inside the folder.
  InDirectory inside(folder);
  EXPECT_EQ(OpenedAs("customer file.dat"), shortName);
}

TEST_F(WindowsNames, NamesWithADriveLetterOpenUnchanged) {
  ASSERT_EQ(file[1], ':');
  EXPECT_EQ(OpenedAs(file), file);  // not shortened
  // A drive letter with a relative name: the drive's current directory.
  InDirectory here(folder);
  std::string drive = file.substr(0, 2);
  EXPECT_EQ(OpenedAs(drive + "customer file.dat"), drive + "customer file.dat");
}

TEST_F(WindowsNames, MissingFilesAndWildcardsAreNotOpened) {
  InDirectory here(folder);
  EXPECT_EQ(OpenedAs("absent.dat"), "error 33");
  // A wildcard in a name never opens another file that matches it: the
  // system refuses the name.
  EXPECT_EQ(OpenedAs("customer*.dat"), "error 1");
  EXPECT_EQ(OpenedAs("customer file.da?"), "error 1");
  EXPECT_EQ(Name_ShortForm((folder / "customer*.dat").string()), "");
}

TEST_F(WindowsNames, ShortFormPieceByPieceMatchesTheSystemsShortForm) {
  // The piece-by-piece form (each directory found by a directory search) is
  // the one the system gives for the whole name.
  std::string pieces = Name_ShortFormByPieces(file);
  EXPECT_EQ(pieces, ShortPath(file));
  EXPECT_EQ(Name_ShortFormByPieces((folder / "absent.dat").string()), "");
  EXPECT_EQ(Name_ShortFormByPieces(""), "");
}

TEST(WindowsPlatform, CurrentDirectoryHasADriveAndNoTrailingSeparator) {
  char current[MAX_PATH];
  ASSERT_TRUE(Os_CurrentDirectory(current, sizeof current));
  std::string text = current;
  EXPECT_EQ(text[1], ':');
  EXPECT_EQ(text.back() == '\\', text.size() == 3);  // only the root ends with "\"
  char tiny[3];
  EXPECT_FALSE(Os_CurrentDirectory(tiny, sizeof tiny));
}

// --- Share modes ---------------------------------------------------------------

// Opens a file as any Windows program would, sharing reading and writing.
HANDLE OpenShared(const std::string& path, DWORD access = GENERIC_READ) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

CHILD_BODY(WindowsOpenIsRefused) {
  int32_t handle = LQF_open(self.Argument(0).c_str());
  return handle == -1 && LQF_geterrno() == LQF_ERR_OPEN;
}

TEST(WindowsShareModes, ExclusiveOpenDeniesReadingAndWritingToEveryone) {
  TempDir dir;
  std::string path = WriteKeyedFile(dir.File("x.dat"));
  int32_t exclusive = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_GT(exclusive, 0);
  // Not even a reader of this process gets in, nor another process.
  HANDLE reader = OpenShared(path);
  EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(std::ifstream(path).is_open());
  EXPECT_EQ(LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
  EXPECT_TRUE(ChildProcess("WindowsOpenIsRefused", {path}).Succeeded());
  EXPECT_EQ(LQF_close(exclusive), 0);
  // Deny-none opens share the file with each other and with other programs,
  // and keep an exclusive open out.
  int32_t first = LQF_open(path.c_str());
  int32_t second = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  HANDLE other = OpenShared(path, GENERIC_READ | GENERIC_WRITE);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_OPEN);
  CloseHandle(other);
  EXPECT_EQ(LQF_close(first), 0);
  EXPECT_EQ(LQF_close(second), 0);
}

TEST(WindowsShareModes, ChildProcessesInheritNoDescriptorOfTheLibrary) {
  TempDir dir;
  std::string path = WriteKeyedFile(dir.File("x.dat"));
  int32_t exclusive = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_GT(exclusive, 0);
  // A child started while the file is open exclusively, still running when
  // it is closed: had it inherited the descriptor, the file would stay shut.
  ChildProcess child("WindowsWaitsThenOpens", {path});
  ASSERT_TRUE(child.Hear());
  EXPECT_EQ(LQF_close(exclusive), 0);
  int32_t again = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  EXPECT_GT(again, 0);
  EXPECT_EQ(LQF_close(again), 0);
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
}

CHILD_BODY(WindowsWaitsThenOpens) {
  self.Tell();
  if (!self.Hear()) return false;
  int32_t handle = LQF_open(self.Argument(0).c_str());
  return handle > 0 && LQF_close(handle) == 0;
}

// --- LockFile ---------------------------------------------------------------------

TEST(WindowsLocks, HeaderAndRecordLocksAreLockFileRangesAbove2GiB) {
  TempDir dir;
  std::string path = WriteKeyedFile(dir.File("x.dat"));
  int32_t first = LQF_open(path.c_str());
  int32_t second = LQF_open(path.c_str());
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  HANDLE other = OpenShared(path, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RaisedBy([&] {
              FileHandle* h = Frame_CheckHandle(first);
              Header_Lock(h);
              EXPECT_TRUE(h->stateFlags & HEADER_LOCKED);
              // The other handle of this process, and any other Windows
              // handle, find the header byte (0x80000100) taken...
              EXPECT_FALSE(Os_TryLock(HandleOf(second)->fileDescriptor, HEADER_LOCK_OFFSET, 1));
              EXPECT_FALSE(LockFile(other, 0x80000100, 0, 1, 0));
              // ...and a record lock at 0x80000000 + its address likewise.
              h->stateFlags |= LOCK_RECORDS;
              EXPECT_EQ(RecLock_Lock(h, 4096, 1), 0);
              EXPECT_FALSE(LockFile(other, 0x80000000 + 4096, 0, 1, 0));
              EXPECT_TRUE(LockFile(other, 0x80000000 + 4097, 0, 1, 0));
              UnlockFile(other, 0x80000000 + 4097, 0, 1, 0);
              // The locks lie beyond the data: the header stays readable.
              char header[8];
              DWORD read = 0;
              EXPECT_TRUE(ReadFile(other, header, sizeof header, &read, nullptr));
              EXPECT_EQ(std::string(header, read), "[Tzrkey]");
              Header_Unlock(h);
            }),
            0);
  // Released at the end of the call.
  EXPECT_TRUE(LockFile(other, 0x80000100, 0, 1, 0));
  EXPECT_TRUE(LockFile(other, 0x80000000 + 4096, 0, 1, 0));
  CloseHandle(other);
  EXPECT_EQ(LQF_close(first), 0);
  EXPECT_EQ(LQF_close(second), 0);
}

TEST(WindowsLocks, ReadOnlyDescriptorsLockExclusively) {
  TempDir dir;
  std::string path = WriteKeyedFile(dir.File("x.dat"));
  int first = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  int second = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(Os_TryLock(first, HEADER_LOCK_OFFSET, 1));
  EXPECT_FALSE(Os_TryLock(second, HEADER_LOCK_OFFSET, 1));
  char byte = 'x';
  EXPECT_EQ(Os_WriteAt(first, &byte, 1, 0), -1);  // read only all the same
  Os_Close(first);                                // closing releases its locks
  EXPECT_TRUE(Os_TryLock(second, HEADER_LOCK_OFFSET, 1));
  Os_Close(second);
}

// --- Thread attach and detach -------------------------------------------------------

// The thread identifiers of the thread registry.
std::vector<uint32_t> RegisteredThreads() {
  Environment& environment = Env_Process();
  Env_LockList(&environment);
  std::vector<uint32_t> ids;
  for (ThreadRecord* record = environment.threadRegistry; record != nullptr; record = record->next)
    ids.push_back(record->threadId);
  Env_UnlockList(&environment);
  return ids;
}

bool Registered(DWORD threadId) {
  return std::ranges::count(RegisteredThreads(), threadId) == 1;
}

TEST(WindowsEntryRoutine, ThreadsAreAttachedAtTheirStartAndDetachedAtTheirEnd) {
  // A thread that never calls the library has a context from its start (the
  // attach), and loses it at its end (the detach).
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, finish = false;
  DWORD id = 0;
  size_t before = RegisteredThreads().size();
  std::thread thread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    id = GetCurrentThreadId();
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return finish; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_TRUE(Registered(id));
  EXPECT_EQ(RegisteredThreads().size(), before + 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
  }
  changed.notify_all();
  thread.join();
  EXPECT_FALSE(Registered(id));
  EXPECT_EQ(RegisteredThreads().size(), before);
}

TEST(WindowsEntryRoutine, TheDllStartsAndEndsWithThreadsComingAndGoing) {
  // LQFIO32.dll's DllMain: threads that start and end while it is loaded,
  // each using it, and one that outlives it.
  SharedLibrary library(LQF_SHARED_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded()) << SharedLibrary::Error();
  auto deffh = library.Symbol<int32_t(LQF_CALL*)(int32_t)>("LQF_deffh");
  auto geterrno = library.Symbol<int32_t(LQF_CDECL*)()>("LQF_geterrno");
  ASSERT_NE(deffh, nullptr);
  ASSERT_NE(geterrno, nullptr);
  for (int round = 0; round < 20; ++round) {
    int32_t fresh = -1, failed = -1;
    std::thread([&] {
      fresh = geterrno();
      deffh(0);
      failed = geterrno();
    }).join();
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(failed, LQF_ERR_HANDLE);
  }
  EXPECT_TRUE(library.Unload());
}

// The DLL's end in a process that ends while one of its threads waits inside
// the library, holding the handle lock: the other threads are gone when the
// DLL hears of the end, and their lock must not keep the teardown waiting.
// Argument 0 a file whose record "00000001" the parent keeps locked, argument
// 1 a file this process opens exclusively and writes a record into, which
// reaches the file only when the handle is closed by the teardown.
CHILD_BODY(WindowsEndsWhileAThreadWaitsInTheDll) {
  void* dll = Os_LoadLibrary(LQF_SHARED_LIBRARY_PATH);  // left loaded to the end
  if (dll == nullptr) return false;
  auto open = reinterpret_cast<int32_t(LQF_CALL*)(const char*)>(Os_LibrarySymbol(dll, "LQF_open"));
  auto openEx = reinterpret_cast<int32_t(LQF_CALL*)(const char*, const void*, int32_t, int32_t)>(
      Os_LibrarySymbol(dll, "LQF_openEx"));
  auto insert =
      reinterpret_cast<int32_t(LQF_CALL*)(int32_t, const void*, int32_t, const void*, int32_t)>(
          Os_LibrarySymbol(dll, "LQF_insert"));
  auto seek = reinterpret_cast<int32_t(LQF_CALL*)(int32_t, const void*, int32_t, int32_t)>(
      Os_LibrarySymbol(dll, "LQF_seek"));
  auto read = reinterpret_cast<int32_t(LQF_CALL*)(int32_t, void*, int32_t, int32_t)>(
      Os_LibrarySymbol(dll, "LQF_read"));
  int32_t kept = openEx(self.Argument(1).c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  if (kept <= 0 || insert(kept, "kept", 4, "00000002", 8) != 0) return false;
  int32_t busy = open(self.Argument(0).c_str());
  if (busy <= 0 || seek(busy, "00000001", 8, 0) != 0) return false;
  // The read waits for the parent's record lock, up to a minute, holding the
  // handle lock; the process ends meanwhile.
  std::thread([=] {
    char record[64];
    read(busy, record, sizeof record, READ_CURRENT | READ_LOCK);
  }).detach();
  Os_Sleep(300);  // time to reach the wait (the test holds without it, only weaker)
  self.Tell();
  return true;
}

TEST(WindowsEntryRoutine, TheDllsEndAfterExitProcessClosesItsHandles) {
  TempDir dir;
  std::string busyFile = WriteKeyedFile(dir.File("busy.dat"));
  std::string keptFile = WriteKeyedFile(dir.File("kept.dat"));
  int32_t locker = LQF_open(busyFile.c_str());
  ASSERT_EQ(LQF_insert(locker, "data", 4, "00000001", 8), 0);
  ASSERT_EQ(LQF_seek(locker, "00000001", 8, 0), 0);
  char record[64];
  ASSERT_EQ(LQF_read(locker, record, sizeof record, READ_CURRENT | READ_LOCK), 12);
  ChildProcess child("WindowsEndsWhileAThreadWaitsInTheDll", {busyFile, keptFile});
  EXPECT_TRUE(child.Hear());
  auto ending = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.Succeeded());
  // It ended at once, not when the wait for the record lock gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(30));
  EXPECT_EQ(LQF_close(locker), 0);
  // The exclusive handle was closed, its record written.
  int32_t h = LQF_openEx(keptFile.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_GT(h, 0);
  ASSERT_EQ(LQF_seek(h, "00000002", 8, 0), 0);
  int32_t n = LQF_read(h, record, sizeof record, READ_CURRENT);
  EXPECT_EQ(std::string(record, static_cast<size_t>(std::max(n, 0))), "00000002kept");
  EXPECT_EQ(LQF_close(h), 0);
}

}  // namespace
