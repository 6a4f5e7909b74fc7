// space.cpp - free space: space map groups and hints in the blocked format,
// the free-block and deleted-record chains in the fixed format, and the choice
// of a data block with room for a new record (layouts in storage/space.h).
//
// Addresses are worked out in 64 bits, so that a walk that runs past the
// largest address of the format stops with an error instead of wrapping. Every
// walk moves forward (a later group, a later segment, a later map entry) or
// ends, and every block it reads comes through the cache, whose checks turn a
// damaged file into an error number.
#include "storage/space.h"

#include <algorithm>
#include <array>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/directwrite.h"
#include "storage/headerwrite.h"
#include "storage/journal.h"
#include "storage/record.h"

namespace {

// The largest RecordAddress.
constexpr int64_t kLastAddress = 0x7FFFFFFF;
// Candidates marked open in the map that may prove too full before the search
// gives up and allocates a new data block.
constexpr int kMaxCandidates = 8;

uint32_t HeaderWord(const FileHandle* handle, int offset) {
  return Bytes_Get32(&handle->headerImage[static_cast<size_t>(offset)]);
}

void SetHeaderWord(FileHandle* handle, int offset, uint32_t value) {
  Bytes_Put32(&handle->headerImage[static_cast<size_t>(offset)], value);
  handle->stateFlags |= HEADER_CHANGED;
}

int32_t HighestSegment(const FileHandle* handle) {
  return handle->headerImage[HDR_HIGHEST_SEGMENT];
}

// The segment file a blocked-format address lies in.
int32_t SegmentOf(const FileHandle* handle, int64_t address) {
  uint32_t x = (static_cast<uint32_t>(address) - 512u) & 0x7FFFFF00u;
  return static_cast<int32_t>(x % static_cast<uint32_t>(handle->blockSize) / 256);
}

// Whether `a` lies before `b` in segment order.
bool Precedes(const FileHandle* handle, uint32_t a, uint32_t b) {
  return Segment_OrderKey(handle, static_cast<int32_t>(a)) <
         Segment_OrderKey(handle, static_cast<int32_t>(b));
}

// The bytes of one map group.
int64_t GroupBytes(const FileHandle* handle) {
  return int64_t{handle->blockDataSize} * handle->blockSize;
}

void RequireBlocked(const FileHandle* handle) {
  if (handle->blockDataSize <= 0) Frame_Raise(LQF_ERR_FUNCTION);
}

void RequireFixed(const FileHandle* handle) {
  if (handle->kind == HandleKind::KeyedBlocked) Frame_Raise(LQF_ERR_FUNCTION);
}

// The map block at `address`. A block cached under another type is returned
// by the cache without a check, so its type is checked here as the cache
// checks a block it reads.
CacheBuffer* FetchMap(FileHandle* handle, int64_t address) {
  if (address > kLastAddress) Frame_Raise(LQF_ERR_FULL);
  CacheBuffer* map = Cache_Fetch(handle, static_cast<int32_t>(address), BLOCK_SPACE_MAP);
  if (map->image[0] != BLOCK_SPACE_MAP) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  return map;
}

// The first entry from `from` on that holds `state`, or 0 when none does.
// Entry 0 is the map block itself and is never handed out, whatever a damaged
// map says about it.
int32_t FindEntry(const FileHandle* handle, const CacheBuffer* map, int32_t from, uint8_t state) {
  const uint8_t* entries = map->image.data() + kMapFirstEntry;
  for (int32_t e = std::max(from, 1); e < handle->blockDataSize; ++e)
    if (entries[e] == state) return e;
  return 0;
}

// Makes the block just created at `address` (the end address) a map block.
void NewMapBlock(FileHandle* handle, int64_t address) {
  CacheBuffer* block = Cache_Fetch(handle, static_cast<int32_t>(address), BLOCK_FREE);
  Cache_WillChange(block);
  std::fill(block->image.begin() + kBlockHeaderSize, block->image.end(), 0);
  block->image[0] = BLOCK_SPACE_MAP;
  Space_SetMapEntry(handle, block, BLOCK_SPACE_MAP);
}

// Turns a fetched free block into a new block of `type`, zero after its
// address.
void MakeBlock(CacheBuffer* block, uint8_t type) {
  Cache_WillChange(block);
  std::fill(block->image.begin() + kBlockHeaderSize, block->image.end(), 0);
  block->image[0] = type;
}

CacheBuffer* AllocBlocked(FileHandle* handle, uint8_t type) {
  const int64_t group = GroupBytes(handle);
  const uint32_t hint = HeaderWord(handle, HDR_FREE_HINT);
  int64_t c = hint != 0 ? int64_t{hint} : 512;
  int32_t e = 0;
  for (;;) {
    e = FindEntry(handle, FetchMap(handle, c), 1, MAP_FREE);
    if (e != 0) break;
    // The group is full: on to the next group of the same segment.
    c += group;
    const int32_t segment = SegmentOf(handle, c);
    const int64_t end = HeaderWord(handle, HDR_END_ADDRESS);
    const int64_t limit = handle->sizeLimit;
    if (segment < HighestSegment(handle)) {
      // A segment before the last one ends at the size limit; the search goes
      // on in the next segment file, which exists.
      if (c >= limit) c = 512 + 256 * int64_t{segment + 1};
      continue;
    }
    if (c < end) continue;
    if (limit != 0 && c >= limit) {
      // The last segment is full: continue in a new segment file.
      const int32_t next = segment + 1;
      if (256 * next >= handle->blockSize || next >= kMaxSegmentFiles) Frame_Raise(LQF_ERR_FULL);
      c = 512 + 256 * int64_t{next};
      // A new file is a change like any other: the journal knows first that
      // the segment did not exist.
      Header_Touch(handle);
      Segment_Create(handle, next, handle->journal != nullptr && handle->journal->sync);
      Journal_SegmentMade(handle, next);
      SetHeaderWord(handle, HDR_END_ADDRESS, static_cast<uint32_t>(c));
      NewMapBlock(handle, c);
    } else if (c == end) {
      NewMapBlock(handle, c);
    }
    // Otherwise c lies past the end address (a damaged header or map): the
    // map there is read as it is, and the cache reports what it finds.
  }
  if (c != int64_t{hint}) SetHeaderWord(handle, HDR_FREE_HINT, static_cast<uint32_t>(c));
  const int64_t address = c + int64_t{e} * handle->blockSize;
  if (address > kLastAddress) Frame_Raise(LQF_ERR_FULL);
  CacheBuffer* block = Cache_Fetch(handle, static_cast<int32_t>(address), BLOCK_FREE);
  MakeBlock(block, type);
  Space_SetMapEntry(handle, block, type);
  return block;
}

// Writes a deleted-record stub at `offset` linking to the current head of the
// deleted-record chain.
void WriteStub(FileHandle* handle, int64_t offset, WriteErrors errors) {
  std::array<uint8_t, kStubSize> stub{};
  stub[0] = RECORD_DELETED;
  Bytes_Put32(stub.data() + 1, 0u - HeaderWord(handle, HDR_DATA_HINT));
  Storage_WriteRange(handle, 0, offset, stub, errors);
}

CacheBuffer* AllocFixed(FileHandle* handle, uint8_t type) {
  handle->stateFlags |= HEADER_CHANGED;
  const uint32_t head = HeaderWord(handle, HDR_FREE_HINT);
  if (head != 0) {
    // A free block lies whole between the header area and the end address; a
    // head elsewhere would make the cache create or read a block far away.
    if (head < kHeaderAreaSize ||
        int64_t{head} + handle->blockSize > int64_t{HeaderWord(handle, HDR_END_ADDRESS)})
      Frame_Raise(LQF_ERR_BAD_ADDRESS);
    CacheBuffer* block = Cache_Fetch(handle, static_cast<int32_t>(head), BLOCK_FREE);
    const uint32_t next = Bytes_Get32(block->image.data() + kFreeBlockLink);
    // A block that links to itself would stay at the head and be handed out
    // again while in use.
    if (next == head) Frame_Raise(LQF_ERR_BAD_ADDRESS);
    SetHeaderWord(handle, HDR_FREE_HINT, next);
    MakeBlock(block, type);
    return block;
  }
  int64_t e = HeaderWord(handle, HDR_END_ADDRESS);
  if (e < 512) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  const int64_t aligned = (e + 511) & ~int64_t{511};
  if (aligned > kFixedEndLimit) Frame_Raise(LQF_ERR_FULL);
  SetHeaderWord(handle, HDR_END_ADDRESS, static_cast<uint32_t>(aligned));
  // The whole slots in the space skipped become reusable deleted slots.
  const int64_t r = handle->recordImageSize;
  for (; e <= aligned - r; e += r) {
    WriteStub(handle, e, {LQF_ERR_SEEK, LQF_ERR_WRITE, LQF_ERR_WRITE});
    SetHeaderWord(handle, HDR_DATA_HINT, static_cast<uint32_t>(e));
  }
  CacheBuffer* block = Cache_Fetch(handle, static_cast<int32_t>(aligned), BLOCK_FREE);
  MakeBlock(block, type);
  return block;
}

// C and F of a data block, checked against the block: a slot table and free
// gap that run past the block would make a new record overrun it.
struct DataRoom {
  int32_t count;
  int32_t free;
};

DataRoom RoomOf(const FileHandle* handle, const CacheBuffer* block) {
  const uint8_t* image = block->image.data();
  DataRoom room{image[kDataSlotCount], Bytes_Get16(image + kDataFreeCount)};
  if (2 + 2 * room.count + room.free > handle->blockDataSize) Frame_Raise(LQF_ERR_OFFSET);
  return room;
}

// Whether a deleted slot of R bytes at `offset` lies in the record area.
bool InRecordArea(const FileHandle* handle, int64_t offset) {
  return offset >= 512 &&
         offset + handle->recordImageSize <= int64_t{HeaderWord(handle, HDR_END_ADDRESS)};
}

}  // namespace

int64_t Space_BlockBound(const FileHandle* handle) {
  const BlockLocation where =
      Cache_Locate(handle, static_cast<int32_t>(HeaderWord(handle, HDR_END_ADDRESS)));
  return (int64_t{where.segment} * handle->sizeLimit + where.offset) / handle->blockSize + 1;
}

CacheBuffer* Space_AllocBlock(FileHandle* handle, uint8_t type) {
  return handle->kind == HandleKind::KeyedBlocked ? AllocBlocked(handle, type)
                                                  : AllocFixed(handle, type);
}

void Space_FreeBlock(FileHandle* handle, CacheBuffer* buffer) {
  // Changed before the map block is fetched: that fetch may evict this
  // buffer, which must then be written as freed.
  Cache_WillChange(buffer);
  uint8_t* image = buffer->image.data();
  image[0] = BLOCK_FREE;
  std::fill(buffer->image.begin() + kBlockHeaderSize, buffer->image.end(), 0);
  if (handle->kind == HandleKind::KeyedBlocked) {
    Space_SetMapEntry(handle, buffer, MAP_FREE);
    return;
  }
  Bytes_Put32(image + kFreeBlockLink, HeaderWord(handle, HDR_FREE_HINT));
  SetHeaderWord(handle, HDR_FREE_HINT, static_cast<uint32_t>(buffer->address));
}

void Space_SetMapEntry(FileHandle* handle, CacheBuffer* buffer, uint8_t type) {
  RequireBlocked(handle);
  const uint32_t b = static_cast<uint32_t>(handle->blockSize);
  const uint32_t d = static_cast<uint32_t>(handle->blockDataSize);
  const uint32_t x = static_cast<uint32_t>(buffer->address) - 512u;
  const uint32_t i = x / b;  // the block's number inside its segment file
  const uint32_t mapAddress = (i / d) * d * b + ((x % b) & 0x7FFFFF00u) + 512u;
  const uint32_t e = i % d;
  CacheBuffer* map = FetchMap(handle, mapAddress);
  uint8_t& entry = map->image[kMapFirstEntry + e];
  if (entry == type) return;
  Cache_WillChange(map);
  entry = type;
  if (type == MAP_FREE) {
    const uint32_t hint = HeaderWord(handle, HDR_FREE_HINT);
    if (hint == 0 || Precedes(handle, mapAddress, hint))
      SetHeaderWord(handle, HDR_FREE_HINT, mapAddress);
  }
  if (type == MAP_FREE || type == MAP_DATA_OPEN) {
    const uint32_t hint = HeaderWord(handle, HDR_DATA_HINT);
    if (hint == 0 || Precedes(handle, mapAddress, hint))
      SetHeaderWord(handle, HDR_DATA_HINT, mapAddress);
  }
}

CacheBuffer* Space_FindDataBlock(FileHandle* handle, int32_t need) {
  RequireBlocked(handle);
  const int32_t b = handle->blockSize;
  if (need > b - 8) Frame_Raise(LQF_ERR_RECORD_SIZE);

  const int32_t current = handle->currentDataBlock;
  if (current != 0) {
    CacheBuffer* block = Cache_Fetch(handle, current, FETCH_ANY);
    if (block->image[0] == BLOCK_DATA) {
      DataRoom room = RoomOf(handle, block);
      if (room.count != kDataMaxSlot && room.free >= handle->fillThreshold && room.free >= need)
        return block;
    }
  }

  const int64_t group = GroupBytes(handle);
  const uint32_t hint = HeaderWord(handle, HDR_DATA_HINT);
  int64_t c = hint != 0 ? int64_t{hint} : 512;
  int32_t e = 1;
  int32_t tries = 0;
  while (tries < kMaxCandidates) {
    // The map block is fetched again for every candidate: fetching the
    // candidates may have evicted it.
    e = FindEntry(handle, FetchMap(handle, c), e, MAP_DATA_OPEN);
    if (e != 0) {
      const int64_t address = c + int64_t{e} * b;
      ++e;
      if (address == current) continue;  // tried above, and not counted
      if (address > kLastAddress) Frame_Raise(LQF_ERR_FULL);
      CacheBuffer* block = Cache_Fetch(handle, static_cast<int32_t>(address), BLOCK_DATA);
      if (block->image[0] != BLOCK_DATA) Frame_Raise(LQF_ERR_KEY_ADDRESS);
      DataRoom room = RoomOf(handle, block);
      if (room.count < kDataMaxSlot && room.free >= need) return block;
      ++tries;
      continue;
    }
    // No further open data block in this group: on to the next group.
    c += group;
    e = 1;
    const int32_t segment = SegmentOf(handle, c);
    if (segment < HighestSegment(handle)) {
      if (c >= handle->sizeLimit) c = 512 + 256 * int64_t{segment + 1};
    } else if (c >= int64_t{HeaderWord(handle, HDR_END_ADDRESS)}) {
      break;
    }
    if (c > kLastAddress) Frame_Raise(LQF_ERR_FULL);
    // The hint passes groups without an open data block only while no
    // candidate has proved too full.
    if (tries == 0) SetHeaderWord(handle, HDR_DATA_HINT, static_cast<uint32_t>(c));
  }

  CacheBuffer* block = Space_AllocBlock(handle, BLOCK_DATA);
  Cache_WillChange(block);
  block->image[kDataSlotCount] = 0;
  Bytes_Put16(block->image.data() + kDataFreeCount, static_cast<uint32_t>(b - 8));
  return block;
}

int32_t Space_TakeRecordSlot(FileHandle* handle) {
  RequireFixed(handle);
  const uint32_t head = HeaderWord(handle, HDR_DATA_HINT);
  if (head != 0) {
    const int64_t d = static_cast<int32_t>(head);
    if (!InRecordArea(handle, d)) Frame_Raise(LQF_ERR_CHAIN);
    std::array<uint8_t, kStubSize> stub{};
    int64_t got = Os_ReadAt(handle->fileDescriptor, stub.data(), stub.size(), d);
    if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
    if (got < 0) Frame_Raise(LQF_ERR_READ);
    if (got < kStubSize || stub[0] != RECORD_DELETED) Frame_Raise(LQF_ERR_CHAIN);
    const int32_t link = static_cast<int32_t>(Bytes_Get32(stub.data() + 1));
    if (link > 0) Frame_Raise(LQF_ERR_CHAIN);
    const int64_t next = -int64_t{link};
    // A stub that links to itself, or to no slot, is a chain that loops or
    // leaves the file; it is reported before the slot is handed out.
    if (next == d || (next != 0 && !InRecordArea(handle, next))) Frame_Raise(LQF_ERR_CHAIN);
    SetHeaderWord(handle, HDR_DATA_HINT, static_cast<uint32_t>(next));
    return static_cast<int32_t>(d);
  }

  if (HeaderWord(handle, HDR_RECORD_COUNT) == 0) {
    // The first record: a key block goes first, on the free-block chain, where
    // the first key insertion finds it.
    Space_FreeBlock(handle, Space_AllocBlock(handle, BLOCK_KEY));
  }
  const int64_t end = HeaderWord(handle, HDR_END_ADDRESS);
  if (end < 512) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  const int64_t b = handle->blockSize;
  const int64_t r = handle->recordImageSize;
  // The first position of the grid 512 + B + k*R at or after the end address
  // (the division truncates toward zero, as the format's writers compute it).
  const int64_t a = (end - b + r - 513) / r * r + b + 512;
  if (a + r > kFixedEndLimit) Frame_Raise(LQF_ERR_FULL);
  SetHeaderWord(handle, HDR_END_ADDRESS, static_cast<uint32_t>(a + r));
  return static_cast<int32_t>(a);
}

void Space_ReleaseRecordSlot(FileHandle* handle, int32_t address) {
  RequireFixed(handle);
  if (!InRecordArea(handle, address)) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  WriteStub(handle, address, {LQF_ERR_SEEK, LQF_ERR_WRITE, LQF_ERR_EOF});
  SetHeaderWord(handle, HDR_DATA_HINT, static_cast<uint32_t>(address));
}
