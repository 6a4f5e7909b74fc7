// cutfile_test.cpp - a keyed file cut short by another program under open
// handles: every call ends with a result or an error, no signal reaches the
// program, and once the file's bytes are back the same handles work again.
// A SIGBUS that is not the library's still reaches the program's own
// handler, and the library's end gives the program its handler back.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/library.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;

constexpr int kRecords = 300;
constexpr int64_t kHalf = -1;   // a cut to half the file's length
constexpr int64_t kLeave = -2;  // no cut: the older bytes are only put back

std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "R%07d", i);
  return key;
}

std::string DataOf(const std::string& key) {
  return "data of " + key;
}

// A shared keyed file (1 KB blocks, key area 8) of kRecords records written
// through the library: several pages long.
struct FilledFile {
  TempDir dir;
  std::string path = dir.File("cut.dat");

  FilledFile() {
    HeaderLayout layout;
    layout.segments = {{.length = 8}};
    KeyedFileBuilder builder(layout);
    builder.write(path);
    int32_t h = LQF_open(path.c_str());
    for (int i = 0; i < kRecords; ++i) {
      std::string key = KeyOf(i);
      std::string data = DataOf(key);
      LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8);
    }
    LQF_close(h);
  }
};

// Cuts the file to `size` bytes, as another program would.
bool CutTo(const std::string& path, int64_t size, size_t fullSize) {
  if (size == kHalf) size = static_cast<int64_t>(fullSize / 2);
  if (size == kLeave) return true;
  return truncate(path.c_str(), size) == 0;
}

// Puts `bytes` back into the file in place (the same file, as the handles
// have it open): every byte, then its length.
bool PutBack(const std::string& path, const std::vector<uint8_t>& bytes) {
  int descriptor = open(path.c_str(), O_WRONLY);
  if (descriptor < 0) return false;
  bool ok =
      pwrite(descriptor, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
      ftruncate(descriptor, static_cast<off_t>(bytes.size())) == 0;
  close(descriptor);
  return ok;
}

// The outcome of a walk of key 0 from its start: how many of the file's
// records came, in order and each the right one, and the error that ended
// it. Records whose key begins with "S" are those the tests insert: they
// sort after the file's own and must hold their own data.
struct Walk {
  int records = 0;
  int32_t error = 0;
  bool wrongRecord = false;
  bool Complete() const { return records == kRecords && error == LQF_ERR_EOF && !wrongRecord; }
};

Walk WalkKey0(int32_t h) {
  Walk walk;
  if (LQF_seek(h, "", 0, 1) != 0 && LQF_geterrno() != LQF_ERR_KEY) {
    walk.error = LQF_geterrno();
    return walk;
  }
  char buffer[128];
  for (int calls = 0; calls < 2 * kRecords; ++calls) {
    const int32_t n = LQF_read(h, buffer, sizeof buffer, READ_NEXT);
    if (n < 0) break;
    const std::string record(buffer, static_cast<size_t>(n));
    const std::string key = record.substr(0, 8);
    if (record != key + DataOf(key))
      walk.wrongRecord = true;
    else if (key[0] == 'R' && walk.records < kRecords && key == KeyOf(walk.records))
      ++walk.records;
    else if (key[0] != 'S' || walk.records != kRecords)
      walk.wrongRecord = true;
  }
  walk.error = LQF_geterrno();
  return walk;
}

// An error the caller can act on: a number of the library's list (not 0,
// which a failed call never leaves).
bool ClearError(int32_t error) {
  return error >= 1 && error <= LQF_ERR_VIEW_VERSION;
}

// The other program: for each size among its arguments (after the file's
// name), on cue cuts the file to it, then on cue puts the bytes back.
CHILD_BODY(CutsTheFileOnCue) {
  const std::string& path = self.Argument(0);
  const std::vector<uint8_t> saved = ReadFileBytes(path);
  for (size_t i = 1; i < self.Arguments().size(); ++i) {
    if (!self.Hear() || !CutTo(path, std::stoll(self.Argument(i)), saved.size())) return false;
    self.Tell();
    if (!self.Hear() || !PutBack(path, saved)) return false;
    self.Tell();
  }
  return true;
}

// The cases and a cut inside the data: with the header gone an
// insert fails with 15 ("Read failed"), a cut to 0 bytes raises no SIGBUS,
// and after each the same handle walks and inserts again.
TEST(CutFile, EachCallEndsWithAnErrorAndTheHandleWorksOnceTheFileIsBack) {
  FilledFile file;
  struct Case {
    const char* what;
    int64_t size;
    int32_t insertError;  // 0: a result or any clear error
  };
  const Case cases[] = {
      {"to 0 bytes", 0, LQF_ERR_READ},
      {"not at all, only put back", kLeave, 0},
      {"to 100 bytes", 100, LQF_ERR_READ},
      {"to 255 bytes", 255, 0},
      {"to 700 bytes", 700, 0},
      {"to half", kHalf, 0},
  };
  std::vector<std::string> arguments{file.path};
  for (const Case& c : cases) arguments.push_back(std::to_string(c.size));
  const int32_t h = LQF_open(file.path.c_str());
  ASSERT_GT(h, 0);
  ASSERT_TRUE(WalkKey0(h).Complete());
  ChildProcess other("CutsTheFileOnCue", arguments);
  const std::string key = "SNEWKEY0";
  const std::string data = DataOf(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    other.Tell();
    ASSERT_TRUE(other.Hear());
    const int32_t inserted =
        LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8);
    if (c.insertError != 0) {
      EXPECT_EQ(inserted, -1);
      EXPECT_EQ(LQF_geterrno(), c.insertError);
    } else if (inserted != 0) {
      EXPECT_TRUE(ClearError(LQF_geterrno())) << LQF_geterrno();
    }
    Walk cut = WalkKey0(h);
    EXPECT_FALSE(cut.wrongRecord);
    EXPECT_TRUE(cut.Complete() || ClearError(cut.error)) << cut.error;
    other.Tell();
    ASSERT_TRUE(other.Hear());
    Walk back = WalkKey0(h);
    EXPECT_TRUE(back.Complete()) << back.records << " records, error " << back.error;
    EXPECT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8), 0)
        << LQF_geterrno();
  }
  EXPECT_TRUE(other.Succeeded());
  EXPECT_EQ(LQF_close(h), 0);
}

// The other program without cues: cuts the file to 0 bytes, to 100 bytes and
// to half, putting the bytes back after each, `rounds` times; then tells.
CHILD_BODY(CutsTheFileInALoop) {
  const std::string& path = self.Argument(0);
  const int rounds = std::stoi(self.Argument(1));
  const std::vector<uint8_t> saved = ReadFileBytes(path);
  self.Tell();
  for (int round = 0; round < rounds; ++round) {
    for (int64_t size : {int64_t{0}, int64_t{100}, kHalf}) {
      if (!CutTo(path, size, saved.size())) return false;
      usleep(300);
      if (!PutBack(path, saved)) return false;
      usleep(300);
    }
  }
  self.Tell();
  return self.Hear();
}

// Readers, each on its own handle, walk on while the other program cuts the
// file again and again: every call gives a right record or a clear error, and
// the program lives. With the file back (under a change counter the handles
// have not seen, as any writer of the file leaves it), the same handles read
// every record and insert again. (Inserts while the other program writes the
// old bytes back would mix two files into a damaged one: the inserts under a
// cut are the test above.)
TEST(CutFile, HandlesLiveThroughCutsInALoop) {
  FilledFile file;
  std::vector<uint8_t> saved = ReadFileBytes(file.path);
  std::vector<int32_t> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(LQF_open(file.path.c_str()));
  for (int32_t h : handles) ASSERT_GT(h, 0);
  ChildProcess other("CutsTheFileInALoop", {file.path, "150"});
  ASSERT_TRUE(other.Hear());
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0}, cutWalks{0}, wrongRecords{0}, unclearErrors{0};
  auto reader = [&](int32_t h) {
    while (!stop.load()) {
      Walk walk = WalkKey0(h);
      ++walks;
      if (!walk.Complete()) ++cutWalks;
      if (walk.wrongRecord) ++wrongRecords;
      if (!walk.Complete() && !ClearError(walk.error)) ++unclearErrors;
    }
  };
  std::vector<std::thread> threads;
  for (int32_t h : handles) threads.emplace_back(reader, h);
  EXPECT_TRUE(other.Hear());
  stop = true;
  for (std::thread& thread : threads) thread.join();
  other.Tell();
  EXPECT_TRUE(other.Succeeded());
  EXPECT_GT(cutWalks.load(), 0) << walks.load() << " walks, none met a cut";
  EXPECT_EQ(wrongRecords.load(), 0);
  EXPECT_EQ(unclearErrors.load(), 0);

  FileHeader_SetCounter(saved.data(), FileHeader_GetCounter(saved.data()) + 1000);
  ASSERT_TRUE(PutBack(file.path, saved));
  for (int32_t h : handles) {
    Walk back = WalkKey0(h);
    EXPECT_TRUE(back.Complete()) << back.records << " records, error " << back.error;
  }
  const std::string key = "SNEWKEY0";
  const std::string data = DataOf(key);
  EXPECT_EQ(LQF_insert(handles[0], data.data(), static_cast<int32_t>(data.size()), key.data(), 8),
            0)
      << LQF_geterrno();
  for (int32_t h : handles) EXPECT_EQ(LQF_close(h), 0);
}

// A segment file takes the main file's header area: a main file cut inside it
// gives an error and leaves no segment file behind.
TEST(CutFile, NoSegmentFileFromAMainFileCutInsideItsHeaderArea) {
  FilledFile file;
  const int32_t h = LQF_open(file.path.c_str());
  FileHandle* handle = HandleOf(h);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(truncate(file.path.c_str(), 300), 0);
  EXPECT_EQ(RaisedBy([&] { Segment_Create(handle, 1); }), LQF_ERR_READ);
  EXPECT_FALSE(std::filesystem::exists(file.path + ".001"));
  EXPECT_EQ(handle->headerImage[HDR_HIGHEST_SEGMENT], 0);
  LQF_close(h);
}

// ---- Signals that are not the library's --------------------------------

sigjmp_buf g_escape;
volatile sig_atomic_t g_calls = 0;
void* volatile g_address = nullptr;
struct sigaction g_replaced {};
const uint8_t* volatile g_ownPage = nullptr;

void HandlerWithInfo(int, siginfo_t* info, void*) {
  g_calls = g_calls + 1;
  g_address = info->si_addr;
  siglongjmp(g_escape, 1);
}

void PlainHandler(int) {
  g_calls = g_calls + 1;
  siglongjmp(g_escape, 1);
}

// Installed after the library's: handles its own page, passes on the rest.
void ChainingHandler(int signal, siginfo_t* info, void* context) {
  if (info->si_addr == g_ownPage) HandlerWithInfo(signal, info, context);
  g_replaced.sa_sigaction(signal, info, context);
}

bool SetAction(void (*handler)(int), void (*withInfo)(int, siginfo_t*, void*),
               struct sigaction* replaced = nullptr) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (withInfo != nullptr) {
    action.sa_sigaction = withInfo;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = handler;
  }
  return sigaction(SIGBUS, &action, replaced) == 0;
}

// A program with its own SIGBUS action (argument 2: "info", "plain",
// "default", "ignore", or "chain", a handler installed after the library's
// that passes on what is not its own) opens the keyed file (argument 0),
// which is then cut to 0 bytes: the library's calls fail with 15 and the
// program's handler hears nothing. Then a fault of a mapping of its own
// (argument 1) reaches its action: the handler with the page's address, or
// the end of the program by SIGBUS.
CHILD_BODY(MeetsAFaultOfItsOwn) {
  const std::string mode = self.Argument(2);
  Os_ForbidCoreDumps();  // the program may end by SIGBUS
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  int own = open(self.Argument(1).c_str(), O_RDWR | O_CREAT, 0600);
  if (own < 0 || ftruncate(own, static_cast<off_t>(2 * page)) != 0) return false;
  void* mapped = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, own, 0);
  if (mapped == MAP_FAILED) return false;
  g_ownPage = static_cast<const uint8_t*>(mapped) + page;
  if (mode == "info" && !SetAction(nullptr, &HandlerWithInfo)) return false;
  if (mode == "plain" && !SetAction(&PlainHandler, nullptr)) return false;
  if (mode == "default" && !SetAction(SIG_DFL, nullptr)) return false;
  if (mode == "ignore" && !SetAction(SIG_IGN, nullptr)) return false;
  int32_t h = LQF_open(self.Argument(0).c_str());
  if (h <= 0 || HandleOf(h)->headerView == nullptr) return false;
  if (mode == "chain" && !SetAction(nullptr, &ChainingHandler, &g_replaced)) return false;

  const std::vector<uint8_t> saved = ReadFileBytes(self.Argument(0));
  if (truncate(self.Argument(0).c_str(), 0) != 0) return false;
  const std::string key = "SNEWKEY0";
  if (LQF_insert(h, key.data(), 8, key.data(), 8) != -1 || LQF_geterrno() != LQF_ERR_READ)
    return false;
  if (g_calls != 0 || !PutBack(self.Argument(0), saved) || LQF_close(h) != 0) return false;

  if (ftruncate(own, 0) != 0) return false;
  if (sigsetjmp(g_escape, 1) == 0) {
    [[maybe_unused]] volatile uint8_t byte = *g_ownPage;
    return false;  // the page is gone: the read must fault
  }
  return g_calls == 1 && (mode == "plain" || g_address == g_ownPage);
}

TEST(CutFileSignals, AFaultOutsideTheLibrarysMappingsReachesTheProgramsAction) {
  struct Case {
    const char* mode;
    int exitCode;  // of the program: 0 (its handler saw the fault), or the end by SIGBUS
  };
  const Case cases[] = {
      {"info", 0}, {"plain", 0}, {"chain", 0}, {"default", 128 + SIGBUS}, {"ignore", 128 + SIGBUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FilledFile file;
    {
      // Only where the library maps the header (a local file system).
      int32_t h = LQF_open(file.path.c_str());
      const bool mapped = HandleOf(h)->headerView != nullptr;
      LQF_close(h);
      if (!mapped) GTEST_SKIP() << "no mappings on this file system";
    }
    ChildProcess program("MeetsAFaultOfItsOwn", {file.path, file.dir.File("own.bin"), c.mode});
    program.Succeeded();
    EXPECT_EQ(program.ExitCode(), c.exitCode);
  }
}

// The library's end (here an unload) puts back the SIGBUS action the program
// had before the library mapped a file.
TEST(CutFileSignals, TheLibrarysEndPutsTheProgramsActionBack) {
  FilledFile file;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
  SharedLibrary library(LQF_SHARED_LIBRARY_PATH);
  ASSERT_TRUE(library.Loaded());
  auto open = library.Symbol<int32_t (*)(const char*)>("LQF_open");
  auto close = library.Symbol<int32_t (*)(int32_t)>("LQF_close");
  ASSERT_TRUE(open != nullptr && close != nullptr);
  int32_t h = open(file.path.c_str());
  ASSERT_GT(h, 0);
  {
    // Only where the library maps the header (a local file system).
    int32_t mine = LQF_open(file.path.c_str());
    const bool mapped = HandleOf(mine)->headerView != nullptr;
    LQF_close(mine);
    if (!mapped) GTEST_SKIP() << "no mappings on this file system";
  }
  struct sigaction during {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &during), 0);
  EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
  EXPECT_EQ(close(h), 0);
  ASSERT_TRUE(library.Unload());
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
}

}  // namespace
#endif
