// frame_test.cpp - the call frame, thread contexts, error texts, handle values
// and the settings exports.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <thread>

#include "frame/environment.h"
#include "frame/errors.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"

namespace {

// Runs `body` on a new thread and waits for it.
template <class Body>
void OnNewThread(Body&& body) {
  std::thread thread(std::forward<Body>(body));
  thread.join();
}

// Puts every setting back to its initial value after each test.
class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LQF_burst(0);
    LQF_dirty(0);
    LQF_CheckLock(1);
    LQF_set_max_mb(2000);
  }
};

TEST(FrameErrors, FreshThreadHasNoError) {
  OnNewThread([] {
    EXPECT_EQ(LQF_geterrno(), 0);
    EXPECT_STREQ(LQF_strerr(), "Okay");
  });
}

TEST(FrameErrors, LastErrorIsPerThreadAndSurvivesSuccess) {
  OnNewThread([] {
    EXPECT_EQ(LQF_deffh(0), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    // Another thread's failure is invisible here, and this one's there.
    OnNewThread([] {
      EXPECT_EQ(LQF_geterrno(), 0);
      EXPECT_EQ(LQF_burst(7), -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_FILE_TYPE);
    });
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    // A successful call does not reset the number.
    EXPECT_EQ(LQF_get_max_mb(), 2000);
    EXPECT_EQ(LQF_dirty(0), 0);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    EXPECT_STREQ(LQF_strerr(), "Bad file handle number");
  });
}

// The public header names each error number with its text in a comment; a
// number it does not name has the text of a number out of range.
TEST(FrameErrors, EveryNumberHasTheTextThePublicHeaderGivesIt) {
  std::ifstream header(LQF_PUBLIC_HEADER);
  ASSERT_TRUE(header) << LQF_PUBLIC_HEADER;
  const std::regex named(R"(#define LQF_ERR_\w+ +(\d+) *(/\* (.*?)( \(never raised\))? \*/)?)");
  std::map<int32_t, std::string> texts;
  for (std::string line; std::getline(header, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, named)) continue;
    const int32_t number = std::stoi(match[1]);
    ASSERT_TRUE(match[3].matched) << "error " << number << " has no text: " << line;
    texts[number] = match[3];
  }
  ASSERT_EQ(texts.size(), 40u);  // 0 to 40 but for 25, the unknown error
  for (int32_t number = 0; number <= 40; ++number) {
    const auto found = texts.find(number);
    EXPECT_STREQ(Error_Text(number), found != texts.end() ? found->second.c_str() : "Unknown error")
        << "error " << number;
  }
  EXPECT_STREQ(Error_Text(41), "Unknown error");
  EXPECT_STREQ(Error_Text(-1), "Unknown error");
  // LQF_strerr returns the text of the thread's own number.
  OnNewThread([] {
    LQF_CheckLock(0);
    EXPECT_STREQ(LQF_strerr(), "Bad file type -- Not a KEYED file");
  });
}

struct SettingCase {
  const char* name;
  int32_t(LQF_CALL* set)(int32_t);
  int32_t initial;
  int32_t low;
  int32_t high;
};

TEST_F(SettingsTest, RangesAndPreviousValues) {
  const SettingCase cases[] = {
      {"burst", LQF_burst, 0, 0, 1},
      {"dirty", LQF_dirty, 0, 0, 1},
      {"CheckLock", LQF_CheckLock, 1, 1, 12},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Out of range on both sides: -1, error 5, the value unchanged.
    for (int32_t bad : {c.low - 1, c.high + 1, -1000000}) {
      OnNewThread([&] {
        EXPECT_EQ(c.set(bad), -1);
        EXPECT_EQ(LQF_geterrno(), LQF_ERR_FILE_TYPE);
      });
    }
    EXPECT_EQ(c.set(c.high), c.initial);
    EXPECT_EQ(c.set(c.low), c.high);
    EXPECT_EQ(c.set(c.initial), c.low);
  }
}

TEST_F(SettingsTest, MaxMegabytes) {
  EXPECT_EQ(LQF_get_max_mb(), 2000);
  EXPECT_EQ(LQF_set_max_mb(2000), 0);
  EXPECT_EQ(LQF_set_max_mb(1), 0);
  EXPECT_EQ(LQF_get_max_mb(), 1);
  EXPECT_EQ(LQF_set_max_mb(0), 0);
  EXPECT_EQ(LQF_get_max_mb(), 0);
  OnNewThread([] {
    EXPECT_EQ(LQF_set_max_mb(2001), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_FILE_TYPE);
    EXPECT_EQ(LQF_set_max_mb(-1), -1);
  });
  EXPECT_EQ(LQF_get_max_mb(), 0);
}

TEST_F(SettingsTest, UnknownKindsAreRefused) {
  OnNewThread([] {
    EXPECT_EQ(Env_Setting(nullptr, 4, 0), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_FILE_TYPE);
    EXPECT_EQ(Env_GetSetting(nullptr, 0), -1);
  });
}

TEST_F(SettingsTest, ChangeOnOneThreadIsSeenByAnother) {
  OnNewThread([] { EXPECT_EQ(LQF_CheckLock(12), 1); });
  OnNewThread([] { EXPECT_EQ(LQF_CheckLock(3), 12); });
  EXPECT_EQ(LQF_CheckLock(1), 3);
}

TEST(FrameHandles, InvalidValuesAreRefused) {
  for (int32_t value : {0, -1, 12345, 0x7FFFFFFF}) {
    OnNewThread([value] {
      EXPECT_EQ(LQF_deffh(value), -1) << value;
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    });
  }
}

// A handle linked into the open list by hand (the open itself is tested with
// the keyed files); it is unlinked again at the end of the test.
struct LinkedHandle {
  FileHandle handle;
  LinkedHandle() {
    Environment* environment = Env_Current();
    Env_LockList(environment);
    Env_LinkHandle(environment, &handle);
    Env_UnlockList(environment);
  }
  ~LinkedHandle() { Env_UnlinkHandle(handle.environment, &handle); }
};

TEST(FrameHandles, OpenHandleIsFoundAndClosedValueIsNot) {
  int32_t value = 0;
  {
    LinkedHandle linked;
    value = linked.handle.handleValue;
    EXPECT_NE(value, 0);
    EXPECT_NE(value, -1);
    EXPECT_EQ(LQF_deffh(value), value);
    // A later handle gets a different value while this one is open...
    LinkedHandle other;
    EXPECT_NE(other.handle.handleValue, value);
  }
  // ...and once both are gone the old value names nothing, even after a new
  // handle is linked.
  LinkedHandle later;
  EXPECT_NE(later.handle.handleValue, value);
  EXPECT_EQ(LQF_deffh(value), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
}

TEST(FrameRaise, ReleasesListLockAndHandleAndReturnsMinusOne) {
  LinkedHandle linked;
  FileHandle* handle = &linked.handle;
  ThreadContext* context = Frame_GetContext();
  int32_t result = Frame_Entry(context, [&]() -> int32_t {
    Frame_CheckHandle(handle->handleValue);
    Frame_TakeHandle(handle);
    Env_LockList(handle->environment);
    Env_LockList(handle->environment);  // two levels
    Frame_Raise(LQF_ERR_FULL);
  });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FULL);
  EXPECT_EQ(handle->ownerThread, nullptr);
  EXPECT_EQ(handle->holdCount, 0);
  EXPECT_FALSE(Env_HoldsList(handle->environment));
  // Another thread can take both locks now (in the library's lock order: the
  // handle lock first).
  OnNewThread([&] {
    Frame_TakeHandle(handle);
    Env_LockList(handle->environment);
    EXPECT_EQ(handle->holdCount, 1);
    Env_UnlockList(handle->environment);
    Frame_ReleaseHandle(handle);
  });
}

TEST(FrameRaise, InnerReturnPointTakesPrecedence) {
  ThreadContext* context = Frame_GetContext();
  int reachedAfterInner = 0;
  int32_t result = Frame_Entry(context, [&]() -> int32_t {
    try {
      Frame_Raise(LQF_ERR_EOF);
    } catch (const LqfError& error) {
      EXPECT_EQ(error.number, LQF_ERR_EOF);
    }
    reachedAfterInner = 1;
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(reachedAfterInner, 1);
}

TEST(FrameRaise, ExhaustedHeapBecomesErrorEight) {
  ThreadContext* context = Frame_GetContext();
  int32_t result = Frame_Entry(context, []() -> int32_t { throw std::bad_alloc(); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_MEMORY);
}

TEST(FrameAlloc, ZeroFilled) {
  auto* block = static_cast<unsigned char*>(Frame_Alloc(4096));
  unsigned char zeros[4096] = {};
  EXPECT_EQ(std::memcmp(block, zeros, sizeof zeros), 0);
  Frame_Free(block);
}

size_t RegisteredThreads() {
  Environment& environment = Env_Process();
  Env_LockList(&environment);
  size_t count = 0;
  for (ThreadRecord* record = environment.threadRegistry; record; record = record->next) ++count;
  Env_UnlockList(&environment);
  return count;
}

TEST(FrameContexts, ThreadThatEndsFreesItsContext) {
  size_t before = RegisteredThreads();
  ThreadContext* seen = nullptr;
  size_t during = 0;
  OnNewThread([&] {
    seen = Frame_GetContext();
    during = RegisteredThreads();
  });
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(RegisteredThreads(), before);
}

}  // namespace
