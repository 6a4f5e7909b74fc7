// get.cpp - lqf get: the record (or, --all, every record) with a key's value.
#include <cstdio>
#include <memory>
#include <string>

#include "lqfio32.h"
#include "tools/cli.h"

// Collects the matching records in memory, closes the file, and only then writes them. A missing
// key therefore leaves standard output empty, without even a csv header, and returns kExitFailure.
int Tool_Get(const GetOptions& options) {
  Bytes key = Text_FromArgument(options.key, options.hex, "KEY");
  int32_t handle = Tool_Open(options.path, true);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  Tool_CheckKeyLength(handle, key, options.keyNumber, options.path);
  const RecordColumns columns = Tool_ColumnsFor(handle, options.columns, options.format);
  std::vector<Record> records;
  Record record;
  // The read happens only after a successful seek, since it takes the record at the position the
  // seek has set.
  if (Tool_Seek(handle, key, options.keyNumber) && Tool_Read(handle, facts, READ_CURRENT, record)) {
    // Stores a copy, because the loop below reads each further record into the same variable.
    records.push_back(record);
    // --all: the records after it whose entry has the same value.
    const Bytes value = options.all ? Tool_EntryValue(handle, options.keyNumber) : Bytes{};
    // The order of the conditions matters: without --all no second read is made, and the entry
    // value must be fetched after READ_NEXT has moved the position. With entries A, A, B and a
    // seek to A, the second A is kept and B ends the loop.
    while (options.all && Tool_Read(handle, facts, READ_NEXT, record) &&
           Tool_EntryValue(handle, options.keyNumber) == value) {
      records.push_back(record);
    }
  }
  Tool_Close(handle, options.path);
  if (records.empty()) {
    std::fprintf(stderr, "lqf: no record with key %s under key %d\n", Text_Quote(key).c_str(),
                 options.keyNumber);
    return kExitFailure;
  }
  ToolOutput output;
  const bool named = !columns.fields.empty();
  if (options.format == RecordFormat::Csv)
    Tool_Write(output, named ? Format_NamedCsvHeader(columns) : Format_CsvHeader());
  uint64_t number = 0;
  for (const Record& found : records) {
    ++number;
    if (options.format == RecordFormat::Text) {
      // The blank line goes between records only: three records get two, and a single record gets
      // none.
      if (number > 1) Tool_Write(output, "\n");
      Tool_Write(output, Format_TextRecord(found, facts.separator, columns.fields));
    } else if (named && options.format != RecordFormat::Hex) {
      Tool_Write(output, Format_NamedLine(found, options.format, facts.separator, columns));
    } else {
      // The running number starts at 1 and is passed only here; named lines and text records do
      // without it.
      Tool_Write(output, Format_RecordLine(found, options.format, facts.separator, number));
    }
  }
  Tool_FinishOutput(output);
  return kExitOk;
}

CommandRun Command_Get(CLI::App& command, CompletionValues& values) {
  struct GetCommand {
    GetOptions get;
    std::string format = "text";
  };
  auto c = std::make_shared<GetCommand>();
  // This reference is for setting up the options only. The lambda captures the shared pointer
  // instead, which keeps the object alive after this function returns.
  GetOptions& get = c->get;
  command.footer(kTextHelp);
  command.add_option("FILE", get.path, "a keyed file")->required();
  command.add_option("KEY", get.key, "the key's value")->required();
  command.add_option("--key", get.keyNumber, "the key number, 0 (primary) to 15")
      ->capture_default_str();
  command.add_flag("--hex", get.hex, "KEY is hexadecimal");
  command
      .add_option("--fields", get.columns.fields,
                  "name the fields (text, csv, jsonl): --fields name,city,email (default for "
                  "text and csv: the names the file keeps)")
      ->delimiter(',');
  command.add_option("--key-column", get.columns.key, "the key's column with named fields")
      ->capture_default_str();
  command.add_flag("--all", get.all,
                   "every record with the value, in key order (a key with duplicates)");
  Cli_FormatOption(command, values, c->format, {"text", "jsonl", "csv", "hex"},
                   "how to show the record");
  // The format name is converted here and not above, because c->format holds the user's choice
  // only once the command line has been parsed; until then it is "text".
  return [c] {
    c->get.format = Cli_Format(c->format);
    return Admin_IsIndexed(c->get.path) ? Tool_IndexedGet(c->get) : Tool_Get(c->get);
  };
}
