// environment.h - the process-wide Environment: the four settings, the list of
// open handles, the thread registry, the two re-entrant locks that serialise
// work on handles, and the state of the background flush thread.
//
// Lock order: the handle lock before the list lock. A thread never starts
// waiting for the handle lock while it holds the list lock, because a thread
// that owns a handle may wait for the list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "lqfio32.h"
#include "platform/platform.h"
#include "platform/threadsafety.h"

struct FileHandle;
struct ThreadContext;
struct ThreadRecord;

// A re-entrant lock that knows its holder and depth, so that the raise path
// can tell whether the calling thread holds it and release every level.
struct LQF_CAPABILITY("mutex") EnvLock {
  std::recursive_mutex mutex;
  std::atomic<ThreadContext*> holder{nullptr};
  int32_t depth = 0;  // levels held by `holder`
};

// Setting kinds of Env_Setting / Env_GetSetting.
inline constexpr int32_t SETTING_BURST = 1;
inline constexpr int32_t SETTING_DIRTY = 2;
inline constexpr int32_t SETTING_CHECK_LOCK = 3;
inline constexpr int32_t SETTING_MAX_MEGABYTES = 5;

// checkLock bits.
inline constexpr int32_t CHECK_LOCK_ONLY_LOCKING_CALLS = 1;   // plain reads take no record lock
inline constexpr int32_t CHECK_LOCK_RECORD_FAIL_AT_ONCE = 4;  // busy record: error 23 at once
inline constexpr int32_t CHECK_LOCK_HEADER_FAIL_AT_ONCE =
    8;  // busy header: error 38 after one retry
static_assert(CHECK_LOCK_ONLY_LOCKING_CALLS == LQF_CHECK_LOCK_ONLY_LOCKING_CALLS &&
                  CHECK_LOCK_RECORD_FAIL_AT_ONCE == LQF_CHECK_LOCK_RECORD_AT_ONCE &&
                  CHECK_LOCK_HEADER_FAIL_AT_ONCE == LQF_CHECK_LOCK_HEADER_AT_ONCE,
              "lqfio32.h names the same bits");

// Who writes what: settings and flags are atomics; the rest is written under
// the list lock (LIST) or by the one thread that starts or reaps the flush
// thread, as marked.
struct Environment {
  // Settings: plain words, written by the settings exports and read without a
  // lock; a change is seen by the next read.
  std::atomic<int32_t> burst{0};
  std::atomic<int32_t> dirty{0};
  std::atomic<int32_t> checkLock{1};
  std::atomic<int32_t> maxMegabytes{2000};

  EnvLock listLock;    // guards what is marked LIST below
  EnvLock handleLock;  // held while a thread owns any FileHandle

  // LIST: the open handles, newest first, linked through nextHandle.
  FileHandle* openHandles LQF_GUARDED_BY(listLock) = nullptr;
  // LIST: source of handle values: each open takes the next value (never 0 or
  // -1), so a closed handle's value does not name a later handle.
  uint32_t lastHandleValue LQF_GUARDED_BY(listLock) = 0;
  // LIST: the thread registry (Frame_GetContext adds, thread detach removes).
  ThreadRecord* threadRegistry LQF_GUARDED_BY(listLock) = nullptr;
  // Advanced by every flush pass (under the list lock) and every close;
  // read without a lock (storage/headerlock.h: Header_IsCurrent).
  std::atomic<int32_t> generation{0};

  // The flush thread. Flush_Start (under the list lock) sets both flags to
  // start it; the thread sets them as it starts and clears them as it ends.
  std::atomic<int32_t> flushThreadRunning{0};
  std::atomic<int32_t> flushThreadStarted{0};
  // Written by Flush_Start under the list lock and by Flush_Reap at the
  // library's end; joined once it has ended, so unloading never races it.
  OsThread* flushThread = nullptr;
};

// The one Environment of the process, made on first use.
Environment& Env_Process();
// Frees it at the library's end, after the teardown.
void Env_Free();
// The calling thread's Environment, set on first use.
Environment* Env_Current();

// Settings. Env_Setting stores `value` when it lies in the kind's range and
// returns the previous value; otherwise it sets the thread's last error to 5
// and returns -1. Never raises. A null environment means Env_Current().
int32_t Env_Setting(Environment* environment, int32_t kind, int32_t value);
int32_t Env_GetSetting(Environment* environment, int32_t kind);

// The list lock, re-entrant for its holder.
void Env_LockList(Environment* environment) LQF_ACQUIRE(environment->listLock);
void Env_UnlockList(Environment* environment) LQF_RELEASE(environment->listLock);
// Whether the calling thread holds the list lock.
bool Env_HoldsList(Environment* environment);
// Releases every level of the list lock the calling thread holds (raise path).
void Env_ReleaseListFully(Environment* environment);

// The handle lock (used by Frame_TakeHandle / Frame_ReleaseHandle). Never
// waited for with the list lock held (the lock order above).
void Env_LockHandles(Environment* environment) LQF_ACQUIRE(environment->handleLock)
    LQF_EXCLUDES(environment->listLock);
void Env_UnlockHandles(Environment* environment) LQF_RELEASE(environment->handleLock);

// Links a handle at the head of the open list and gives it a fresh handle
// value; the caller holds the list lock.
void Env_LinkHandle(Environment* environment, FileHandle* handle)
    LQF_REQUIRES(environment->listLock);
// Unlinks a handle from anywhere in the open list (takes the list lock).
void Env_UnlinkHandle(Environment* environment, FileHandle* handle);
// Finds the open handle with the given value; the caller holds the list lock.
FileHandle* Env_FindHandle(Environment* environment, int32_t value)
    LQF_REQUIRES(environment->listLock);

// At the end of a process whose other threads are gone: the two locks are
// made free again (whoever held them), and the flush thread counts as ended.
// Only the one thread left may call it.
void Env_ForgetOtherThreads(Environment* environment);
