// tool.h - the lqf command-line tool: what its commands share.
//
// Every command is a free function Tool_<Command> over a plain options record,
// called by lqf.cpp once CLI11 has filled the record. A command reports a
// failure by throwing ToolFailure (Tool_Fail, Tool_FailLibrary), which is the
// administration library's AdminError (admin/failure.h): the failures of that
// library, which most commands call, are the tool's own. lqf.cpp prints its
// message and exits with its code:
//
//   0  done (check: the file is sound)
//   1  the library reported an error, or check found problems
//   2  the command line, or an input the tool reads, is wrong
//
// Record contents on the command line, in JSON and in CSV are text: by
// default each character U+0000..U+00FF stands for the byte with that number
// (so the accented letters of code page 1252 at 0xA0..0xFF are typed as
// themselves; --encoding chooses utf-8 or cp1252 instead), and text is UTF-8
// on the way in and out. Bytes that have no such character
// are given in hexadecimal (--hex, key_hex / data_hex).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/failure.h"
#include "admin/text.h"
#include "lqfadmin.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// salvage and repair: records the header counts were not brought back.
inline constexpr int kExitLost = 3;

using ToolFailure = AdminError;
// The exit code of a failure: 2 for a wrong argument (LQFADMIN_ERR_ARGUMENT),
// else 1.
inline int Tool_ExitCode(const ToolFailure& failure) {
  return failure.number == LQFADMIN_ERR_ARGUMENT ? kExitUsage : kExitFailure;
}

[[noreturn]] void Tool_Fail(int exitCode, const std::string& message);
// Fails with the calling thread's last library error: "<what>: error N (text)".
[[noreturn]] void Tool_FailLibrary(const std::string& what);
// "error N (text)" for the calling thread's last library error.
std::string Tool_LibraryError();

// ---- Text and bytes (text.cpp; admin/text.h has the rest) ------------------

// How record text stands for bytes (--encoding): latin-1, each character
// U+0000..U+00FF one byte (the default); utf-8, the text's own bytes; cp1252,
// code page 1252's characters (its five unassigned bytes stand for the C1
// controls of the same number). Text on the command line and in JSON and CSV
// is UTF-8 whatever the encoding.
enum class TextEncoding { Latin1, Utf8, Cp1252 };
void Text_SetEncoding(TextEncoding encoding);
std::string Text_EncodingName();
// Record text as bytes in the encoding; fails (exit 2), naming `what`, the
// encoding and --encoding, for a character it cannot hold.
Bytes Text_In(std::string_view text, const std::string& what);
// Bytes as record text in the encoding; fails (exit 1) for bytes that are not
// utf-8 when that is the encoding.
std::string Text_Out(const Bytes& bytes);

// Hexadecimal digits, two per byte; blanks between bytes are allowed.
Bytes Text_FromHex(std::string_view text, const std::string& what);
std::string Text_ToHex(const Bytes& bytes);
// A command line's argument: hexadecimal digits when `hex`, else text.
Bytes Text_FromArgument(std::string_view text, bool hex, const std::string& what);
// The bytes for a person to read: printable characters as they are, other
// bytes as \xNN, backslash and quote escaped, in double quotes.
std::string Text_Quote(const Bytes& bytes);
// "1 block", "3 blocks", "2 entries".
std::string Text_Count(int64_t count, const std::string& thing);

// The fields of a record's data: split at `separator`, or length-coded when
// `separator` is -1 (the layout of the file, see Tool_FileFacts).
std::vector<Bytes> Text_SplitFields(const Bytes& data, int separator);
// The data made of fields in the same layout. Fails (exit 2) for a field that
// contains the separator, or one too long for a length code.
Bytes Text_JoinFields(const std::vector<Bytes>& fields, int separator);

// ---- Files (library.cpp) ----------------------------------------------------

// What the tool needs to know of an open file, from the layout the
// administration library describes (lqfadmin_layout).
struct FileFacts {
  bool indexed = false;  // records by number: key = 8 digits, data = one field
  bool blocked = false;
  int32_t blockSize = 0;
  int32_t keyAreaLength = 0;
  int32_t maxDataLength = 0;
  uint32_t recordCount = 0;
  int32_t separator = 138;  // -1: length-coded fields; 256: none (an indexed file)
  int32_t keys = 0;         // defined keys, 0..keys-1
  bool key0Duplicates = false;
};

// Opens a keyed file through LQF_openEx (Admin_Open: fails with the
// library's error, and the system's reason when the file could not be opened
// at all). A file left half changed by a writer (a live journal) is refused
// to a read-only open: Tool_Open then says so in words.
int32_t Tool_Open(const std::string& path, bool readOnly, bool exclusive = false);
void Tool_Close(int32_t handle, const std::string& path);
// The facts of the file open on `handle`, as the library read them.
FileFacts Tool_Facts(int32_t handle);

// One record as a caller sees it: the key (the key area's first bytes, as many
// as the record was written with) and the data.
struct Record {
  Bytes key;
  Bytes data;
  int32_t address = 0;  // where it is stored (set by the reads below)
};

// LQF_read with `mode` (READ_CURRENT, READ_NEXT, READ_PREVIOUS) into a record.
// Returns false at the end (error 4); fails on any other error.
bool Tool_Read(int32_t handle, const FileFacts& facts, int32_t mode, Record& record);
// The same, returning the library's error number instead: 0 for a record
// read, 4 at the end.
int32_t Tool_TryRead(int32_t handle, const FileFacts& facts, int32_t mode, Record& record);
// After a read with `mode` whose step reached an entry of the current key but
// could not read its record: puts the position on that entry, so that the
// next step goes past it, and gives the record's address and the entry's key
// value. `lastRead` is the address of the last record read (0 for none). False
// when the failed read reached no entry past that record (nothing to step
// past).
bool Tool_PassFailedRecord(int32_t handle, int32_t mode, int32_t lastRead, int32_t& address,
                           Bytes& key);
// Positions on `key` of key number `keyNumber` (0..15). Returns whether an
// equal entry was found; fails on errors other than "not found".
bool Tool_Seek(int32_t handle, const Bytes& key, int32_t keyNumber);
// Positions before the first record of key `keyNumber`.
void Tool_SeekFirst(int32_t handle, int32_t keyNumber);
// Key values in stored form (collated, comparable byte by byte), without
// the 4-byte suffix of alternate keys and of key 0 with duplicates: the value
// the last seek searched for, and the value of the entry the last read
// stands on.
Bytes Tool_SoughtValue(int32_t handle, int32_t keyNumber);
Bytes Tool_EntryValue(int32_t handle, int32_t keyNumber);
// After a duplicate (error 26): ": key K value "..." is held by the record
// with key "..."", naming the unique key the record clashes on; empty when
// that cannot be found.
std::string Tool_ClashWords(int32_t handle, const Bytes& key, const Bytes& data);
// Fails (exit 2) unless `keyNumber` is a key the file defines.
void Tool_CheckKeyNumber(const FileFacts& facts, int32_t keyNumber, const std::string& path);
// Fails (exit 2) when a key given for key `keyNumber` is longer than that
// key's values ("the key is 7 bytes; key 1 of FILE holds 3"), or, for
// `keyNumber` -1, longer than the key area of the record being stored ("the
// key is 7 bytes; the key area of FILE holds 3", also the words for key 0
// when its values are the key area).
void Tool_CheckKeyLength(int32_t handle, const Bytes& key, int32_t keyNumber,
                         const std::string& path);

// Warnings, on standard error, for records whose keys take data past their
// first piece (admin/firstpiece.h): each record named up to a few, then a
// count at the end.
struct PieceWarnings {
  lqfadmin_layout layout{};
  uint64_t records = 0;  // records warned about
};
PieceWarnings Tool_PieceWarnings(int32_t handle);
// `where`: "line 9: " or empty.
void Tool_WarnPastFirstPiece(PieceWarnings& warnings, const Record& record,
                             const std::string& where);
void Tool_FinishPieceWarnings(const PieceWarnings& warnings);

// ---- Progress on a terminal (progress.cpp) ----------------------------------

// Turns progress display off for the whole run (--no-progress).
void Progress_Disable();

// A progress line on standard error, drawn only when standard error is a
// terminal; otherwise every call does nothing. `total` 0: unknown, a counter
// is shown instead of a bar.
struct Progress {
  std::string label;
  uint64_t total = 0;
  std::string unit;
  bool active = false;
  int64_t lastDrawMs = 0;
};
void Progress_Start(Progress& progress, const std::string& label, uint64_t total,
                    const std::string& unit);
void Progress_Update(Progress& progress, uint64_t done);
// Clears the line.
void Progress_Finish(Progress& progress);

// Shows elapsed time on standard error (terminal only) while `work` runs, for
// work that cannot report how far it is.
void Progress_WhileRunning(const std::string& label, const std::function<void()>& work);
