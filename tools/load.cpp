// load.cpp - lqf load: records read from a dump (jsonl or csv) stored through
// the library's insert (or write), and, --all-or-nothing, taken out again on
// any error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lqfio32.h"
#include "tools/cli.h"

namespace {

// One record of a load's input, with the line it starts on.
struct InputRecord {
  uint64_t line = 0;
  Record record;
};

std::string AtLine(uint64_t line) {
  return "line " + std::to_string(line);
}

// Bytes from a JSON member that must be a string.
Bytes JsonBytes(const nlohmann::ordered_json& value, const std::string& name, bool hex,
                const std::string& where) {
  if (!value.is_string()) Tool_Fail(kExitUsage, where + ": \"" + name + "\" must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  // Both conversions get the place and the member's name, so a failure can point at the exact
  // value.
  return hex ? Text_FromHex(text, where + ": " + name) : Text_In(text, where + ": " + name);
}

// The text of a JSON member of a record with named fields: a string as it
// is, a number or true/false as JSON writes it, null as nothing.
Bytes JsonText(const nlohmann::ordered_json& value, const std::string& name,
               const std::string& where) {
  if (value.is_string()) return Text_In(value.get_ref<const std::string&>(), where + ": " + name);
  // Null has to be handled before the next test, because it counts as a primitive too and would be
  // stored as the text "null".
  if (value.is_null()) return {};
  if (value.is_primitive()) return Text_In(value.dump(), where + ": " + name);
  // Objects and arrays end up here, as they have no single text to store.
  Tool_Fail(kExitUsage, where + ": \"" + name + "\" is not a string, a number or true/false");
}

// One object whose members are named columns: the key's, and the fields'
// (`fields`, or every other member in its order).
Record JsonNamedRecord(const nlohmann::ordered_json& object, const std::string& keyName,
                       const std::vector<std::string>& fields, int separator,
                       const std::string& where) {
  Record record;
  auto key = object.find(keyName);
  // A record without its key member is an error, whereas a missing field below is just empty.
  if (key == object.end()) Tool_Fail(kExitUsage, where + ": no \"" + keyName + "\" (--key-column)");
  record.key = JsonText(*key, keyName, where);
  std::vector<Bytes> values;
  // Without a list of fields, the values follow the order in which this object has its members.
  // Lines that order their members differently therefore give records whose fields are ordered
  // differently.
  if (fields.empty()) {
    for (auto& [name, value] : object.items()) {
      if (name != keyName) values.push_back(JsonText(value, name, where));
    }
  } else {
    for (const std::string& name : fields) {
      // A missing field still takes its place as an empty value, so the ones after it do not
      // shift: with fields name, city and email and no city, three values are joined and the
      // middle one is empty. Members that are not listed are dropped.
      auto value = object.find(name);
      values.push_back(value == object.end() ? Bytes{} : JsonText(*value, name, where));
    }
  }
  record.data = Text_JoinFields(values, separator);
  return record;
}

// Builds a record from the fixed member names, in whatever order they come. The key is required,
// and a record without any data member is stored with empty data.
Record JsonRecord(const nlohmann::ordered_json& object, const std::string& where, int separator) {
  Record record;
  // These flags catch two spellings of the same part, such as key together with key_hex, where the
  // later one would silently replace the earlier.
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
      // Tool_Load sets a separator above 0xFF for an indexed file, so a value outside the range of
      // a byte means there is nothing to join fields with.
      if (separator > 0xFF)
        Tool_Fail(kExitUsage, where + ": an indexed file's records have no fields");
      if (haveData) Tool_Fail(kExitUsage, where + ": the data is given twice");
      if (!value.is_array()) Tool_Fail(kExitUsage, where + ": \"fields\" must be an array");
      std::vector<Bytes> fields;
      // Unlike JsonText, this accepts strings alone, so a number inside the array is an error.
      for (const auto& field : value) fields.push_back(JsonBytes(field, "fields", false, where));
      record.data = Text_JoinFields(fields, separator);
      haveData = true;
    } else {
      Tool_Fail(kExitUsage, where + ": unknown member \"" + name +
                                "\" (key or key_hex; data, data_hex or fields; or name the key's "
                                "member with --key-column)");
    }
  }
  if (!haveKey) Tool_Fail(kExitUsage, where + ": no \"key\" (or \"key_hex\"; or --key-column)");
  return record;
}

// Parses one line into an object. Text that is not JSON, and JSON that is not an object, fail with
// the line's place in the message.
nlohmann::ordered_json JsonObject(const std::string& text, const std::string& where) {
  nlohmann::ordered_json object;
  try {
    object = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    Tool_Fail(kExitUsage, where + ": not valid JSON (" + error.what() + ")");
  }
  if (!object.is_object()) Tool_Fail(kExitUsage, where + ": a record is a JSON object");
  return object;
}

// Reads one CSV row (quoted fields may hold commas, quotes and line breaks).
// False at the end of the input.
bool CsvRow(std::istream& in, std::vector<std::string>& row, uint64_t& line) {
  // The caller passes the same vector for row after row, so the previous row has to go first.
  row.clear();
  int c = in.get();
  // False is returned only if nothing at all is left. A last line without a line break is still
  // returned as a row, because the end of the input also ends the loop below.
  if (c == EOF) return false;
  ++line;
  // A quoted field can run over several lines and move the counter on, so the row's first line is
  // remembered for the message about an unclosed quote.
  uint64_t startLine = line;
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (;; c = in.get()) {
    if (quoted) {
      if (c == EOF) Tool_Fail(kExitUsage, AtLine(startLine) + ": a quoted CSV field is not closed");
      // Inside quotes a doubled quote stands for one, so "a""b" gives a"b. A single one ends the
      // quoted part.
      if (c == '"') {
        if (in.peek() == '"') {
          field += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        // A line break inside quotes belongs to the field, but it is still counted so that later
        // messages name the right line.
        if (c == '\n') ++line;
        field += static_cast<char>(c);
      }
      continue;
    }
    if (c == EOF || c == '\n') break;
    // The carriage return of a CRLF line end is dropped; one that stands elsewhere is kept as part
    // of the field.
    if (c == '\r' && in.peek() == '\n') continue;
    if (c == ',') {
      row.push_back(field);
      field.clear();
      wasQuoted = false;
    } else if (c == '"' && field.empty() && !wasQuoted) {
      // A quote opens a quoted part only at the start of a field. Further on it is an ordinary
      // character, so 5" stays as it is.
      quoted = true;
      wasQuoted = true;
    } else {
      field += static_cast<char>(c);
    }
  }
  // The last field has no comma after it and is added here. An empty line therefore gives one
  // empty field, which is how NextRecord recognizes it.
  row.push_back(field);
  return true;
}

// The input of a load, record by record.
struct Input {
  // Points at standard input or at the file member below. In the second case it points into this
  // same object, so an Input must not be copied or moved once OpenInput has run.
  std::istream* in = nullptr;
  std::ifstream file;
  RecordFormat format = RecordFormat::Jsonl;
  // 138 is 0x8A, the default separator. Tool_Load replaces it with the file's own before any
  // record is read.
  int separator = 138;
  // The number of input lines read so far. CreateFromLayout, CsvRow and NextRecord all advance it,
  // so the numbers in messages stay right when one takes over from another.
  uint64_t line = 0;
  // Named columns (--key-column): the key's name and the fields' names.
  std::optional<std::string> keyName;
  // An empty list means every column or member except the key's, in the order of the input.
  std::vector<std::string> fieldNames;
  // The names the file keeps (csv: used when the first line has the key's).
  std::optional<RecordColumns> stored;
  // The names this load's records came in, for the file to keep: the key's
  // and the fields' (csv without --fields: the other columns').
  RecordColumns named;
  // CSV columns: the index of each part, -1 when absent.
  int keyColumn = -1;
  int dataColumn = -1;
  std::vector<int> fieldColumns;
  bool keyHex = false;
  bool dataHex = false;
  // The number of names on the first line. Longer rows are refused and shorter ones filled up to
  // it, so the column indexes above stay within each row.
  size_t columns = 0;
  uint64_t shortRows = 0;  // CSV rows with missing trailing columns, filled empty
  // jsonl: the layout of a dump written --with-layout (its first line).
  std::optional<nlohmann::ordered_json> layout;
  // Set at the first record, after which a layout line is refused.
  bool sawRecord = false;
};

// A byte-order mark at the start of the input is skipped; text is UTF-8.
void SkipByteOrderMark(std::istream& in) {
  // 0xEF is the first byte of the mark EF BB BF. In UTF-8 it otherwise begins characters from
  // U+F000 to U+FFFF, which lie beyond the accepted range, so anything but the full mark can fail
  // at once.
  if (in.peek() != 0xEF) return;
  char mark[3] = {};
  in.read(mark, 3);
  if (in.gcount() != 3 || static_cast<uint8_t>(mark[1]) != 0xBB ||
      static_cast<uint8_t>(mark[2]) != 0xBF) {
    Tool_Fail(kExitUsage,
              "line 1: the input starts with bytes that are neither a byte-order mark nor a "
              "character U+0000..U+00FF");
  }
}

// Returns the first column with this name. When there is none, the message lists the existing
// columns and names the option that asked for it.
int ColumnOf(const std::vector<std::string>& names, const std::string& name, const char* option) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  std::string all;
  for (const std::string& each : names) all += (all.empty() ? "" : ", ") + each;
  Tool_Fail(kExitUsage,
            "line 1: no column \"" + name + "\" (" + option + "); the columns are " + all);
}

void CsvHeader(Input& input) {
  std::vector<std::string> names;
  // An empty input is not an error: no rows follow, so the columns left unset are not used and the
  // load stores no records.
  if (!CsvRow(*input.in, names, input.line)) return;
  input.columns = names.size();
  // The names the file keeps are used only if --key-column was not given and the first line has
  // the kept key's name. The kept fields come with it, so each of them must then be a column too.
  if (!input.keyName && input.stored &&
      std::find(names.begin(), names.end(), input.stored->key) != names.end()) {
    input.keyName = input.stored->key;
    input.fieldNames = input.stored->fields;
  }
  if (input.keyName) {
    input.keyColumn = ColumnOf(names, *input.keyName, "--key-column");
    // Without field names, the fields are all the columns but the key's, from left to right. With
    // names, their order decides, whatever the order of the columns.
    if (input.fieldNames.empty()) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (static_cast<int>(i) != input.keyColumn)
          input.fieldColumns.push_back(static_cast<int>(i));
      }
    } else {
      for (const std::string& name : input.fieldNames)
        input.fieldColumns.push_back(ColumnOf(names, name, "--fields"));
    }
    // Records the names actually used, in field order, so that Tool_Load can have the file keep
    // them once the load has succeeded.
    input.named = RecordColumns{*input.keyName, {}};
    for (int column : input.fieldColumns)
      input.named.fields.push_back(names[static_cast<size_t>(column)]);
    return;
  }
  // Without a named key, the first line may hold just one key column and one data column, each in
  // plain or hex form. Any other name is an error, so a mistyped column is not silently dropped.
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
                                "data_hex; or name the key's column with --key-column)");
    }
  }
  // The key column is required. Without a data column the records are stored with empty data.
  if (input.keyColumn < 0) Tool_Fail(kExitUsage, "line 1: no key column (key or key_hex)");
}

// Fills in the next record and returns false at the end of the input. The caller reuses one
// InputRecord, so each path that returns true has to set both the key and the data.
bool NextRecord(Input& input, InputRecord& next) {
  if (input.format == RecordFormat::Jsonl) {
    std::string text;
    while (std::getline(*input.in, text)) {
      ++input.line;
      // getline removes the line feed only, so the carriage return of a CRLF line is taken off
      // here. Blank lines are skipped below, but they have been counted.
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.find_first_not_of(" \t") == std::string::npos) continue;
      next.line = input.line;
      const std::string where = AtLine(input.line);
      nlohmann::ordered_json object = JsonObject(text, where);
      // A line whose single member is "layout" is not a record. It is accepted once and before any
      // record; with --create, CreateFromLayout has already taken it, so another one fails.
      if (object.size() == 1 && object.contains("layout")) {
        if (input.layout || input.sawRecord) {
          Tool_Fail(kExitUsage, where + ": a layout line comes first, once");
        }
        input.layout = object["layout"];
        continue;
      }
      input.sawRecord = true;
      // A named key column selects the form with free member names; otherwise the fixed names
      // apply.
      next.record = input.keyName ? JsonNamedRecord(object, *input.keyName, input.fieldNames,
                                                    input.separator, where)
                                  : JsonRecord(object, where, input.separator);
      return true;
    }
    return false;
  }
  std::vector<std::string> row;
  while (CsvRow(*input.in, row, input.line)) {
    if (row.size() == 1 && row[0].empty()) continue;  // an empty line
    next.line = input.line;
    std::string where = AtLine(input.line);
    if (row.size() > input.columns) {
      Tool_Fail(kExitUsage, where + ": " + std::to_string(row.size()) +
                                " columns, the first line names " + std::to_string(input.columns));
    }
    // A row short of trailing columns has them empty (and is counted).
    if (row.size() < input.columns) {
      // Filling the row up keeps the column indexes below within it. The rows are counted, and
      // Tool_Load reports their number once at the end.
      row.resize(input.columns);
      ++input.shortRows;
    }
    const std::string& key = row[static_cast<size_t>(input.keyColumn)];
    next.record.key =
        input.keyHex ? Text_FromHex(key, where + ": key_hex") : Text_In(key, where + ": key");
    next.record.data.clear();
    // Named columns are joined into fields with the file's separator, while a data column is taken
    // as the whole data.
    if (input.keyName) {
      std::vector<Bytes> fields;
      for (int column : input.fieldColumns)
        fields.push_back(Text_In(row[static_cast<size_t>(column)], where));
      next.record.data = Text_JoinFields(fields, input.separator);
    } else if (input.dataColumn >= 0) {
      const std::string& data = row[static_cast<size_t>(input.dataColumn)];
      next.record.data = input.dataHex ? Text_FromHex(data, where + ": data_hex")
                                       : Text_In(data, where + ": data");
    }
    return true;
  }
  return false;
}

}  // namespace

namespace {

// A record stored by a load, and what it replaced, so that an all-or-nothing
// load can take it out again.
struct Stored {
  Bytes key;
  int32_t position = 0;           // where it is (LQF_getpos), for files with duplicates
  std::optional<Bytes> replaced;  // the data of the record it replaced
};

// Puts back what the stored records changed, last first. Returns "" when
// the file is as it was, else what could not be undone.
std::string Undo(int32_t handle, const FileFacts& facts, const std::vector<Stored>& stored) {
  // Going backwards matters when a load replaced the same key twice. If "1" became "2" and then
  // "3", the saved data are "1" and "2"; undoing the last first writes "2" and then "1". The other
  // order would end with "2".
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    const void* key = it->key.empty() ? nullptr : it->key.data();
    const int32_t keyLength = static_cast<int32_t>(it->key.size());
    int32_t result = 0;
    // A replaced record gets its old data back, and an added one is removed. Saved data that is
    // empty still counts as replaced, so that record is written back empty and not removed.
    if (it->replaced) {
      const Bytes& data = *it->replaced;
      result = LQF_write(handle, data.empty() ? nullptr : data.data(),
                         static_cast<int32_t>(data.size()), key, keyLength);
    } else if (facts.key0Duplicates) {
      // With duplicates on key 0 the key does not tell which record to take out, so the saved
      // position is made current and the current record is removed.
      result = LQF_setpos(handle, it->position) == 0 ? LQF_remove(handle, nullptr, 0) : -1;
    } else {
      result = LQF_remove(handle, key, keyLength);
    }
    // The first failure ends the undoing, so the changes made before that record are still in the
    // file.
    if (result != 0) {
      return "taking back the record with key " + Text_Quote(it->key) + ": " + Tool_LibraryError();
    }
  }
  return "";
}

// The data of the record with this key 0 value, if there is one.
std::optional<Bytes> Existing(int32_t handle, const FileFacts& facts, const Bytes& key) {
  Record record;
  // The seek puts the file on the record and the read takes it from there. An existing record with
  // empty data gives an empty value, which differs from no value at all: Undo tells replaced from
  // added by it.
  if (Tool_Seek(handle, key, 0) && Tool_Read(handle, facts, READ_CURRENT, record))
    return record.data;
  return std::nullopt;
}

// Where the records come from: standard input or a file, whose size is
// returned (0 when unknown) for the progress line.
uint64_t OpenInput(const LoadOptions& options, Input& input) {
  input.format = options.format;
  input.keyName = options.keyColumn;
  input.fieldNames = options.fields;
  // Both lists are known from the options here. For csv, CsvHeader sets them again from the
  // columns of the first line.
  if (options.keyColumn && !options.fields.empty())
    input.named = RecordColumns{*options.keyColumn, options.fields};
  uint64_t inputSize = 0;
  if (options.input == "-") {
    input.in = &std::cin;
  } else {
    // Opened in binary, so line ends are not translated and positions in the file compare with its
    // size. The readers drop carriage returns themselves.
    input.file.open(options.input, std::ios::binary);
    if (!input.file) {
      Tool_Fail(kExitUsage, "cannot read " + options.input + ": " + std::strerror(errno));
    }
    std::error_code error;
    // Only a regular file has a size to measure progress against; for a pipe it stays 0 and
    // Tool_Load counts records instead.
    if (std::filesystem::is_regular_file(options.input, error)) {
      inputSize = static_cast<uint64_t>(std::filesystem::file_size(options.input, error));
    }
    input.in = &input.file;
  }
  // The mark is skipped before anything else reads the stream, so the csv first line, the first
  // JSON line and the layout line can all follow it.
  SkipByteOrderMark(*input.in);
  return inputSize;
}

// --create: the file made from the layout line, which comes before any record.
void CreateFromLayout(const LoadOptions& options, Input& input) {
  std::string text;
  // Passes over blank lines while counting them. The line that stops the loop is counted after it.
  // An input of blank lines alone ends the loop too, and then fails in JsonObject as invalid JSON.
  while (std::getline(*input.in, text) && text.find_first_not_of(" \t\r") == std::string::npos)
    ++input.line;
  ++input.line;
  const std::string where = AtLine(input.line);
  nlohmann::ordered_json object = JsonObject(text, where);
  if (object.size() != 1 || !object.contains("layout")) {
    Tool_Fail(kExitUsage, where +
                              ": --create takes the layout from the first line, which "
                              "lqf dump --with-layout writes; this input has none");
  }
  // Remembering the layout makes NextRecord refuse a second layout line.
  input.layout = object["layout"];
  CreateOptions create = Tool_OptionsFromJson(*input.layout, where);
  create.path = options.path;
  Admin_Create(create);
}

// Fails (exit 2) for a record the file cannot take as it is.
void CheckFits(const FileFacts& facts, const Record& record, const std::string& where) {
  if (facts.indexed && !Tool_IsRecordNumber(record.key)) {
    Tool_Fail(kExitUsage, where + ": " + std::string(kRecordNumberKey));
  }
  if (static_cast<int32_t>(record.key.size()) > facts.keyAreaLength) {
    Tool_Fail(kExitUsage, where + ": the key is " + std::to_string(record.key.size()) +
                              " bytes; the key area holds " + std::to_string(facts.keyAreaLength));
  }
  // Blocked files have no such limit, because longer data continues in further pieces.
  if (!facts.blocked && static_cast<int32_t>(record.data.size()) > facts.maxDataLength) {
    Tool_Fail(kExitUsage, where + ": the data is " + std::to_string(record.data.size()) +
                              " bytes; records hold at most " +
                              std::to_string(facts.maxDataLength));
  }
}

// Inserts (--replace: writes) one record; fails with the library's error.
void Store(const LoadOptions& options, int32_t handle, const FileFacts& facts, const Record& record,
           const std::string& where) {
  // An empty key or data is passed as a null pointer with length 0, as Undo does too.
  const void* data = record.data.empty() ? nullptr : record.data.data();
  const void* key = record.key.empty() ? nullptr : record.key.data();
  int32_t dataLength = static_cast<int32_t>(record.data.size());
  int32_t keyLength = static_cast<int32_t>(record.key.size());
  // The change is passed as a function because Tool_WaitForLocks calls it again and again while a
  // record or header is busy, until it goes through, fails otherwise or the timeout ends.
  int32_t result = Tool_WaitForLocks(options.path, options.timeout, [&] {
    return options.replace ? LQF_write(handle, data, dataLength, key, keyLength)
                           : LQF_insert(handle, data, dataLength, key, keyLength);
  });
  if (result == 0) return;
  // The error is put into words before Tool_ClashWords makes further calls, which could change the
  // last error.
  std::string error = Tool_LibraryError();
  if (facts.indexed && LQF_geterrno() == LQF_ERR_EOF) {
    error += " (an indexed file has no gaps: records are added in number order)";
  }
  if (LQF_geterrno() == LQF_ERR_DUPLICATE)
    error += Tool_ClashWords(handle, record.key, record.data);
  Tool_Fail(kExitFailure,
            where + ": storing the record with key " + Text_Quote(record.key) + ": " + error);
}

// After a failed load: closes the file and says what became of it (an
// all-or-nothing load takes back what it stored, or removes the file it made).
void Abandon(const LoadOptions& options, int32_t handle, const FileFacts& facts,
             const std::vector<Stored>& stored, uint64_t count, ToolFailure& failure) {
  // This case comes first because a file the load has made itself needs no undoing record by
  // record: it is closed and then removed, as some systems do not remove an open file.
  if (options.allOrNothing && options.create) {
    // The file is this load's own: it goes again, with whatever was stored.
    LQF_close(handle);
    std::error_code error;
    std::filesystem::remove(options.path, error);
    failure.message +=
        error ? "; " + options.path + ", made by this load, could not be removed (" +
                    error.message() + ")"
              : "; nothing was loaded: the new file " + options.path + " was removed again";
    return;
  }
  // The file counts as unchanged only if both the undoing and the closing succeed. Undo has put
  // its own error into words already, so the last error asked for here is the one from closing.
  if (options.allOrNothing) {
    const std::string undone = Undo(handle, facts, stored);
    const int32_t closed = LQF_close(handle);
    failure.message += undone.empty() && closed == 0
                           ? "; nothing was loaded: " + options.path + " is as it was"
                           : "; " + options.path + " could not be put back as it was (" +
                                 (undone.empty() ? "closing it: " + Tool_LibraryError() : undone) +
                                 ")";
    return;
  }
  // Without --all-or-nothing the stored records stay, and the message tells how many there are.
  LQF_close(handle);
  failure.message += count == 1 ? " (1 record was stored before it)"
                                : " (" + std::to_string(count) + " records were stored before it)";
}

// Fails (exit 2) for options that do not go together, or with the file.
void CheckLoadOptions(const LoadOptions& options) {
  // These checks need the options alone and run before the input or the file is opened.
  if (options.format != RecordFormat::Jsonl && options.format != RecordFormat::Csv) {
    Tool_Fail(kExitUsage, "--format: load reads jsonl or csv");
  }
  if (options.create && options.format != RecordFormat::Jsonl) {
    Tool_Fail(kExitUsage, "--create: the layout comes from a jsonl dump written --with-layout");
  }
  if (!options.fields.empty() && !options.keyColumn) {
    Tool_Fail(kExitUsage, "--fields: name the key's column with --key-column too");
  }
}

void CheckLoadFile(const LoadOptions& options, int32_t handle, const FileFacts& facts) {
  // These checks need the open file. They close it themselves, because they run before the try
  // block in Tool_Load and Abandon does not see their failures.
  if (options.allOrNothing && facts.indexed) {
    LQF_close(handle);
    Tool_Fail(kExitUsage, "--all-or-nothing: " + options.path +
                              " is an indexed file, whose records cannot be taken out again");
  }
  if (options.replace && facts.key0Duplicates) {
    LQF_close(handle);
    Tool_Fail(kExitUsage, options.path +
                              " allows duplicate keys on key 0, so a record cannot be "
                              "replaced by its key: load without --replace adds");
  }
}

}  // namespace

void Tool_Load(const LoadOptions& options) {
  CheckLoadOptions(options);
  Input input;
  const uint64_t inputSize = OpenInput(options, input);
  // The file has to be made before it can be opened below. This also takes the layout line off the
  // input, so the loop starts with what follows it.
  if (options.create) CreateFromLayout(options, input);

  InputRecord next;
  // An all-or-nothing load asks for the file exclusively, because Undo relies on nobody else
  // changing the records in the meantime.
  int32_t handle = Tool_Open(options.path, false, options.allOrNothing);
  FileFacts facts = Tool_Facts(handle);
  // An indexed file's record is one field: no byte separates fields.
  input.separator = facts.indexed ? kNoFieldSeparator : facts.separator;
  CheckLoadFile(options, handle, facts);
  // Fetched before CsvHeader runs, since the kept names decide how it reads the first line.
  if (!facts.indexed && input.format == RecordFormat::Csv)
    input.stored = Tool_StoredColumns(handle);
  PieceWarnings warnings = Tool_PieceWarnings(handle);
  Progress progress;
  Progress_Start(progress, "loading", inputSize, inputSize > 0 ? "bytes" : "records");
  uint64_t count = 0;
  std::vector<Stored> stored;
  try {
    // The first line is read inside the try block so that a bad one also goes through Abandon,
    // which closes the file.
    if (input.format == RecordFormat::Csv) CsvHeader(input);
    if (!input.named.fields.empty()) Tool_ColumnsRecord(input.named);  // names it can keep
    while (NextRecord(input, next)) {
      const Record& record = next.record;
      std::string where = AtLine(next.line);
      CheckFits(facts, record, where);
      Tool_WarnPastFirstPiece(warnings, record, where + ": ");
      Stored change{record.key, 0, std::nullopt};
      // The old data must be read before Store overwrites it. It is needed only when a replacing
      // load may have to be undone.
      if (options.allOrNothing && options.replace && !facts.indexed)
        change.replaced = Existing(handle, facts, record.key);
      Store(options, handle, facts, record, where);
      if (options.allOrNothing) {
        // The position is taken right after storing, before another call moves the file elsewhere.
        change.position = LQF_getpos(handle);
        stored.push_back(std::move(change));
      }
      // Counted after the store has succeeded, so Abandon can give this as the number of records
      // stored before the failure.
      ++count;
      if (inputSize > 0) {
        // Once the end of the input has been reached, tellg gives -1, which is shown as the whole
        // size.
        std::streamoff at = input.in->tellg();
        Progress_Update(progress, at < 0 ? inputSize : static_cast<uint64_t>(at));
      } else {
        Progress_Update(progress, count);
      }
    }
  } catch (ToolFailure& failure) {
    Progress_Finish(progress);
    // Abandon adds to the message of the exception caught by reference, and the plain throw passes
    // on that same object with the longer text.
    Abandon(options, handle, facts, stored, count, failure);
    throw;
  }
  Progress_Finish(progress);
  Tool_FinishPieceWarnings(warnings);
  Tool_Close(handle, options.path);
  // The names are kept only after all records are stored and the file is closed. Indexed files
  // have no fields to name.
  if (!input.named.fields.empty() && !facts.indexed) Tool_KeepColumns(options.path, input.named);
  if (input.shortRows > 0) {
    std::fprintf(stderr, "lqf: %s short of columns: their missing trailing columns are empty\n",
                 Text_Count(static_cast<int64_t>(input.shortRows), "row").c_str());
  }
  std::printf("loaded %llu records into %s\n", static_cast<unsigned long long>(count),
              options.path.c_str());
}

CommandRun Command_Load(CLI::App& command, CompletionValues& values) {
  struct LoadCommand {
    LoadOptions load;
    std::string format = "jsonl";
  };
  // As in Command_Info, the options live in shared storage, because parsing fills them after this
  // function has returned.
  auto c = std::make_shared<LoadCommand>();
  LoadOptions& load = c->load;
  command.footer(
      "\nInput: jsonl, one object per line with \"key\" (or \"key_hex\") and \"data\" (or "
      "\"data_hex\", or \"fields\": [...]);\ncsv, a first line naming the columns key (or "
      "key_hex) and data (or data_hex).\nAn indexed file's key is the record number; records "
      "are added in number order, without gaps.");
  command.add_option("FILE", load.path, "a keyed or indexed file")->required();
  command.add_option("INPUT", load.input, "the records; - for standard input")
      ->capture_default_str();
  CLI::Option* format =
      Cli_FormatOption(command, values, c->format, {"jsonl", "csv"},
                       "the input's format (default: from its name, .csv or .jsonl, else jsonl)");
  command.add_flag("--replace", load.replace,
                   "replace records whose key exists (default: such a record is an error)");
  command.add_option("--key-column", load.keyColumn,
                     "records of named columns (csv) or members (jsonl): this one is the "
                     "key, the others the fields in their order; the file keeps the names "
                     "for dump and get (csv: a first line with the kept key's name needs "
                     "no --key-column)");
  command
      .add_option("--fields", load.fields,
                  "with --key-column: these columns are the fields, in this order: "
                  "--fields name,city,email")
      ->delimiter(',');
  command.add_flag("--all-or-nothing", load.allOrNothing,
                   "hold the file for sole use while loading; on any error take every "
                   "record loaded out again, leaving the file as it was");
  Cli_TimeoutOption(command, load.timeout,
                    "seconds to wait for a record or header another program holds, per record");
  command.add_flag("--create", load.create,
                   "make FILE first from the layout line of a dump written --with-layout");
  return [c, format] {
    c->load.format = Cli_Format(c->format);
    // When --format is not given, the input's name decides: people.csv is read as csv, and a name
    // that tells nothing as jsonl. This replaces the value set just above, which then came from
    // the default text.
    if (format->count() == 0)
      c->load.format = Format_FromName(c->load.input).value_or(RecordFormat::Jsonl);
    Tool_Load(c->load);
    return kExitOk;
  };
}
