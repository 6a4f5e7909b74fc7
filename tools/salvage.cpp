// salvage.cpp - lqf salvage and lqf repair: the records of a damaged file
// read in storage order into a dump (check/salvage.h), and the file rebuilt
// from them (check/repair.h). Both say what they could not keep, and why.
#include "check/salvage.h"

#include <cstdio>
#include <string>

#include "check/repair.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "tools/commands.h"

namespace {

// Opens the file to salvage for reading, with a password when one is asked
// for (wiped once the open has used it).
int32_t OpenForReading(const std::string& path, const PasswordSource* source) {
  if (Tool_IsIndexed(path)) {
    Tool_Fail(kExitUsage, path + " is an indexed file: lqf dump reads every record of it");
  }
  if (source == nullptr) return Tool_Open(path, true);
  SecretBytes password = Tool_ReadPassword(*source, "password for " + path + ": ");
  int32_t handle = LQF_openEx(path.c_str(), password.bytes.data(),
                              static_cast<int32_t>(password.bytes.size()), LQF_OPEN_READ_ONLY);
  if (handle == -1 || handle == 0) Tool_FailLibrary("cannot open " + path);
  return handle;
}

void PrintList(FILE* out, const char* label, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(out, "%s: %s\n", label, line.c_str());
}

}  // namespace

int Tool_Salvage(const SalvageOptions& options) {
  int32_t handle = OpenForReading(options.path, options.usePassword ? &options.password : nullptr);
  FileFacts facts = Tool_Facts(handle);
  ToolOutput output;
  Tool_OpenOutput(output, options.output);
  SalvageReport report;
  std::optional<ToolFailure> writeFailure;
  uint64_t written = 0;
  Progress_WhileRunning("salvaging " + options.path, [&] {
    Tool_WithHandle(handle, "salvaging " + options.path, [&](FileHandle* file) {
      Header_Lock(file);
      report = Salvage_Records(file, [&](const SalvageRecord& found) {
        if (writeFailure) return;
        try {
          Record record;
          record.key = found.key;
          record.data = found.data;
          Tool_Write(output,
                     Format_RecordLine(record, RecordFormat::Jsonl, facts.separator, ++written));
        } catch (const ToolFailure& failure) {
          writeFailure = failure;
        }
      });
      Header_Unlock(file);
    });
  });
  Tool_Close(handle, options.path);
  if (writeFailure) throw *writeFailure;
  if (!report.refused.empty()) Tool_Fail(kExitFailure, options.path + ": " + report.refused);
  Tool_FinishOutput(output);

  // The dump may be standard output: everything else goes to standard error.
  std::fflush(stdout);
  PrintList(stderr, "skipped", report.skipped);
  if (report.unlisted > 0) std::fprintf(stderr, "skipped: %zu more not listed\n", report.unlisted);
  std::fprintf(stderr,
               "%lld records written to %s; skipped %lld records that could not be read whole, "
               "%lld continuation pieces that no record reaches, %lld unreadable slots and %lld "
               "unreadable blocks\n",
               static_cast<long long>(report.records), output.name.c_str(),
               static_cast<long long>(report.skippedRecords),
               static_cast<long long>(report.skippedPieces),
               static_cast<long long>(report.unreadableSlots),
               static_cast<long long>(report.unreadableBlocks));
  return report.skipped.empty() && report.unlisted == 0 ? kExitOk : kExitFailure;
}

int Tool_Repair(const RepairOptions& options) {
  if (Tool_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: lqf repair rebuilds keyed files");
  }
  SecretBytes password;
  if (options.usePassword) {
    password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  }
  RepairReport report;
  Progress_WhileRunning("repairing " + options.path, [&] {
    report = Repair_File(options.path, password.bytes.empty() ? nullptr : password.bytes.data(),
                         static_cast<int32_t>(password.bytes.size()));
  });
  password.Wipe();
  PrintList(stdout, "changed", report.fixes);
  PrintList(stdout, "dropped", report.dropped);
  if (report.unlisted > 0) std::printf("%zu more changes and drops not listed\n", report.unlisted);
  if (!report.replaced) {
    for (const std::string& problem : report.check.problems)
      std::printf("problem: %s\n", problem.c_str());
    Tool_Fail(kExitFailure, "repairing " + options.path + ": " + report.failure);
  }
  const SalvageReport& walk = report.salvage;
  std::printf(
      "repaired %s: kept %lld records; dropped %lld records that could not be read whole "
      "and %lld whose unique key clashed, %lld continuation pieces that no record "
      "reaches, %lld unreadable slots; the original is now %s\n",
      options.path.c_str(), static_cast<long long>(report.kept),
      static_cast<long long>(walk.skippedRecords), static_cast<long long>(report.clashes),
      static_cast<long long>(walk.skippedPieces), static_cast<long long>(walk.unreadableSlots),
      report.backup.c_str());
  return kExitOk;
}
