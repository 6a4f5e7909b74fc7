// open.cpp - opening and closing a handle: a view, an indexed file or a keyed
// file, whose handle gets its cache and journal, joins the open list and, for
// a protected file, has its password checked; and the close, which writes
// back, releases the handle's locks and frees it.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/keyedfile.h"
#include "records/indexed.h"
#include "records/protectcheck.h"
#include "records/records.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/reclock.h"
#include "views/view.h"

namespace {

// The open fails with `number`: the handle is closed first (a close that
// fails in turn leaves it in the open list, marked closing).
[[noreturn]] void CloseAndRaise(FileHandle* handle, int32_t number) {
  try {
    Records_Close(handle);
  } catch (const LqfError&) {
  }
  Frame_Raise(number);
}

// The protection check; an error it raises (its raise has ended the period
// already) closes the handle, and the open fails with it.
bool CheckProtection(FileHandle* handle, const void* password, int32_t passwordLength) {
  try {
    return ProtectCheck_AtOpen(handle, password, passwordLength);
  } catch (const LqfError& error) {
    CloseAndRaise(handle, error.number);
  } catch (const std::bad_alloc&) {
    Frame_ReleaseAfterError(Frame_GetContext(), LQF_ERR_MEMORY);
    CloseAndRaise(handle, LQF_ERR_MEMORY);
  }
}

}  // namespace

OpeningHandle::~OpeningHandle() {
  if (handle == nullptr) return;
  ThreadContext* context = Frame_GetContext();
  if (context != nullptr && context->currentHandle == handle) context->currentHandle = nullptr;
  Records_FreeHandle(handle);
}

void Records_FinishOpen(OpeningHandle& opening, bool writable) {
  FileHandle* handle = opening.handle;
  Environment* environment = handle->environment;
  Frame_GetContext()->currentHandle = handle;
  Journal_Attach(handle, writable);
  if (handle->journal->suspect) {
    Header_Lock(handle);
    Header_Unlock(handle);
  }

  // Visible to other threads (and the flush thread) only once fully built.
  const bool flushes = handle->kind != HandleKind::Indexed;
  Env_LockList(environment);
  Env_LinkHandle(environment, handle);
  opening.handle = nullptr;
  if (flushes) Flush_Start(environment);
  Env_UnlockList(environment);
  if (flushes) Flush_WaitStarted(environment);
}

int32_t Records_Open(const char* name, const void* password, int32_t passwordLength,
                     int32_t flags) {
  ThreadContext* context = Frame_GetContext();
  if (name == nullptr) Frame_Raise(LQF_ERR_OPEN);
  // A view is opened by the name as given, which is never resolved.
  if (std::strchr(name, '@') != nullptr) return View_Open(name, flags);
  OpenedFile file;
  KeyedFile_OpenFile(name, flags, file);
  if (file.kind == HeaderKind::Indexed)
    return Indexed_Open(file.path.c_str(), std::exchange(file.descriptor, 0), file.header.data(),
                        !file.readOnly);

  OpeningHandle opening{KeyedFile_BuildHandle(file, flags)};
  FileHandle* handle = opening.handle;
  const int32_t buffers = std::max(8, 3 * (handle->layout.highestKey + 1));
  const int64_t exclusiveLimit = kExclusiveCacheBytes / std::max(handle->blockSize, 1);
  Cache_Setup(handle, buffers,
              (handle->stateFlags & EXCLUSIVE)
                  ? static_cast<int32_t>(std::max<int64_t>(buffers, exclusiveLimit))
                  : buffers);
  Records_FinishOpen(opening, !file.readOnly);

  // A protected file refused for this caller is closed again; the open then
  // fails with "Password Incorrect", without unwinding.
  if (!CheckProtection(handle, password, passwordLength)) {
    Records_Close(handle);
    context->lastError = LQF_ERR_PASSWORD;
    return -1;
  }
  return handle->handleValue;
}

void Records_FreeHandle(FileHandle* handle) noexcept {
  Cache_Free(handle);
  Journal_Detach(handle);
  RecLock_FreeChunks(handle);
  KeyedFile_Free(handle);
}

void Records_Close(FileHandle* handle) {
  Environment* environment = handle->environment;
  ++environment->generation;
  Frame_TakeHandle(handle);
  Env_LockList(environment);
  handle->stateFlags |= CLOSING;  // the flush thread passes it by from now on
  Env_UnlockList(environment);
  // Kept record locks go before the header byte is taken: a process that
  // waits for one of them must not have to wait for this close as well.
  RecLock_Release(handle, -1);
  Header_Lock(handle);
  if (handle->kind == HandleKind::View) {
    View_Close(handle);
  } else if (handle->stateFlags & EXCLUSIVE) {
    // An exclusive handle's changes since its last checkpoint reach the file
    // now. When that fails the handle stays open with them, for a later close.
    Header_Checkpoint(handle);
  }
  Header_Unlock(handle);
  Env_UnlinkHandle(environment, handle);
  ThreadContext* context = Frame_GetContext();
  if (context->currentHandle == handle) context->currentHandle = nullptr;
  Records_FreeHandle(handle);
}
