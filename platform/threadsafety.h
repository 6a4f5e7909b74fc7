// threadsafety.h - clang's thread-safety attributes, empty for other
// compilers: a lock type is a capability, the fields a lock guards say so
// (LQF_GUARDED_BY), and functions say which locks they take, give back or
// expect held. Clang with -Wthread-safety checks every use at compile time.
#pragma once

#include <mutex>

#if defined(__clang__)
#define LQF_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LQF_THREAD_ATTRIBUTE(x)
#endif

#define LQF_CAPABILITY(name) LQF_THREAD_ATTRIBUTE(capability(name))
#define LQF_SCOPED_CAPABILITY LQF_THREAD_ATTRIBUTE(scoped_lockable)
#define LQF_GUARDED_BY(lock) LQF_THREAD_ATTRIBUTE(guarded_by(lock))
#define LQF_REQUIRES(...) LQF_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define LQF_ACQUIRE(...) LQF_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define LQF_RELEASE(...) LQF_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define LQF_EXCLUDES(...) LQF_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// For the few functions that take a lock in one call and give it back in
// another (a protocol the analysis cannot follow); each says why.
#define LQF_NO_THREAD_SAFETY_ANALYSIS LQF_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// A standard mutex (plain or re-entrant) as a capability, and its hold for a
// scope.
template <typename Mutex>
struct LQF_CAPABILITY("mutex") OsLock {
  Mutex mutex;
  void Lock() LQF_ACQUIRE() { mutex.lock(); }
  void Unlock() LQF_RELEASE() { mutex.unlock(); }
};

template <typename Mutex>
struct LQF_SCOPED_CAPABILITY OsLockHold {
  explicit OsLockHold(OsLock<Mutex>& held) LQF_ACQUIRE(held) : lock(held) { lock.Lock(); }
  ~OsLockHold() LQF_RELEASE() { lock.Unlock(); }
  OsLockHold(const OsLockHold&) = delete;
  OsLockHold& operator=(const OsLockHold&) = delete;
  OsLock<Mutex>& lock;
};
