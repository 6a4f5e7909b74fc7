// interpreter_lock.cpp - the process-wide lock around calls into the
// interpreter library, which is not safe for concurrent use.
#include <atomic>
#include <mutex>

#include "frame/filehandle.h"
#include "frame/frame.h"
#include "platform/threadsafety.h"
#include "views/view.h"

namespace {
OsLock<std::recursive_mutex> g_interpreterMutex;
std::atomic<ThreadContext*> g_interpreterHolder{nullptr};
int g_interpreterDepth LQF_GUARDED_BY(g_interpreterMutex) = 0;
}  // namespace

// The lock is held from one call to another (a view call takes it, the raise
// path or the end of the call gives it back), which the analysis cannot
// follow: these three functions are left out of it.
void View_LockInterpreter() LQF_NO_THREAD_SAFETY_ANALYSIS {
  ThreadContext* context = Frame_GetContext();
  g_interpreterMutex.Lock();
  g_interpreterHolder.store(context);
  ++g_interpreterDepth;
}

void View_UnlockInterpreter() LQF_NO_THREAD_SAFETY_ANALYSIS {
  if (--g_interpreterDepth == 0) g_interpreterHolder.store(nullptr);
  g_interpreterMutex.Unlock();
}

void View_ReleaseInterpreterLock() noexcept LQF_NO_THREAD_SAFETY_ANALYSIS {
  ThreadContext* context = Frame_GetContext();
  while (context != nullptr && g_interpreterHolder.load() == context && g_interpreterDepth > 0)
    View_UnlockInterpreter();
}

void View_ReleaseForRaise(FileHandle* handle) noexcept {
  if (handle->kind == HandleKind::View) View_ReleaseInterpreterLock();
}
