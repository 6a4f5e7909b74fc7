// failure.cpp - the administration library's failures, the access library's
// call frame around its work, and opening files with a reason in words.
#include "admin/failure.h"

#include "frame/errors.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "storage/journal.h"

// Turns failures into AdminError exceptions that carry a number and a readable sentence, and wraps
// calls into the access library so that its error numbers come out the same way. Admin_InFrame and
// Admin_Open fetch the library's number, word it with Admin_ErrorWords and throw through
// Admin_Fail. When opening fails with a busy header or a read error, Admin_JournalTrouble is asked
// first whether the journal explains it. The system's reason for a failed open is kept outside
// these functions, so they take it once before a call to discard an older one and once after it.
void Admin_Fail(int32_t number, const std::string& message) {
  throw AdminError{number, message};
}

void Admin_FailArgument(const std::string& message) {
  Admin_Fail(LQFADMIN_ERR_ARGUMENT, message);
}

const char* Admin_ErrorText(int32_t number) {
  switch (number) {
    case LQFADMIN_ERR_ARGUMENT:
      return "Wrong argument";
    case LQFADMIN_ERR_SYSTEM:
      return "The operating system refused";
    case LQFADMIN_ERR_EXISTS:
      return "The file exists already";
    case LQFADMIN_ERR_DAMAGED:
      return "The file cannot be worked on as it is";
    default:
      return Error_Text(number);
  }
}

std::string Admin_ErrorWords(int32_t number) {
  return "error " + std::to_string(number) + " (" + Admin_ErrorText(number) + ")";
}

void Admin_InFrame(int32_t handle, const std::string& what,
                   const std::function<void(FileHandle*)>& body) {
  // Without a context there is no frame to run in and no lastError to read, so this case is
  // reported directly as lack of memory.
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr)
    Admin_Fail(LQF_ERR_MEMORY, what + ": " + Admin_ErrorWords(LQF_ERR_MEMORY));
  const int32_t result = Frame_Entry(context, [&]() -> int32_t {
    // The handle is checked inside the frame, so a bad handle ends as a result of -1 like an error
    // raised by the body.
    body(handle != 0 ? Frame_CheckHandle(handle) : nullptr);
    return 0;
  });
  // The AdminError is thrown only here, after Frame_Entry has returned, so it does not pass
  // through the library's frame.
  if (result == -1) {
    // A result of -1 with lastError still 0 becomes LQF_ERR_FUNCTION, so a failure is not reported
    // under number 0.
    const int32_t number = context->lastError != 0 ? context->lastError : LQF_ERR_FUNCTION;
    Admin_Fail(number, what + ": " + Admin_ErrorWords(number));
  }
}

std::string Admin_LiveJournalWords(const std::string& path) {
  return path + " was left half changed by a writer that stopped in the middle of a change (" +
         Admin_JournalPath(path) +
         " holds what it overwrote); the next program that opens the file for writing puts it "
         "back as it was before that change: lqf recover " +
         path;
}

std::string Admin_JournalPath(const std::string& path) {
  return Journal_PathOf(path);
}

std::string Admin_JournalTrouble(const std::string& path) {
  const std::string journal = Journal_PathOf(path);
  // Discards a reason left by an earlier open; otherwise the text taken after the probe could
  // belong to another file.
  Os_TakeOpenFailure();
  std::string why;
  const JournalState state = Journal_Probe(path, &why);
  std::string reason = Os_TakeOpenFailure();
  reason = reason.empty() ? "" : " (the system says: " + reason + ")";
  const std::string kept = path + " is left as it is, half changed, with its journal";
  switch (state) {
    case JournalState::Live:
      return Admin_LiveJournalWords(path);
    case JournalState::Unreadable:
      return "the journal " + journal + " cannot be read" + reason +
             "; it may hold what a writer that stopped in the middle of a change overwrote, so " +
             path + " is not used until a program that can read and write the journal opens it";
    case JournalState::NotAFile:
      return journal + " is not a regular file" + reason + ", so no journal of " + path +
             " can be read or kept; remove it (LQF_JOURNAL=off works without a journal)";
    case JournalState::Foreign:
      return "the live journal " + journal + " is not put back: " + why + ". " + kept +
             ". If the two were copied or restored together, lqf recover --force " + path +
             " puts it back; if " + path + " is another file that took the name, remove " + journal;
    case JournalState::Damaged:
      return "the live journal " + journal + " is not put back: " + why + ". " + kept +
             "; lqf repair " + path + " rebuilds it from what it holds";
    case JournalState::Refused:
      return "the live journal " + journal + " is not put back: " + why + ". " + kept +
             "; a journal that does not fit its file was not written by this library for it: "
             "remove it if it was planted, or lqf repair " +
             path;
    // Neither state holds the file back. The empty string tells Admin_Open to go on with its
    // ordinary message.
    case JournalState::None:
    case JournalState::Empty:
      break;
  }
  return "";
}

int32_t Admin_Open(const std::string& path, const void* password, int32_t passwordLength,
                   int32_t flags) {
  Os_TakeOpenFailure();
  const int32_t handle = LQF_openEx(path.c_str(), password, passwordLength, flags);
  // Both 0 and -1 are failures: 0 is taken as lack of memory, while for -1 the library is asked
  // for its number.
  if (handle != -1 && handle != 0) return handle;
  const int32_t number = handle == 0 ? LQF_ERR_MEMORY : LQF_geterrno();
  // Must be taken before Admin_JournalTrouble runs, because that discards the stored reason and
  // probes the journal.
  const std::string reason = Os_TakeOpenFailure();
  if (number == LQF_ERR_HEADER_BUSY || number == LQF_ERR_READ) {
    // When the journal is the cause, its sentence replaces the library's and the number becomes
    // LQFADMIN_ERR_DAMAGED.
    const std::string trouble = Admin_JournalTrouble(path);
    if (!trouble.empty()) Admin_Fail(LQFADMIN_ERR_DAMAGED, trouble);
  }
  std::string message = "cannot open " + path + ": " + Admin_ErrorWords(number);
  // The system's reason, where the file could not be opened at all.
  if ((number == LQF_ERR_OPEN || number == LQF_ERR_NO_FILE) && !reason.empty())
    message += "; the system says: " + reason;
  Admin_Fail(number, message);
}

void Admin_Close(int32_t handle, const std::string& path) {
  if (LQF_close(handle) != 0) {
    const int32_t number = LQF_geterrno();
    Admin_Fail(number, "closing " + path + ": " + Admin_ErrorWords(number));
  }
}

void Admin_CloseQuietly(int32_t handle) {
  // The result is dropped on purpose: the AdminHandle destructor comes here, and a throw during
  // unwinding would end the program.
  LQF_close(handle);
}
