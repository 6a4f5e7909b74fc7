// del.cpp - lqf del: the record with a key's value removed.
#include <cstdio>
#include <memory>
#include <string>

#include "lqfio32.h"
#include "tools/cli.h"

// Removes one record found by a key's value and prints what was removed. Command_Del fills a
// DelOptions, turns indexed files away and calls Tool_Del, which checks the key number and length
// against the open file before it changes anything. A primary key without duplicates goes to
// LQF_remove by value; any other key is first sought and read, so that the record becomes the
// current one. Each failure handled here closes the handle before Tool_Fail ends the command.
void Tool_Del(const DelOptions& options) {
  Bytes key = Text_FromArgument(options.key, options.hex, "KEY");
  int32_t handle = Tool_Open(options.path, false);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  Tool_CheckKeyLength(handle, key, options.keyNumber, options.path);
  int32_t result = 0;
  if (options.keyNumber == 0 && !facts.key0Duplicates) {
    result = Tool_WaitForLocks(options.path, options.timeout, [&] {
      return LQF_remove(handle, key.empty() ? nullptr : key.data(),
                        static_cast<int32_t>(key.size()));
    });
    // Only a missing key gets this wording; other errors fall through to the general message
    // below.
    if (result != 0 && LQF_geterrno() == LQF_ERR_KEY) {
      LQF_close(handle);
      Tool_Fail(kExitFailure, "no record with key " + Text_Quote(key));
    }
  } else {
    // Alternate keys, and key 0 with duplicates (whose entries carry a
    // sequence suffix): find the first record with the value and remove it
    // as the current record.
    Record record;
    if (!Tool_Seek(handle, key, options.keyNumber) ||
        !Tool_Read(handle, facts, READ_CURRENT, record)) {
      LQF_close(handle);
      Tool_Fail(kExitFailure, "no record with key " + Text_Quote(key) + " under key " +
                                  std::to_string(options.keyNumber));
    }
    result = Tool_WaitForLocks(options.path, options.timeout,
                               [&] { return LQF_remove(handle, nullptr, 0); });
  }
  if (result != 0) {
    // Fetched before LQF_close, a further library call that could replace the last error.
    std::string error = Tool_LibraryError();
    LQF_close(handle);
    Tool_Fail(kExitFailure, "removing the record with key " + Text_Quote(key) + ": " + error);
  }
  Tool_Close(handle, options.path);
  std::printf("removed the record with key %s\n", Text_Quote(key).c_str());
}

CommandRun Command_Del(CLI::App& command, CompletionValues&) {
  auto del = std::make_shared<DelOptions>();
  command.footer(kTextHelp);
  command.add_option("FILE", del->path, "a keyed file")->required();
  command.add_option("KEY", del->key, "the key's value")->required();
  command
      .add_option("--key", del->keyNumber,
                  "the key number, 0 (primary) to 15; the first record with the value")
      ->capture_default_str();
  command.add_flag("--hex", del->hex, "KEY is hexadecimal");
  Cli_TimeoutOption(command, del->timeout,
                    "seconds to wait for a record or header another program holds");
  return [del] {
    // Asked here and not while the options are declared, because the path is known only after
    // parsing.
    if (Admin_IsIndexed(del->path)) {
      Tool_Fail(kExitUsage, del->path + " is an indexed file: its records cannot be removed");
    }
    Tool_Del(*del);
    return kExitOk;
  };
}
