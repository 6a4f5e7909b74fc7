// process.h - child processes for tests of what other processes see.
//
// A child is a new run of the test program itself that runs one named child
// body instead of the tests: no fork, so the same tests run on Linux and on
// Windows. A body is declared with CHILD_BODY at namespace scope; it sees
// nothing of the parent's memory, only the string arguments it is handed.
// Parent and child order their steps through the child's standard input and
// output (one byte at a time), never through sleeps; the child reports its
// verdict through its exit status.
//
//   CHILD_BODY(HoldsTheHeaderByte) {      // (ChildProcess& self, arguments)
//     int descriptor = Os_OpenFile(self.Argument(0).c_str(), ...);
//     ...
//     self.Tell();
//     return self.Hear();
//   }
//   ChildProcess child("HoldsTheHeaderByte", {path});
//   ASSERT_TRUE(child.Hear());
//   ...
//   EXPECT_TRUE(child.Succeeded());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ChildProcess;
using ChildBody = bool (*)(ChildProcess& self);

// Registers a body under a name unique in the test program (see CHILD_BODY).
bool Child_Register(const char* name, ChildBody body);

#define CHILD_BODY(name)                                                                         \
  bool name##_ChildBody(ChildProcess& self);                                                     \
  [[maybe_unused]] const bool name##_ChildRegistered = Child_Register(#name, &name##_ChildBody); \
  bool name##_ChildBody([[maybe_unused]] ChildProcess& self)

struct ChildOptions {
  // Variables for the child's environment: "NAME=value" sets one, "NAME"
  // alone removes it; the rest of the parent's environment is kept.
  std::vector<std::string> environment;
};

struct ChildProcess {
  // Parent: starts the body `name` with `arguments` in a new run of this
  // program.
  explicit ChildProcess(const std::string& name, std::vector<std::string> arguments = {},
                        const ChildOptions& options = {});
  // Parent: starts this program with `commandLine` (arguments after the
  // program's name) instead of a body, e.g. one test in a fresh process.
  static ChildProcess Program(std::vector<std::string> commandLine,
                              const ChildOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Parent: ends the conversation (a child waiting to hear learns that the
  // parent is gone) and waits for the child's end.
  ~ChildProcess();

  bool Started() const;
  // Either side: sends one byte to the other / waits for one (false when the
  // other side is gone).
  void Tell();
  bool Hear();
  // Parent: waits for the child's end; true when it exited with success.
  bool Succeeded();
  // Parent: the child's exit status once it has ended (Succeeded or Kill).
  int ExitCode() const { return exitCode_; }
  // Parent: ends the child at once, as a power cut would end it (SIGKILL,
  // TerminateProcess), and waits for it.
  void Kill();

  // Child: the string arguments the parent handed over.
  const std::string& Argument(size_t index) const;
  const std::vector<std::string>& Arguments() const { return arguments_; }

  // The test program's main: runs a body when the command line names one
  // (returns its exit status), otherwise returns -1.
  static int RunBodyFromCommandLine(int argc, char** argv);

 private:
  ChildProcess() = default;
  void Start(const std::vector<std::string>& commandLine, const ChildOptions& options);
  void CloseChannel();
  bool Reap();

  std::vector<std::string> arguments_;
  bool inChild_ = false;
  bool reaped_ = false;
  int exitCode_ = -1;
  // The process and the two ends of the conversation, as the OS knows them.
  intptr_t process_ = -1;
  intptr_t toOther_ = -1;
  intptr_t fromOther_ = -1;
};
