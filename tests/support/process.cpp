// process.cpp - child processes for tests: a new run of the test program that
// runs one named body. POSIX starts it with posix_spawn, Windows with
// CreateProcess; either way the child's standard input and output are the two
// pipes of the conversation, and its standard error is the parent's.
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Starts this same executable again with a switch and a body's name, and on the other side
// recognises that switch and runs the registered body. Bodies enter a shared table during static
// initialisation, so main finds them by name. The parent's object holds a process and two pipe
// ends, each -1 when absent; the child's object holds only the pipe ends. Tell and Hear pass
// single bytes over the pipes, and the exit status carries the verdict. Reap runs at most once per
// process, guarded by reaped_, and the channel is closed before the destructor waits.
extern char** environ;
#endif

namespace {

constexpr std::string_view kBodySwitch = "--child-body";

// A function-local static is built on first use, so registrations from the static initialisers of
// other source files work in whatever order those run.
std::map<std::string, ChildBody>& Bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

// The parent's environment as "NAME=value" entries, with `changes` applied.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& parent,
                                          const std::vector<std::string>& changes) {
  // Each change first removes the entries of its name and then appends itself if it has a value,
  // so no name it sets appears twice. With parent {A=1, B=2} and changes {A=3, B}, the result is
  // {A=3}.
  std::vector<std::string> result = parent;
  for (const std::string& change : changes) {
    std::string name = change.substr(0, change.find('='));
    // The search for '=' starts at index 1 because Windows keeps entries whose name itself begins
    // with '=', such as "=C:=C:\dir"; their name is "=C:", not empty.
    std::erase_if(result, [&](const std::string& entry) {
      // Names of variables are compared without regard to case on Windows.
      std::string entryName = entry.substr(0, entry.find('=', 1));
#if defined(_WIN32)
      return _stricmp(entryName.c_str(), name.c_str()) == 0;
#else
      return entryName == name;
#endif
    });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

#if defined(_WIN32)

std::string ProgramPath() {
  std::string path(32768, '\0');
  DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path;
}

// One argument quoted so that the C runtime's parsing of the command line
// gives it back unchanged.
std::string Quoted(const std::string& argument) {
  // An empty argument must still be quoted, or it would vanish from the command line and shift the
  // ones after it.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string quoted = "\"";
  // Backslashes are held back until the next character shows what they mean: they are literal
  // before an ordinary character but escape a quote. Before a quote, n of them become 2n+1, so one
  // backslash and a quote are written as three backslashes and a quote.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::vector<std::string> ParentEnvironment() {
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  // The block is a run of zero-terminated strings ended by an empty one, so each step skips the
  // text and its terminator.
  for (const char* entry = block; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1)
    entries.emplace_back(entry);
  if (block != nullptr) FreeEnvironmentStringsA(block);
  return entries;
}

HANDLE AsHandle(intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

#else

std::string ProgramPath() {
  std::string path(4096, '\0');
  // readlink writes no terminating zero; its returned length alone says where the path ends. On
  // failure the path becomes empty, which names no program to start.
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  path.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return path;
}

std::vector<std::string> ParentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

#endif

}  // namespace

bool Child_Register(const char* name, ChildBody body) {
  // emplace keeps the first body of a name. A second one stops the program rather than leaving it
  // to chance which of the two a test would run.
  if (!Bodies().emplace(name, body).second) {
    std::fprintf(stderr, "two child bodies named %s\n", name);
    std::abort();
  }
  return true;
}

ChildProcess::ChildProcess(const std::string& name, std::vector<std::string> arguments,
                           const ChildOptions& options) {
  // The layout must match RunBodyFromCommandLine: the switch is argv[1], the name argv[2], and the
  // body's Argument(0) is argv[3].
  std::vector<std::string> commandLine = {std::string(kBodySwitch), name};
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  Start(commandLine, options);
}

ChildProcess ChildProcess::Program(std::vector<std::string> commandLine,
                                   const ChildOptions& options) {
  ChildProcess child;
  child.Start(commandLine, options);
  return child;
}

// The source is left with -1 in its process and pipe ends, so its destructor closes nothing and
// waits for nothing; exactly one object owns the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : arguments_(std::move(other.arguments_)),
      inChild_(other.inChild_),
      reaped_(other.reaped_),
      exitCode_(other.exitCode_),
      process_(std::exchange(other.process_, -1)),
      toOther_(std::exchange(other.toOther_, -1)),
      fromOther_(std::exchange(other.fromOther_, -1)) {
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  // Closing comes before waiting: a child blocked in Hear then gets false and can finish. In the
  // other order, parent and child would wait for each other.
  CloseChannel();
  if (!inChild_ && Started() && !reaped_) Reap();
}

bool ChildProcess::Started() const {
  return process_ != -1;
}

bool ChildProcess::Succeeded() {
  if (!Started()) return false;
  // The channel stays open during this wait, so a child that still expects a byte must be told
  // before this is called.
  if (!reaped_) Reap();
  return exitCode_ == 0;
}

const std::string& ChildProcess::Argument(size_t index) const {
  // Static, so that the reference returned for an index past the end stays valid.
  static const std::string none;
  return index < arguments_.size() ? arguments_[index] : none;
}

int ChildProcess::RunBodyFromCommandLine(int argc, char** argv) {
#if !defined(_WIN32)
  // A write to a child that has gone fails instead of ending this process.
  signal(SIGPIPE, SIG_IGN);
#endif
  if (argc < 3 || argv[1] != kBodySwitch) return -1;
  auto found = Bodies().find(argv[2]);
  if (found == Bodies().end()) {
    std::fprintf(stderr, "no child body named %s\n", argv[2]);
    // Differs from the 0 and 1 of a body's verdict, so ExitCode tells an unknown name from a
    // failed body.
    return 3;
  }
  ChildProcess self;
  self.inChild_ = true;
  self.arguments_.assign(argv + 3, argv + argc);
  // The conversation keeps the standard input and output; what the body
  // prints goes to the standard error instead.
#if defined(_WIN32)
  HANDLE process = GetCurrentProcess();
  HANDLE input = nullptr, output = nullptr;
  // Private duplicates are needed because the _dup2 below closes the handle behind stdout. They
  // are not inheritable, so a process started by the body does not hold the conversation open.
  DuplicateHandle(process, GetStdHandle(STD_INPUT_HANDLE), process, &input, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &output, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  self.fromOther_ = reinterpret_cast<intptr_t>(input);
  self.toOther_ = reinterpret_cast<intptr_t>(output);
  std::fflush(stdout);
  // Both layers are redirected: the C runtime's descriptor here, for printf and the like, and the
  // system's standard handle on the next line, for code that asks Windows for it.
  _dup2(_fileno(stderr), _fileno(stdout));
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
  // The duplicates get numbers from 3 up, clear of the standard descriptors, and close on exec, so
  // that programs the body starts do not keep the pipes open.
  self.fromOther_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
  self.toOther_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
  std::fflush(stdout);
  // This also drops the pipe's write end from descriptor 1. Otherwise closing toOther_ would not
  // end the conversation for the parent, and printed text would count as bytes told.
  dup2(2, 1);
#endif
  bool passed = found->second(self);
  // A failed EXPECT in the body (outside any test) fails the child too.
  passed = passed && !testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
  self.CloseChannel();
  std::fflush(nullptr);
  return passed ? 0 : 1;
}

#if defined(_WIN32)

// On any failure the handles made so far are closed and process_ stays -1, so Started() is how the
// caller learns of it.
void ChildProcess::Start(const std::vector<std::string>& commandLine, const ChildOptions& options) {
  // Only the child's ends are inheritable, and only until the child has them.
  HANDLE childInput = nullptr, toChild = nullptr, fromChild = nullptr, childOutput = nullptr;
  if (!CreatePipe(&childInput, &toChild, nullptr, 0)) return;
  if (!CreatePipe(&fromChild, &childOutput, nullptr, 0)) {
    CloseHandle(childInput);
    CloseHandle(toChild);
    return;
  }
  HANDLE process = GetCurrentProcess();
  HANDLE childError = nullptr;
  DuplicateHandle(process, GetStdHandle(STD_ERROR_HANDLE), process, &childError, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  SetHandleInformation(childInput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(childOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  std::string program = ProgramPath();
  std::string line = Quoted(program);
  for (const std::string& argument : commandLine) line += " " + Quoted(argument);
  std::string block;
  for (const std::string& entry : ChildEnvironment(ParentEnvironment(), options.environment))
    block += entry + '\0';
  // The environment block ends with an extra zero after the last entry's own: "A=1", zero, "B=2",
  // zero, zero.
  block += '\0';

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = childError;
  PROCESS_INFORMATION info{};
  bool started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                block.data(), nullptr, &startup, &info);
  // The parent must give up its copies of the child's ends: while it held the write end itself,
  // its Hear would never see the pipe end when the child exits.
  CloseHandle(childInput);
  CloseHandle(childOutput);
  if (childError != nullptr) CloseHandle(childError);
  if (!started) {
    CloseHandle(toChild);
    CloseHandle(fromChild);
    return;
  }
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<intptr_t>(info.hProcess);
  toOther_ = reinterpret_cast<intptr_t>(toChild);
  fromOther_ = reinterpret_cast<intptr_t>(fromChild);
}

void ChildProcess::CloseChannel() {
  if (toOther_ != -1) CloseHandle(AsHandle(std::exchange(toOther_, -1)));
  if (fromOther_ != -1) CloseHandle(AsHandle(std::exchange(fromOther_, -1)));
}

void ChildProcess::Tell() {
  DWORD written = 0;
  if (toOther_ != -1) WriteFile(AsHandle(toOther_), "x", 1, &written, nullptr);
}

bool ChildProcess::Hear() {
  char byte = 0;
  DWORD read = 0;
  // Once the other side's write end is closed and the pipe is empty, ReadFile fails, which gives
  // false.
  return fromOther_ != -1 && ReadFile(AsHandle(fromOther_), &byte, 1, &read, nullptr) && read == 1;
}

bool ChildProcess::Reap() {
  HANDLE process = AsHandle(process_);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  exitCode_ = static_cast<int>(code);
  reaped_ = true;
  return exitCode_ == 0;
}

void ChildProcess::Kill() {
  if (!Started() || reaped_) return;
  // The same status that POSIX Reap computes for SIGKILL, 128 + 9, so ExitCode after Kill agrees
  // on both systems.
  TerminateProcess(AsHandle(process_), 137);
  Reap();
}

#else

void ChildProcess::Start(const std::vector<std::string>& commandLine, const ChildOptions& options) {
  int toChild[2], toParent[2];
  // Close-on-exec keeps the parent's ends out of the child; with its own copy of toChild[1], the
  // child's Hear would not notice the parent's end. The dup2 actions below make descriptors 0 and
  // 1 without that flag, so those survive.
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(toParent, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  std::string program = ProgramPath();
  std::vector<std::string> argumentStrings = {program};
  argumentStrings.insert(argumentStrings.end(), commandLine.begin(), commandLine.end());
  std::vector<std::string> environment = ChildEnvironment(ParentEnvironment(), options.environment);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of the two vectors, which must stay unchanged until
  // posix_spawn returns.
  for (std::string& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, toParent[1], 1);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(toParent[1]);
  if (failed != 0) {
    close(toChild[1]);
    close(toParent[0]);
    return;
  }
  process_ = pid;
  toOther_ = toChild[1];
  fromOther_ = toParent[0];
}

void ChildProcess::CloseChannel() {
  if (toOther_ != -1) close(static_cast<int>(std::exchange(toOther_, -1)));
  if (fromOther_ != -1) close(static_cast<int>(std::exchange(fromOther_, -1)));
}

void ChildProcess::Tell() {
  if (toOther_ == -1) return;
  char byte = 'x';
  [[maybe_unused]] ssize_t n = write(static_cast<int>(toOther_), &byte, 1);
}

bool ChildProcess::Hear() {
  char byte;
  if (fromOther_ == -1) return false;
  ssize_t n;
  // A signal may interrupt the read before a byte arrives; only then is it tried again. End of
  // file gives 0 and so false.
  while ((n = read(static_cast<int>(fromOther_), &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

bool ChildProcess::Reap() {
  int status = 0;
  while (waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit with 3 gives 3; an end by signal 9 gives 137, as shells report it, so a killed
  // child never counts as a success.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reaped_ = true;
  return exitCode_ == 0;
}

void ChildProcess::Kill() {
  // Once reaped, the process id may belong to another process, so no signal may be sent to it.
  if (!Started() || reaped_) return;
  kill(static_cast<pid_t>(process_), SIGKILL);
  Reap();
}

#endif
