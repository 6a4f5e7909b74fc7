// put.cpp - lqf put: one record stored by its key: added, or the one with the
// same key replaced.
#include <cstdio>
#include <memory>
#include <string>

#include "lqfio32.h"
#include "tools/cli.h"

// Checks the arguments against each other and against the file's limits before the library call
// that stores the record. Command_Put declares the options and returns a closure that, after
// parsing, settles the mode and sends indexed files to Tool_IndexedPut and the others to Tool_Put.
// Tool_Put opens a handle, reads the file's facts, builds the data from them and stores it while
// Tool_WaitForLocks handles the waiting.
void Tool_Put(const PutOptions& options) {
  if (options.data && !options.fields.empty()) {
    Tool_Fail(kExitUsage, "give the data either as DATA or as --field values, not both");
  }
  Bytes key = Text_FromArgument(options.key, options.hex, "KEY");
  int32_t handle = Tool_Open(options.path, false);
  // The facts are needed before the data can be built, because fields are joined with this file's
  // separator.
  FileFacts facts = Tool_Facts(handle);
  Bytes data;
  if (options.data) {
    data = options.hex ? Text_FromHex(*options.data, "DATA") : Text_In(*options.data, "DATA");
  } else if (!options.fields.empty()) {
    std::vector<Bytes> fields;
    for (const std::string& field : options.fields) {
      fields.push_back(options.hex ? Text_FromHex(field, "--field") : Text_In(field, "--field"));
    }
    data = Text_JoinFields(fields, facts.separator);
  }
  Tool_CheckKeyLength(handle, key, -1, options.path);
  // Data of exactly maxDataLength bytes passes. The handle is closed first because Tool_Fail
  // throws.
  if (!facts.blocked && static_cast<int32_t>(data.size()) > facts.maxDataLength) {
    LQF_close(handle);
    Tool_Fail(kExitUsage, "the data is " + std::to_string(data.size()) + " bytes; records of " +
                              options.path + " hold at most " +
                              std::to_string(facts.maxDataLength));
  }
  PutOptions::Mode mode = options.mode;
  if (facts.key0Duplicates) {
    // With duplicates on key 0 a write or update always replaces the current
    // record, which a single command has not got: put adds.
    if (mode == PutOptions::Mode::Update) {
      LQF_close(handle);
      Tool_Fail(kExitUsage, options.path +
                                " allows duplicate keys: an update replaces the record read "
                                "last, which lqf put cannot name (lqf put adds, lqf del removes)");
    }
    // A plain put turns into an insert here, so putting the same key twice asks for a second
    // record, not a replacement.
    mode = PutOptions::Mode::Insert;
  }
  PieceWarnings warnings = Tool_PieceWarnings(handle);
  Tool_WarnPastFirstPiece(warnings, Record{key, data}, "");
  // Empty data or an empty key goes to the library as a null pointer with length 0, whatever
  // data() would return.
  const void* dataPointer = data.empty() ? nullptr : data.data();
  const void* keyPointer = key.empty() ? nullptr : key.data();
  int32_t dataLength = static_cast<int32_t>(data.size());
  int32_t keyLength = static_cast<int32_t>(key.size());
  int32_t result = Tool_WaitForLocks(options.path, options.timeout, [&] {
    return mode == PutOptions::Mode::Insert
               ? LQF_insert(handle, dataPointer, dataLength, keyPointer, keyLength)
           : mode == PutOptions::Mode::Update
               ? LQF_update(handle, dataPointer, dataLength, keyPointer, keyLength)
               : LQF_write(handle, dataPointer, dataLength, keyPointer, keyLength);
  });
  if (result != 0) {
    // The error text is taken before anything else can disturb it, and the handle is closed last
    // because Tool_ClashWords still needs it.
    std::string error = Tool_LibraryError();
    if (LQF_geterrno() == LQF_ERR_DUPLICATE) error += Tool_ClashWords(handle, key, data);
    LQF_close(handle);
    Tool_Fail(kExitFailure, "storing the record with key " + Text_Quote(key) + ": " + error);
  }
  // Closing comes before the message, so a failure that Tool_Close raises is not preceded by
  // "stored".
  Tool_Close(handle, options.path);
  std::printf("stored key %s with %zu data bytes\n", Text_Quote(key).c_str(), data.size());
}

CommandRun Command_Put(CLI::App& command, CompletionValues&) {
  struct PutCommand {
    PutOptions put;
    std::string data;
    bool insertOnly = false;
    bool updateOnly = false;
  };
  // The parser writes into these fields after this function has returned; the closure's shared
  // ownership keeps them alive until then.
  auto c = std::make_shared<PutCommand>();
  PutOptions& put = c->put;
  command.footer(kTextHelp);
  command.add_option("FILE", put.path, "a keyed file")->required();
  command.add_option("KEY", put.key, "the key, stored in the record's key area")->required();
  CLI::Option* data = command.add_option("DATA", c->data, "the record's data");
  // Each --field takes one value. Otherwise the list would also swallow the words after it, such
  // as a positional argument.
  command
      .add_option("--field", put.fields,
                  "a field of the data (repeat; joined as the file's fields are)")
      ->allow_extra_args(false);
  command.add_flag("--hex", put.hex, "KEY, DATA and --field are hexadecimal");
  Cli_TimeoutOption(command, put.timeout,
                    "seconds to wait for a record or header another program holds (the wait is "
                    "shown on a terminal)");
  CLI::Option* insertFlag =
      command.add_flag("--insert", c->insertOnly, "only add: refuse an existing key");
  command.add_flag("--update", c->updateOnly, "only replace: refuse a missing key")
      ->excludes(insertFlag);
  return [c, data] {
    PutOptions& put = c->put;
    // The count tells an empty DATA from a missing one: "" is stored as empty data and still
    // conflicts with --field.
    if (data->count() > 0) put.data = c->data;
    if (c->insertOnly) put.mode = PutOptions::Mode::Insert;
    if (c->updateOnly) put.mode = PutOptions::Mode::Update;
    if (Admin_IsIndexed(put.path)) {
      Tool_IndexedPut(put);
    } else {
      Tool_Put(put);
    }
    return kExitOk;
  };
}
