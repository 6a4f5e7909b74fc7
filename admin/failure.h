// failure.h - how the administration library fails: an AdminError that
// carries an error number (the access library's 1..40, or one of the
// LQFADMIN_ERR_ numbers of include/lqfadmin.h) and a sentence that says what
// failed and why, as a person reads it ("key 1, segment 1: length=200: a
// segment takes 1 to 127 bytes"). The C interface (lqfadmin.cpp) keeps both
// for the calling thread; the command-line tool prints the sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lqfadmin.h"

struct AdminError {
  int32_t number;
  std::string message;
};

[[noreturn]] void Admin_Fail(int32_t number, const std::string& message);
// A wrong argument (LQFADMIN_ERR_ARGUMENT).
[[noreturn]] void Admin_FailArgument(const std::string& message);
// The words for an error number: the access library's (1..40) or one of
// the LQFADMIN_ERR_ numbers; "Unknown error" for others (lqfadmin_error_text).
const char* Admin_ErrorText(int32_t number);
// "error N (text)" for an error number.
std::string Admin_ErrorWords(int32_t number);

struct FileHandle;
// Runs `body` inside the access library's call frame, as an export runs, on
// the FileHandle behind the handle value `handle` (0: none, `body` gets null).
// An error the library raises ends `body`; Admin_InFrame then fails with
// that number and "<what>: error N (text)". `body` must not throw anything
// but the library's raises.
void Admin_InFrame(int32_t handle, const std::string& what,
                   const std::function<void(FileHandle*)>& body);

// Opens a keyed or indexed file through the library (LQF_openEx flags:
// LQF_OPEN_READ_ONLY, LQF_OPEN_EXCLUSIVE) and returns the handle value. A
// failure says why in words: the library's error, the operating system's
// reason when the file could not be opened at all ("Permission denied"),
// and, for a file a writer left half changed, what that means.
int32_t Admin_Open(const std::string& path, const void* password, int32_t passwordLength,
                   int32_t flags);
// Closes a handle of Admin_Open; fails with the library's error.
void Admin_Close(int32_t handle, const std::string& path);
// Closes it, ignoring a failure (on the way out of another failure).
void Admin_CloseQuietly(int32_t handle);
// The sentence for a file a writer left half changed (a live journal).
std::string Admin_LiveJournalWords(const std::string& path);
// The name of the journal file of the data file `path`.
std::string Admin_JournalPath(const std::string& path);
// Why the journal of `path` keeps the file from being used, in words (a live
// journal, one that cannot be opened, something else in its place); empty
// when nothing does.
std::string Admin_JournalTrouble(const std::string& path);

// Keeps a handle of Admin_Open open for a scope, and closes it at its end
// (quietly: Admin_Close at the end of the work reports a failing close).
struct AdminHandle {
  int32_t value = 0;
  AdminHandle() = default;
  explicit AdminHandle(int32_t handle) : value(handle) {}
  AdminHandle(const AdminHandle&) = delete;
  AdminHandle& operator=(const AdminHandle&) = delete;
  ~AdminHandle() {
    if (value != 0) Admin_CloseQuietly(value);
  }
  // Closes it now, failing with the library's error.
  void Close(const std::string& path) {
    const int32_t handle = value;
    value = 0;
    Admin_Close(handle, path);
  }
};
