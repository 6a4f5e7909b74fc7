// bounded.h - runs a test body in a child process in which every library call
// has a deadline, so that a call that loops or waits without end, crashes or
// trips a sanitizer fails the test instead of hanging or ending the test
// program. The child reports failed expectations to the parent through a pipe;
// the parent turns them, and the way the child ended, into test failures.
//
// Windows has no fork: there the body runs in the test program itself, and a
// watchdog thread ends the program (exit status 3, naming the call) when a
// call overruns its wall-clock time; failed expectations are test failures
// at once.
#pragma once

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bounded {

// Processor time one call may take. The sanitizer build runs several times
// slower; the wall-clock limit only catches calls that wait.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kCallCpuSeconds = 5;
#else
inline constexpr int kCallCpuSeconds = 1;
#endif
inline constexpr int kCallWallSeconds = 20;

#if !defined(_WIN32)

namespace detail {
inline int reportFd = -1;
inline char callName[256];

inline void WriteAll(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t n = write(reportFd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

inline void OnDeadline(int signal) {
  WriteAll("call ");
  WriteAll(callName);
  WriteAll(signal == SIGPROF ? " did not return within its processor time\n"
                             : " did not return within its wall-clock time\n");
  _exit(3);
}

inline void Arm(int cpuSeconds, int wallSeconds) {
  itimerval cpu{{0, 0}, {cpuSeconds, 0}};
  itimerval wall{{0, 0}, {wallSeconds, 0}};
  setitimer(ITIMER_PROF, &cpu, nullptr);
  setitimer(ITIMER_REAL, &wall, nullptr);
}
}  // namespace detail

// What the body sees in the child.
struct Session {
  // Runs `call` under the deadlines of one call; `what` names it in a report.
  template <class Call>
  auto operator()(const std::string& what, Call&& call) {
    return WithLimits(what, kCallCpuSeconds, call);
  }
  // The same with a processor time of its own (a run of many calls).
  template <class Call>
  auto WithLimits(const std::string& what, int cpuSeconds, Call&& call) {
    std::snprintf(detail::callName, sizeof detail::callName, "%s", what.c_str());
    detail::Arm(cpuSeconds, std::max(kCallWallSeconds, 4 * cpuSeconds));
    auto result = call();
    detail::Arm(0, 0);
    return result;
  }
  void Fail(const std::string& words) { detail::WriteAll((words + "\n").c_str()); }
  void Expect(bool ok, const std::string& words) {
    if (!ok) Fail(words);
  }
};

// Runs `body` in a child process. Every failure the child reports becomes a
// test failure, and so does a child that crashes, ends with a nonzero status
// (a sanitizer report), overruns a call's deadline or runs longer than
// `seconds` in all.
inline void RunInChild(const std::function<void(Session&)>& body, int seconds = 300) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    detail::reportFd = fds[1];
    signal(SIGPROF, detail::OnDeadline);
    signal(SIGALRM, detail::OnDeadline);
    Session session;
    body(session);
    _exit(0);
  }
  close(fds[1]);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{fds[0], POLLIN, 0};
    if (poll(&poller, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      ended = true;
      break;
    }
    reported.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!ended) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "the test body did not end within " << seconds << " s";
  }
  int status = 0;
  waitpid(pid, &status, 0);
  size_t from = 0;
  for (size_t end; (end = reported.find('\n', from)) != std::string::npos; from = end + 1)
    ADD_FAILURE() << reported.substr(from, end - from);
  if (WIFSIGNALED(status) && ended)
    ADD_FAILURE() << "the test body ended with signal " << WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)
    ADD_FAILURE() << "the test body ended with status " << WEXITSTATUS(status)
                  << " (a sanitizer report?)";
}

#else

namespace detail {
inline char callName[256];
// The deadline of the call under way, in steady-clock ticks; 0: none.
inline std::atomic<int64_t> deadlineTicks{0};
}  // namespace detail

struct Session {
  template <class Call>
  auto operator()(const std::string& what, Call&& call) {
    return WithLimits(what, kCallCpuSeconds, call);
  }
  // Only the wall-clock limit is kept: four times the processor time, at
  // least kCallWallSeconds.
  template <class Call>
  auto WithLimits(const std::string& what, int cpuSeconds, Call&& call) {
    std::snprintf(detail::callName, sizeof detail::callName, "%s", what.c_str());
    const auto limit = std::chrono::seconds(std::max(kCallWallSeconds, 4 * cpuSeconds));
    detail::deadlineTicks = (std::chrono::steady_clock::now() + limit).time_since_epoch().count();
    auto result = call();
    detail::deadlineTicks = 0;
    return result;
  }
  void Fail(const std::string& words) { ADD_FAILURE() << words; }
  void Expect(bool ok, const std::string& words) {
    if (!ok) Fail(words);
  }
};

inline void RunInChild(const std::function<void(Session&)>& body, int seconds = 300) {
  std::atomic<bool> done{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::thread watchdog([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      const int64_t deadline = detail::deadlineTicks;
      if ((deadline != 0 && now.time_since_epoch().count() > deadline) || now > end) {
        std::fprintf(stderr, "call %s did not return within its wall-clock time\n",
                     detail::callName);
        std::fflush(stderr);
        std::_Exit(3);
      }
    }
  });
  Session session;
  body(session);
  done = true;
  watchdog.join();
}

#endif

}  // namespace bounded
