// walk.cpp - a walk over the open list that lets go of the list lock for the
// work on each handle.
#include "frame/walk.h"

#include <algorithm>
#include <vector>

#include "frame/environment.h"
#include "frame/filehandle.h"
#include "frame/frame.h"

void Walk_OpenHandles(Environment* environment, WalkTest candidate, WalkAction action) {
  ThreadContext* context = Frame_GetContext();
  std::vector<int32_t> done;
  // Lock order: the handle lock first. While this thread holds it no other
  // thread works on any handle (so the test reads owners and flags that no
  // one is changing), and a handle found open and not closing stays so.
  Env_LockHandles(environment);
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
    done.push_back(next->handleValue);
    // The list lock is not held over the action (which may do file work);
    // other threads may open handles meanwhile, but close none.
    Env_UnlockList(environment);
    FileHandle* saved = context->currentHandle;
    int32_t savedError = context->lastError;
    context->currentHandle = next;
    try {
      action(next);
    } catch (const LqfError&) {
      // The raise has run the release steps for this handle; whatever it
      // still holds is given up without writing (frame/frame.h).
      if (next->ownerThread == context && Frame_ReleaseSteps().endPeriod != nullptr)
        Frame_ReleaseSteps().endPeriod(next);
      context->lastError = savedError;
    }
    context->currentHandle = saved;
    Env_LockList(environment);
  }
  Env_UnlockList(environment);
  Env_UnlockHandles(environment);
}
