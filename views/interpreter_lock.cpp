// interpreter_lock.cpp - the process-wide lock around calls into the
// interpreter library, which is not safe for concurrent use.
#include <atomic>
#include <mutex>

#include "frame/filehandle.h"
#include "frame/frame.h"
#include "views/view.h"

namespace {
std::recursive_mutex g_interpreterMutex;
std::atomic<ThreadContext*> g_interpreterHolder{nullptr};
int g_interpreterDepth = 0;
}  // namespace

void View_LockInterpreter() {
  ThreadContext* context = Frame_GetContext();
  g_interpreterMutex.lock();
  g_interpreterHolder.store(context);
  ++g_interpreterDepth;
}

void View_UnlockInterpreter() {
  if (--g_interpreterDepth == 0) g_interpreterHolder.store(nullptr);
  g_interpreterMutex.unlock();
}

void View_ReleaseInterpreterLock() noexcept {
  ThreadContext* context = Frame_GetContext();
  while (context != nullptr && g_interpreterHolder.load() == context && g_interpreterDepth > 0)
    View_UnlockInterpreter();
}

void View_ReleaseForRaise(FileHandle* handle) noexcept {
  if (handle->kind == HandleKind::View) View_ReleaseInterpreterLock();
}
