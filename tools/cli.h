// cli.h - the command line of lqf: each command adds its options to a CLI11
// subcommand of its own and gives back the function that runs it once the
// command line is parsed. lqf.cpp lists the commands in a table.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "tools/commands.h"

// Runs a parsed command; returns its exit code.
using CommandRun = std::function<int()>;
// Adds a command's options to `command` (their values go into a record the
// returned function owns) and notes the values of options that take one of a
// few in `values`, for the bash completion.
using CommandSetup = CommandRun (*)(CLI::App& command, CompletionValues& values);

struct ToolCommand {
  const char* name;
  const char* help;  // the one line of lqf --help
  CommandSetup setup;
};

// The setup of each command, in the file of that command.
CommandRun Command_Create(CLI::App& command, CompletionValues& values);
CommandRun Command_Info(CLI::App& command, CompletionValues& values);
CommandRun Command_Put(CLI::App& command, CompletionValues& values);
CommandRun Command_Get(CLI::App& command, CompletionValues& values);
CommandRun Command_Del(CLI::App& command, CompletionValues& values);
CommandRun Command_Dump(CLI::App& command, CompletionValues& values);
CommandRun Command_Load(CLI::App& command, CompletionValues& values);
CommandRun Command_Check(CLI::App& command, CompletionValues& values);
CommandRun Command_Recover(CLI::App& command, CompletionValues& values);
CommandRun Command_Backup(CLI::App& command, CompletionValues& values);
CommandRun Command_Demo(CLI::App& command, CompletionValues& values);
CommandRun Command_Dict(CLI::App& command, CompletionValues& values);
CommandRun Command_Protect(CLI::App& command, CompletionValues& values);
CommandRun Command_Unprotect(CLI::App& command, CompletionValues& values);
CommandRun Command_Salvage(CLI::App& command, CompletionValues& values);
CommandRun Command_Repair(CLI::App& command, CompletionValues& values);
CommandRun Command_Compact(CLI::App& command, CompletionValues& values);
CommandRun Command_Locks(CLI::App& command, CompletionValues& values);

// ---- Options several commands share (cli.cpp) --------------------------------

// The footer of the commands that take keys and data as text.
extern const char kTextHelp[];
// --format, one of `choices`, into `format`.
CLI::Option* Cli_FormatOption(CLI::App& command, CompletionValues& values, std::string& format,
                              const std::vector<std::string>& choices, const std::string& help);
RecordFormat Cli_Format(const std::string& name);
// --encoding of a command that takes or writes record text (Text_SetEncoding).
void Cli_EncodingOption(CLI::App& command, CompletionValues& values, std::string& encoding);
TextEncoding Cli_Encoding(const std::string& name);
// --timeout, 0 to 3600 seconds.
CLI::Option* Cli_TimeoutOption(CLI::App& command, int32_t& timeout, const std::string& help);
// --password-file and --password-stdin.
void Cli_PasswordOptions(CLI::App& command, PasswordSource& source);
// The same and --password, for commands that open a file which may be
// protected: the password only when asked for. `ask` is --password.
void Cli_OpenPasswordOptions(CLI::App& command, PasswordSource& source, bool& ask);
// Whether any of the three was given.
inline bool Cli_UsesPassword(const PasswordSource& source, bool ask) {
  return ask || !source.file.empty() || source.fromStdin;
}
