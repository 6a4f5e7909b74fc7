// space.h - where new blocks and new records go, and how the space of deleted
// ones is taken back.
//
// Symbols: B = block size, R = recordImageSize (the size of a fixed-format
// record slot), C and F = the slot count and free byte count of a data block
// (storage/record.h).
//
// BLOCKED FORMAT: SPACE MAP GROUPS
//
// Within each segment file s (0 = the main file) the blocks are numbered
// 0, 1, 2 ... from file offset 512; block i has the address 512 + i*B + 256*s.
// The blocks form map groups of B - 6 blocks each: group g holds blocks
// g*(B - 6) to g*(B - 6) + B - 7, and its first block is the group's space map
// block, whose address is also the group's address:
//
//      group address = 512 + g*(B - 6)*B + 256*s
//
//      segment s: |map|blk|blk| ... |blk|map|blk|blk| ... |blk|map| ...
//                 |<---- group 0 ------>|<---- group 1 ------>|
//                 |<----- B - 6 blocks ->|
//
// The map block of the main file's first group, at 512, exists from the file's
// creation; the library creates the map blocks of later groups, and of segment
// files, when allocation reaches them at the end address.
//
// SPACE MAP BLOCK (type 0xFC), B bytes
//
//      |--------------------|
//      | 0xFC | address     |  bytes 0..4: type, the block's own address
//      |--------------------|
//      | 0                  |  byte 5: unused
//      |--------------------|
//      | entry 0            |  byte 6: 0xFC, the map block itself
//      | entry 1            |  byte 7
//      | ...                |
//      | entry B - 7        |  byte B - 1
//      |--------------------|
//
// Entry e holds the state of block g*(B - 6) + e of the group:
//
//      0x00  free, or not created yet (blocks past the end address read as free)
//      0x80  data block open for new records (F >= fillThreshold and C < 255)
//      0x81  data block closed to new records
//      0xFC  space map block (entry 0 of every group)
//      0xFE  key block
//      other block types appear as their own type byte.
//
// Header words (big-endian): offset 24, the data-space hint (the lowest group
// that may hold a data block with room, or a free block; 0 = none recorded);
// offset 28, the free-block hint (the lowest group that may hold a free block;
// 0 = none recorded); offset 32, the end address (just past the last block of
// the last segment); byte 248, the highest segment file number. "Lower" means
// lower in segment order: segment number first, position inside it second.
// A segment counts as full when allocation reaches sizeLimit in it; the next
// segment file is then created, up to segment B/256 - 1 (and at most 31).
//
// FIXED FORMAT: CHAINS
//
// Records lie in slots of R bytes at file offsets; key blocks of B bytes are
// placed at multiples of 512. Two chains start in the header:
//
//   Free-block chain, head at header offset 28 (0 = empty):
//
//      header[28] --> |0x00|address|0|next free block|zero ...|
//                      0    1..4    5  6..9           10..B-1
//                                        |
//                                        +--> |0x00|address|0|next|...| --> ... 0
//
//   Deleted-record chain, head at header offset 24 (0 = empty):
//
//      header[24] --> |0xFF| -(next deleted slot) |old record bytes ...|
//                      0    1..4 (two's complement, big-endian; 0 at the end)
//                      |<--- 5-byte stub -------->|<--- rest of the R bytes ->|
//
// Records added without a deleted slot to reuse go on the grid of R-byte slots
// that starts at 512 + B, at the first grid position at or after the end
// address (header offset 32). When a key block is appended, the end address is
// first rounded up to a multiple of 512; the slots that fit whole into the
// space skipped become stubs on the deleted-record chain.
//
// Every operation raises its errors (Frame_Raise) and ends the call; changes
// made to the header image and to cached blocks before an error stay and are
// written when the header-lock period ends.
#pragma once

#include <cstdint>

struct CacheBuffer;
struct FileHandle;

// Space map entries besides the block types of storage/cache.h.
inline constexpr uint8_t MAP_FREE = 0x00;
inline constexpr uint8_t MAP_DATA_OPEN = 0x80;
inline constexpr uint8_t MAP_DATA_FULL = 0x81;
// Byte offset of entry 0 in a space map block.
inline constexpr int kMapFirstEntry = 6;
// Link of a free block in the fixed-format free-block chain.
inline constexpr int kFreeBlockLink = 6;
// A fixed-format deleted-record stub: 0xFF and the negated next address.
inline constexpr int kStubSize = 5;
// Highest end address of a fixed-format file.
inline constexpr uint32_t kFixedEndLimit = 0x7FFF0000u;

// A block of type `type` (0x80 data, 0xFE key, ...) taken from free space or
// appended at the end of the file: its type byte is set, its contents after
// the address are zero and, in the blocked format, its map entry is `type`.
// The buffer is marked dirty; the caller fills it. Raises
//   24  no room: in the blocked format the next segment file would need a
//       segment number that does not fit an address (256*m >= B) or the
//       handle's 32 segment descriptors; in the fixed format the end address
//       would pass 0x7FFF0000; also a new block written short (storage/cache.h),
//   19  fixed format: an alignment stub written short (14 when its offset
//       cannot be reached),
//   20  fixed format: a free block whose link names itself, a chain head that
//       is no block between the header area and the end address, or an end
//       address below 512,
//   28  a segment file that cannot be created or opened,
// and what fetching a block raises (storage/cache.h): 10 for a missing map
// block, 11 for a map block that is not one or a free entry over a block that
// is not free.
CacheBuffer* Space_AllocBlock(FileHandle* handle, uint8_t type);

// The most blocks the file can hold up to its end address (header offset 32):
// every segment file before the end address's full to the size limit, and
// its own up to the end address. A walk over blocks that meets each at most
// once on a sound file meets no more than this on any file.
int64_t Space_BlockBound(const FileHandle* handle);

// Gives a data or key block back: type byte, byte 5 and bytes 6 to B - 1 zero,
// its address kept. Blocked format: its map entry becomes free. Fixed format:
// it becomes the head of the free-block chain.
void Space_FreeBlock(FileHandle* handle, CacheBuffer* buffer);

// Records state `type` for the block held in `buffer` in its group's map
// block, moving the hints down when the block becomes free (both hints) or an
// open data block (the data-space hint). An entry that already holds `type`
// leaves the map block clean. Blocked format only (error 17 otherwise).
void Space_SetMapEntry(FileHandle* handle, CacheBuffer* buffer, uint8_t type);

// A data block with at least `need` free bytes (need includes the 2 bytes of a
// new slot entry): the handle's current data block when it is open and has
// room, else the first block marked open in the space maps (from the
// data-space hint on) that has room, unless 8 such blocks prove too full
// first, else a new data block (C = 0, F = B - 8). Blocked format only
// (error 17 otherwise). Raises
//   13  need larger than a new data block holds (B - 8),
//    9  a data block whose slot table and free count overrun the block,
//   11  a block marked open in the map that is not a data block,
// and the errors of Space_AllocBlock.
CacheBuffer* Space_FindDataBlock(FileHandle* handle, int32_t need);

// The slot for a new fixed-format record: the head of the deleted-record chain,
// or a new slot on the grid at the end of the file. The first record of an
// empty file (record count 0, no deleted slot) first has a key block
// allocated and freed at once, so that it waits on the free-block chain for
// the first key and the record lands after it. Fixed format only (error 17
// otherwise). Raises
//   21  the chain's head is not a stub: it lies outside the record area
//       (below 512 or not whole below the end address), its first byte is not
//       0xFF, fewer than 5 bytes can be read, its link is positive, names the
//       stub itself, or names a place outside the record area,
//   15  reading the stub fails outright; 14 its offset cannot be reached,
//   24  the new end address would pass 0x7FFF0000,
//   20  an end address below 512,
// and the errors of Space_AllocBlock.
int32_t Space_TakeRecordSlot(FileHandle* handle);

// Turns the fixed-format slot at `address` into a stub at the head of the
// deleted-record chain. The change counter is advanced (Header_Touch) before
// the stub is written. Fixed format only (error 17 otherwise). Raises
//   20  an address that is no slot (below 512, or not whole below the end),
//   14  the slot's offset cannot be reached,
//   19  the write fails outright,
//    4  the stub is written short.
void Space_ReleaseRecordSlot(FileHandle* handle, int32_t address);
