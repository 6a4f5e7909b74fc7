// dump.cpp - lqf dump and lqf load: every record of a file in a key's order
// out, and records in again through the library's insert (or write).
//
// A dump in jsonl or csv loaded into a new file with the same header gives the
// same records under the same keys, so dumping that file gives the same dump.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "frame/errors.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "tools/commands.h"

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
    Tool_Fail(kExitFailure,
              "reading a record: error " + std::to_string(error) + " (" + Error_Text(error) + ")");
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

// One record of a load's input, with the line it starts on.
struct InputRecord {
  uint64_t line = 0;
  Record record;
};

std::string AtLine(uint64_t line) {
  return "line " + std::to_string(line);
}

// Bytes from a JSON member that must be a string.
Bytes JsonBytes(const nlohmann::json& value, const std::string& name, bool hex,
                const std::string& where) {
  if (!value.is_string()) Tool_Fail(kExitUsage, where + ": \"" + name + "\" must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  return hex ? Text_FromHex(text, where + ": " + name) : Text_ToBytes(text, where + ": " + name);
}

Record JsonRecord(const std::string& text, uint64_t line, int separator) {
  std::string where = AtLine(line);
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    Tool_Fail(kExitUsage, where + ": not valid JSON (" + error.what() + ")");
  }
  if (!object.is_object()) Tool_Fail(kExitUsage, where + ": a record is a JSON object");
  Record record;
  bool haveKey = false;
  bool haveData = false;
  for (auto& [name, value] : object.items()) {
    if (name == "key" || name == "key_hex") {
      if (haveKey) Tool_Fail(kExitUsage, where + ": the key is given twice");
      record.key = JsonBytes(value, name, name == "key_hex", where);
      haveKey = true;
    } else if (name == "data" || name == "data_hex") {
      if (haveData) Tool_Fail(kExitUsage, where + ": the data is given twice");
      record.data = JsonBytes(value, name, name == "data_hex", where);
      haveData = true;
    } else if (name == "fields") {
      if (separator > 0xFF)
        Tool_Fail(kExitUsage, where + ": an indexed file's records have no fields");
      if (haveData) Tool_Fail(kExitUsage, where + ": the data is given twice");
      if (!value.is_array()) Tool_Fail(kExitUsage, where + ": \"fields\" must be an array");
      std::vector<Bytes> fields;
      for (const nlohmann::json& field : value)
        fields.push_back(JsonBytes(field, "fields", false, where));
      record.data = Text_JoinFields(fields, separator);
      haveData = true;
    } else {
      Tool_Fail(kExitUsage, where + ": unknown member \"" + name +
                                "\" (key or key_hex; data, data_hex or fields)");
    }
  }
  if (!haveKey) Tool_Fail(kExitUsage, where + ": no \"key\" (or \"key_hex\")");
  return record;
}

// Reads one CSV row (quoted fields may hold commas, quotes and line breaks).
// False at the end of the input.
bool CsvRow(std::istream& in, std::vector<std::string>& row, uint64_t& line) {
  row.clear();
  int c = in.get();
  if (c == EOF) return false;
  ++line;
  uint64_t startLine = line;
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (;; c = in.get()) {
    if (quoted) {
      if (c == EOF) Tool_Fail(kExitUsage, AtLine(startLine) + ": a quoted CSV field is not closed");
      if (c == '"') {
        if (in.peek() == '"') {
          field += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field += static_cast<char>(c);
      }
      continue;
    }
    if (c == EOF || c == '\n') break;
    if (c == '\r' && in.peek() == '\n') continue;
    if (c == ',') {
      row.push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = true;
      wasQuoted = true;
    } else {
      field += static_cast<char>(c);
    }
  }
  row.push_back(field);
  return true;
}

// The input of a load, record by record.
struct Input {
  std::istream* in = nullptr;
  std::ifstream file;
  RecordFormat format = RecordFormat::Jsonl;
  int separator = 138;
  uint64_t line = 0;
  // CSV columns: the index of each part, -1 when absent.
  int keyColumn = -1;
  int dataColumn = -1;
  bool keyHex = false;
  bool dataHex = false;
  size_t columns = 0;
};

void CsvHeader(Input& input) {
  std::vector<std::string> names;
  if (!CsvRow(*input.in, names, input.line)) return;
  input.columns = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    int column = static_cast<int>(i);
    if (name == "key" || name == "key_hex") {
      if (input.keyColumn >= 0) Tool_Fail(kExitUsage, "line 1: two key columns");
      input.keyColumn = column;
      input.keyHex = name == "key_hex";
    } else if (name == "data" || name == "data_hex") {
      if (input.dataColumn >= 0) Tool_Fail(kExitUsage, "line 1: two data columns");
      input.dataColumn = column;
      input.dataHex = name == "data_hex";
    } else {
      Tool_Fail(kExitUsage, "line 1: unknown column \"" + name +
                                "\" (the first line names the columns: key or key_hex, data or "
                                "data_hex)");
    }
  }
  if (input.keyColumn < 0) Tool_Fail(kExitUsage, "line 1: no key column (key or key_hex)");
}

bool NextRecord(Input& input, InputRecord& next) {
  if (input.format == RecordFormat::Jsonl) {
    std::string text;
    while (std::getline(*input.in, text)) {
      ++input.line;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      next.line = input.line;
      next.record = JsonRecord(text, input.line, input.separator);
      return true;
    }
    return false;
  }
  std::vector<std::string> row;
  while (CsvRow(*input.in, row, input.line)) {
    if (row.size() == 1 && row[0].empty()) continue;  // an empty line
    next.line = input.line;
    std::string where = AtLine(input.line);
    if (row.size() != input.columns) {
      Tool_Fail(kExitUsage, where + ": " + std::to_string(row.size()) +
                                " columns, the first line "
                                "names " +
                                std::to_string(input.columns));
    }
    const std::string& key = row[static_cast<size_t>(input.keyColumn)];
    next.record.key =
        input.keyHex ? Text_FromHex(key, where + ": key_hex") : Text_ToBytes(key, where + ": key");
    next.record.data.clear();
    if (input.dataColumn >= 0) {
      const std::string& data = row[static_cast<size_t>(input.dataColumn)];
      next.record.data = input.dataHex ? Text_FromHex(data, where + ": data_hex")
                                       : Text_ToBytes(data, where + ": data");
    }
    return true;
  }
  return false;
}

}  // namespace

int Tool_Dump(const DumpOptions& options) {
  if (options.format == RecordFormat::Text) {
    Tool_Fail(kExitUsage, "--format: dump writes jsonl, csv or hex");
  }
  int32_t handle = Tool_Open(options.path, true);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  ToolOutput output;
  Tool_OpenOutput(output, options.output);
  if (options.format == RecordFormat::Csv) Tool_Write(output, Format_CsvHeader());

  // Records going to the terminal would mix with a progress line.
  bool showProgress = !(output.file == stdout && Os_IsTerminal(OsStream::Output));
  Tool_SeekFirst(handle, options.keyNumber);
  bool any = true;
  if (options.reverse) any = SeekLast(handle, facts, showProgress);
  Progress progress;
  if (showProgress) Progress_Start(progress, "dumping", facts.recordCount, "records");
  uint64_t count = 0;
  uint64_t skipped = 0;
  int32_t mode = READ_CURRENT;
  Record record;
  int32_t passed = 0;
  Bytes key;
  int32_t result = 0;
  while (any && (result = ReadOrPass(handle, facts, mode, record, passed, key)) != LQF_ERR_EOF) {
    mode = options.reverse ? READ_PREVIOUS : READ_NEXT;
    if (result != 0) {
      ++skipped;
      std::fflush(stdout);
      std::fprintf(stderr, "lqf: skipped the record at 0x%X (key %d value %s): it cannot be read\n",
                   static_cast<unsigned>(passed), options.keyNumber, Text_Quote(key).c_str());
      continue;
    }
    ++count;
    Tool_Write(output, Format_RecordLine(record, options.format, facts.separator, count));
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

void Tool_Load(const LoadOptions& options) {
  if (options.format != RecordFormat::Jsonl && options.format != RecordFormat::Csv) {
    Tool_Fail(kExitUsage, "--format: load reads jsonl or csv");
  }
  Input input;
  input.format = options.format;
  uint64_t inputSize = 0;
  if (options.input == "-") {
    input.in = &std::cin;
  } else {
    input.file.open(options.input, std::ios::binary);
    if (!input.file) {
      Tool_Fail(kExitUsage, "cannot read " + options.input + ": " + std::strerror(errno));
    }
    std::error_code error;
    if (std::filesystem::is_regular_file(options.input, error)) {
      inputSize = static_cast<uint64_t>(std::filesystem::file_size(options.input, error));
    }
    input.in = &input.file;
  }

  int32_t handle = Tool_Open(options.path, false);
  FileFacts facts = Tool_Facts(handle);
  // An indexed file's record is one field: no byte separates fields.
  input.separator = facts.indexed ? kNoFieldSeparator : facts.separator;
  if (options.replace && facts.key0Duplicates) {
    LQF_close(handle);
    Tool_Fail(kExitUsage, options.path +
                              " allows duplicate keys on key 0, so a record cannot be "
                              "replaced by its key: load without --replace adds");
  }
  Progress progress;
  Progress_Start(progress, "loading", inputSize, inputSize > 0 ? "bytes" : "records");
  uint64_t count = 0;
  InputRecord next;
  try {
    if (input.format == RecordFormat::Csv) CsvHeader(input);
    while (NextRecord(input, next)) {
      const Record& record = next.record;
      std::string where = AtLine(next.line);
      if (facts.indexed && !Tool_IsRecordNumber(record.key)) {
        Tool_Fail(kExitUsage, where + ": " + std::string(kRecordNumberKey));
      }
      if (static_cast<int32_t>(record.key.size()) > facts.keyAreaLength) {
        Tool_Fail(kExitUsage, where + ": the key is " + std::to_string(record.key.size()) +
                                  " bytes; the key area holds " +
                                  std::to_string(facts.keyAreaLength));
      }
      if (!facts.blocked && static_cast<int32_t>(record.data.size()) > facts.maxDataLength) {
        Tool_Fail(kExitUsage, where + ": the data is " + std::to_string(record.data.size()) +
                                  " bytes; records hold at most " +
                                  std::to_string(facts.maxDataLength));
      }
      const void* data = record.data.empty() ? nullptr : record.data.data();
      const void* key = record.key.empty() ? nullptr : record.key.data();
      int32_t dataLength = static_cast<int32_t>(record.data.size());
      int32_t keyLength = static_cast<int32_t>(record.key.size());
      int32_t result = options.replace ? LQF_write(handle, data, dataLength, key, keyLength)
                                       : LQF_insert(handle, data, dataLength, key, keyLength);
      if (result != 0) {
        std::string error = Tool_LibraryError();
        if (facts.indexed && LQF_geterrno() == LQF_ERR_EOF) {
          error += " (an indexed file has no gaps: records are added in number order)";
        }
        Tool_Fail(kExitFailure,
                  where + ": storing the record with key " + Text_Quote(record.key) + ": " + error);
      }
      ++count;
      if (inputSize > 0) {
        std::streamoff at = input.in->tellg();
        Progress_Update(progress, at < 0 ? inputSize : static_cast<uint64_t>(at));
      } else {
        Progress_Update(progress, count);
      }
    }
  } catch (ToolFailure& failure) {
    Progress_Finish(progress);
    LQF_close(handle);
    failure.message += count == 1
                           ? " (1 record was stored before it)"
                           : " (" + std::to_string(count) + " records were stored before it)";
    throw;
  }
  Progress_Finish(progress);
  Tool_Close(handle, options.path);
  std::printf("loaded %llu records into %s\n", static_cast<unsigned long long>(count),
              options.path.c_str());
}
