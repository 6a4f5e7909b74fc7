// locks.cpp - lqf locks: the locks other programs hold on a keyed file and
// the process that holds each (admin/locks.h); and the words with which a
// wait that gives up (--timeout) names the holder.
#include "admin/locks.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "lqfio32.h"
#include "tools/cli.h"

namespace {

std::string Holder(const AdminLock& lock) {
  return "process " + std::to_string(lock.process) +
         (lock.program.empty() ? "" : " (" + lock.program + ")");
}

std::string KindWords(const AdminLock& lock) {
  switch (lock.kind) {
    case AdminLockKind::Open:
      return "open";
    case AdminLockKind::SoleUse:
      return "sole use";
    case AdminLockKind::Header:
      return "header lock";
    case AdminLockKind::Record:
      return "record";
    case AdminLockKind::Other:
      break;
  }
  return "other lock";
}

// The key 0 value of the record at `address`, as a person reads it; empty
// when the record cannot be read.
std::string KeyOf(int32_t handle, const FileFacts& facts, int32_t address) {
  Record record;
  if (handle <= 0 || LQF_setpos(handle, address) != 0) return {};
  if (Tool_TryRead(handle, facts, READ_CURRENT, record) != 0) return {};
  return "key " + Text_Quote(record.key) + " ";
}

}  // namespace

std::string Tool_LockHolderWords(const std::string& path, bool header) {
  std::vector<AdminLock> locks;
  if (!Admin_Locks(path, locks)) return {};
  const AdminLockKind kind = header ? AdminLockKind::Header : AdminLockKind::Record;
  std::string words;
  for (const AdminLock& lock : locks) {
    if (lock.kind != kind && lock.kind != AdminLockKind::SoleUse) continue;
    const std::string holder = Holder(lock);
    if (words.find(holder) == std::string::npos) words += (words.empty() ? "" : ", ") + holder;
  }
  if (words.empty()) return {};
  return (header ? "the header lock of " : "a record lock of ") + path + " is held by " + words;
}

int Tool_Locks(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    Tool_Fail(kExitFailure,
              "cannot look at " + path +
                  (std::filesystem::exists(path, error) ? ": it is not a file" : ": no such file"));
  std::vector<AdminLock> locks;
  if (!Admin_Locks(path, locks)) {
    Tool_Fail(kExitFailure, "cannot tell who holds the locks of " + path +
                                ": this system does not name the holder of a lock");
  }
  // The records' key 0 values, read through an open of this program's own,
  // which does not wait for a header lock another holds (that, or another's
  // sole use, leaves the addresses alone).
  int32_t handle = 0;
  FileFacts facts;
  const bool records = std::any_of(locks.begin(), locks.end(), [](const AdminLock& lock) {
    return lock.kind == AdminLockKind::Record;
  });
  if (records) {
    const int32_t setting =
        LQF_CheckLock(LQF_CHECK_LOCK_RECORD_AT_ONCE | LQF_CHECK_LOCK_HEADER_AT_ONCE);
    handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
    if (handle > 0) facts = Tool_Facts(handle);
    if (setting >= 0) LQF_CheckLock(setting);
  }
  std::printf("%s: %s\n", path.c_str(),
              locks.empty() ? "no locks held"
                            : Text_Count(static_cast<int64_t>(locks.size()), "lock").c_str());
  for (const AdminLock& lock : locks) {
    std::string what = KindWords(lock);
    if (lock.kind == AdminLockKind::Record)
      what += " " + KeyOf(handle, facts, lock.address) + "at " + std::to_string(lock.address);
    std::printf("  %-36s %s%s\n", what.c_str(), Holder(lock).c_str(),
                lock.kind == AdminLockKind::Header && !lock.exclusive ? " (shared)" : "");
  }
  if (handle > 0) LQF_close(handle);
  return kExitOk;
}

CommandRun Command_Locks(CLI::App& command, CompletionValues&) {
  auto path = std::make_shared<std::string>();
  command.footer(
      "\nLists the open of every program that has FILE open ('open', or 'sole use' for an "
      "exclusive open), the header lock, and each locked record by its key 0 value and "
      "address, with the process that holds it. Linux only: other systems do not name the "
      "holder of a lock.");
  command.add_option("FILE", *path, "a keyed or indexed file")->required();
  return [path] { return Tool_Locks(*path); };
}
