// mapguard.h - the guard of the library's shared mappings on POSIX systems
// (mapguard_posix.cpp), used by os_posix.cpp only.
//
// Another program may cut a file short while the library has it mapped. A
// read of a mapped page that now lies wholly beyond the file's end raises
// SIGBUS, which would end the caller's program. The guard keeps a table of
// the library's mapped ranges and a SIGBUS handler that turns such a fault
// into a mark on the mapping: the page becomes a page of zeros, the access
// completes, and the reader, which asks after its reads, reads the file
// instead. Every other SIGBUS goes on to the handler the program had.
#pragma once

#include <cstddef>
#include <cstdint>

// Enters a mapping of `length` bytes at `begin` (page-aligned) in the table,
// installing the handler on first use. False when the mapping must not be
// used: the table is full, or the handler could not be installed.
bool MapGuard_Register(const uint8_t* begin, size_t length);
// Takes the mapping out of the table before it is unmapped; returns once no
// handler is at work on it any more.
void MapGuard_Unregister(const uint8_t* begin);
// Whether every byte read so far from the mapping at `begin` came from the
// file (no page of it was found beyond the file's end). Asked after the
// reads it vouches for.
bool MapGuard_Intact(const uint8_t* begin);
// The library's end: puts the program's own handler back where the guard's
// is still installed, so that no signal can enter code about to be unloaded.
void MapGuard_End();
