// cache.h - the per-handle block cache. Every block of a keyed file that the
// library reads or changes passes through it, fetched by its RecordAddress and
// an expected block type.
//
// Every block is B bytes (the file's block size) and starts the same way:
//
//   offset size  field
//        0    1  block type (BLOCK_*)
//        1    4  the block's own RecordAddress, big-endian
//        5  B-5  contents of its kind
//
// A blocked-format RecordAddress is 512 + n*B + 256*s + slot: block n of
// segment file s (0 = the main file), slot the record inside a data block.
// A fixed-format address is a plain file offset in the main file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct FileHandle;

inline constexpr uint8_t BLOCK_FREE = 0x00;  // free or newly created
inline constexpr uint8_t BLOCK_DATA = 0x80;
inline constexpr uint8_t BLOCK_DICTIONARY = 0xFB;
inline constexpr uint8_t BLOCK_SPACE_MAP = 0xFC;
inline constexpr uint8_t BLOCK_KEY = 0xFE;
// Expected type of Cache_Fetch that accepts any block.
inline constexpr int FETCH_ANY = 1;
// Bytes of the common block header.
inline constexpr int kBlockHeaderSize = 5;

struct CacheBuffer {
  CacheBuffer* next = nullptr;
  FileHandle* owner = nullptr;
  int32_t address = 0;  // 0 = empty
  uint32_t stamp = 0;   // larger = more recently used
  int32_t fileOffset = 0;
  int descriptor = 0;
  int32_t dirty = 0;  // set only by Cache_WillChange and by the creation of a block
  std::vector<uint8_t> image;
  // The journal period in which the block's before-image was kept (0: none),
  // and the exclusive handle's call in which its image was last kept.
  uint32_t notedPeriod = 0;
  uint32_t notedCall = 0;
  // An exclusive handle's use order: the buffers used before and after this
  // one (empty buffers stand at the old end).
  CacheBuffer* older = nullptr;
  CacheBuffer* newer = nullptr;
};

// An exclusive handle's block as its current call found it.
struct CallUndo {
  int32_t address = 0;
  bool created = false;  // the call created the block: it goes
  std::vector<uint8_t> image;
};

// A handle's buffers and what finds and orders them (FileHandle::cache). Only
// storage/ looks inside.
struct BlockCache {
  CacheBuffer* list = nullptr;  // every buffer
  int32_t bufferCount = 0;
  uint32_t useCounter = 0;
  // An exclusive handle's larger cache: its buffers by block address (open
  // addressing, null = free), in use order from the least recently used, and
  // room to order its changed blocks for writing; the most buffers it may
  // grow to and the blocks evicted since it last grew. Empty for a shared
  // handle, which searches its short list.
  int32_t bufferLimit = 0;
  int32_t evictions = 0;
  std::vector<CacheBuffer*> index;
  int indexShift = 0;
  CacheBuffer* oldest = nullptr;
  CacheBuffer* newest = nullptr;
  std::vector<CacheBuffer*> writeOrder;
  // Blocks that left the cache clean, as the file holds them, until the file
  // changes under the handle: slot by address, 0 = empty.
  std::vector<int32_t> shelfAddresses;
  std::unique_ptr<uint8_t[]> shelfImages;
  int shelfShift = 0;
  // An exclusive handle's current call: its number, and the blocks it
  // changed as it found them (the first callUndoCount entries).
  uint32_t callNumber = 1;
  std::vector<CallUndo> callUndo;
  size_t callUndoCount = 0;
};

// Where a block lies: segment file and offset inside it.
struct BlockLocation {
  int32_t segment;
  int64_t offset;
};
BlockLocation Cache_Locate(const FileHandle* handle, int32_t address);

// An exclusive handle's cache starts as small as a shared handle's and grows
// with its use up to this many bytes of blocks. No other process can change
// the file under it, so its blocks stay valid between calls and its changes
// wait in the cache for eviction or the next checkpoint.
inline constexpr int64_t kExclusiveCacheBytes = int64_t{16} << 20;
// Creates `count` empty buffers for the handle, 3 per key number up to the
// highest and at least 8 at the open. An exclusive handle finds them by
// address through an index and may grow to `limit` buffers (at the open, at
// least kExclusiveCacheBytes of blocks); a shared one searches its list, never
// grows and has a shelf besides. Makes the handle's BlockCache.
void Cache_Setup(FileHandle* handle, int32_t count, int32_t limit);
// Frees every buffer, the index and the shelf, and the BlockCache (close).
void Cache_Free(FileHandle* handle);
// The buffer holding block `address`, read from the file if needed. `type` is
// a BLOCK_* type, FETCH_ANY, or BLOCK_FREE for a free or new block (fetching
// the end address with BLOCK_FREE creates the block there).
CacheBuffer* Cache_Fetch(FileHandle* handle, int32_t address, int type);
// The buffer holding `address` if it is cached: no I/O, no checks, no stamp.
CacheBuffer* Cache_Peek(FileHandle* handle, int32_t address);
// Marks a buffer found by Cache_Peek as just used, as a hit does.
void Cache_Touch(FileHandle* handle, CacheBuffer* buffer);
// The one way into a cached block's image for a change: called before the
// first byte changes, every time a caller is about to change the image (the
// buffer may have been written back since the last change). It keeps what
// taking the change back needs (the block's before-image for the journal,
// storage/journal.h, and on an exclusive handle the image as the call found
// it) and marks the buffer dirty.
void Cache_WillChange(CacheBuffer* buffer);

// Two buffers of one handle exchange the blocks they stand for: address,
// place in the file and the self-address in bytes 1 to 4; the rest of each
// image stays where it is. Both were made ready for the change
// (Cache_WillChange) under their old addresses.
void Cache_Exchange(CacheBuffer* left, CacheBuffer* right);

// An exclusive handle's changes stay in its cache between calls, so a failed
// call puts its blocks back there: each block as the call found it, blocks
// the call created dropped. Cache_BeginCall starts a call; Cache_UndoCall
// takes the call back. A block no longer cached goes back into a buffer (a
// dirty one may have to be written first: that write can raise).
// At the start of a call, before any buffer is in use, an exclusive cache
// that evicted as many blocks as it has buffers since it last grew doubles
// (up to its limit).
void Cache_BeginCall(FileHandle* handle);
void Cache_UndoCall(FileHandle* handle);
// Whether any buffer holds a change not yet written.
bool Cache_AnyDirty(const FileHandle* handle);
// Writes a dirty buffer to its file.
void Cache_WriteBack(CacheBuffer* buffer);
// Writes every dirty buffer: a shared handle's in list order, an exclusive
// handle's in address order. A failed write raises and leaves that buffer
// and the ones not reached yet dirty.
void Cache_WriteAll(FileHandle* handle);
// Compresses the use stamps when the counter reaches its top bit.
void Cache_Renumber(FileHandle* handle);
// Empties every buffer (the file changed under the handle).
void Cache_Invalidate(FileHandle* handle);
