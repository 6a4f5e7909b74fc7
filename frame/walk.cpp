// walk.cpp - a walk over the open list that survives handles being closed
// while the list lock is not held.
#include "frame/walk.h"

#include <algorithm>
#include <vector>

#include "frame/environment.h"
#include "frame/filehandle.h"
#include "frame/frame.h"

namespace {

// The handle with this address and value, if it is still open and not closing.
FileHandle* StillOpen(Environment* environment, FileHandle* handle, int32_t value) {
  FileHandle* found = Env_FindHandle(environment, value);
  return found == handle && !(found->stateFlags & CLOSING) ? found : nullptr;
}

}  // namespace

void Walk_OpenHandles(Environment* environment, WalkTest candidate, WalkAction action) {
  ThreadContext* context = Frame_GetContext();
  std::vector<int32_t> done;
  Env_LockList(environment);
  for (;;) {
    FileHandle* next = nullptr;
    for (FileHandle* handle = environment->openHandles; handle; handle = handle->nextHandle) {
      if (std::find(done.begin(), done.end(), handle->handleValue) != done.end()) continue;
      if (!(handle->stateFlags & CLOSING) && candidate(handle)) {
        next = handle;
        break;
      }
    }
    if (next == nullptr) break;
    int32_t value = next->handleValue;
    done.push_back(value);
    // Lock order: the handle lock first. While this thread holds it no other
    // thread works on any handle, so a handle found open and not closing
    // stays so until the handle lock is left.
    Env_UnlockList(environment);
    Env_LockHandles(environment);
    Env_LockList(environment);
    FileHandle* handle = StillOpen(environment, next, value);
    bool go = handle != nullptr && candidate(handle);
    Env_UnlockList(environment);
    if (go) {
      FileHandle* saved = context->currentHandle;
      int32_t savedError = context->lastError;
      context->currentHandle = handle;
      try {
        action(handle);
      } catch (const LqfError&) {
        // The raise has run the release steps for this handle; whatever it
        // still holds is given up without writing (frame/frame.h).
        if (handle->ownerThread == context && Frame_ReleaseSteps().endPeriod != nullptr)
          Frame_ReleaseSteps().endPeriod(handle);
        context->lastError = savedError;
      }
      context->currentHandle = saved;
    }
    Env_UnlockHandles(environment);
    Env_LockList(environment);
  }
  Env_UnlockList(environment);
}
