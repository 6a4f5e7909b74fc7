// lifecycle_test.cpp - the shared library as a program loads it: load and
// unload cycles, and threads that existed before the library was loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

struct Library {
  void* handle = nullptr;
  int32_t (*checkLock)(int32_t) = nullptr;
  int32_t (*geterrno)() = nullptr;
  int32_t (*deffh)(int32_t) = nullptr;
  const char* (*strerr)() = nullptr;

  Library() {
    handle = dlopen(LQF_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    checkLock = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "LQF_CheckLock"));
    geterrno = reinterpret_cast<int32_t (*)()>(dlsym(handle, "LQF_geterrno"));
    deffh = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "LQF_deffh"));
    strerr = reinterpret_cast<const char* (*)()>(dlsym(handle, "LQF_strerr"));
  }
  bool Loaded() const { return handle && checkLock && geterrno && deffh && strerr; }
  int Unload() {
    int result = dlclose(handle);
    handle = nullptr;
    return result;
  }
};

TEST(Lifecycle, LoadUnloadLoadStartsAfresh) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Library library;
    ASSERT_TRUE(library.Loaded()) << dlerror();
    // A fresh library has its initial settings, whatever the last one did.
    EXPECT_EQ(library.checkLock(7), 1);
    EXPECT_EQ(library.geterrno(), 0);
    EXPECT_EQ(library.deffh(99), -1);
    EXPECT_EQ(library.geterrno(), 2);
    ASSERT_EQ(library.Unload(), 0);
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
  ASSERT_TRUE(loaded.Loaded()) << dlerror();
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
  EXPECT_EQ(loaded.Unload(), 0);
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
