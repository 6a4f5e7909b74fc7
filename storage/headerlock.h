// headerlock.h - the file header lock: one byte of the main file locked for the
// length of an operation that reads the file's structure under protection or
// changes it (a header-lock period), the change counter that tells other
// handles the file changed, and burst mode's flush thread.
//
// A period: Header_Lock takes the handle for the thread, locks the header byte,
// reloads the header and empties the cache when the change counter moved.
// Header_Unlock writes back every changed block and the header (with the
// counter advanced once per period), unlocks the byte and gives the handle
// back. A handle opened exclusively takes no lock, never reloads, and writes
// its changes only on eviction and at close.
#pragma once

#include <cstdint>

#include "storage/headerwrite.h"

struct Environment;
struct FileHandle;

// Byte of the main file that is the header lock (no data lies above 2^31).
inline constexpr uint64_t HEADER_LOCK_OFFSET = 0x80000100ull;

void Header_Lock(FileHandle* handle);
void Header_Unlock(FileHandle* handle);
// Ends a period that failed (the release steps of a raise): everything the
// period changed in the file is taken back (storage/journal.h; an exclusive
// handle takes back the call, storage/cache.h), then the pending record lock,
// the header byte and the handle are released. Never raises.
void Header_Abort(FileHandle* handle) noexcept;
// An exclusive handle's checkpoint: every change reaches the file, and the
// journal is emptied. Called by the close, and at the end of a call after
// which the journal has grown past its size.
void Header_Checkpoint(FileHandle* handle);
// Gives up a period so that the call can start over: what it changed is taken
// back as for a failed call (storage/journal.h), the header image and the
// counts the handle keeps from it go back to what the period found, and the
// pending record lock and the header byte are released. The handle stays
// with the calling thread.
void Header_GiveUpPeriod(FileHandle* handle);
// Makes idle handles of this process give up the header lock.
void Header_ReleaseIdle(Environment* environment);
// Reads the header into the handle's headerImage.
void Header_Reload(FileHandle* handle);
// Whether the calling thread may change the file's structure through the
// handle: it owns the handle, and holds the header byte or the handle is
// exclusive (whose period runs from checkpoint to checkpoint). The checking
// builds assert it wherever a period's change is noted or written.
bool Header_Held(const FileHandle* handle);
// Whether the handle's view of the file can still be trusted.
bool Header_IsCurrent(FileHandle* handle);

// Starts the flush thread when burst mode is on and none runs; called by the
// open under the list lock. Flush_WaitStarted is called after leaving it.
void Flush_Start(Environment* environment);
void Flush_WaitStarted(Environment* environment);
// Ends a flush thread that has stopped running (teardown), or leaves it to
// end by itself when it does not stop in time.
void Flush_Reap(Environment* environment);
