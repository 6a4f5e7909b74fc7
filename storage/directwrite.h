// directwrite.h - writing a byte range of a data file past the block cache:
// fixed-format record slots and deleted-record stubs, indexed records and
// their header, blocks re-enciphered in place. Every such write goes through
// here, so that none reaches the file before the journal holds what it
// replaces and other handles can learn of the change.
#pragma once

#include <cstdint>
#include <span>

struct FileHandle;

// The error numbers a failed write raises: the file position could not be
// reached, the write failed, or it wrote fewer bytes than given.
struct WriteErrors {
  int32_t seek;
  int32_t failed;
  int32_t shortWrite;
};

// Writes `bytes` at `offset` of segment file `segment` (0: the main file):
// the journal keeps what is there now, the change counter moves (a keyed
// file; the journal's images reach its file first either way), then the
// write. Raises the error of `errors` that names how it failed.
void Storage_WriteRange(FileHandle* handle, int32_t segment, int64_t offset,
                        std::span<const uint8_t> bytes, WriteErrors errors);
// The same for a range whose before-image the caller has kept already in this
// period (Journal_NoteRange), such as a header noted together with a record
// so that both images reach the journal in one write.
void Storage_WriteNoted(FileHandle* handle, int32_t segment, int64_t offset,
                        std::span<const uint8_t> bytes, WriteErrors errors);
