// cli.cpp - the options several lqf commands share.
#include "tools/cli.h"

#include <map>

// Registers the options that several commands share, and turns the chosen names into enum values.
// Each option is bound to a variable of the caller, which CLI11 fills at parsing, so that variable
// must outlive the setup. Cli_Format and Cli_Encoding are for use after parsing, on names the
// option checks have let through.
const char kTextHelp[] = R"(
Keys and data are text: every character U+0000..U+00FF is the byte with that
number (code page 1252's letters as themselves); other bytes go in hexadecimal
with --hex.)";

CLI::Option* Cli_FormatOption(CLI::App& command, CompletionValues& values, std::string& format,
                              const std::vector<std::string>& choices, const std::string& help) {
  values[command.get_name() + " --format"] = choices;
  // The default shown in the help is read from `format` at this moment, so the caller must have
  // set it before the call.
  return command.add_option("--format", format, help)
      ->check(CLI::IsMember(choices))
      ->capture_default_str();
}

RecordFormat Cli_Format(const std::string& name) {
  static const std::map<std::string, RecordFormat> kFormats = {{"text", RecordFormat::Text},
                                                               {"jsonl", RecordFormat::Jsonl},
                                                               {"csv", RecordFormat::Csv},
                                                               {"hex", RecordFormat::Hex}};
  // at() throws for a name outside the map: a choice such as "xml" offered to Cli_FormatOption
  // would pass the option's check and then fail here.
  return kFormats.at(name);
}

constexpr const char* kEncodingHelp =
    "how record text stands for bytes: latin-1 (each character U+0000..U+00FF one byte), "
    "utf-8 or cp1252. Keys compare with case and accent folding of code page 1252 "
    "(upper, lower, accent): with utf-8 the bytes above 0x7F are folded as if they were "
    "code page 1252 characters";

void Cli_EncodingOption(CLI::App& command, CompletionValues& values, std::string& encoding) {
  const std::vector<std::string> choices = {"latin-1", "utf-8", "cp1252"};
  values[command.get_name() + " --encoding"] = choices;
  command.add_option("--encoding", encoding, kEncodingHelp)
      ->check(CLI::IsMember(choices))
      ->capture_default_str();
}

TextEncoding Cli_Encoding(const std::string& name) {
  if (name == "utf-8") return TextEncoding::Utf8;
  if (name == "cp1252") return TextEncoding::Cp1252;
  // Every other name lands here, not just "latin-1", so an encoding added to the choices needs its
  // own test above.
  return TextEncoding::Latin1;
}

CLI::Option* Cli_TimeoutOption(CLI::App& command, int32_t& timeout, const std::string& help) {
  // Both ends are accepted: 3600 passes, 3601 is refused at parsing.
  return command.add_option("--timeout", timeout, help)
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
}

void Cli_PasswordOptions(CLI::App& command, PasswordSource& source) {
  CLI::Option* file = command.add_option("--password-file", source.file,
                                         "read the password from the first line of this file");
  // The exclusion holds whichever of the two options comes first on the command line. With neither
  // given, `source` keeps the values the caller set.
  command
      .add_flag("--password-stdin", source.fromStdin,
                "read the password from the first line of standard input")
      ->excludes(file);
}

void Cli_OpenPasswordOptions(CLI::App& command, PasswordSource& source, bool& ask) {
  Cli_PasswordOptions(command, source);
  // This flag excludes neither of the other two, so it may be given together with one of them.
  command.add_flag("--password", ask,
                   "open with a password, asked on the terminal (or see --password-file)");
}
