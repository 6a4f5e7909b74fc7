// frame.cpp - thread contexts, raising errors, handle validation and
// ownership, and the library's allocator.
#include "frame/frame.h"

#include <cstdlib>

#include "frame/environment.h"
#include "frame/filehandle.h"
#include "platform/platform.h"

namespace {

// Set by static objects of the areas above before any call can run.
constinit FrameReleaseSteps g_releaseSteps{};

// The release steps of a raise: what the calling thread holds for the current
// handle is given up, and nothing held by another thread is touched.
void ReleaseForError(ThreadContext* context) noexcept {
  FileHandle* handle = context->currentHandle;
  if (handle == nullptr) return;
  if (context->releasing == handle) return;  // a failure inside these very steps
  Environment* environment = handle->environment ? handle->environment : Env_Current();
  if (g_releaseSteps.releaseInterpreter != nullptr) g_releaseSteps.releaseInterpreter(handle);
  Env_ReleaseListFully(environment);
  if (handle->ownerThread != context) return;
  // The period ends without its changes: they are taken back, so that a call
  // that fails has changed nothing. A failure inside these steps (the disk
  // refuses the taking back too) raises no further: the journal then holds
  // what the next period puts back.
  context->releasing = handle;
  if (g_releaseSteps.endPeriod != nullptr) g_releaseSteps.endPeriod(handle);
  context->releasing = nullptr;
}

}  // namespace

FrameReleaseSteps& Frame_ReleaseSteps() {
  return g_releaseSteps;
}

void Frame_Raise(int32_t number) {
  ThreadContext* context = Frame_GetContext();
  if (context != nullptr) {
    context->lastError = number;
    ReleaseForError(context);
  }
  throw LqfError{number};
}

void Frame_ReleaseAfterError(ThreadContext* context, int32_t number) noexcept {
  if (context == nullptr) return;
  context->lastError = number;
  ReleaseForError(context);
}

FileHandle* Frame_CheckHandle(int32_t value) {
  ThreadContext* context = Frame_GetContext();
  context->currentHandle = nullptr;
  if (value == 0 || value == -1) Frame_Raise(LQF_ERR_HANDLE);
  Environment* environment = Env_Current();
  // The per-call reset of the record-reading state is made under the handle
  // lock (taken before the list lock, the library's order): a thread working
  // on the handle holds that lock, and a close frees no handle without it.
  Env_LockHandles(environment);
  Env_LockList(environment);
  FileHandle* handle = Env_FindHandle(environment, value);
  Env_UnlockList(environment);
  if (handle != nullptr) {
    handle->continuation = 0;
    handle->lastPieceAddress = 0;
    handle->stateFlags &= static_cast<uint16_t>(~LOCK_RECORDS);
  }
  Env_UnlockHandles(environment);
  if (handle == nullptr) Frame_Raise(LQF_ERR_HANDLE);
  context->environment = handle->environment;
  context->currentHandle = handle;
  return handle;
}

// The owner holds the handle lock from Frame_TakeHandle to
// Frame_ReleaseHandle, across calls, and takes it only once: a protocol the
// analysis cannot follow, so these two are left out of it.
void Frame_TakeHandle(FileHandle* handle) LQF_NO_THREAD_SAFETY_ANALYSIS {
  ThreadContext* context = Frame_GetContext();
  if (handle->ownerThread == context) return;
  Env_LockHandles(handle->environment);
  handle->ownerThread = context;
  ++handle->holdCount;
}

void Frame_ReleaseHandle(FileHandle* handle) LQF_NO_THREAD_SAFETY_ANALYSIS {
  ThreadContext* context = Frame_GetContext();
  if (handle->ownerThread != context) return;
  --handle->holdCount;
  handle->ownerThread = nullptr;
  Env_UnlockHandles(handle->environment);
}

void* Frame_Alloc(size_t size) {
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) Frame_Raise(LQF_ERR_MEMORY);
  return block;
}

void Frame_Free(void* block) {
  std::free(block);
}
