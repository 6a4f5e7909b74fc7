// keyedfile.h - opening and closing keyed files.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileHandle;

// The open: resolves the name, opens the file, reads and checks its header,
// builds the FileHandle with its cache, links it into the open list and
// returns the handle value. Raises on failure.
int32_t KeyedFile_Open(const char* name, const void* password, int32_t passwordLength,
                       int32_t flags);

// The close worker on a validated handle: writes back, releases the handle's
// record locks and the header lock, closes its files and frees it. Raises on
// failure, leaving the handle open and marked closing.
void KeyedFile_Close(FileHandle* handle);

// Frees what a handle owns and the handle itself (no I/O but closing its
// descriptors). The handle must not be in the open list.
void KeyedFile_Free(FileHandle* handle) noexcept;

// The parse pass over a descriptor table (header bytes 104..231, with the
// second header block appended when present, each part followed by 0xFF):
// fills the handle's key and segment fields and highestKey. Raises 5 for a
// table the library cannot hold (no key 0, a key longer than 255 bytes).
void KeyedFile_ParseDescriptors(FileHandle* handle, const uint8_t* table, size_t length);
