// environment.cpp - the process-wide Environment: the thread contexts and
// their registry, settings, the two re-entrant locks and the open-handle list.
#include "frame/environment.h"

#include <memory>
#include <utility>

#include "frame/filehandle.h"
#include "frame/frame.h"
#include "platform/platform.h"

namespace {

struct SettingRange {
  int32_t kind;
  int32_t low;
  int32_t high;
  std::atomic<int32_t> Environment::*field;
};

constexpr SettingRange kSettings[] = {
    {SETTING_BURST, 0, 1, &Environment::burst},
    {SETTING_DIRTY, 0, 1, &Environment::dirty},
    {SETTING_CHECK_LOCK, 1, 12, &Environment::checkLock},
    {SETTING_MAX_MEGABYTES, 0, 2000, &Environment::maxMegabytes},
};

const SettingRange* FindSetting(int32_t kind) {
  for (const SettingRange& setting : kSettings)
    if (setting.kind == kind) return &setting;
  return nullptr;
}

void SetLastError(int32_t number) {
  if (ThreadContext* context = Frame_GetContext()) context->lastError = number;
}

// The lock's own entry and exit: what they do to the mutex is the capability.
void EnterLock(EnvLock& lock) LQF_ACQUIRE(lock) LQF_NO_THREAD_SAFETY_ANALYSIS {
  ThreadContext* context = Frame_GetContext();
  lock.mutex.lock();
  // The holder is recorded only once the lock is entered, and cleared before it
  // is left, so that the raise path can tell whether this thread holds it.
  lock.holder.store(context);
  ++lock.depth;
}

void LeaveLock(EnvLock& lock) LQF_RELEASE(lock) LQF_NO_THREAD_SAFETY_ANALYSIS {
  if (--lock.depth == 0) lock.holder.store(nullptr);
  lock.mutex.unlock();
}

bool Holds(EnvLock& lock) {
  ThreadContext* holder = lock.holder.load();
  return holder != nullptr && holder == Frame_GetContext() && lock.depth > 0;
}

}  // namespace

namespace {
// Made at the library's start and freed at its end (not a static object: the
// end of the library runs after static destructors may have run).
Environment* g_environment = nullptr;
}  // namespace

Environment& Env_Process() {
  if (g_environment == nullptr) g_environment = new Environment();
  return *g_environment;
}

void Env_Free() {
  delete g_environment;
  g_environment = nullptr;
}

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

}  // namespace

void Frame_EndThread() {
  if (void* slot = Os_TlsGet()) ThreadDetach(static_cast<ThreadContext*>(slot));
}

Environment* Env_Current() {
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) return &Env_Process();
  if (context->environment == nullptr) context->environment = &Env_Process();
  return context->environment;
}

int32_t Env_Setting(Environment* environment, int32_t kind, int32_t value) {
  if (environment == nullptr) environment = Env_Current();
  const SettingRange* setting = FindSetting(kind);
  if (setting == nullptr || value < setting->low || value > setting->high) {
    SetLastError(LQF_ERR_FILE_TYPE);
    return -1;
  }
  return (environment->*(setting->field)).exchange(value);
}

int32_t Env_GetSetting(Environment* environment, int32_t kind) {
  if (environment == nullptr) environment = Env_Current();
  const SettingRange* setting = FindSetting(kind);
  if (setting == nullptr) {
    SetLastError(LQF_ERR_FILE_TYPE);
    return -1;
  }
  return (environment->*(setting->field)).load();
}

void Env_LockList(Environment* environment) {
  EnterLock(environment->listLock);
}
void Env_UnlockList(Environment* environment) {
  LeaveLock(environment->listLock);
}
bool Env_HoldsList(Environment* environment) {
  return Holds(environment->listLock);
}

// Gives back only the levels the caller holds, however many: left out of the
// analysis, like the lock's own entry and exit above.
void Env_ReleaseListFully(Environment* environment) LQF_NO_THREAD_SAFETY_ANALYSIS {
  while (Holds(environment->listLock)) LeaveLock(environment->listLock);
}

void Env_LockHandles(Environment* environment) {
  EnterLock(environment->handleLock);
}
void Env_UnlockHandles(Environment* environment) {
  LeaveLock(environment->handleLock);
}

void Env_LinkHandle(Environment* environment, FileHandle* handle) {
  // Handle values count up and skip 0 and -1; a value comes round again only
  // after four thousand million opens, and only when no open handle has it.
  uint32_t value = environment->lastHandleValue;
  do {
    ++value;
  } while (value == 0 || value == 0xFFFFFFFFu ||
           Env_FindHandle(environment, static_cast<int32_t>(value)) != nullptr);
  environment->lastHandleValue = value;
  handle->handleValue = static_cast<int32_t>(value);
  handle->environment = environment;
  handle->nextHandle = environment->openHandles;
  environment->openHandles = handle;
}

void Env_UnlinkHandle(Environment* environment, FileHandle* handle) {
  Env_LockList(environment);
  for (FileHandle** link = &environment->openHandles; *link != nullptr;
       link = &(*link)->nextHandle) {
    if (*link == handle) {
      *link = handle->nextHandle;
      handle->nextHandle = nullptr;
      break;
    }
  }
  Env_UnlockList(environment);
}

FileHandle* Env_FindHandle(Environment* environment, int32_t value) {
  for (FileHandle* handle = environment->openHandles; handle != nullptr;
       handle = handle->nextHandle)
    if (handle->handleValue == value) return handle;
  return nullptr;
}

void Env_ForgetOtherThreads(Environment* environment) {
  for (EnvLock* lock : {&environment->listLock, &environment->handleLock}) {
    // A mutex whose owner is gone can be neither taken nor destroyed: a new
    // one takes its place (what the old one holds is left to the process's end).
    std::construct_at(&lock->mutex);
    lock->holder.store(nullptr);
    lock->depth = 0;
  }
  environment->flushThreadRunning.store(0);
  environment->flushThreadStarted.store(0);
  Os_DetachThread(std::exchange(environment->flushThread, nullptr));
}
