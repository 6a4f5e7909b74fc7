// dump.cpp - lqf dump: every record of a file in a key's order out, for lqf
// load to put in again.
//
// A dump in jsonl or csv loaded into a new file with the same header gives the
// same records under the same keys, so dumping that file gives the same dump.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lqfio32.h"
#include "platform/platform.h"
#include "tools/cli.h"

namespace {

// Reads with `mode`; a record that cannot be read is stepped past, so that
// the next read goes on after it (its address and key value are given back).
// Returns 0 for a record read, 4 at the end, or -1 when an unreadable record
// was stepped past. Fails when the read did not reach an entry past the
// position (a damaged key tree: nothing to step past).
int32_t ReadOrPass(int32_t handle, const FileFacts& facts, int32_t mode, Record& record,
                   int32_t& passed, Bytes& key) {
  const int32_t lastRead = record.address;
  const int32_t error = Tool_TryRead(handle, facts, mode, record);
  if (error == 0 || error == LQF_ERR_EOF) return error;
  if (!Tool_PassFailedRecord(handle, mode, lastRead, passed, key)) {
    Tool_Fail(kExitFailure, "reading a record: " + Admin_ErrorWords(error));
  }
  return -1;
}

// Moves the position to the last record of the current key; false when the
// key has no record. Reads go forward without keeping anything.
bool SeekLast(int32_t handle, const FileFacts& facts, bool showProgress) {
  Progress progress;
  if (showProgress) Progress_Start(progress, "finding the end", facts.recordCount, "records");
  Record record;
  int32_t passed = 0;
  Bytes key;
  int32_t mode = READ_CURRENT;
  uint64_t done = 0;
  int32_t result = 0;
  while ((result = ReadOrPass(handle, facts, mode, record, passed, key)) != LQF_ERR_EOF) {
    Progress_Update(progress, ++done);
    mode = READ_NEXT;
  }
  Progress_Finish(progress);
  // A failed READ_NEXT leaves the position on the last record.
  return done > 0;
}
}  // namespace

namespace {

// Where a dump's walk starts and ends, in stored key values.
struct Range {
  std::optional<Bytes> end;     // the last value (reverse: the lowest) walked
  std::optional<Bytes> prefix;  // every value walked starts with it
};

bool StartsWith(const Bytes& value, const Bytes& prefix) {
  return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

enum class Place { Before, Inside, After };

// Where an entry value lies for a walk in key order (reverse: backwards):
// values before the range are stepped over, the first after it ends the walk.
Place PlaceOf(const Range& range, const Bytes& value, bool reverse) {
  if (range.prefix && !StartsWith(value, *range.prefix)) {
    const bool below = value < *range.prefix;
    return below == reverse ? Place::After : Place::Before;
  }
  if (range.end && (reverse ? value < *range.end : *range.end < value)) return Place::After;
  return Place::Inside;
}

// Positions for the walk and returns the first read's mode: the first record
// at or above `from` (reverse: the last at or below it), or the first (last)
// record of the key. False when there is nothing to walk.
bool Start(int32_t handle, const FileFacts& facts, const DumpOptions& options, bool showProgress,
           int32_t& mode) {
  mode = READ_CURRENT;
  if (!options.from && options.prefix && !options.reverse) {
    Tool_Seek(handle, Text_In(*options.prefix, "--prefix"), options.keyNumber);
    return true;
  }
  if (!options.from) {
    Tool_SeekFirst(handle, options.keyNumber);
    return !options.reverse || SeekLast(handle, facts, showProgress);
  }
  const bool found = Tool_Seek(handle, Text_In(*options.from, "--from"), options.keyNumber);
  if (!options.reverse) return true;
  if (!found) {
    mode = READ_PREVIOUS;
    return true;
  }
  // Reverse from a value that several records have: from the last of them.
  Record record;
  if (!Tool_Read(handle, facts, READ_CURRENT, record)) return false;
  const Bytes value = Tool_EntryValue(handle, options.keyNumber);
  while (Tool_Read(handle, facts, READ_NEXT, record)) {
    if (Tool_EntryValue(handle, options.keyNumber) != value) {
      mode = READ_PREVIOUS;
      return true;
    }
  }
  return true;  // the failed step stays on the last record: READ_CURRENT
}

}  // namespace

int Tool_Dump(const DumpOptions& options) {
  if (options.format == RecordFormat::Text) {
    Tool_Fail(kExitUsage, "--format: dump writes jsonl, csv or hex");
  }
  if (options.withLayout && options.format != RecordFormat::Jsonl) {
    Tool_Fail(kExitUsage, "--with-layout: the layout goes on the first line of a jsonl dump");
  }
  if (!options.columns.fields.empty() && options.format == RecordFormat::Hex) {
    Tool_Fail(kExitUsage, "--fields: named fields are written in jsonl or csv");
  }
  int32_t handle = Tool_Open(options.path, true);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  const RecordColumns columns = Tool_ColumnsFor(handle, options.columns, options.format);
  Range range;
  if (options.to) {
    Tool_Seek(handle, Text_In(*options.to, "--to"), options.keyNumber);
    range.end = Tool_SoughtValue(handle, options.keyNumber);
  }
  if (options.prefix) {
    const Bytes prefix = Text_In(*options.prefix, "--prefix");
    Tool_Seek(handle, prefix, options.keyNumber);
    Bytes value = Tool_SoughtValue(handle, options.keyNumber);
    value.resize(std::min(value.size(), prefix.size()));  // fixed width pads it
    range.prefix = value;
  }
  ToolOutput output;
  Tool_OpenOutput(output, options.output);
  if (options.withLayout) {
    CreateOptions layout = Admin_OptionsOf(Admin_DescribeFile(options.path, nullptr, 0));
    nlohmann::ordered_json line = {{"layout", Tool_LayoutJson(layout)}};
    Tool_Write(output, line.dump(-1, ' ', true) + "\n");
  }
  const bool named = !columns.fields.empty();
  if (options.format == RecordFormat::Csv) {
    Tool_Write(output, named ? Format_NamedCsvHeader(columns) : Format_CsvHeader());
  }

  // Records going to the terminal would mix with a progress line.
  bool showProgress = !(output.file == stdout && Os_IsTerminal(OsStream::Output));
  int32_t mode = READ_CURRENT;
  bool any = Start(handle, facts, options, showProgress, mode);
  const bool ranged = range.end || range.prefix;
  Progress progress;
  if (showProgress) Progress_Start(progress, "dumping", facts.recordCount, "records");
  uint64_t count = 0;
  uint64_t skipped = 0;
  Record record;
  int32_t passed = 0;
  Bytes key;
  int32_t result = 0;
  while (any && (options.limit == 0 || count < options.limit) &&
         (result = ReadOrPass(handle, facts, mode, record, passed, key)) != LQF_ERR_EOF) {
    mode = options.reverse ? READ_PREVIOUS : READ_NEXT;
    if (result != 0) {
      ++skipped;
      std::fflush(stdout);
      std::fprintf(stderr, "lqf: skipped the record at 0x%X (key %d value %s): it cannot be read\n",
                   static_cast<unsigned>(passed), options.keyNumber, Text_Quote(key).c_str());
      continue;
    }
    if (ranged) {
      const Place place =
          PlaceOf(range, Tool_EntryValue(handle, options.keyNumber), options.reverse);
      if (place == Place::After) break;
      if (place == Place::Before) continue;
    }
    ++count;
    Tool_Write(output, named ? Format_NamedLine(record, options.format, facts.separator, columns)
                             : Format_RecordLine(record, options.format, facts.separator, count));
    Progress_Update(progress, count);
  }
  Progress_Finish(progress);
  Tool_Close(handle, options.path);
  Tool_FinishOutput(output);
  if (options.output != "-") {
    std::printf("%llu records written to %s\n", static_cast<unsigned long long>(count),
                options.output.c_str());
  }
  if (skipped == 0) return kExitOk;
  std::fprintf(stderr,
               "lqf: %llu records could not be read and are not in the dump (lqf salvage reads "
               "past damaged blocks; lqf repair rebuilds the file)\n",
               static_cast<unsigned long long>(skipped));
  return kExitFailure;
}

CommandRun Command_Dump(CLI::App& command, CompletionValues& values) {
  struct DumpCommand {
    DumpOptions dump;
    std::string format = "jsonl";
  };
  auto c = std::make_shared<DumpCommand>();
  DumpOptions& dump = c->dump;
  command.add_option("FILE", dump.path, "a keyed file")->required();
  command.add_option("--key", dump.keyNumber, "the key whose order is followed")
      ->capture_default_str();
  command.add_flag("--reverse", dump.reverse, "from the last record to the first");
  CLI::Option* format =
      Cli_FormatOption(command, values, c->format, {"jsonl", "csv", "hex"},
                       "jsonl: {\"key\":...,\"data\":...} per line; csv: key,data, or a column per "
                       "field when the file keeps field names; hex: a listing "
                       "(default: from the --output name, .csv or .jsonl, else jsonl)");
  command.add_option("--output,-o", dump.output, "write here instead of standard output");
  command
      .add_option("--fields", dump.columns.fields,
                  "one column (csv) or member (jsonl) per field, with these names: "
                  "--fields name,city,email (csv: default, the names the file keeps)")
      ->delimiter(',');
  command.add_option("--key-column", dump.columns.key, "the key's column with --fields")
      ->capture_default_str();
  command.add_flag("--with-layout", dump.withLayout,
                   "jsonl: a first line with the file's layout, so that lqf load --create "
                   "makes the file anew from the dump alone");
  command.add_option("--from", dump.from,
                     "start at the first record whose value of the key is at least this "
                     "(--reverse: at most)");
  command.add_option("--to", dump.to,
                     "end after the last record whose value is at most this (--reverse: at "
                     "least)");
  command.add_option("--prefix", dump.prefix, "only records whose value starts with this");
  command.add_option("--limit", dump.limit, "at most this many records");
  return [c, format] {
    DumpOptions& dump = c->dump;
    dump.format = Cli_Format(c->format);
    if (format->count() == 0)
      dump.format = Format_FromName(dump.output).value_or(RecordFormat::Jsonl);
    if (Admin_IsIndexed(dump.path)) {
      Tool_IndexedDump(dump);
      return kExitOk;
    }
    return Tool_Dump(dump);
  };
}
