// check.cpp - lqf check: the structural checker over a whole file, every
// problem in words, exit code 1 when there is any.
#include <cstdio>
#include <memory>
#include <string>

#include "admin/maintain.h"
#include "admin/reading.h"
#include "tools/cli.h"

// Runs the structural checker and turns its report into printed lines and an exit code.
// Tool_RunCheck works on a handle that is already open and hands the report back unprinted, while
// Tool_Check goes by path and prints the totals, the figures of each key and then the problems.
// Command_Check turns indexed files away before Tool_Check is reached.
CheckReport Tool_RunCheck(int32_t handle, const std::string& path) {
  CheckReport report;
  Progress_WhileRunning("checking " + path, [&] { report = Admin_HandleCheck(handle, path); });
  return report;
}

int Tool_Check(const CheckOptions& options) {
  CheckReport report;
  Progress_WhileRunning("checking " + options.path,
                        [&] { report = Admin_Check(options.path, nullptr, 0); });
  // A file left half changed is not opened: its one problem says so.
  if (report.blockSize != 0) {
    std::printf("%s: %s format, %d-byte blocks, %lld records (the header says %lld)\n",
                options.path.c_str(), report.blocked ? "blocked" : "fixed", report.blockSize,
                static_cast<long long>(report.records),
                static_cast<long long>(report.headerRecordCount));
    for (const CheckKeyStats& key : report.keys) {
      std::printf("key %d: %s in %s, depth %d\n", key.key,
                  Text_Count(key.leafEntries, "entry").c_str(),
                  Text_Count(key.blocks, "block").c_str(), key.depth);
    }
  }
  // The exit code rests on the problem list alone: a record count that differs from the header's
  // changes it only if the checker also lists a problem.
  if (report.problems.empty()) {
    std::printf("no problems found\n");
    return kExitOk;
  }
  // The text goes through %s, so a percent sign in a problem is printed as it stands.
  for (const std::string& problem : report.problems) std::printf("problem: %s\n", problem.c_str());
  std::printf("%s found\n",
              Text_Count(static_cast<int64_t>(report.problems.size()), "problem").c_str());
  return kExitFailure;
}

CommandRun Command_Check(CLI::App& command, CompletionValues&) {
  auto check = std::make_shared<CheckOptions>();
  command.add_option("FILE", check->path, "a keyed file")->required();
  return [check] {
    // The kind of file is tested here and not during setup, because the path is still empty until
    // the command line is parsed.
    if (Admin_IsIndexed(check->path)) {
      Tool_Fail(kExitUsage, check->path + " is an indexed file: lqf check checks keyed files");
    }
    return Tool_Check(*check);
  };
}
