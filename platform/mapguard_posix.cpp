// mapguard_posix.cpp - the guard of the library's shared mappings (see
// mapguard.h): no SIGBUS raised by a read of a file cut short under one of
// them reaches the program.
//
// Why it is sound:
// - A page of a shared file mapping raises SIGBUS exactly when it lies wholly
//   beyond the file's end at the access. The handler runs on the faulting
//   thread, in the middle of the access. For an address inside a registered
//   range it marks the mapping damaged, then maps a private page of zeros
//   over the faulting page (MAP_FIXED replaces that page alone, atomically for
//   every thread) and returns: the access runs again and reads zeros.
// - The mark is stored before the page of zeros is mapped, and that mapping
//   is a system call that changes the page tables of every thread of the
//   process: any thread that reads a zero page of the guard reads it after
//   the mark is visible. A reader asks MapGuard_Intact after its reads, behind
//   an acquire fence, so it sees the mark whenever one of its reads met such a
//   page, whether its own fault or another thread's put it there. A page that
//   merely ends the file (a cut inside a page) shows zeros past the end without
//   a fault, as the system defines it: readers check what they read (the
//   header through its change counter and its zero tail, blocks through the
//   lengths the header gives).
// - A damaged mapping stays marked until it is unmapped: its owner makes a new
//   one when the file is long enough again. Nothing is ever written through a
//   mapping, so a page of zeros in it changes no file.
// - The handler touches only this table (lock-free atomics), mmap, sigaction,
//   pthread_sigmask and raise: all safe in a signal handler. A handler at work
//   on a slot counts itself in `busy` before it reads the range (sequentially
//   consistent operations on both sides), and an unregistration clears the
//   range, then waits for `busy` to drop to 0 before the caller unmaps: a
//   handler either saw the range cleared and leaves the slot, or it finishes
//   its page of zeros before the range is unmapped and perhaps reused.
// - Any other SIGBUS goes to the action the program had when the guard was
//   installed, as the system would have delivered it: a handler (with or
//   without SA_SIGINFO) with its own mask blocked; the default action (the
//   default restored and the signal raised again: the program ends by
//   SIGBUS); an ignored signal stays ignored unless it is a fault, which the
//   system never lets a program ignore.
// - A program that installs its own SIGBUS handler after the library mapped a
//   file replaces the guard: its handler must pass on the faults it does not
//   own to the one it replaced (as a chaining handler does), or a cut file
//   ends it as it would without the guard. At the library's end (dlclose,
//   exit) the guard puts the program's handler back while the guard's is the
//   installed one; a program that chains to the guard must not unload the
//   library while its handler can still be called.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "platform/mapguard.h"
#include "platform/threadsafety.h"

namespace {

// More mappings than this at once are simply not made: the caller reads.
constexpr size_t kSlots = 1024;

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};  // 0: no range (free, being entered or being taken out)
  std::atomic<uintptr_t> end{0};
  std::atomic<uint32_t> damaged{0};
  std::atomic<uint32_t> busy{0};  // handlers at work on the slot
};

std::array<Slot, kSlots> g_slots;
std::atomic<size_t> g_slotsUsed{0};  // every taken slot lies below
// Mappings marked damaged and not yet unmapped: while there are none, a reader
// learns that its mapping is intact from this count alone.
std::atomic<uint32_t> g_damaged{0};
uintptr_t g_pageSize = 0;

OsLock<std::mutex> g_installLock;
bool g_installed LQF_GUARDED_BY(g_installLock) = false;
struct sigaction g_previous {};

// The system's action for a SIGBUS that is not the guard's: the program ends
// by the signal, as without the guard.
void EndByDefault(int signal) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  raise(signal);  // delivered when the handler returns (a fault would strike again anyway)
}

void PassOn(int signal, siginfo_t* info, void* context) {
  const bool fault = info != nullptr && info->si_code > 0;  // not sent by kill/raise/sigqueue
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction == nullptr) return EndByDefault(signal);
  } else if (g_previous.sa_handler == SIG_DFL) {
    return EndByDefault(signal);
  } else if (g_previous.sa_handler == SIG_IGN) {
    if (fault) EndByDefault(signal);
    return;
  }
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &g_previous.sa_mask, &before);
  if (g_previous.sa_flags & SA_SIGINFO)
    g_previous.sa_sigaction(signal, info, context);
  else
    g_previous.sa_handler(signal);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Puts a page of zeros over the faulting page when `address` lies in a
// registered range; false when it does not (or the page cannot be mapped).
bool Absorb(uintptr_t address) {
  const size_t used = g_slotsUsed.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    slot.busy.fetch_add(1);
    const uintptr_t begin = slot.begin.load();
    if (begin != 0 && address >= begin && address < slot.end.load()) {
      if (slot.damaged.exchange(1) == 0) g_damaged.fetch_add(1);
      void* page = reinterpret_cast<void*>(address & ~(g_pageSize - 1));
      void* zeros =
          mmap(page, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      slot.busy.fetch_sub(1);
      return zeros != MAP_FAILED;
    }
    slot.busy.fetch_sub(1);
  }
  return false;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const bool absorbed =
      info != nullptr && info->si_code > 0 && Absorb(reinterpret_cast<uintptr_t>(info->si_addr));
  if (!absorbed) PassOn(signal, info, context);
  errno = savedErrno;
}

bool IsGuardInstalled() {
  struct sigaction now {};
  return sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
         now.sa_sigaction == &OnBusError;
}

// Installs the handler once. A system or a sanitizer that keeps it out
// leaves the library without mappings.
bool Install() {
  OsLockHold<std::mutex> hold(g_installLock);
  if (g_installed) return true;
  g_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction guard {};
  guard.sa_sigaction = &OnBusError;
  // On the thread's alternate stack where it has one, as a program's own
  // fault handler may need.
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  if (sigaction(SIGBUS, &guard, &g_previous) != 0) return false;
  if (!IsGuardInstalled()) return false;
  g_installed = true;
  return true;
}

Slot* SlotOf(const uint8_t* begin) {
  const auto wanted = reinterpret_cast<uintptr_t>(begin);
  const size_t used = g_slotsUsed.load();
  for (size_t i = 0; i < used; ++i)
    if (g_slots[i].begin.load() == wanted) return &g_slots[i];
  return nullptr;
}

}  // namespace

bool MapGuard_Register(const uint8_t* begin, size_t length) {
  if (!Install()) return false;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.taken.exchange(true)) continue;
    size_t used = g_slotsUsed.load();
    while (used < i + 1 && !g_slotsUsed.compare_exchange_weak(used, i + 1)) {
    }
    const auto from = reinterpret_cast<uintptr_t>(begin);
    slot.damaged.store(0);
    slot.end.store(from + (length + g_pageSize - 1) / g_pageSize * g_pageSize);
    slot.begin.store(from);
    return true;
  }
  return false;
}

void MapGuard_Unregister(const uint8_t* begin) {
  Slot* slot = SlotOf(begin);
  if (slot == nullptr) return;
  slot->begin.store(0);
  while (slot->busy.load() != 0) sched_yield();
  if (slot->damaged.exchange(0) != 0) g_damaged.fetch_sub(1);
  slot->end.store(0);
  slot->taken.store(false);
}

bool MapGuard_Intact(const uint8_t* begin) {
  // The reads this answers for come before the loads below. ThreadSanitizer
  // does not take fences; there a read-modify-write (a release) orders them.
#if defined(__SANITIZE_THREAD__)
  if (g_damaged.fetch_add(0, std::memory_order_acq_rel) == 0) return true;
#else
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_damaged.load() == 0) return true;
#endif
  const Slot* slot = SlotOf(begin);
  return slot == nullptr || slot->damaged.load() == 0;
}

void MapGuard_End() {
  OsLockHold<std::mutex> hold(g_installLock);
  if (!g_installed) return;
  if (IsGuardInstalled()) sigaction(SIGBUS, &g_previous, nullptr);
  g_installed = false;
}
