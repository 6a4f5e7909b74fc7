// protect.cpp - lqf protect and lqf unprotect: the protection entry of a keyed
// file and the enciphering of its blocks (admin/maintain.h), on a handle
// opened exclusively; and how the tool gets a password without its command
// line (which other users can read): from a file, from standard input, or
// asked on the terminal without echo.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "admin/maintain.h"
#include "platform/platform.h"
#include "tools/cli.h"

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
  if (length > static_cast<size_t>(LQFADMIN_MAX_PASSWORD)) {
    Tool_Fail(kExitUsage, "the password is " + std::to_string(length) +
                              " bytes; a file's password is at most " +
                              std::to_string(LQFADMIN_MAX_PASSWORD) + " bytes");
  }
  return line;
}

void Tool_Protect(const ProtectOptions& options) {
  if (options.kind < 0 || options.kind > 3) {
    Tool_Fail(kExitUsage, "--kind " + std::to_string(options.kind) + ": the kind is 0 to 3");
  }
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: only keyed files can be protected");
  }
  SecretBytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  // The same password opens a file protected with it already.
  const int32_t entry = Admin_Protect(options.path, password.bytes, options.kind, password.bytes);
  password.Wipe();
  std::printf("protected %s with kind %d (dictionary record %d)\n", options.path.c_str(),
              options.kind, entry);
}

void Tool_Unprotect(const ProtectOptions& options) {
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: only keyed files can be protected");
  }
  SecretBytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  const int32_t removed = Admin_Unprotect(options.path, password.bytes);
  password.Wipe();
  std::printf("removed %s from %s\n", Text_Count(removed, "protection entry").c_str(),
              options.path.c_str());
}

CommandRun Command_Protect(CLI::App& command, CompletionValues&) {
  auto protect = std::make_shared<ProtectOptions>();
  command.footer(
      "\nKinds: 0 a wrong password is refused; 1 a wrong password opens read-only; 2 as 0, "
      "blocks enciphered; 3 as 1, blocks enciphered.\nThe password (1 to 8 bytes) is asked "
      "on the terminal without echo unless --password-file or --password-stdin is given; it "
      "is never taken from the command line.");
  command.add_option("FILE", protect->path, "a keyed file")->required();
  command.add_option("--kind", protect->kind, "the kind of protection, 0 to 3")
      ->required()
      ->check(CLI::Range(0, 3));
  Cli_PasswordOptions(command, protect->password);
  return [protect] {
    Tool_Protect(*protect);
    return kExitOk;
  };
}

CommandRun Command_Unprotect(CLI::App& command, CompletionValues&) {
  auto unprotect = std::make_shared<ProtectOptions>();
  command.add_option("FILE", unprotect->path, "a keyed file")->required();
  Cli_PasswordOptions(command, unprotect->password);
  return [unprotect] {
    Tool_Unprotect(*unprotect);
    return kExitOk;
  };
}
