// records.cpp - lqf put, get and del: one record by its key; and how records
// are written in the tool's formats.
//
// Formats of a record:
//   text   key and data quoted for a person, the data's fields listed
//   jsonl  {"key":"...","data":"..."}: one JSON object per line, strings whose
//          characters U+0000..U+00FF are the bytes (non-ASCII escaped as \u00XX)
//   csv    key,data with the same characters, quoted where CSV needs it
//   hex    a hexadecimal listing of key and data
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "lqfio32.h"
#include "tools/commands.h"

namespace {

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void HexLines(std::string& out, const char* name, const Bytes& bytes) {
  constexpr size_t kPerLine = 16;
  if (bytes.empty()) {
    out += std::string("  ") + name + "   (none)\n";
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += kPerLine) {
    char line[128];
    int used = std::snprintf(line, sizeof line, "  %-4s  %04zx  ", at == 0 ? name : "", at);
    std::string text(line, static_cast<size_t>(used));
    std::string shown;
    for (size_t i = at; i < at + kPerLine; ++i) {
      if (i < bytes.size()) {
        std::snprintf(line, sizeof line, "%02x ", bytes[i]);
        text += line;
        shown += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
      } else {
        text += "   ";
      }
    }
    out += text + " |" + shown + "|\n";
  }
}

Bytes KeyBytes(const std::string& key, bool hex) {
  return hex ? Text_FromHex(key, "KEY") : Text_ToBytes(key, "KEY");
}

std::string Shown(const Bytes& key) {
  return Text_Quote(key);
}

}  // namespace

std::string Format_CsvHeader() {
  return "key,data\n";
}

std::string Format_NamedCsvHeader(const RecordColumns& columns) {
  std::string line = CsvField(columns.key);
  for (const std::string& name : columns.fields) line += "," + CsvField(name);
  return line + "\n";
}

std::string Format_NamedLine(const Record& record, RecordFormat format, int separator,
                             const RecordColumns& columns) {
  std::vector<Bytes> fields = Text_SplitFields(record.data, separator);
  if (fields.size() > columns.fields.size()) {
    Tool_Fail(kExitFailure, "the record with key " + Text_Quote(record.key) + " has " +
                                std::to_string(fields.size()) + " fields; --fields names " +
                                std::to_string(columns.fields.size()));
  }
  fields.resize(columns.fields.size());
  if (format == RecordFormat::Csv) {
    std::string line = CsvField(Text_FromBytes(record.key));
    for (const Bytes& field : fields) line += "," + CsvField(Text_FromBytes(field));
    return line + "\n";
  }
  nlohmann::ordered_json line = {{columns.key, Text_FromBytes(record.key)}};
  for (size_t f = 0; f < fields.size(); ++f) line[columns.fields[f]] = Text_FromBytes(fields[f]);
  return line.dump(-1, ' ', true) + "\n";
}

std::optional<RecordFormat> Format_FromName(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "csv") return RecordFormat::Csv;
  if (extension == "jsonl" || extension == "json" || extension == "ndjson")
    return RecordFormat::Jsonl;
  return std::nullopt;
}

ToolOutput::~ToolOutput() {
  if (file != stdout && file != nullptr) std::fclose(file);
}

void Tool_OpenOutput(ToolOutput& output, const std::string& path) {
  if (path == "-") return;
  output.file = std::fopen(path.c_str(), "wb");
  output.name = path;
  if (output.file == nullptr) {
    Tool_Fail(kExitFailure, "cannot write " + path + ": " + std::strerror(errno));
  }
}

void Tool_Write(ToolOutput& output, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), output.file) != text.size()) {
    Tool_Fail(kExitFailure, "cannot write " + output.name);
  }
}

void Tool_FinishOutput(ToolOutput& output) {
  if (std::fflush(output.file) != 0) Tool_Fail(kExitFailure, "cannot write " + output.name);
}

std::string Format_RecordLine(const Record& record, RecordFormat format, int separator,
                              uint64_t number) {
  switch (format) {
    case RecordFormat::Jsonl: {
      nlohmann::ordered_json line = {{"key", Text_FromBytes(record.key)},
                                     {"data", Text_FromBytes(record.data)}};
      return line.dump(-1, ' ', true) + "\n";
    }
    case RecordFormat::Csv:
      return CsvField(Text_FromBytes(record.key)) + "," + CsvField(Text_FromBytes(record.data)) +
             "\n";
    case RecordFormat::Hex: {
      std::string out = "record " + std::to_string(number) + ": key " +
                        std::to_string(record.key.size()) + " bytes, data " +
                        std::to_string(record.data.size()) + " bytes\n";
      HexLines(out, "key", record.key);
      HexLines(out, "data", record.data);
      return out;
    }
    case RecordFormat::Text: {
      std::string out = "key:  " + Text_Quote(record.key) + "\n";
      out += "data: " + Text_Quote(record.data) + " (" + std::to_string(record.data.size()) +
             " bytes)\n";
      std::vector<Bytes> fields = Text_SplitFields(record.data, separator);
      if (fields.size() > 1) {
        for (size_t f = 0; f < fields.size(); ++f) {
          out += "  field " + std::to_string(f + 1) + ": " + Text_Quote(fields[f]) + "\n";
        }
      }
      return out;
    }
  }
  return {};
}

void Tool_Put(const PutOptions& options) {
  if (options.data && !options.fields.empty()) {
    Tool_Fail(kExitUsage, "give the data either as DATA or as --field values, not both");
  }
  Bytes key = KeyBytes(options.key, options.hex);
  int32_t handle = Tool_Open(options.path, false);
  FileFacts facts = Tool_Facts(handle);
  Bytes data;
  if (options.data) {
    data = options.hex ? Text_FromHex(*options.data, "DATA") : Text_ToBytes(*options.data, "DATA");
  } else if (!options.fields.empty()) {
    std::vector<Bytes> fields;
    for (const std::string& field : options.fields) {
      fields.push_back(options.hex ? Text_FromHex(field, "--field")
                                   : Text_ToBytes(field, "--field"));
    }
    data = Text_JoinFields(fields, facts.separator);
  }
  Tool_CheckKeyLength(handle, key, -1, options.path);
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
    mode = PutOptions::Mode::Insert;
  }
  PieceWarnings warnings = Tool_PieceWarnings(handle);
  Tool_WarnPastFirstPiece(warnings, Record{key, data}, "");
  const void* dataPointer = data.empty() ? nullptr : data.data();
  const void* keyPointer = key.empty() ? nullptr : key.data();
  int32_t dataLength = static_cast<int32_t>(data.size());
  int32_t keyLength = static_cast<int32_t>(key.size());
  int32_t result = Tool_WaitForLocks(options.timeout, [&] {
    return mode == PutOptions::Mode::Insert
               ? LQF_insert(handle, dataPointer, dataLength, keyPointer, keyLength)
           : mode == PutOptions::Mode::Update
               ? LQF_update(handle, dataPointer, dataLength, keyPointer, keyLength)
               : LQF_write(handle, dataPointer, dataLength, keyPointer, keyLength);
  });
  if (result != 0) {
    std::string error = Tool_LibraryError();
    if (LQF_geterrno() == LQF_ERR_DUPLICATE) error += Tool_ClashWords(handle, key, data);
    LQF_close(handle);
    Tool_Fail(kExitFailure, "storing the record with key " + Shown(key) + ": " + error);
  }
  Tool_Close(handle, options.path);
  std::printf("stored key %s with %zu data bytes\n", Shown(key).c_str(), data.size());
}

int Tool_Get(const GetOptions& options) {
  Bytes key = KeyBytes(options.key, options.hex);
  int32_t handle = Tool_Open(options.path, true);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  Tool_CheckKeyLength(handle, key, options.keyNumber, options.path);
  std::vector<Record> records;
  Record record;
  if (Tool_Seek(handle, key, options.keyNumber) && Tool_Read(handle, facts, READ_CURRENT, record)) {
    records.push_back(record);
    // --all: the records after it whose entry has the same value.
    const Bytes value = options.all ? Tool_EntryValue(handle, options.keyNumber) : Bytes{};
    while (options.all && Tool_Read(handle, facts, READ_NEXT, record) &&
           Tool_EntryValue(handle, options.keyNumber) == value) {
      records.push_back(record);
    }
  }
  Tool_Close(handle, options.path);
  if (records.empty()) {
    std::fprintf(stderr, "lqf: no record with key %s under key %d\n", Shown(key).c_str(),
                 options.keyNumber);
    return kExitFailure;
  }
  ToolOutput output;
  if (options.format == RecordFormat::Csv) Tool_Write(output, Format_CsvHeader());
  uint64_t number = 0;
  for (const Record& found : records) {
    if (options.format == RecordFormat::Text && number > 0) Tool_Write(output, "\n");
    Tool_Write(output, Format_RecordLine(found, options.format, facts.separator, ++number));
  }
  Tool_FinishOutput(output);
  return kExitOk;
}

void Tool_Del(const DelOptions& options) {
  Bytes key = KeyBytes(options.key, options.hex);
  int32_t handle = Tool_Open(options.path, false);
  FileFacts facts = Tool_Facts(handle);
  Tool_CheckKeyNumber(facts, options.keyNumber, options.path);
  Tool_CheckKeyLength(handle, key, options.keyNumber, options.path);
  int32_t result = 0;
  if (options.keyNumber == 0 && !facts.key0Duplicates) {
    result = Tool_WaitForLocks(options.timeout, [&] {
      return LQF_remove(handle, key.empty() ? nullptr : key.data(),
                        static_cast<int32_t>(key.size()));
    });
    if (result != 0 && LQF_geterrno() == LQF_ERR_KEY) {
      LQF_close(handle);
      Tool_Fail(kExitFailure, "no record with key " + Shown(key));
    }
  } else {
    // Alternate keys, and key 0 with duplicates (whose entries carry a
    // sequence suffix): find the first record with the value and remove it
    // as the current record.
    Record record;
    if (!Tool_Seek(handle, key, options.keyNumber) ||
        !Tool_Read(handle, facts, READ_CURRENT, record)) {
      LQF_close(handle);
      Tool_Fail(kExitFailure, "no record with key " + Shown(key) + " under key " +
                                  std::to_string(options.keyNumber));
    }
    result = Tool_WaitForLocks(options.timeout, [&] { return LQF_remove(handle, nullptr, 0); });
  }
  if (result != 0) {
    std::string error = Tool_LibraryError();
    LQF_close(handle);
    Tool_Fail(kExitFailure, "removing the record with key " + Shown(key) + ": " + error);
  }
  Tool_Close(handle, options.path);
  std::printf("removed the record with key %s\n", Shown(key).c_str());
}
