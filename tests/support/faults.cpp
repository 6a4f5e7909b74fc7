// faults.cpp - injected faults for tests: which file call fails, and how.
//
// The state is a few atomics: a fault, the number of its calls still to pass,
// whether it stays, and counters of the calls made. A fault is consumed by
// the one call it strikes unless it is persistent.
#include "support/faults.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "platform/platform.h"

namespace {

// The kinds of file call a fault can strike.
enum class FaultCall { Read, Write, Sync, Truncate, FolderSync };

std::atomic<Fault> g_fault{Fault::None};
std::atomic<int> g_skip{0};
std::atomic<bool> g_persistent{false};
std::atomic<int64_t> g_reads{0};
std::atomic<int64_t> g_writes{0};
std::atomic<int64_t> g_syncs{0};
std::atomic<int64_t> g_truncates{0};
std::atomic<int64_t> g_folderSyncs{0};

// Whether a fault of kind `fault` is aimed at calls of kind `call`.
bool Aims(Fault fault, FaultCall call) {
  switch (fault) {
    case Fault::ShortRead:
    case Fault::ReadFailure:
      return call == FaultCall::Read;
    case Fault::ShortWrite:
    case Fault::NoSpace:
      return call == FaultCall::Write;
    case Fault::SeekFailure:
      return call == FaultCall::Read || call == FaultCall::Write;
    case Fault::SyncFailure:
      return call == FaultCall::Sync || call == FaultCall::FolderSync;
    case Fault::TruncateFailure:
      return call == FaultCall::Truncate;
    case Fault::None:
      return false;
  }
  return false;
}

// Counts one call of `call` and returns the fault that strikes it, or
// Fault::None.
Fault Strike(FaultCall call) {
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
    case FaultCall::FolderSync:
      ++g_folderSyncs;
      break;
  }
  Fault fault = g_fault.load();
  if (!Aims(fault, call)) return Fault::None;
  if (g_skip.fetch_sub(1) > 0) return Fault::None;
  if (g_persistent.load()) return fault;
  Fault expected = fault;
  return g_fault.compare_exchange_strong(expected, Fault::None) ? fault : Fault::None;
}

// The fault that strikes a read or write of `length` bytes: true when the
// call ends at once with `result` (OS_SEEK_FAILED, or -1 with errno EIO or
// ENOSPC); otherwise false, with `length` halved for a short transfer.
bool StrikeTransfer(FaultCall call, size_t& length, int64_t& result) {
  switch (Strike(call)) {
    case Fault::SeekFailure:
      result = OS_SEEK_FAILED;
      return true;
    case Fault::ReadFailure:
    case Fault::NoSpace:
      errno = call == FaultCall::Read ? EIO : ENOSPC;
      result = -1;
      return true;
    case Fault::ShortRead:
    case Fault::ShortWrite:
      length = length > 1 ? length / 2 : 0;
      return false;
    default:
      return false;
  }
}

int64_t ReadAt(int descriptor, void* buffer, size_t length, int64_t offset) {
  if (int64_t failed = 0; StrikeTransfer(FaultCall::Read, length, failed)) return failed;
  return Os_SystemFileCalls().readAt(descriptor, buffer, length, offset);
}

int64_t WriteAt(int descriptor, const void* buffer, size_t length, int64_t offset) {
  if (int64_t failed = 0; StrikeTransfer(FaultCall::Write, length, failed)) return failed;
  return Os_SystemFileCalls().writeAt(descriptor, buffer, length, offset);
}

bool Truncate(int descriptor, int64_t length) {
  if (Strike(FaultCall::Truncate) != Fault::None) return false;
  return Os_SystemFileCalls().truncate(descriptor, length);
}

bool Sync(int descriptor) {
  if (Strike(FaultCall::Sync) != Fault::None) return false;
  return Os_SystemFileCalls().sync(descriptor);
}

bool SyncFolder(const char* name) {
  if (Strike(FaultCall::FolderSync) != Fault::None) return false;
  return Os_SystemFileCalls().syncFolder(name);
}

// The header's view stands in for a read: while a fault aimed at reads is
// armed the caller reads instead, so that the fault strikes.
bool ReadView(const uint8_t* view, size_t offset, void* buffer, size_t length) {
  if (Aims(g_fault.load(), FaultCall::Read)) return false;
  return Os_SystemFileCalls().readView(view, offset, buffer, length);
}

// Files are made, removed and renamed as the system does it.
int CreateFile(const char* name, int likeDescriptor) {
  return Os_SystemFileCalls().createFile(name, likeDescriptor);
}

void RemoveFile(const char* name) {
  Os_SystemFileCalls().removeFile(name);
}

bool Rename(const char* from, const char* to) {
  return Os_SystemFileCalls().rename(from, to);
}

constexpr OsFileCalls kWrapper{&ReadAt,     &WriteAt,    &Truncate,   &Sync,  &ReadView,
                               &SyncFolder, &CreateFile, &RemoveFile, &Rename};

}  // namespace

void Fault_Install() {
  Os_InstallFileCalls(&kWrapper);
}

const OsFileCalls& Fault_FileCalls() {
  return kWrapper;
}

void Fault_Inject(Fault fault, int skip, bool persistent) {
  g_fault.store(Fault::None);
  g_skip.store(skip);
  g_persistent.store(persistent);
  g_fault.store(fault);
}

void Fault_Clear() {
  g_fault.store(Fault::None);
  g_persistent.store(false);
}

FileCallCounts Fault_CallCounts() {
  return {g_reads.load(), g_writes.load(), g_syncs.load(), g_truncates.load(),
          g_folderSyncs.load()};
}
