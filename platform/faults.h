// faults.h - the fault injection behind Os_InjectFault, shared by every
// operating system's implementation of the platform interface: each file call
// of platform.h asks here first whether an injected fault strikes it.
#pragma once

#include "platform/platform.h"

// The kinds of file call a fault can strike.
enum class FaultCall { Read, Write, Sync, Truncate };

// Counts one call of `call` and returns the fault that strikes it, or
// OsFault::None.
OsFault Fault_Strike(FaultCall call);

// The fault that strikes a read (FaultCall::Read) or write (FaultCall::Write)
// of `length` bytes: true when the call ends at once with `result`
// (OS_SEEK_FAILED, or -1 with errno EIO or ENOSPC); otherwise false, with
// `length` halved for a short transfer.
bool Fault_StrikeTransfer(FaultCall call, size_t& length, int64_t& result);

// Whether a fault aimed at calls of `call` is armed (it would strike the next
// such call, or one after it).
bool Fault_Armed(FaultCall call);
