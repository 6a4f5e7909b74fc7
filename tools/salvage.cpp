// salvage.cpp - lqf salvage and lqf repair: the records of a damaged file
// read in storage order into a dump (check/salvage.h), and the file rebuilt
// from them (check/repair.h), through the administration library. Both say
// what they could not keep, and why, and how many of the records the header
// counts they did not bring back (exit code 3 when any).
#include <cstdio>
#include <memory>
#include <string>

#include "admin/maintain.h"
#include "tools/cli.h"

namespace {

// Runs a salvage or a repair through the administration library and turns its report into printed
// lines and an exit code. Both tools refuse indexed files, read a password only when told to, run
// the long call under Progress_WhileRunning and wipe the password before they look at the report.
// Salvage writes each record as the walk hands it over and sends its messages to standard error;
// repair reports its lists and counts on standard output. The command functions return closures
// that run after parsing.
void PrintList(FILE* out, const char* label, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(out, "%s: %s\n", label, line.c_str());
}

// The header's record count beside what was brought back, on its own line.
void PrintLost(FILE* out, int64_t expected, int64_t lost, const char* where) {
  // `where` ends the sentence, so 5 missing of 2000 reads "lost: 5 of the 2000 records the header
  // counts were not found" for a salvage.
  if (lost == 0) {
    std::fprintf(out, "lost: none of the %lld records the header counts\n",
                 static_cast<long long>(expected));
  } else {
    std::fprintf(out, "lost: %lld of the %lld records the header counts %s\n",
                 static_cast<long long>(lost), static_cast<long long>(expected), where);
  }
}

}  // namespace

int Tool_Salvage(const SalvageOptions& options) {
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: lqf dump reads every record of it");
  }
  SecretBytes password;
  if (options.usePassword) {
    password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  }
  ToolOutput output;
  // OUT is opened, and an existing one emptied, before FILE is described, so an unwritable OUT is
  // reported before the long walk starts. A failure after this point leaves OUT empty or
  // incomplete.
  Tool_OpenOutput(output, options.output);
  // Without a password the library gets a null pointer and length 0, here and in the salvage and
  // repair calls.
  const lqfadmin_layout layout =
      Admin_DescribeFile(options.path, password.bytes.empty() ? nullptr : password.bytes.data(),
                         static_cast<int32_t>(password.bytes.size()));
  SalvageReport report;
  // Holds the first failed write until the walk is over, so that this failure is not thrown
  // through Admin_Salvage.
  std::optional<ToolFailure> writeFailure;
  uint64_t written = 0;
  Progress_WhileRunning("salvaging " + options.path, [&] {
    report = Admin_Salvage(
        options.path, password.bytes.empty() ? nullptr : password.bytes.data(),
        static_cast<int32_t>(password.bytes.size()), [&](const SalvageRecord& found) {
          // After a failed write the remaining records are ignored, but the walk itself goes on to
          // its end.
          if (writeFailure) return;
          try {
            Record record;
            record.key = found.key;
            record.data = found.data;
            Tool_Write(output,
                       Format_RecordLine(record, RecordFormat::Jsonl, layout.separator, ++written));
          } catch (const ToolFailure& failure) {
            writeFailure = failure;
          }
        });
  });
  // The password is wiped before the exits below, which throw. A failed write is raised ahead of a
  // refusal in the report.
  password.Wipe();
  if (writeFailure) throw *writeFailure;
  if (!report.refused.empty()) Tool_Fail(kExitFailure, options.path + ": " + report.refused);
  // Flushing comes before the summary, so "records written" is printed only once the buffered dump
  // has gone out without an error.
  Tool_FinishOutput(output);

  // The dump may be standard output: everything else goes to standard error.
  std::fflush(stdout);
  PrintList(stderr, "skipped", report.skipped);
  // The list of skips may be incomplete; `unlisted` counts those left out of it.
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
  PrintLost(stderr, report.expected, report.lost, "were not found");
  // Lost records outrank skips: 2 lost and 5 skipped give kExitLost, while skips alone give
  // kExitFailure. The unlisted count is tested as well, so skips that were left out of the list
  // still count.
  if (report.lost > 0) return kExitLost;
  return report.skipped.empty() && report.unlisted == 0 ? kExitOk : kExitFailure;
}

int Tool_Repair(const RepairOptions& options) {
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: lqf repair rebuilds keyed files");
  }
  SecretBytes password;
  if (options.usePassword) {
    password = Tool_ReadPassword(options.password, "password for " + options.path + ": ");
  }
  RepairReport report;
  Progress_WhileRunning("repairing " + options.path, [&] {
    report = Admin_Repair(options.path, password.bytes.empty() ? nullptr : password.bytes.data(),
                          static_cast<int32_t>(password.bytes.size()));
  });
  password.Wipe();
  // These lists are printed even when the file was not replaced; they then tell what was done to
  // the copy, not to FILE.
  PrintList(stdout, "changed", report.fixes);
  PrintList(stdout, "dropped", report.dropped);
  if (report.unlisted > 0) std::printf("%zu more changes and drops not listed\n", report.unlisted);
  // Without a replacement the problems found in the copy are listed first, because Tool_Fail ends
  // the run here and none of the counts below are printed.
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
  // The expected count comes from the walk, but the loss is the repair's own figure, because a
  // record the walk found may still be dropped for a clash.
  PrintLost(stdout, walk.expected, report.lost, "are not in the repaired file");
  // Unlike a salvage, a repair that dropped something still returns kExitOk as long as no record
  // the header counts is lost.
  return report.lost > 0 ? kExitLost : kExitOk;
}

CommandRun Command_Salvage(CLI::App& command, CompletionValues&) {
  struct SalvageCommand {
    SalvageOptions salvage;
    bool ask = false;
  };
  // The options are bound to fields of this object and filled during parsing, after this function
  // has returned, so the closure shares its ownership.
  auto c = std::make_shared<SalvageCommand>();
  command.footer(
      "\nReads every data block of every segment file and every slot in it, past damaged "
      "blocks and records, without the key trees. The dump is jsonl, as lqf dump writes it, "
      "for lqf load. What could not be read is listed on standard error, and then, on a line "
      "of its own starting 'lost:', how many of the records the header counts were not "
      "found. Exit codes: 3 when records the header counts were not found, else 1 when "
      "anything was skipped, 0 when nothing was.");
  command.add_option("FILE", c->salvage.path, "a keyed file")->required();
  command.add_option("OUT", c->salvage.output, "the dump; - for standard output")->required();
  Cli_OpenPasswordOptions(command, c->salvage.password, c->ask);
  return [c] {
    // Whether a password is used can be settled only here, once parsing has filled the password
    // source and `ask`.
    c->salvage.usePassword = Cli_UsesPassword(c->salvage.password, c->ask);
    return Tool_Salvage(c->salvage);
  };
}

CommandRun Command_Repair(CLI::App& command, CompletionValues&) {
  struct RepairCommand {
    RepairOptions repair;
    bool ask = false;
  };
  auto c = std::make_shared<RepairCommand>();
  command.footer(
      "\nWorks on a copy (FILE.repair) while it holds FILE for its sole use, keeps every record "
      "that can be read whole, and lists what it dropped and why. Only a copy that checks "
      "clean replaces FILE; the original is kept as FILE.bak (FILE.bak1, ... when taken), "
      "with its segment files. A line starting 'lost:' says how many of the records the "
      "original header counted the repaired file does not hold (not found, or dropped for "
      "a clash). Exit codes: 3 when it lacks any, 1 when FILE was not repaired (it is as it "
      "was), 0 when every record is kept.");
  command.add_option("FILE", c->repair.path, "a keyed file")->required();
  Cli_OpenPasswordOptions(command, c->repair.password, c->ask);
  return [c] {
    // This too must wait for parsing; Tool_Repair reads a password only when the flag is set.
    c->repair.usePassword = Cli_UsesPassword(c->repair.password, c->ask);
    return Tool_Repair(c->repair);
  };
}
