// keyedfile.h - opening and closing keyed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// The key descriptor table of a keyed file's header: header bytes 104..231
// followed, when file flag 0x02 is set and `secondBlock` is given, by the 256
// bytes of the second header block, then 0xFF; or the default table of one
// segment over the key area when byte 3 of the first entry is 0.
std::vector<uint8_t> KeyedFile_DescriptorTable(const uint8_t* header, const uint8_t* secondBlock);

// The one pass over a descriptor table: fills the handle's key and segment
// fields, highestKey, autoNumberSegment and keyBufferSize, with each key's
// length K (keyLengths) worked out once, and returns in words every reason the
// table cannot be used: no key 0, a key whose segments do not follow one
// another, a segment with more than one extension entry, the duplicates flag
// on a segment of key 0 other than its first, a key longer than 255 bytes.
// With none, every key value (K + 1 bytes) fits in keyBufferSize bytes, which
// is at most kMaxKeyBuffer.
std::vector<std::string> KeyedFile_ReadDescriptors(FileHandle& handle,
                                                   std::span<const uint8_t> table);

// KeyedFile_ReadDescriptors for the open: raises 5 for a table it refuses.
void KeyedFile_ParseDescriptors(FileHandle* handle, std::span<const uint8_t> table);
