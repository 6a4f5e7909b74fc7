// commands.h - the commands of the lqf tool, each a free function over a plain
// options record that lqf.cpp fills from the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/layout.h"
#include "admin/maintain.h"
#include "tools/tool.h"

// ---- create (the layout and the key syntax: admin/layout.h) -----------------

void Tool_Create(const CreateOptions& options);

// ---- a layout as JSON and as a create command (layout.cpp) --------------------

// The options of a new file as a JSON object (kind, format, sizes, separator,
// flags, keys in the syntax of --key), and back; `where` names the input in
// failures (exit 2).
nlohmann::ordered_json Tool_LayoutJson(const CreateOptions& options);
CreateOptions Tool_OptionsFromJson(const nlohmann::ordered_json& json, const std::string& where);
// The lqf create command line that makes an empty file of these options at
// `path`, quoted for a POSIX shell.
std::string Tool_CreateCommand(const std::string& path, const CreateOptions& options);

// ---- info -------------------------------------------------------------------

struct InfoOptions {
  std::string path;
  bool statistics = true;  // walk the file for tree and block statistics
  bool json = false;       // the layout and the counts as one JSON object
  bool asCreate = false;   // the lqf create command of an empty file like it
};
void Tool_Info(const InfoOptions& options);
// info --json and info --as-create, of a keyed or an indexed file.
void Tool_InfoLayout(const InfoOptions& options);

// ---- put, get, del ------------------------------------------------------------

struct PutOptions {
  std::string path;
  int32_t timeout = 60;  // seconds to wait for a record or header another program holds
  std::string key;
  std::optional<std::string> data;
  std::vector<std::string> fields;  // joined in the file's field layout
  bool hex = false;
  enum class Mode { Write, Insert, Update } mode = Mode::Write;
};
void Tool_Put(const PutOptions& options);

enum class RecordFormat { Text, Jsonl, Csv, Hex };

// The columns of records whose fields are named: CSV columns, or the members
// of a JSON object. `fields` empty: the records are key and data.
struct RecordColumns {
  std::string key = "key";
  std::vector<std::string> fields;
};

struct GetOptions {
  std::string path;
  std::string key;
  int32_t keyNumber = 0;
  bool hex = false;
  bool all = false;  // every record with the value (a key with duplicates), in key order
  RecordFormat format = RecordFormat::Text;
  RecordColumns columns;  // fields named: by --fields, else by the file (Tool_ColumnsFor)
};
// Returns the exit code: 0 found, 1 not found.
int Tool_Get(const GetOptions& options);

struct DelOptions {
  std::string path;
  int32_t timeout = 60;
  std::string key;
  int32_t keyNumber = 0;
  bool hex = false;
};
void Tool_Del(const DelOptions& options);

// Runs `change` (a library call that returns 0 or -1) with the library set to
// fail at once on a record or header lock another program holds, and calls it
// again until it gets through or `timeout` seconds have passed; the wait is
// shown on a terminal. Returns the last call's result.
// When it gives up, it names the holders of the locks of `path` on standard
// error.
int32_t Tool_WaitForLocks(const std::string& path, int32_t timeout,
                          const std::function<int32_t()>& change);

// ---- backup --------------------------------------------------------------------

struct BackupOptions {
  std::string path;
  std::string copy;
};
void Tool_Backup(const BackupOptions& options);

// ---- dump, load -------------------------------------------------------------

// The names a file keeps in its dictionary (columns.cpp): a record of the
// tool's own that lqf load and lqf create write and dump and get read.
// Tool_ColumnsRecord fails (exit 2) for a name longer than 255 bytes.
Bytes Tool_ColumnsRecord(const RecordColumns& columns);
// nullopt when the open file keeps none.
std::optional<RecordColumns> Tool_StoredColumns(int32_t handle);
// The columns a command writes records in: `given` when it names fields;
// else, for csv and text, the names the file keeps, if any (a `given` key
// name other than "key" still wins); else none.
RecordColumns Tool_ColumnsFor(int32_t handle, const RecordColumns& given, RecordFormat format);
// Writes the names into the file at `path` (replacing the ones it kept).
void Tool_KeepColumns(const std::string& path, const RecordColumns& columns);

struct DumpOptions {
  std::string path;
  int32_t keyNumber = 0;
  bool reverse = false;
  RecordFormat format = RecordFormat::Jsonl;
  std::string output = "-";
  RecordColumns columns;
  bool withLayout = false;  // jsonl: a first line with the file's layout (load --create)
  // The records walked: from the first whose value of the key is at least
  // `from` (reverse: at most), up to `to` (reverse: down to), those whose value
  // starts with `prefix`, at most `limit` (0: all).
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> prefix;
  uint64_t limit = 0;
};
// Returns the exit code: 0 every record written, 1 some could not be read
// (each is named on standard error and stepped past).
int Tool_Dump(const DumpOptions& options);

struct LoadOptions {
  std::string path;
  std::string input = "-";
  RecordFormat format = RecordFormat::Jsonl;
  bool replace = false;
  // Records of named columns: the key's column and the fields' columns in
  // their order (none given: every other column, in the input's order).
  std::optional<std::string> keyColumn;
  std::vector<std::string> fields;
  bool allOrNothing = false;  // on an exclusive handle; any error leaves the file unchanged
  int32_t timeout = 60;       // seconds to wait for a record or header another program holds
  bool create = false;        // make FILE from the dump's layout line first
};
void Tool_Load(const LoadOptions& options);

// A file's name says its format: .csv, or .jsonl (.json, .ndjson).
std::optional<RecordFormat> Format_FromName(const std::string& path);

// How records are written in each format (records.cpp).
std::string Format_RecordLine(const Record& record, RecordFormat format, int separator,
                              uint64_t number);
std::string Format_CsvHeader();
// The text format: key and data quoted, then the fields, each under its name
// ("field N" past the names; none listed for a record of one unnamed field).
std::string Format_TextRecord(const Record& record, int separator,
                              const std::vector<std::string>& names);
// Records with named fields (columns.fields not empty), jsonl or csv: the key
// and one column per name; a record with fewer fields has empty ones. Fails
// (exit 1) for a record with more fields than names.
std::string Format_NamedLine(const Record& record, RecordFormat format, int separator,
                             const RecordColumns& columns);
std::string Format_NamedCsvHeader(const RecordColumns& columns);

// Where records go: standard output, or a file closed at the end.
struct ToolOutput {
  FILE* file = stdout;
  std::string name = "standard output";
  ToolOutput() = default;
  ToolOutput(const ToolOutput&) = delete;
  ToolOutput& operator=(const ToolOutput&) = delete;
  ~ToolOutput();
};
// Opens `path` for writing ("-": standard output); fails (exit 1) when it
// cannot be created.
void Tool_OpenOutput(ToolOutput& output, const std::string& path);
// Writes all of `text` (a record's bytes may include NUL); fails (exit 1) when
// it cannot.
void Tool_Write(ToolOutput& output, const std::string& text);
// Flushes what is written; fails (exit 1) when it cannot.
void Tool_FinishOutput(ToolOutput& output);

// Runs the structural checker on the open file, with the header lock held
// (and a running clock on a terminal).
struct CheckReport;
CheckReport Tool_RunCheck(int32_t handle, const std::string& path);

// ---- bash completion (completion.cpp) --------------------------------------

namespace CLI {
class App;
}
// The values an option takes, by "COMMAND --option" ("dump --format").
using CompletionValues = std::map<std::string, std::vector<std::string>>;
// A bash completion script for the tool whose command line is `app`: the
// commands, each command's options, the values of the options in `values`,
// and file names for file arguments.
std::string Tool_BashCompletion(const CLI::App& app, const CompletionValues& values);

// ---- check, demo ------------------------------------------------------------

struct CheckOptions {
  std::string path;
};
// Returns the exit code: 0 sound, 1 problems found (a file left half changed
// by a writer that stopped is one; it is reported, not put back).
int Tool_Check(const CheckOptions& options);

struct RecoverOptions {
  std::string path;
  bool force = false;  // put back a live journal that names another file
};
// Opens the file for writing, which puts back a change a writer left half
// done (its journal), and says whether there was one.
void Tool_Recover(const RecoverOptions& options);

struct DemoOptions {
  std::string directory;  // empty: a new directory under the temporary directory
};
int Tool_Demo(const DemoOptions& options);

// ---- dict ---------------------------------------------------------------------

// Where a password comes from: a file's first line, standard input's first
// line, or (neither given) the terminal, asked without echo. Never the
// command line.
struct PasswordSource {
  std::string file;
  bool fromStdin = false;
};
// The bytes of a password: overwritten when they are given up, so that no
// copy stays in memory. Moves leave nothing behind; copies are not made.
struct SecretBytes {
  Bytes bytes;
  SecretBytes() = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    Wipe();
    bytes = std::move(other.bytes);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }
  void Wipe();
};
// Reads the password (1 to 8 bytes, the line end left out), after turning
// core files off for the rest of the run. A password file must be a regular
// file that only its owner may read or write (as ssh demands of a key).
// Fails (exit 2) for an empty or longer password, a password file others may
// read, or when there is no terminal to ask on.
SecretBytes Tool_ReadPassword(const PasswordSource& source, const std::string& prompt);

struct DictOptions {
  std::string path;
  bool add = false;  // append DATA instead of listing
  std::string data;
  bool hex = false;
  bool usePassword = false;  // open with a password (a protected file)
  PasswordSource password;
};
void Tool_Dict(const DictOptions& options);

// ---- protect, unprotect -------------------------------------------------------

struct ProtectOptions {
  std::string path;
  int32_t kind = 0;  // 0..3
  PasswordSource password;
};
void Tool_Protect(const ProtectOptions& options);
void Tool_Unprotect(const ProtectOptions& options);

// ---- salvage, repair (salvage.cpp) -------------------------------------------

struct SalvageOptions {
  std::string path;
  std::string output = "-";
  bool usePassword = false;  // open with a password (a protected file)
  PasswordSource password;
};
// Writes every record that can be read, in storage order, as a jsonl dump
// that lqf load takes. Returns the exit code: 0 nothing skipped, 1 something
// could not be read (each skip is named on standard error).
int Tool_Salvage(const SalvageOptions& options);

struct RepairOptions {
  std::string path;
  bool usePassword = false;
  PasswordSource password;
};
// Rebuilds the file from its stored records (check/repair.h). Returns the exit
// code: 0 repaired (what was dropped is listed), 1 not (the original is left
// as it was).
int Tool_Repair(const RepairOptions& options);

// ---- compact -------------------------------------------------------------------

// Rebuilds a keyed file afresh (admin/compact.h) and prints its size before
// and after.
void Tool_Compact(const std::string& path);

// ---- locks (locks.cpp) ----------------------------------------------------------

// Lists the locks held on a file and the process that holds each.
int Tool_Locks(const std::string& path);
// "the header lock of FILE is held by process 1234 (prog)" (`header`), or
// the same of its record locks; empty when no holder can be named.
std::string Tool_LockHolderWords(const std::string& path, bool header);

// ---- indexed files (indexed.cpp) ---------------------------------------------

// An indexed file's key: the record number as 1 to 8 decimal digits.
bool Tool_IsRecordNumber(const Bytes& key);
inline constexpr const char* kRecordNumberKey =
    "an indexed file's key is the record number, 1 to 8 digits";
// A separator no byte equals: an indexed file's record is one field.
inline constexpr int kNoFieldSeparator = 256;
void Tool_IndexedInfo(const InfoOptions& options);
void Tool_IndexedPut(const PutOptions& options);
int Tool_IndexedGet(const GetOptions& options);
void Tool_IndexedDump(const DumpOptions& options);
