// frame.h - the call frame every export runs in: the per-thread context, error
// raising, handle validation and ownership, and the library's allocator.
//
// A failure anywhere below an export is raised with Frame_Raise: it stores the
// error number in the thread's context, releases what the thread holds (the
// list lock, the handle's header-lock period and pending record lock, the
// handle itself) and throws LqfError. The export's entry frame (Frame_Entry)
// catches it and returns -1. A stretch of work that wants to recover by itself
// (an inner return point) catches LqfError around that stretch; the innermost
// catch is the live return point. No exception ever leaves an export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "lqfio32.h"

struct Environment;
struct FileHandle;

// One per thread, created on the thread's first call, freed when the thread
// ends or the library is unloaded.
struct ThreadContext {
  Environment* environment = nullptr;
  FileHandle* currentHandle = nullptr;
  int32_t lastError = 0;
  // Set while Frame_Raise runs the release steps for a handle, so that a
  // failure inside them (a write-back that fails again) does not start the
  // same release a second time.
  FileHandle* releasing = nullptr;
};

// Node of the Environment's thread registry.
struct ThreadRecord {
  ThreadRecord* next = nullptr;
  uint32_t threadId = 0;
  ThreadContext* context = nullptr;
};

// The exception that carries a raised error to the live return point. Code
// never throws it directly: Frame_Raise does, after its release steps.
struct LqfError {
  int32_t number;
};

// The calling thread's context, created and registered on first use; null
// only when no memory is left for it.
ThreadContext* Frame_GetContext();

// Unregisters and frees the calling thread's context at once (a thread of the
// library's own that is about to end).
void Frame_EndThread();

// Stores `number` as the thread's last error, runs the release steps for the
// current handle and throws to the live return point.
[[noreturn]] void Frame_Raise(int32_t number);

// The release steps of a raise belong to the areas that hold something for a
// handle; the library's start sets them (Library_Entry, api/lifecycle.cpp),
// and a step left null is passed over. In this order:
//   releaseInterpreter: the interpreter lock of a view handle (views/);
//   endPeriod: the header-lock period and the pending record lock, whose
//     changes are taken back, and the handle itself (storage/); run only when
//     the calling thread owns the handle, after the list lock is released.
// Neither raises.
struct FrameReleaseSteps {
  void (*releaseInterpreter)(FileHandle* handle) noexcept = nullptr;
  void (*endPeriod)(FileHandle* handle) noexcept = nullptr;
};
FrameReleaseSteps& Frame_ReleaseSteps();

// Validates a handle value against the open list and makes it current.
// Raises error 2 for 0, -1 or a value that names no open handle.
FileHandle* Frame_CheckHandle(int32_t handle);

// Gives the handle to the calling thread (entering the Environment's handle
// lock) and takes it back. Taking is idempotent for the owner.
void Frame_TakeHandle(FileHandle* handle);
void Frame_ReleaseHandle(FileHandle* handle);

// Zero-filled memory from the general heap; error 8 when none is left.
void* Frame_Alloc(size_t size);
void Frame_Free(void* block);

// Allocates a value-initialised T (zero-filled for plain records); error 8 when
// no memory is left.
template <class T>
T* Frame_New() {
  T* object = new (std::nothrow) T{};
  if (object == nullptr) Frame_Raise(LQF_ERR_MEMORY);
  return object;
}
template <class T>
void Frame_Delete(T* object) {
  delete object;
}

// The release steps of a raise, for an error that arrived as another exception
// (std::bad_alloc from the standard library): store `number`, release what the
// thread holds. Does not throw.
void Frame_ReleaseAfterError(ThreadContext* context, int32_t number) noexcept;

// Entry frame of an export: clears the current handle, then runs `body` with
// the return point armed. A raised error ends the call with -1; so does any
// other exception (error 8 for an exhausted heap, 17 for anything else, which
// would be a fault of the library). `context` is the calling thread's context.
template <class Body>
int32_t Frame_Entry(ThreadContext* context, Body&& body) noexcept {
  context->currentHandle = nullptr;
  try {
    return body();
  } catch (const LqfError&) {
    return -1;
  } catch (const std::bad_alloc&) {
    Frame_ReleaseAfterError(context, LQF_ERR_MEMORY);
    return -1;
  } catch (...) {
    Frame_ReleaseAfterError(context, LQF_ERR_FUNCTION);
    return -1;
  }
}
