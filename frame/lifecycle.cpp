// lifecycle.cpp - the library's start and end: what the system's process and
// thread attach and detach notifications do.
//
// On Linux there is no thread-attach notification: a thread gets its context on
// its first call (Frame_GetContext). Thread detach is the destructor of the
// thread-local slot, which runs when a thread that has a context ends. Process
// attach and detach are the shared object's constructor and destructor, which
// run at load (dlopen or program start) and at unload (dlclose or exit).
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
// context. The slot already reads null while its destructor runs; it is set
// again for the duration, because entering the list lock asks for the calling
// thread's context, and cleared at the end so that it is not called twice.
void ThreadDetach(void* slot) {
  auto* context = static_cast<ThreadContext*>(slot);
  Os_TlsSet(context);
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

}  // namespace

void Frame_EndThread() {
  if (void* slot = Os_TlsGet()) ThreadDetach(slot);
}

namespace {

__attribute__((constructor)) void ProcessAttach() {
  if (!Os_TlsAlloc(&ThreadDetach)) return;  // every thread then runs without a context
  Frame_GetContext();                       // the loading thread's context
}

__attribute__((destructor)) void ProcessDetach() {
  Environment& environment = Env_Process();
  Env_Teardown(&environment);
  // Free every context still registered, including those of threads that
  // existed before the library was loaded and are still running.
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
