// flush.cpp - burst mode's background flush thread. Every pass, about every
// 300 ms, advances the Environment's generation (within one generation a
// handle trusts its view of the file without reading the header) and asks the
// handles that hold the header lock or never take it to give up their period.
// The thread ends when burst mode is switched off or no file is open.
#include <utility>
#include <vector>

#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "platform/platform.h"
#include "storage/headerlock.h"

namespace {

bool AnyOpen(Environment* environment) {
  Env_LockList(environment);
  bool open = environment->openHandles != nullptr;
  Env_UnlockList(environment);
  return open;
}

// One pass. The handle lock is held throughout, so no other thread of the
// process works on a handle meanwhile: flags can be set safely, and a handle
// that is not closing cannot be closed under the pass.
void FlushPass(Environment* environment, ThreadContext* context) {
  Env_LockHandles(environment);
  Env_LockList(environment);
  ++environment->generation;
  std::vector<FileHandle*> due;
  for (FileHandle* handle = environment->openHandles; handle; handle = handle->nextHandle) {
    if (handle->stateFlags & (NO_FILE | CLOSING)) continue;
    if (!(handle->stateFlags & (NO_FILE_LOCK | HEADER_LOCKED | EXCLUSIVE))) continue;
    if (!(handle->stateFlags & FLUSH_REQUESTED)) {
      handle->stateFlags |= FLUSH_REQUESTED;
      continue;
    }
    if (handle->holdCount > 0) continue;  // another thread is using it
    due.push_back(handle);
  }
  Env_UnlockList(environment);
  for (FileHandle* handle : due) {
    context->currentHandle = handle;
    try {
      Frame_TakeHandle(handle);
      Header_Lock(handle);
      Header_Unlock(handle);
    } catch (const LqfError&) {
      // The raise released the handle; the error ends only this handle's flush.
    }
    context->currentHandle = nullptr;
  }
  Env_UnlockHandles(environment);
}

void FlushThread(void* argument) {
  auto* environment = static_cast<Environment*>(argument);
  ThreadContext* context = Frame_GetContext();
  environment->flushThreadStarted.store(1);
  environment->flushThreadRunning.store(1);
  while (context != nullptr && environment->burst.load() == 1 && AnyOpen(environment)) {
    for (int nap = 0; nap < 3 && AnyOpen(environment); ++nap) Os_Sleep(100);
    if (environment->burst.load() != 1 || !AnyOpen(environment)) break;
    FlushPass(environment, context);
  }
  // Free this thread's context now rather than at thread exit, so that once
  // the flags below read 0 nothing of the library runs on this thread again.
  Frame_EndThread();
  environment->flushThreadStarted.store(0);
  environment->flushThreadRunning.store(0);
}

}  // namespace

void Flush_Start(Environment* environment) {
  if (environment->burst.load() != 1 || environment->flushThreadRunning.load() != 0) return;
  // A thread of an earlier burst period has finished its work; collect it.
  Os_JoinThread(std::exchange(environment->flushThread, nullptr));
  environment->flushThreadRunning.store(1);
  environment->flushThreadStarted.store(0);
  environment->flushThread = Os_StartThread(&FlushThread, environment);
  // No thread: burst mode then works without it (the generation does not
  // move, so reads check the header as without burst mode).
  if (environment->flushThread == nullptr) environment->flushThreadRunning.store(0);
}

void Flush_WaitStarted(Environment* environment) {
  for (int wait = 0;
       wait < 20 && environment->burst.load() == 1 && environment->flushThreadRunning.load() == 1 &&
       environment->flushThreadStarted.load() == 0;
       ++wait)
    Os_Sleep(50);
}

void Flush_Reap(Environment* environment) {
  OsThread* thread = std::exchange(environment->flushThread, nullptr);
  if (environment->flushThreadRunning.load() == 0)
    Os_JoinThread(thread);
  else
    Os_DetachThread(thread);
}
