// lifecycle_test.cpp - the shared library as a program loads it: load and
// unload cycles, and threads that existed before the library was loaded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "lqfio32.h"
#include "support/library.h"

namespace {

// The shared library with the exports these tests call.
struct Library {
  SharedLibrary library{LQF_SHARED_LIBRARY_PATH};
  int32_t(LQF_CALL* checkLock)(int32_t) = nullptr;
  int32_t(LQF_CDECL* geterrno)() = nullptr;
  int32_t(LQF_CALL* deffh)(int32_t) = nullptr;
  const char*(LQF_CDECL* strerr)() = nullptr;

  Library() {
    if (!library.Loaded()) return;
    checkLock = library.Symbol<decltype(checkLock)>("LQF_CheckLock");
    geterrno = library.Symbol<decltype(geterrno)>("LQF_geterrno");
    deffh = library.Symbol<decltype(deffh)>("LQF_deffh");
    strerr = library.Symbol<decltype(strerr)>("LQF_strerr");
  }
  bool Loaded() const { return checkLock && geterrno && deffh && strerr; }
  bool Unload() { return library.Unload(); }
};

TEST(Lifecycle, LoadUnloadLoadStartsAfresh) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Library library;
    ASSERT_TRUE(library.Loaded()) << SharedLibrary::Error();
    // A fresh library has its initial settings, whatever the last one did.
    EXPECT_EQ(library.checkLock(7), 1);
    EXPECT_EQ(library.geterrno(), 0);
    EXPECT_EQ(library.deffh(99), -1);
    EXPECT_EQ(library.geterrno(), 2);
    ASSERT_TRUE(library.Unload());
  }
}

TEST(Lifecycle, ThreadStartedBeforeLoadGetsAContext) {
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;  // 0 waiting for the load, 1 loaded, 2 thread done, 3 unloaded
  Library* library = nullptr;
  int32_t freshError = -1, errorAfterFailure = -1;
  std::string text;

  std::thread early([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step == 1; });
    freshError = library->geterrno();
    library->deffh(0);
    errorAfterFailure = library->geterrno();
    text = library->strerr();
    step = 2;
    changed.notify_all();
    // Stay alive across the unload: the library frees this thread's context
    // then, and nothing of the unloaded library may run when the thread ends.
    changed.wait(lock, [&] { return step == 3; });
  });

  Library loaded;
  ASSERT_TRUE(loaded.Loaded()) << SharedLibrary::Error();
  {
    std::lock_guard<std::mutex> lock(mutex);
    library = &loaded;
    step = 1;
  }
  changed.notify_all();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return step == 2; });
  }
  EXPECT_TRUE(loaded.Unload());
  {
    std::lock_guard<std::mutex> lock(mutex);
    step = 3;
  }
  changed.notify_all();
  early.join();
  EXPECT_EQ(freshError, 0);
  EXPECT_EQ(errorAfterFailure, 2);
  EXPECT_EQ(text, "Bad file handle number");
}

}  // namespace
