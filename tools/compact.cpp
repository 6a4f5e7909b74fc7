// compact.cpp - lqf compact: gives back the space of removed records by
// rebuilding the file afresh (admin/compact.h), and says how much.
#include "admin/compact.h"

#include <cstdio>
#include <memory>
#include <string>

#include "tools/cli.h"

namespace {

// Rebuilds one keyed file and prints its record count and both sizes: Command_Compact hands the
// parsed path to Tool_Compact, which fills the report while a progress display runs and words each
// size through Size.
std::string Size(int64_t bytes) {
  char text[64];
  // The bound is 10485760 bytes. From there on a rounded figure follows the exact one, so 15728640
  // reads "15728640 bytes (15.0 MB)".
  if (bytes >= 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%lld bytes (%.1f MB)", static_cast<long long>(bytes),
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  }
  return text;
}

}  // namespace

void Tool_Compact(const std::string& path) {
  CompactReport report;
  Progress_WhileRunning("compacting " + path, [&] { report = Admin_Compact(path); });
  std::printf("compacted %s: %s records; %s before, %s after\n", path.c_str(),
              std::to_string(report.records).c_str(), Size(report.sizeBefore).c_str(),
              Size(report.sizeAfter).c_str());
}

CommandRun Command_Compact(CLI::App& command, CompletionValues&) {
  // CLI11 fills *path only after this function has returned, so the closure shares ownership of
  // the string.
  auto path = std::make_shared<std::string>();
  command.footer(
      "\nHolds FILE for its sole use (a file another program has open is refused), rebuilds "
      "it record by record into FILE.compact beside it, checks that copy, and gives it FILE's "
      "name; the old file is removed. On any failure FILE stays as it was.");
  command.add_option("FILE", *path, "a keyed file")->required();
  return [path] {
    Tool_Compact(*path);
    return kExitOk;
  };
}
