// lifecycle.cpp - the library's start and end: the entry routine, which the
// platform layer calls at process and thread attach and detach (DllMain on
// Windows; platform/platform.h says where the events come from elsewhere).
// A thread that the library never saw attach (one that existed before the
// library was loaded, or any thread on POSIX) gets its context on its first
// call (Frame_GetContext).
#include "frame/lifecycle.h"

#include "frame/environment.h"
#include "frame/frame.h"
#include "platform/platform.h"

ThreadContext* Frame_GetContext() {
  if (void* slot = Os_TlsGet()) return static_cast<ThreadContext*>(slot);
  auto* context = new (std::nothrow) ThreadContext{};
  if (context == nullptr) return nullptr;
  // Stored before anything else, so that the steps below, which ask for the
  // calling thread's context themselves, find this one.
  Os_TlsSet(context);
  if (Os_TlsGet() != context) {  // no slot: the library could not start
    delete context;
    return nullptr;
  }
  Environment& environment = Env_Process();
  Env_LockList(&environment);
  if (auto* record = new (std::nothrow) ThreadRecord{}) {
    record->next = environment.threadRegistry;
    record->threadId = Os_ThreadId();
    record->context = context;
    environment.threadRegistry = record;
  }
  Env_UnlockList(&environment);
  return context;
}

namespace {

// Thread detach: unlink the thread's registry record and free it with the
// context. The slot keeps the context while the list lock is entered, which
// asks for the calling thread's context, and is cleared at the end.
void ThreadDetach(ThreadContext* context) {
  Environment& environment = Env_Process();
  ThreadRecord* found = nullptr;
  Env_LockList(&environment);
  for (ThreadRecord** link = &environment.threadRegistry; *link != nullptr; link = &(*link)->next) {
    if ((*link)->context == context) {
      found = *link;
      *link = found->next;
      break;
    }
  }
  Env_UnlockList(&environment);
  Os_TlsSet(nullptr);
  delete found;
  delete context;
}

// Process detach: the teardown, then every context still registered is freed,
// including those of threads that existed before the library was loaded and
// are still running; last the slot.
void ProcessDetach() {
  Environment& environment = Env_Process();
  Env_Teardown(&environment);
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

void Frame_EndThread() {
  if (void* slot = Os_TlsGet()) ThreadDetach(static_cast<ThreadContext*>(slot));
}

bool Library_Entry(OsLibraryEvent event) {
  switch (event) {
    case OsLibraryEvent::ProcessAttach:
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
