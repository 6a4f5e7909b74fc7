// protect.cpp - lqf protect and lqf unprotect: the protection entry of a keyed
// file and the enciphering of its blocks (keyedfile/protect.h), on a handle
// opened exclusively; and how the tool gets a password without its command
// line (which other users can read): from a file, from standard input, or
// asked on the terminal without echo.
#include "keyedfile/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/frame.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "tools/commands.h"

namespace {

// Room for a password line: the buffer is never grown, so no copy of the
// password is left behind in memory that was given back.
constexpr size_t kLineRoom = 1024;

// Reads one line (up to "\n" or the end) from `descriptor` a byte at a time,
// so that no stream buffer keeps a copy of it. Bytes beyond the room are
// counted, not kept: `length` tells the line's real length.
void ReadLine(int descriptor, SecretBytes& line, size_t& length) {
  line.bytes.reserve(kLineRoom);
  length = 0;
  char c = 0;
  while (::read(descriptor, &c, 1) == 1 && c != '\n') {
    if (line.bytes.size() < kLineRoom) line.bytes.push_back(static_cast<uint8_t>(c));
    ++length;
  }
  c = 0;
  if (!line.bytes.empty() && line.bytes.back() == '\r') {
    line.bytes.pop_back();
    --length;
  }
}

// The first line of a password file that only its owner can read or write,
// as ssh demands of a private key.
void ReadPasswordFile(const std::string& path, SecretBytes& line, size_t& length) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    Tool_Fail(kExitUsage, "cannot read the password file " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    Tool_Fail(kExitUsage, "the password file " + path + " is not a regular file");
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(descriptor);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    Tool_Fail(kExitUsage, "the password file " + path + " has the permissions " + mode +
                              ": other users may read or change it; allow only its owner "
                              "(chmod 600 " +
                              path + ")");
  }
  ReadLine(descriptor, line, length);
  ::close(descriptor);
}

// Asks on the terminal with echo turned off.
void AskTerminal(const std::string& prompt, SecretBytes& line, size_t& length) {
  int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    Tool_Fail(kExitUsage,
              "no terminal to ask for the password on: give --password-file PATH or "
              "--password-stdin");
  }
  termios saved{};
  bool restore = ::tcgetattr(terminal, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(terminal, TCSAFLUSH, &quiet);
  }
  if (::write(terminal, prompt.data(), prompt.size()) < 0) {
    // Nothing to do: the question is asked anyway.
  }
  ReadLine(terminal, line, length);
  if (restore) ::tcsetattr(terminal, TCSAFLUSH, &saved);
  ::close(terminal);
}

// Opens the file exclusively with `password` for the protection writers.
int32_t OpenExclusive(const std::string& path, const SecretBytes& secret) {
  const Bytes& password = secret.bytes;
  if (Tool_IsIndexed(path)) {
    Tool_Fail(kExitUsage, path + " is an indexed file: only keyed files can be protected");
  }
  int32_t handle = LQF_openEx(path.c_str(), password.data(), static_cast<int32_t>(password.size()),
                              LQF_OPEN_EXCLUSIVE);
  if (handle == -1 || handle == 0) Tool_FailLibrary("cannot open " + path);
  return handle;
}

}  // namespace

void SecretBytes::Wipe() {
  if (!bytes.empty()) Os_WipeMemory(bytes.data(), bytes.size());
  bytes.clear();
}

SecretBytes Tool_ReadPassword(const PasswordSource& source, const std::string& prompt) {
  // A core file would hold the password.
  Os_ForbidCoreDumps();
  SecretBytes line;
  size_t length = 0;
  if (!source.file.empty()) {
    ReadPasswordFile(source.file, line, length);
  } else if (source.fromStdin) {
    ReadLine(STDIN_FILENO, line, length);
  } else {
    AskTerminal(prompt, line, length);
  }
  if (length == 0) Tool_Fail(kExitUsage, "the password is empty");
  if (length > static_cast<size_t>(kProtectMaxPassword)) {
    Tool_Fail(kExitUsage, "the password is " + std::to_string(length) +
                              " bytes; a file's password is at most " +
                              std::to_string(kProtectMaxPassword) + " bytes");
  }
  return line;
}

void Tool_Protect(const ProtectOptions& options) {
  if (options.kind < 0 || options.kind > 3) {
    Tool_Fail(kExitUsage, "--kind " + std::to_string(options.kind) + ": the kind is 0 to 3");
  }
  SecretBytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  int32_t handle = OpenExclusive(options.path, password);
  int32_t entry = 0;
  Tool_WithHandle(handle, "protecting " + options.path, [&](FileHandle* file) {
    Header_Lock(file);
    entry = Protect_Apply(file, options.kind, password.bytes.data(),
                          static_cast<int32_t>(password.bytes.size()));
    Header_Unlock(file);
  });
  password.Wipe();
  Tool_Close(handle, options.path);
  std::printf("protected %s with kind %d (dictionary record %d)\n", options.path.c_str(),
              options.kind, entry);
}

void Tool_Unprotect(const ProtectOptions& options) {
  SecretBytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  int32_t handle = OpenExclusive(options.path, password);
  password.Wipe();
  int32_t removed = 0;
  Tool_WithHandle(handle, "unprotecting " + options.path, [&](FileHandle* file) {
    Header_Lock(file);
    removed = Protect_Remove(file);
    Header_Unlock(file);
  });
  Tool_Close(handle, options.path);
  std::printf("removed %s from %s\n", Text_Count(removed, "protection entry").c_str(),
              options.path.c_str());
}
