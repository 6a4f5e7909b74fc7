// environment.cpp - the process-wide Environment: settings, the two
// re-entrant locks, the open-handle list and the library's teardown.
#include "frame/environment.h"

#include <memory>
#include <utility>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "platform/platform.h"
#include "storage/headerlock.h"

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

void EnterLock(EnvLock& lock) {
  ThreadContext* context = Frame_GetContext();
  lock.mutex.lock();
  // The holder is recorded only once the lock is entered, and cleared before it
  // is left, so that the raise path can tell whether this thread holds it.
  lock.holder.store(context);
  ++lock.depth;
}

void LeaveLock(EnvLock& lock) {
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

void Env_ReleaseListFully(Environment* environment) {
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

namespace {
// Waits at most 20 x 50 ms for the flush thread to end.
void WaitForFlushThread(Environment* environment) {
  for (int wait = 0; wait < 20 && environment->flushThreadRunning.load() == 1; ++wait) Os_Sleep(50);
}
}  // namespace

void Env_Teardown(Environment* environment) {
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
