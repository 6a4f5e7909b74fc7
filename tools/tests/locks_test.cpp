// locks_test.cpp - lqf locks names the process that holds each kind of lock
// on a file (an open, an open for sole use, the header lock, a record's
// lock), and a put that gives up waiting (--timeout) names the holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "run_tool.h"
#include "storage/headerlock.h"
#include "support/temp_dir.h"

namespace {

enum class Hold { Open, SoleUse, Header, Record };

struct LockCase {
  const char* name;
  Hold hold;
  const char* line;     // what lqf locks shows for it, before the process
  const char* waitFor;  // what a put --timeout gives up on ("" when it cannot open)
};

const LockCase kCases[] = {
    {"open", Hold::Open, "open", ""},
    {"sole_use", Hold::SoleUse, "sole use", ""},
    // (A put waits for the header lock in its open already, before --timeout.)
    {"header", Hold::Header, "header lock", ""},
    {"record", Hold::Record, "record key \"k0000002\" at", "a record lock of"},
};

// A second process that takes the lock and keeps it until it is killed.
struct Holder {
  pid_t pid = -1;

  void Start(const std::string& path, Hold hold) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int32_t handle =
          LQF_openEx(path.c_str(), nullptr, 0, hold == Hold::SoleUse ? LQF_OPEN_EXCLUSIVE : 0);
      bool held = handle > 0;
      if (held && hold == Hold::Header) {
        held = Frame_Entry(Frame_GetContext(), [&]() -> int32_t {
                 Header_Lock(Frame_CheckHandle(handle));
                 return 0;
               }) == 0;
      }
      if (held && hold == Hold::Record) {
        char buffer[256];
        held = LQF_seek(handle, "k0000002", 8, 1) == 0 &&
               LQF_read(handle, buffer, sizeof buffer, READ_CURRENT | READ_LOCK) > 0;
      }
      const char byte = held ? 'y' : 'n';
      [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
      pause();
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(byte, 'y');
  }
  ~Holder() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

class Locks : public ::testing::TestWithParam<LockCase> {
 protected:
  TempDir dir;
  std::string path = dir.File("f.lqf");

  void SetUp() override {
    ASSERT_TRUE(RunTool({"create", path, "--key-area", "8"}).ExitedWith(0));
    ASSERT_TRUE(RunTool({"put", path, "k0000001", "one"}).ExitedWith(0));
    ASSERT_TRUE(RunTool({"put", path, "k0000002", "two"}).ExitedWith(0));
  }
};

TEST_P(Locks, NamesTheHoldingProcess) {
  const LockCase& c = GetParam();
  ToolRun none = RunTool({"locks", path});
  ASSERT_TRUE(none.ExitedWith(0)) << Describe(none);
  EXPECT_NE(none.out.find("no locks held"), std::string::npos) << none.out;

  Holder holder;
  holder.Start(path, c.hold);
  ToolRun locks = RunTool({"locks", path});
  ASSERT_TRUE(locks.ExitedWith(0)) << Describe(locks);
  const std::string process = "process " + std::to_string(holder.pid);
  bool found = false;
  for (size_t at = 0, end; at < locks.out.size(); at = end + 1) {
    end = locks.out.find('\n', at);
    if (end == std::string::npos) end = locks.out.size();
    const std::string line = locks.out.substr(at, end - at);
    found |= line.find(std::string("  ") + c.line) == 0 && line.find(process) != std::string::npos;
  }
  EXPECT_TRUE(found) << c.line << " by " << process << " in:\n" << locks.out;

  if (c.waitFor[0] == '\0') return;
  ToolRun put = RunTool({"put", path, "k0000002", "changed", "--timeout", "1"});
  EXPECT_TRUE(put.ExitedWith(1)) << Describe(put);
  EXPECT_NE(put.err.find(std::string(c.waitFor) + " " + path + " is held by " + process),
            std::string::npos)
      << put.err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Locks, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
