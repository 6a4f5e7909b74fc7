// headerlock.h - the file header lock: one byte of the main file locked for the
// length of an operation that reads the file's structure under protection or
// changes it, the change counter that tells other handles the file changed,
// and burst mode's flush thread.
#pragma once

#include <cstdint>

struct Environment;
struct FileHandle;

// Byte of the main file that is the header lock (no data lies above 2^31).
inline constexpr uint64_t HEADER_LOCK_OFFSET = 0x80000100ull;

void Header_Lock(FileHandle* handle);
void Header_Unlock(FileHandle* handle);
// Ends a header-lock period after a write-back failed inside the release steps
// of a raise: releases the pending record lock, the header byte and the handle
// without writing anything. Never raises.
void Header_AbandonPeriod(FileHandle* handle) noexcept;
