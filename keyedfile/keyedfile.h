// keyedfile.h - opening and closing keyed files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keyedfile/header.h"

struct FileHandle;

// The keyed file's part of an open (the areas above attach the cache and the
// journal, link the handle and check a protected file: records/records.h).
// A file opened by its name, with its first header block; the descriptor is
// the OpenedFile's until it is handed on (0 then).
struct OpenedFile {
  std::string path;  // the resolved name
  int descriptor = 0;
  bool readOnly = false;
  std::array<uint8_t, kHeaderSize> header{};
  HeaderKind kind = HeaderKind::Unknown;
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
};
// Resolves the name, opens the file (read-only or not, shared or exclusive as
// `flags` say) and reads its first header block: error 1 for a name too long
// or a file that cannot be opened, 33 for none, 5 for a file that is neither a
// keyed nor an indexed file.
void KeyedFile_OpenFile(const char* name, int32_t flags, OpenedFile& file);
// Builds the FileHandle of a keyed file from its header: the sizes (error 5
// for sizes no keyed file has), the descriptor table with the second header
// block, the derived sizes and the buffers. Takes the descriptor; the handle
// is the thread's current handle and not yet in the open list.
FileHandle* KeyedFile_BuildHandle(OpenedFile& file, int32_t flags);

// Frees what the keyed file keeps for a handle (its segment files, its cipher
// tables, its main file) and the handle itself; what the areas above attach
// to it goes first (Records_FreeHandle). The handle must not be in the open
// list.
void KeyedFile_Free(FileHandle* handle) noexcept;

// The key descriptor table of a keyed file's header: header bytes 104..231
// followed, when file flag 0x02 is set and `secondBlock` is given, by the 256
// bytes of the second header block, then 0xFF; or the default table of one
// segment over the key area when byte 3 of the first entry is 0.
std::vector<uint8_t> KeyedFile_DescriptorTable(const uint8_t* header, const uint8_t* secondBlock);

// The one pass over a descriptor table: fills the layout's key and segment
// fields, highestKey, autoNumberSegment and keyBufferSize, with each key's
// length K (keyLengths) worked out once, and returns in words every reason the
// table cannot be used: no key 0, a key whose segments do not follow one
// another, a segment with more than one extension entry, the duplicates flag
// on a segment of key 0 other than its first, a key longer than kKeyLengthLimit
// bytes.
// With none, every key value (K + 1 bytes) fits in keyBufferSize bytes, which
// is at most kMaxKeyBuffer.
std::vector<std::string> KeyedFile_ReadDescriptors(KeyLayout& layout,
                                                   std::span<const uint8_t> table);

// KeyedFile_ReadDescriptors for the open (the handle's layout): raises 5 for
// a table it refuses.
void KeyedFile_ParseDescriptors(KeyLayout& layout, std::span<const uint8_t> table);
