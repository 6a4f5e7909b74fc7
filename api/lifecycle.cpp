// lifecycle.cpp - the library's start and end: the entry routine, which the
// platform layer calls at process and thread attach and detach (DllMain on
// Windows; platform/platform.h says where the events come from elsewhere).
// A thread that the library never saw attach (one that existed before the
// library was loaded, or any thread on POSIX) gets its context on its first
// call (Frame_GetContext).
#include "frame/environment.h"
#include "frame/filehandle.h"
#include "frame/frame.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "views/view.h"

namespace {

// The release steps of a raise (frame/frame.h), set before anything can raise.
void SetReleaseSteps() {
  FrameReleaseSteps& steps = Frame_ReleaseSteps();
  steps.releaseInterpreter = &View_ReleaseForRaise;
  steps.endPeriod = &Header_Abort;
}

// Waits at most 20 x 50 ms for the flush thread to end.
void WaitForFlushThread(Environment* environment) {
  for (int wait = 0; wait < 20 && environment->flushThreadRunning.load() == 1; ++wait) Os_Sleep(50);
}

// Library end: stops the flush thread, closes every handle still open.
void Teardown(Environment* environment) {
  environment->burst.store(0);  // tells the flush thread to stop
  WaitForFlushThread(environment);
  Env_LockList(environment);
  while (FileHandle* head = environment->openHandles) {
    int32_t value = head->handleValue;
    Env_UnlockList(environment);
    // The close arms its own return point, so a failure ends only that close.
    LQF_close(value);
    Env_LockList(environment);
    if (environment->openHandles == head) {
      // The close failed: drop the handle from the list without closing it.
      environment->openHandles = head->nextHandle;
      head->nextHandle = nullptr;
    }
  }
  Env_UnlockList(environment);
  WaitForFlushThread(environment);
  Flush_Reap(environment);
}

// Process detach: the teardown, then every context still registered is freed,
// including those of threads that existed before the library was loaded and
// are still running; last the slot.
void ProcessDetach() {
  Environment& environment = Env_Process();
  Teardown(&environment);
  Env_LockList(&environment);
  ThreadRecord* record = environment.threadRegistry;
  environment.threadRegistry = nullptr;
  Env_UnlockList(&environment);
  Os_TlsSet(nullptr);
  while (record != nullptr) {
    ThreadRecord* next = record->next;
    delete record->context;
    delete record;
    record = next;
  }
  Os_TlsFree();
  Env_Free();
}

}  // namespace

bool Library_Entry(OsLibraryEvent event) {
  switch (event) {
    case OsLibraryEvent::ProcessAttach:
      SetReleaseSteps();
      // Without a slot the load is refused (where the system can refuse it;
      // elsewhere every thread runs without a context).
      if (!Os_TlsAlloc()) return false;
      Frame_GetContext();  // the loading thread's context
      return true;
    case OsLibraryEvent::ThreadAttach:
      Frame_GetContext();  // without memory the thread gets its context on first use
      return true;
    case OsLibraryEvent::ThreadDetach:
      Frame_EndThread();
      return true;
    case OsLibraryEvent::ProcessDetach:
      ProcessDetach();
      return true;
    case OsLibraryEvent::ProcessEnd:
      // Locks that threads now gone held would keep the teardown waiting for
      // ever; their work ends where it stood.
      Env_ForgetOtherThreads(&Env_Process());
      ProcessDetach();
      return true;
  }
  return true;
}
