// faults.h - injected faults for tests: a wrapper around the platform
// layer's file calls (platform/platform.h: OsFileCalls) that counts them and
// fails the one a test aims at, handing every other call on to the system's
// own. The test program installs it at its start (support/test_main.cpp).
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Installs the wrapper (idempotent).
void Fault_Install();
// The wrapper's table, for a wrapper of its own around it (support/powerloss.h).
const OsFileCalls& Fault_FileCalls();

// A fault strikes the file call of its kind that
// comes after `skip` calls of that kind have passed normally; a one-shot
// fault strikes once, a persistent one strikes every later call of its kind
// until Fault_Clear. The kinds of call: reads (Os_ReadAt), writes
// (Os_WriteAt), syncs (Os_Sync, Os_SyncFolder) and truncations (Os_Truncate); a seek failure
// strikes reads and writes alike.
enum class Fault {
  None,
  ShortRead,        // Os_ReadAt transfers half the bytes asked for (at least one fewer)
  ReadFailure,      // Os_ReadAt fails (-1), transferring nothing
  ShortWrite,       // Os_WriteAt transfers half the bytes asked for
  NoSpace,          // Os_WriteAt fails (-1) as on a full disk, transferring nothing
  SeekFailure,      // Os_ReadAt or Os_WriteAt returns OS_SEEK_FAILED
  SyncFailure,      // Os_Sync fails
  TruncateFailure,  // Os_Truncate fails
};
void Fault_Inject(Fault fault, int skip = 0, bool persistent = false);
void Fault_Clear();
// File calls made so far by the process, by kind: a test counts the calls of
// an operation, then fails each of them in turn.
struct FileCallCounts {
  int64_t reads = 0;
  int64_t writes = 0;
  int64_t syncs = 0;
  int64_t truncates = 0;
  int64_t folderSyncs = 0;  // Os_SyncFolder, struck by a SyncFailure too
};
FileCallCounts Fault_CallCounts();
