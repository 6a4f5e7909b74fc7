// process.h - a forked child process for tests of what other processes see.
// Parent and child order their steps through two pipes, never through sleeps;
// the child reports its verdict through its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

struct ChildProcess {
  pid_t pid = -1;
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};

  // Starts `body(child)`, which returns true for success. In the child, use
  // child.Tell() / child.Hear() to talk to the parent.
  template <class Body>
  explicit ChildProcess(Body&& body) {
    if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(toChild[1]);
      close(toParent[0]);
      inChild = true;
      _exit(body(*this) ? 0 : 1);
    }
    close(toChild[0]);
    close(toParent[1]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid > 0 && !reaped) Succeeded();
  }

  bool Started() const { return pid > 0; }
  // Sends one byte to the other side / waits for one (false when it is gone).
  void Tell() {
    char byte = 'x';
    [[maybe_unused]] ssize_t n = write(inChild ? toParent[1] : toChild[1], &byte, 1);
  }
  bool Hear() {
    char byte;
    return read(inChild ? toChild[0] : toParent[0], &byte, 1) == 1;
  }
  // Parent: waits for the child's end; true when it reported success.
  bool Succeeded() {
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
    close(toChild[1]);
    close(toParent[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  bool inChild = false;
  bool reaped = false;
};
