// protect.cpp - lqf protect and lqf unprotect: the protection entry of a keyed
// file and the enciphering of its blocks (keyedfile/protect.h), on a handle
// opened exclusively; and how the tool gets a password without its command
// line (which other users can read): from a file, from standard input, or
// asked on the terminal without echo.
#include "keyedfile/protect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/protection.h"
#include "frame/frame.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "tools/commands.h"

namespace {

// Room for a password line: the buffer is never grown, so no copy of the
// password is left behind in memory that was given back.
constexpr size_t kLineRoom = 1024;

// Reads one line (up to "\n" or the end) a byte at a time with `next`
// (false at the end), so that no stream buffer keeps a copy of it. Bytes
// beyond the room are counted, not kept: `length` tells the line's real
// length.
template <class Next>
void ReadLine(Next&& next, SecretBytes& line, size_t& length) {
  line.bytes.reserve(kLineRoom);
  length = 0;
  char c = 0;
  while (next(c) && c != '\n') {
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
  if (Os_EntryKind(path.c_str()) == OsEntry::Other) {
    Tool_Fail(kExitUsage, "the password file " + path + " is not a regular file");
  }
  int descriptor = Os_OpenOwnFile(path.c_str(), OsAccess::ReadOnly);
  if (descriptor <= 0) {
    Tool_Fail(kExitUsage, "cannot read the password file " + path + ": " + std::strerror(errno));
  }
  const int permissions = Os_Permissions(descriptor);
  if (permissions > 0 && (permissions & 077) != 0) {
    Os_Close(descriptor);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(permissions & 07777));
    Tool_Fail(kExitUsage, "the password file " + path + " has the permissions " + mode +
                              ": other users may read or change it; allow only its owner "
                              "(chmod 600 " +
                              path + ")");
  }
  int64_t offset = 0;
  ReadLine([&](char& c) { return Os_ReadAt(descriptor, &c, 1, offset++) == 1; }, line, length);
  Os_Close(descriptor);
}

// Asks on the terminal with echo turned off.
void AskTerminal(const std::string& prompt, SecretBytes& line, size_t& length) {
  // The line is read into room that is never grown, and wiped at once.
  std::string answer;
  answer.reserve(kLineRoom);
  if (!Os_ReadHiddenLine(prompt, answer)) {
    Tool_Fail(kExitUsage,
              "no terminal to ask for the password on: give --password-file PATH or "
              "--password-stdin");
  }
  size_t at = 0;
  answer.push_back('\n');
  ReadLine([&](char& c) { return at < answer.size() ? (c = answer[at++], true) : false; }, line,
           length);
  Os_WipeMemory(answer.data(), answer.size());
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
    ReadLine([](char& c) { return Os_ReadInput(&c, 1) == 1; }, line, length);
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
