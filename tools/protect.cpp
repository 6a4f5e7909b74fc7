// protect.cpp - lqf protect and lqf unprotect: the protection entry of a keyed
// file and the enciphering of its blocks (keyedfile/protect.h), on a handle
// opened exclusively; and how the tool gets a password without its command
// line (which other users can read): from a file, from standard input, or
// asked on the terminal without echo.
#include "keyedfile/protect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "frame/frame.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "tools/commands.h"

namespace {

// The first line of `in`, without its line end ("\n" or "\r\n").
std::string FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal with echo turned off.
std::string AskTerminal(const std::string& prompt) {
  std::string line;
  if (!Os_ReadHiddenLine(prompt, line)) {
    Tool_Fail(kExitUsage,
              "no terminal to ask for the password on: give --password-file PATH or "
              "--password-stdin");
  }
  return line;
}

// Opens the file exclusively with `password` for the protection writers.
int32_t OpenExclusive(const std::string& path, const Bytes& password) {
  if (Tool_IsIndexed(path)) {
    Tool_Fail(kExitUsage, path + " is an indexed file: only keyed files can be protected");
  }
  int32_t handle = LQF_openEx(path.c_str(), password.data(), static_cast<int32_t>(password.size()),
                              LQF_OPEN_EXCLUSIVE);
  if (handle == -1 || handle == 0) Tool_FailLibrary("cannot open " + path);
  return handle;
}

}  // namespace

Bytes Tool_ReadPassword(const PasswordSource& source, const std::string& prompt) {
  std::string text;
  if (!source.file.empty()) {
    std::ifstream in(source.file, std::ios::binary);
    if (!in) {
      Tool_Fail(kExitUsage,
                "cannot read the password file " + source.file + ": " + std::strerror(errno));
    }
    text = FirstLine(in);
  } else if (source.fromStdin) {
    text = FirstLine(std::cin);
  } else {
    text = AskTerminal(prompt);
  }
  if (text.empty()) Tool_Fail(kExitUsage, "the password is empty");
  if (text.size() > static_cast<size_t>(kProtectMaxPassword)) {
    Tool_Fail(kExitUsage, "the password is " + std::to_string(text.size()) +
                              " bytes; a file's password is at most " +
                              std::to_string(kProtectMaxPassword) + " bytes");
  }
  return Bytes(text.begin(), text.end());
}

void Tool_Protect(const ProtectOptions& options) {
  if (options.kind < 0 || options.kind > 3) {
    Tool_Fail(kExitUsage, "--kind " + std::to_string(options.kind) + ": the kind is 0 to 3");
  }
  Bytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  int32_t handle = OpenExclusive(options.path, password);
  int32_t entry = 0;
  Tool_WithHandle(handle, "protecting " + options.path, [&](FileHandle* file) {
    Header_Lock(file);
    entry =
        Protect_Apply(file, options.kind, password.data(), static_cast<int32_t>(password.size()));
    Header_Unlock(file);
  });
  Tool_Close(handle, options.path);
  std::printf("protected %s with kind %d (dictionary record %d)\n", options.path.c_str(),
              options.kind, entry);
}

void Tool_Unprotect(const ProtectOptions& options) {
  Bytes password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  int32_t handle = OpenExclusive(options.path, password);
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
