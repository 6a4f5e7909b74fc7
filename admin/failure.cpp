// failure.cpp - the administration library's failures, the access library's
// call frame around its work, and opening files with a reason in words.
#include "admin/failure.h"

#include "frame/errors.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "storage/journal.h"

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
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr)
    Admin_Fail(LQF_ERR_MEMORY, what + ": " + Admin_ErrorWords(LQF_ERR_MEMORY));
  const int32_t result = Frame_Entry(context, [&]() -> int32_t {
    body(handle != 0 ? Frame_CheckHandle(handle) : nullptr);
    return 0;
  });
  if (result == -1) {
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

int32_t Admin_Open(const std::string& path, const void* password, int32_t passwordLength,
                   int32_t flags) {
  Os_TakeOpenFailure();
  const int32_t handle = LQF_openEx(path.c_str(), password, passwordLength, flags);
  if (handle != -1 && handle != 0) return handle;
  const int32_t number = handle == 0 ? LQF_ERR_MEMORY : LQF_geterrno();
  const std::string reason = Os_TakeOpenFailure();
  if (number == LQF_ERR_HEADER_BUSY && Journal_Probe(path) == JournalState::Live)
    Admin_Fail(LQFADMIN_ERR_DAMAGED, Admin_LiveJournalWords(path));
  std::string message = "cannot open " + path + ": ";
  if (Os_IsDirectory(path.c_str())) message += "it is a directory, not a data file: ";
  message += Admin_ErrorWords(number);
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
  LQF_close(handle);
}
