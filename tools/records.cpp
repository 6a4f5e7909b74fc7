// records.cpp - how records are written in the tool's formats, for get and
// dump.
//
// Formats of a record:
//   text   key and data quoted for a person, the data's fields listed
//   jsonl  {"key":"...","data":"..."}: one JSON object per line, strings whose
//          characters U+0000..U+00FF are the bytes (non-ASCII escaped as \u00XX)
//   csv    key,data with the same characters, quoted where CSV needs it; or,
//          with field names, the key and a column per field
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

// Turns records into text and carries that text to a file or standard output. Format_RecordLine
// serves the unnamed formats; Format_NamedCsvHeader and Format_NamedLine need the same
// RecordColumns, or header and rows do not line up. Output goes through Tool_OpenOutput,
// Tool_Write and then Tool_FinishOutput, which reports errors that buffering held back. CSV cells
// pass through CsvField, which quotes text holding a comma, a quote or a line break and doubles
// the quotes inside, so a"b becomes "a""b".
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
    // The prefix is copied out because the loop below reuses `line` for each byte.
    std::string text(line, static_cast<size_t>(used));
    std::string shown;
    // The loop runs over all 16 columns even on a short last row, so that the text column stays
    // aligned. Of 20 bytes, the second row, at offset 0010, shows 4 and pads 12 cells with blanks.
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
  // A surplus field has no column to go to, so the record is refused rather than cut.
  if (fields.size() > columns.fields.size()) {
    Tool_Fail(kExitFailure, "the record with key " + Text_Quote(record.key) + " has " +
                                std::to_string(fields.size()) + " fields and " +
                                std::to_string(columns.fields.size()) +
                                " names (name them all with --fields)");
  }
  // Missing fields become empty ones, so each row has as many columns as the header: key K with
  // fields a and b under three names gives "K,a,b,".
  fields.resize(columns.fields.size());
  if (format == RecordFormat::Csv) {
    std::string line = CsvField(Text_Out(record.key));
    for (const Bytes& field : fields) line += "," + CsvField(Text_Out(field));
    return line + "\n";
  }
  // The ordered type keeps the key first and the fields in file order. Names must differ from each
  // other and from the key's, since assigning to a name already present replaces its value.
  nlohmann::ordered_json line = {{columns.key, Text_Out(record.key)}};
  for (size_t f = 0; f < fields.size(); ++f) line[columns.fields[f]] = Text_Out(fields[f]);
  // The -1 keeps the object on one line, and true escapes everything outside ASCII.
  return line.dump(-1, ' ', true) + "\n";
}

std::optional<RecordFormat> Format_FromName(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A dot followed by a slash belongs to a folder, so "dumps.csv/out" has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "csv") return RecordFormat::Csv;
  if (extension == "jsonl" || extension == "json" || extension == "ndjson")
    return RecordFormat::Jsonl;
  return std::nullopt;
}

ToolOutput::~ToolOutput() {
  // Standard output is left open for the rest of the program, and `file` is null after a failed
  // open. The result of fclose is dropped here, so a caller that must know its data went out calls
  // Tool_FinishOutput first.
  if (file != stdout && file != nullptr) std::fclose(file);
}

void Tool_OpenOutput(ToolOutput& output, const std::string& path) {
  // For "-" the output keeps the file and name it was constructed with.
  if (path == "-") return;
  // An existing file is emptied at this point, before any record is written.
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
  // A full disk may show only here, when the last buffered bytes are written.
  if (std::fflush(output.file) != 0) Tool_Fail(kExitFailure, "cannot write " + output.name);
}

std::string Format_RecordLine(const Record& record, RecordFormat format, int separator,
                              uint64_t number) {
  switch (format) {
    case RecordFormat::Jsonl: {
      nlohmann::ordered_json line = {{"key", Text_Out(record.key)},
                                     {"data", Text_Out(record.data)}};
      return line.dump(-1, ' ', true) + "\n";
    }
    case RecordFormat::Csv:
      return CsvField(Text_Out(record.key)) + "," + CsvField(Text_Out(record.data)) + "\n";
    case RecordFormat::Hex: {
      std::string out = "record " + std::to_string(number) + ": key " +
                        std::to_string(record.key.size()) + " bytes, data " +
                        std::to_string(record.data.size()) + " bytes\n";
      HexLines(out, "key", record.key);
      HexLines(out, "data", record.data);
      return out;
    }
    case RecordFormat::Text:
      return Format_TextRecord(record, separator, {});
  }
  return {};
}

std::string Format_TextRecord(const Record& record, int separator,
                              const std::vector<std::string>& names) {
  std::string out = "key:  " + Text_Quote(record.key) + "\n";
  out +=
      "data: " + Text_Quote(record.data) + " (" + std::to_string(record.data.size()) + " bytes)\n";
  std::vector<Bytes> fields = Text_SplitFields(record.data, separator);
  // A single field without names would only repeat the data line above.
  if (fields.size() < 2 && names.empty()) return out;
  for (size_t f = 0; f < fields.size(); ++f) {
    // Fields beyond the given names are numbered from 1: with one name and three fields, the last
    // two are "field 2" and "field 3".
    const std::string name = f < names.size() ? names[f] : "field " + std::to_string(f + 1);
    out += "  " + name + ": " + Text_Quote(fields[f]) + "\n";
  }
  return out;
}
