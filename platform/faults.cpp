// faults.cpp - injected faults for tests: which file call fails, and how.
//
// The state is a few atomics: a fault, the number of its calls still to pass,
// whether it stays, and counters of the calls made. A fault is consumed by
// the one call it strikes unless it is persistent.
#include "platform/faults.h"

#include <atomic>
#include <cerrno>

namespace {

std::atomic<OsFault> g_fault{OsFault::None};
std::atomic<int> g_skip{0};
std::atomic<bool> g_persistent{false};
std::atomic<int64_t> g_reads{0};
std::atomic<int64_t> g_writes{0};
std::atomic<int64_t> g_syncs{0};
std::atomic<int64_t> g_truncates{0};

// Whether a fault of kind `fault` is aimed at calls of kind `call`.
bool Aims(OsFault fault, FaultCall call) {
  switch (fault) {
    case OsFault::ShortRead:
    case OsFault::ReadFailure:
      return call == FaultCall::Read;
    case OsFault::ShortWrite:
    case OsFault::NoSpace:
      return call == FaultCall::Write;
    case OsFault::SeekFailure:
      return call == FaultCall::Read || call == FaultCall::Write;
    case OsFault::SyncFailure:
      return call == FaultCall::Sync;
    case OsFault::TruncateFailure:
      return call == FaultCall::Truncate;
    case OsFault::None:
      return false;
  }
  return false;
}

}  // namespace

OsFault Fault_Strike(FaultCall call) {
  switch (call) {
    case FaultCall::Read:
      ++g_reads;
      break;
    case FaultCall::Write:
      ++g_writes;
      break;
    case FaultCall::Sync:
      ++g_syncs;
      break;
    case FaultCall::Truncate:
      ++g_truncates;
      break;
  }
  OsFault fault = g_fault.load();
  if (!Aims(fault, call)) return OsFault::None;
  if (g_skip.fetch_sub(1) > 0) return OsFault::None;
  if (g_persistent.load()) return fault;
  OsFault expected = fault;
  return g_fault.compare_exchange_strong(expected, OsFault::None) ? fault : OsFault::None;
}

bool Fault_StrikeTransfer(FaultCall call, size_t& length, int64_t& result) {
  switch (Fault_Strike(call)) {
    case OsFault::SeekFailure:
      result = OS_SEEK_FAILED;
      return true;
    case OsFault::ReadFailure:
    case OsFault::NoSpace:
      errno = call == FaultCall::Read ? EIO : ENOSPC;
      result = -1;
      return true;
    case OsFault::ShortRead:
    case OsFault::ShortWrite:
      length = length > 1 ? length / 2 : 0;
      return false;
    default:
      return false;
  }
}

bool Fault_Armed(FaultCall call) {
  return Aims(g_fault.load(), call);
}

void Os_InjectFault(OsFault fault, int skip, bool persistent) {
  g_fault.store(OsFault::None);
  g_skip.store(skip);
  g_persistent.store(persistent);
  g_fault.store(fault);
}

void Os_ClearFaults() {
  g_fault.store(OsFault::None);
  g_persistent.store(false);
}

OsCallCounts Os_CallCounts() {
  return {g_reads.load(), g_writes.load(), g_syncs.load(), g_truncates.load()};
}
