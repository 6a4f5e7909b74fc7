// lqf.cpp - the lqf command-line tool: creating, inspecting, reading, writing,
// dumping, loading and checking keyed files through the library.
//
// The command line is parsed by CLI11: each command of the table below adds
// its options to a subcommand (cli.h) and runs as its Tool_ function. Exit
// codes: 0 done, 1 a library error or problems found, 2 a wrong command line
// or input, 3 records lost (salvage and repair).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>

#include "lqfio32.h"
#include "tools/cli.h"

namespace {

// The commands that take or write record text: they take --encoding.
constexpr std::string_view kTextCommands[] = {"load", "dump", "get", "put", "del", "dict"};

// In the order of lqf --help.
constexpr ToolCommand kCommands[] = {
    {"create", "make a new, empty keyed file", Command_Create},
    {"info", "show the header, the keys and the shape of the trees", Command_Info},
    {"put", "store one record: a new one, or replace the one with the same key", Command_Put},
    {"get", "read the record with a key", Command_Get},
    {"del", "remove the record with a key", Command_Del},
    {"dump", "write every record in a key's order", Command_Dump},
    {"load", "insert records read from a dump (jsonl or csv)", Command_Load},
    {"check", "check the file's structure; exit code 1 when it is damaged", Command_Check},
    {"recover",
     "put back a change that a writer left half done (opens the file for writing, as any "
     "writer's open would)",
     Command_Recover},
    {"backup", "copy a file as it is between two changes, while other programs keep working",
     Command_Backup},
    {"demo", "make a sample file and show, step by step, how the library is used", Command_Demo},
    {"dict", "list a keyed file's dictionary records, or append one", Command_Dict},
    {"protect", "give a keyed file a password (kinds 2 and 3 also encipher its blocks)",
     Command_Protect},
    {"unprotect", "remove a keyed file's password and decipher its blocks", Command_Unprotect},
    {"salvage", "read every record that can be read, in storage order, into a dump",
     Command_Salvage},
    {"repair", "rebuild a damaged file's key trees and space maps from its stored records",
     Command_Repair},
    {"compact", "give back the space of removed records: rebuild the file afresh", Command_Compact},
    {"locks", "list the locks other programs hold on a file, and who holds each", Command_Locks},
};

// CLI11 would report a misspelt command as a missing one: the first word that
// is no option must be a command.
bool KnownCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    for (const ToolCommand& command : kCommands) {
      if (word == command.name) return true;
    }
    std::fprintf(stderr,
                 "lqf: unknown command '%s' (commands: create, info, put, get, del, dump, load, "
                 "check, recover, backup, salvage, repair, demo, dict, protect, unprotect, "
                 "compact, locks)\n",
                 word.c_str());
    return false;
  }
  return true;
}

void Describe(CLI::App& app) {
  app.set_version_flag("--version", std::string("lqf ") + LQFIO32_VERSION +
                                        " (LQFIO32 record-file library " + LQFIO32_VERSION + ")");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "Run 'lqf COMMAND --help' for a command's options. 'lqf demo' shows the library at "
      "work.\nExit codes: 0 done, 1 a library error or problems found, 2 a wrong command "
      "line or input, 3 salvage or repair did not bring back every record the header "
      "counts.");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "lqf - create, inspect, read, write, dump, load, check, salvage and repair LQFIO32 keyed "
      "files",
      "lqf"};
  Describe(app);
  bool noProgress = false;
  app.add_flag("--no-progress", noProgress, "never draw a progress line");
  CompletionValues completionValues;
  std::vector<std::pair<CLI::App*, CommandRun>> commands;
  std::string encoding = "latin-1";
  for (const ToolCommand& command : kCommands) {
    CLI::App* subcommand = app.add_subcommand(command.name, command.help);
    commands.emplace_back(subcommand, command.setup(*subcommand, completionValues));
    if (std::find(std::begin(kTextCommands), std::end(kTextCommands), command.name) !=
        std::end(kTextCommands))
      Cli_EncodingOption(*subcommand, completionValues, encoding);
  }

  // The build writes the completion script with this (an option of no
  // command, kept out of the help).
  if (argc == 2 && std::string(argv[1]) == "--bash-completion") {
    std::fputs(Tool_BashCompletion(app, completionValues).c_str(), stdout);
    return kExitOk;
  }
  if (!KnownCommand(argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (noProgress) Progress_Disable();
  Text_SetEncoding(Cli_Encoding(encoding));

  try {
    for (auto& [subcommand, run] : commands) {
      if (subcommand->parsed()) return run();
    }
  } catch (const ToolFailure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "lqf: %s\n", failure.message.c_str());
    return Tool_ExitCode(failure);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "lqf: %s\n", error.what());
    return kExitFailure;
  }
  return kExitUsage;
}
