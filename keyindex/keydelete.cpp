// keydelete.cpp - deleting the entry the last search found, merging a block
// that fell below a quarter of its capacity with a neighbour, freeing emptied
// blocks and collapsing the root (layouts and drawings in
// keyindex/keyupdate.h).
//
// The walk goes up the path one level at a time and changes at most the
// block, one neighbour and the parent on each level. Merged entries are not
// copied into the surviving block's buffer: the two cache buffers exchange
// their identities instead. Between the fetch of a buffer and its last use
// at most two other blocks are fetched, well within the cache's buffers.
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyupdate.h"
#include "storage/cache.h"
#include "storage/space.h"

namespace {

int32_t CountOf(const CacheBuffer* buffer) {
  return buffer->image[kKeyBlockCountOffset];
}

// The child block of entry `index` of the parent at path level `level`, which
// is to be merged with the underfull block at level + 1. A pointer that is
// no block address, or that names the underfull block itself or a block on
// the path above it, would make the merge join a block with itself or with
// an ancestor.
int32_t NeighbourOf(const KeyCursor& cursor, CacheBuffer* parent, int32_t index, int32_t level) {
  const int32_t child =
      static_cast<int32_t>(Bytes_Get32(Key_EntryAt(parent, index, cursor.entrySize)));
  if (child <= 0) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  for (int32_t above = 0; above <= level + 1; ++above)
    if (cursor.pathBlocks[static_cast<size_t>(above)] == child) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  return child;
}

// Merges the entries of the right block into the left one and gives the
// result the right block's address; the left block's address is freed. The
// caller has checked that both fit in one block.
void Key_Merge(FileHandle* handle, const KeyCursor& cursor, int32_t leftAddress,
               int32_t rightAddress) {
  const size_t entrySize = static_cast<size_t>(cursor.entrySize);
  CacheBuffer* left = Key_FetchForChange(handle, cursor, leftAddress);
  CacheBuffer* right = Key_FetchForChange(handle, cursor, rightAddress);
  const int32_t leftCount = CountOf(left);
  const int32_t rightCount = CountOf(right);
  // Both before-images are taken under the blocks' own addresses, before the
  // buffers exchange them below.
  Cache_WillChange(left);
  Cache_WillChange(right);

  std::memcpy(Key_EntryAt(left, leftCount, cursor.entrySize),
              Key_EntryAt(right, 0, cursor.entrySize), static_cast<size_t>(rightCount) * entrySize);
  left->image[kKeyBlockCountOffset] = static_cast<uint8_t>(leftCount + rightCount);

  // The merged image takes the right block's place in the file.
  Cache_Exchange(left, right);

  Space_FreeBlock(handle, right);
}

// Raises the bound of the last entry of the internal block at `address`
// (path level `level`), and of every last entry down the rightmost path of
// its subtree above the leaves, to `bound`: the bound the parent keeps for
// the block. A search for key 0 goes down by these bounds and stops where a
// block has no entry as high as the value; a value between a lower last bound
// and the parent's bound would stop in an internal block, and an insertion
// there would put a record entry among the child entries. Raising keeps every
// bound an upper bound of its subtree; a bound is never lowered.
void Key_RaiseSpine(FileHandle* handle, const KeyCursor& cursor, int32_t address,
                    const uint8_t* bound, int32_t level, int32_t leafLevel) {
  const int32_t keyLength = cursor.keyValueSize - 1;
  for (; level < leafLevel; ++level) {
    CacheBuffer* block = Key_FetchForChange(handle, cursor, address);
    const int32_t count = CountOf(block);
    if (count == 0) Frame_Raise(LQF_ERR_KEY_ADDRESS);  // an internal block without entries
    uint8_t* last = Key_EntryAt(block, count - 1, cursor.entrySize);
    uint8_t* value = last + kKeyEntryLength;
    if (Key_Compare(value, bound, keyLength) >= 0) return;
    Cache_WillChange(block);
    std::memcpy(value, bound, static_cast<size_t>(cursor.keyValueSize));
    address = static_cast<int32_t>(Bytes_Get32(last));
    if (address <= 0) Frame_Raise(LQF_ERR_KEY_ADDRESS);  // a record where a child belongs
  }
}

}  // namespace

void Key_Delete(FileHandle* handle, KeyCursor& cursor) {
  Key_CheckPath(handle, cursor, true);
  handle->stateFlags |= HEADER_CHANGED;

  const int32_t maxEntries = cursor.maxEntries;
  const int32_t threshold = maxEntries / 4;
  const int32_t entrySize = cursor.entrySize;
  const size_t entryBytes = static_cast<size_t>(entrySize);

  const int32_t leafLevel = --cursor.pathDepth;
  int32_t level = leafLevel;
  for (;;) {
    // Remove the entry recorded at this level.
    const size_t at = static_cast<size_t>(level);
    const int32_t address = cursor.pathBlocks[at];
    CacheBuffer* block = Key_FetchForChange(handle, cursor, address);
    const int32_t count = CountOf(block);
    const int32_t index = cursor.pathIndexes[at];
    if (index < 0 || index >= count) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    Cache_WillChange(block);
    uint8_t* entry = Key_EntryAt(block, index, entrySize);
    std::memmove(entry, entry + entrySize, static_cast<size_t>(count - 1 - index) * entryBytes);
    std::memset(Key_EntryAt(block, count - 1, entrySize), 0, entryBytes);
    const int32_t remaining = count - 1;
    block->image[kKeyBlockCountOffset] = static_cast<uint8_t>(remaining);

    if (remaining >= threshold) return;

    if (level == 0) {
      // An underfull root down to one entry: that entry must be the end
      // entry, whose child (none in a leaf) becomes the root.
      if (remaining == 1) {
        const uint8_t* end = Key_EntryAt(block, 0, entrySize);
        if (end[kKeyEntryLength] != KEY_END_LENGTH) Frame_Raise(LQF_ERR_NO_EOF);
        const uint32_t child = Bytes_Get32(end);
        Space_FreeBlock(handle, block);
        Bytes_Put32(Key_RootField(handle, cursor), child);
      }
      return;
    }

    // The parent's entry y points to the underfull block U.
    --level;
    cursor.pathDepth = level;
    const size_t up = static_cast<size_t>(level);
    CacheBuffer* parent = Key_FetchForChange(handle, cursor, cursor.pathBlocks[up]);
    const int32_t parentCount = CountOf(parent);
    const int32_t y = cursor.pathIndexes[up];

    if (y + 1 < parentCount) {
      const int32_t rightAddress = NeighbourOf(cursor, parent, y + 1, level);
      if (CountOf(Key_FetchForChange(handle, cursor, rightAddress)) + remaining <= maxEntries) {
        Key_Merge(handle, cursor, address, rightAddress);
        continue;  // the parent loses entry y, U's
      }
      parent = Key_FetchForChange(handle, cursor, cursor.pathBlocks[up]);
    }
    if (y == 0) {
      if (remaining != 0) return;
      Space_FreeBlock(handle, Key_FetchForChange(handle, cursor, address));
      continue;  // the parent loses entry 0, U's
    }
    const int32_t leftAddress = NeighbourOf(cursor, parent, y - 1, level);
    if (CountOf(Key_FetchForChange(handle, cursor, leftAddress)) + remaining > maxEntries) return;
    // An emptied internal block lost its last entry, which carried its bound;
    // the merged block's last entry is L's, with L's lower bound. Noted here,
    // before the parent's buffer may go.
    const bool raise = remaining == 0 && level + 1 < leafLevel;
    KeyValueCopy bound{};
    if (raise)
      std::memcpy(bound.data(), Key_EntryAt(parent, y, entrySize) + kKeyEntryLength,
                  static_cast<size_t>(cursor.keyValueSize));
    cursor.pathIndexes[up] = y - 1;
    Key_Merge(handle, cursor, leftAddress, address);
    if (raise) Key_RaiseSpine(handle, cursor, address, bound.data(), level + 1, leafLevel);
    // the parent loses entry y - 1, L's
  }
}
