// dict.cpp - lqf dict: lists a keyed file's dictionary chain, or appends a
// record to it (admin/maintain.h).
#include <cstdio>
#include <memory>
#include <string>

#include "admin/maintain.h"
#include "tools/cli.h"

namespace {

// Whether every byte is printable ASCII, so that the data shows as text.
bool Printable(const Bytes& data) {
  // Empty data never enters the loop and counts as printable, so it is listed as quoted text. One
  // byte outside 0x20 to 0x7E, such as a newline (0x0A), turns the whole record to hexadecimal.
  for (uint8_t byte : data) {
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

void Tool_Dict(const DictOptions& options) {
  // Checked before the password is read, so nobody is prompted for a file that cannot have a
  // dictionary.
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: it has no dictionary");
  }
  SecretBytes secret;
  if (options.usePassword) secret = Tool_ReadPassword(options.password, "password: ");
  const Bytes& password = secret.bytes;
  // An empty password becomes a null pointer with length 0, the same as giving none. Otherwise the
  // pointer leads into secret, which has to outlive the calls below.
  const void* bytes = password.empty() ? nullptr : password.data();
  const auto length = static_cast<int32_t>(password.size());
  if (options.add) {
    // The hex option has two uses: here it says how DATA is read, in the listing below it forces
    // hexadecimal output.
    Bytes data = options.hex ? Text_FromHex(options.data, "DATA") : Text_In(options.data, "DATA");
    const int32_t number = Admin_DictAppend(options.path, bytes, length, data);
    std::printf("appended dictionary record %d with %zu bytes\n", number, data.size());
    return;
  }
  const std::vector<Bytes> records = Admin_DictRead(options.path, bytes, length);
  if (records.empty()) {
    std::printf("%s has no dictionary\n", options.path.c_str());
    return;
  }
  for (size_t n = 0; n < records.size(); ++n) {
    const Bytes& data = records[n];
    std::string shown =
        !options.hex && Printable(data) ? Text_Quote(data) : "hex " + Text_ToHex(data);
    std::printf("record %zu: %zu bytes: %s\n", n, data.size(), shown.c_str());
  }
}

CommandRun Command_Dict(CLI::App& command, CompletionValues&) {
  struct DictCommand {
    DictOptions dict;
    bool ask = false;
    std::vector<std::string> words;
  };
  // The options are bound to members of this shared object and filled in by parsing, after this
  // function has returned. The lambda's copy of the pointer keeps them alive until the command
  // runs.
  auto c = std::make_shared<DictCommand>();
  command.footer(
      "\nlqf dict FILE lists every record of the chain: its number, length and data (as "
      "text, or hexadecimal when it is not all printable).\nlqf dict add FILE DATA appends "
      "a record.");
  command.add_option("WORDS", c->words, "FILE, or: add FILE DATA")->required();
  command.add_flag("--hex", c->dict.hex, "DATA is hexadecimal; list every record in hexadecimal");
  Cli_OpenPasswordOptions(command, c->dict.password, c->ask);
  return [c] {
    DictOptions& dict = c->dict;
    if (c->words.size() == 1) {
      // The word count decides first: a single word is a file name even when it is "add", while
      // "add FILE" without DATA has two words and ends in the usage error.
      dict.path = c->words[0];
    } else if (c->words.size() == 3 && c->words[0] == "add") {
      dict.add = true;
      dict.path = c->words[1];
      dict.data = c->words[2];
    } else {
      Tool_Fail(kExitUsage, "usage: lqf dict FILE, or lqf dict add FILE DATA");
    }
    dict.usePassword = Cli_UsesPassword(dict.password, c->ask);
    Tool_Dict(dict);
    return kExitOk;
  };
}
