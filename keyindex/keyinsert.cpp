// keyinsert.cpp - inserting an entry into a key tree at the place the last
// search recorded, splitting full blocks up to a new root, and the checks of
// the path and of the blocks that insertion and deletion change (layouts and
// drawings in keyindex/keyupdate.h).
//
// The split runs one level at a time through recursion: each level keeps its
// separator on its own stack frame (at most 16 levels of 256 bytes), and no
// memory is allocated beyond the blocks of the cache. A block buffer is used
// only until the next allocation or deeper call, and fetched again after it:
// an allocation may read several map blocks and evict the buffer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyupdate.h"
#include "storage/cache.h"
#include "storage/space.h"

namespace {

// Puts `value` with `pointer` at `index` of the block at `address` at path
// level pathDepth - 1 (or in a new root when pathDepth is 0), splitting the
// block first when it is full; records where it went at that level.
void Key_InsertAt(FileHandle* handle, KeyCursor& cursor, const uint8_t* value, int32_t pointer) {
  const int32_t maxEntries = cursor.maxEntries;
  const int32_t entrySize = cursor.entrySize;
  const size_t valueSize = static_cast<size_t>(cursor.keyValueSize);

  int32_t address = 0;
  int32_t index = 0;
  CacheBuffer* target = nullptr;
  if (cursor.pathDepth == 0) {
    // The level above the root: a new root holding the end entry, which
    // points to the old root (none for an empty tree).
    target = Space_AllocBlock(handle, BLOCK_KEY);
    Cache_WillChange(target);
    uint8_t* end = Key_EntryAt(target, 0, entrySize);
    uint8_t* rootField = Key_RootField(handle, cursor);
    std::memcpy(end, rootField, 4);
    std::memset(end + kKeyEntryLength, KEY_END_LENGTH, valueSize);
    target->image[kKeyBlockCountOffset] = 1;
    address = target->address;
    Bytes_Put32(rootField, static_cast<uint32_t>(address));
  } else {
    --cursor.pathDepth;
    const size_t level = static_cast<size_t>(cursor.pathDepth);
    address = cursor.pathBlocks[level];
    index = cursor.pathIndexes[level];
    target = Key_FetchForChange(handle, cursor, address);
  }

  if (target->image[kKeyBlockCountOffset] >= maxEntries) {
    // Split: the lower m entries move to a new block N; the separator, N's
    // greatest key, goes one level up.
    const int32_t quarter = (maxEntries + 3) / 4;
    const int32_t moved = std::max(quarter, std::min(index, maxEntries - quarter));
    CacheBuffer* lower = Space_AllocBlock(handle, BLOCK_KEY);
    const int32_t lowerAddress = lower->address;
    target = Key_FetchForChange(handle, cursor, address);
    const int32_t count = target->image[kKeyBlockCountOffset];
    const size_t movedBytes = static_cast<size_t>(moved) * static_cast<size_t>(entrySize);
    const size_t keptBytes = static_cast<size_t>(count - moved) * static_cast<size_t>(entrySize);

    Cache_WillChange(lower);
    std::memcpy(Key_EntryAt(lower, 0, entrySize), Key_EntryAt(target, 0, entrySize), movedBytes);
    lower->image[kKeyBlockCountOffset] = static_cast<uint8_t>(moved);

    KeyValueCopy separator{};
    std::memcpy(separator.data(), Key_EntryAt(target, moved - 1, entrySize) + kKeyEntryLength,
                valueSize);

    Cache_WillChange(target);
    uint8_t* first = Key_EntryAt(target, 0, entrySize);
    std::memmove(first, first + movedBytes, keptBytes);
    std::memset(first + keptBytes, 0, movedBytes);
    target->image[kKeyBlockCountOffset] = static_cast<uint8_t>(count - moved);

    if (index < moved) {
      address = lowerAddress;
    } else {
      index -= moved;
    }
    Key_InsertAt(handle, cursor, separator.data(), lowerAddress);
    target = Key_FetchForChange(handle, cursor, address);
  }

  const int32_t count = target->image[kKeyBlockCountOffset];
  Cache_WillChange(target);
  uint8_t* at = Key_EntryAt(target, index, entrySize);
  std::memmove(at + entrySize, at,
               static_cast<size_t>(count - index) * static_cast<size_t>(entrySize));
  Bytes_Put32(at, static_cast<uint32_t>(pointer));
  std::memcpy(at + kKeyEntryLength, value, valueSize);
  target->image[kKeyBlockCountOffset] = static_cast<uint8_t>(count + 1);

  const size_t level = static_cast<size_t>(cursor.pathDepth);
  cursor.pathBlocks[level] = address;
  cursor.pathIndexes[level] = index;
  ++cursor.pathDepth;
}

}  // namespace

CacheBuffer* Key_FetchForChange(FileHandle* handle, const KeyCursor& cursor, int32_t address) {
  CacheBuffer* buffer = Cache_Fetch(handle, address, BLOCK_KEY);
  if (buffer->image[0] != BLOCK_KEY) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  if (buffer->image[kKeyBlockCountOffset] > cursor.maxEntries) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  return buffer;
}

void Key_CheckPath(FileHandle* handle, const KeyCursor& cursor, bool deleting) {
  const int32_t depth = cursor.pathDepth;
  if (depth < (deleting ? 1 : 0) || depth >= kMaxTreeDepth) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  const int32_t root = static_cast<int32_t>(Bytes_Get32(Key_RootField(handle, cursor)));
  if (depth == 0) {
    if (root != 0) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    return;
  }
  if (cursor.pathBlocks[0] != root) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  for (int32_t level = 0; level < depth; ++level) {
    const size_t at = static_cast<size_t>(level);
    CacheBuffer* block = Key_FetchForChange(handle, cursor, cursor.pathBlocks[at]);
    const int32_t count = block->image[kKeyBlockCountOffset];
    const int32_t index = cursor.pathIndexes[at];
    const bool leaf = level == depth - 1;
    // An insertion may go after every entry of the leaf; everything else
    // names an entry.
    const int32_t last = leaf && !deleting ? count : count - 1;
    if (index < 0 || index > last) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    if (!leaf) {
      const int32_t child =
          static_cast<int32_t>(Bytes_Get32(Key_EntryAt(block, index, cursor.entrySize)));
      if (child != cursor.pathBlocks[at + 1]) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    }
  }
}

void Key_Insert(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value,
                int32_t pointer) {
  if (value.size() < static_cast<size_t>(cursor.keyValueSize)) Frame_Raise(LQF_ERR_LENGTH);
  Key_CheckPath(handle, cursor, false);
  handle->stateFlags |= HEADER_CHANGED;
  Key_InsertAt(handle, cursor, value.data(), pointer);
}
