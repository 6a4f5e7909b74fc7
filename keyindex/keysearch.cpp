// keysearch.cpp - selecting a key, the binary search inside a key block, the
// descent through a key tree with its continuation into following subtrees,
// the test for a value with or without its suffix, and stepping across leaves
// through the recorded path.
//
// Everything here works on fixed-size state: the cursor's path (16 levels),
// the handle's key buffers and a few key values on the stack. Blocks come
// from the handle's cache and are used at once: the cache keeps the last
// eight or more blocks fetched resident, and no block image is held across
// more fetches than that.
#include "keyindex/keysearch.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "frame/bytes.h"
#include "frame/contract.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "storage/cache.h"
#include "storage/space.h"

namespace {

// A key value of the longest key: length byte and 255 bytes.
using KeyValueCopy = std::array<uint8_t, 256>;

// Below this capacity a key deletion leaves an emptied leaf in place (its
// underflow threshold maxEntries / 4 is 0); from it on, every block of a
// well-formed tree holds at least one entry.
constexpr int32_t kMinCapacityWithoutEmptyBlocks = 4;

int32_t KeyLength(const KeyCursor& cursor) {
  return cursor.keyValueSize - 1;
}

bool CarriesSuffix(const FileHandle* handle, const KeyCursor& cursor) {
  return cursor.keyNumber != 0 || (handle->layout.keyFlags[0] & KEY_DUPLICATES) != 0;
}

// One fetched key block, read through its cache buffer.
struct KeyBlockView {
  int32_t address;
  const uint8_t* image;
  int32_t count;
  int32_t entrySize;

  const uint8_t* entry(int32_t i) const {
    return image + kKeyBlockEntries + static_cast<ptrdiff_t>(i) * entrySize;
  }
  // The entry's key value: its length byte and K bytes.
  const uint8_t* value(int32_t i) const { return entry(i) + kKeyEntryLength; }
  int32_t pointer(int32_t i) const { return static_cast<int32_t>(Bytes_Get32(entry(i))); }
};

// Fetches a key block and checks its entry count: more entries than the
// block can hold would run past its end, and an empty block cannot be part
// of a tree whose blocks are merged once they fall below a quarter full (the
// root always keeps its end entry). Both raise 11.
KeyBlockView Key_LoadBlock(FileHandle* handle, const KeyCursor& cursor, int32_t address) {
  CacheBuffer* buffer = Cache_Fetch(handle, address, BLOCK_KEY);
  const uint8_t* image = buffer->image.data();
  int32_t count = image[kKeyBlockCountOffset];
  if (count > cursor.maxEntries) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  if (count == 0 && cursor.maxEntries >= kMinCapacityWithoutEmptyBlocks)
    Frame_Raise(LQF_ERR_KEY_ADDRESS);
  return {address, image, count, cursor.entrySize};
}

// Where a value falls in a block: the first entry not less than the value
// (index == count when every entry is less) and whether it is equal.
struct BlockMatch {
  int32_t index;
  bool equal;
};

BlockMatch Key_SearchBlock(const KeyBlockView& block, const uint8_t* value, int32_t keyLength) {
  int32_t low = 0;
  int32_t high = block.count;
  while (low < high) {
    int32_t middle = low + (high - low) / 2;
    int c = Key_Compare(block.value(middle), value, keyLength);
    if (c == 0) return {middle, true};  // keys in a block are distinct
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return {low, false};
}

int32_t Negate(int32_t pointer) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(pointer));
}

enum class SearchResult { Found, NotFound, TooDeep };

// The descent of Key_Search, telling a search stopped by the depth limit
// apart from one that did not find its value.
SearchResult Key_Descend(FileHandle* handle, KeyCursor& cursor, const uint8_t* value,
                         int32_t mode) {
  const int32_t keyLength = KeyLength(cursor);
  const bool continuation =
      CarriesSuffix(handle, cursor) && !((handle->fileFlags & FILE_CHECK_BYTES) != 0 && mode != 1);

  cursor.pathDepth = 0;
  int32_t root = static_cast<int32_t>(Bytes_Get32(Key_RootField(handle, cursor)));
  if (root == 0) {
    cursor.foundBlock = 0;
    cursor.foundIndex = 0;
    cursor.foundAddress = 0;
    cursor.foundKeyNumber = static_cast<uint8_t>(cursor.keyNumber);
    handle->foundKey[0] = 0;
    return SearchResult::NotFound;
  }

  // The greatest key of the last leaf the search continued from. On a
  // well-formed tree each continuation leaves a leaf whose keys all lie above
  // those of the leaves left before; a leaf reached twice (a block with two
  // parents) would otherwise let the continuation walk the same blocks over
  // and over. Only leaves count: the bound of an internal entry may lie above
  // keys that a later subtree holds (a continued insertion put them there).
  KeyValueCopy leftBehind{};
  bool haveLeftBehind = false;

  KeyBlockView block = Key_LoadBlock(handle, cursor, root);
  int32_t index = 0;
  bool equal = false;
  int32_t pointer = 0;
  for (;;) {
    BlockMatch match = Key_SearchBlock(block, value, keyLength);
    index = match.index;
    equal = match.equal;
    pointer = index < block.count ? block.pointer(index) : 0;

    if (index == block.count && continuation && cursor.pathDepth > 0) {
      // Nothing here is as high as the value: continue with the entry that
      // follows the nearest recorded entry above, if any. The block's own
      // greatest key is kept first, as the climb fetches other blocks.
      KeyValueCopy greatest{};
      if (block.count > 0)
        std::memcpy(greatest.data(), block.value(block.count - 1),
                    static_cast<size_t>(cursor.keyValueSize));
      for (int32_t level = cursor.pathDepth - 1; level >= 0; --level) {
        const size_t at = static_cast<size_t>(level);
        KeyBlockView upper = Key_LoadBlock(handle, cursor, cursor.pathBlocks[at]);
        int32_t next = cursor.pathIndexes[at] + 1;
        if (next < 0 || next >= upper.count) continue;
        if (block.count > 0 && block.pointer(block.count - 1) <= 0) {
          if (haveLeftBehind && Key_Compare(greatest.data(), leftBehind.data(), keyLength) <= 0)
            Frame_Raise(LQF_ERR_KEY_ADDRESS);
          leftBehind = greatest;
          haveLeftBehind = true;
        }
        cursor.pathDepth = level;
        block = upper;
        index = next;
        equal = Key_Compare(block.value(index), value, keyLength) == 0;
        pointer = block.pointer(index);
        break;
      }
      // No level has a following entry: the search ends on this block at
      // index == count, with the path as it was.
    }

    if (cursor.pathDepth == kMaxTreeDepth) return SearchResult::TooDeep;
    const size_t depth = static_cast<size_t>(cursor.pathDepth);
    cursor.pathBlocks[depth] = block.address;
    cursor.pathIndexes[depth] = index;
    ++cursor.pathDepth;
    if (pointer <= 0) break;
    block = Key_LoadBlock(handle, cursor, pointer);
  }

  cursor.foundBlock = block.address;
  cursor.foundIndex = index;
  cursor.foundAddress = Negate(pointer);
  cursor.foundKeyNumber = static_cast<uint8_t>(cursor.keyNumber);
  if (index < block.count) {
    std::memcpy(handle->foundKey, block.value(index), static_cast<size_t>(cursor.keyValueSize));
    return equal ? SearchResult::Found : SearchResult::NotFound;
  }
  std::memset(handle->foundKey, 0, static_cast<size_t>(cursor.keyValueSize));
  return SearchResult::NotFound;
}

// The child of an internal entry met while a step descends. A record pointer
// there means the leaves are not all at one depth (11); a pointer of 0 is
// left to the fetch, which refuses address 0 (20).
int32_t ChildOf(const KeyBlockView& block, int32_t index) {
  if (index < 0 || index >= block.count) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  int32_t child = block.pointer(index);
  if (child < 0) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  return child;
}

// Goes down from the entry recorded at `level` to the leaf level, recording
// every block on the way with its first entry (forward) or its last
// (backward). Returns the leaf.
KeyBlockView Key_DescendTo(FileHandle* handle, KeyCursor& cursor, int32_t level,
                           const KeyBlockView& from, int32_t leafLevel, bool forward) {
  int32_t child = ChildOf(from, cursor.pathIndexes[static_cast<size_t>(level)]);
  for (;;) {
    ++level;
    KeyBlockView block = Key_LoadBlock(handle, cursor, child);
    const size_t at = static_cast<size_t>(level);
    cursor.pathBlocks[at] = block.address;
    cursor.pathIndexes[at] = forward ? 0 : block.count - 1;
    if (level == leafLevel) return block;
    child = ChildOf(block, cursor.pathIndexes[at]);
  }
}

// Moves the path to the next (forward) or previous leaf: up to the nearest
// level that has an entry after (before) its recorded one, then down. False
// when there is none; the path is then unchanged.
bool Key_NeighbourLeaf(FileHandle* handle, KeyCursor& cursor, int32_t leafLevel, bool forward,
                       KeyBlockView& leaf) {
  for (int32_t level = leafLevel - 1; level >= 0; --level) {
    const size_t at = static_cast<size_t>(level);
    KeyBlockView block = Key_LoadBlock(handle, cursor, cursor.pathBlocks[at]);
    int32_t index = cursor.pathIndexes[at] + (forward ? 1 : -1);
    if (index < 0 || index >= block.count) continue;
    cursor.pathIndexes[at] = index;
    leaf = Key_DescendTo(handle, cursor, level, block, leafLevel, forward);
    return true;
  }
  return false;
}

}  // namespace

void Key_Select(const FileHandle* handle, KeyCursor& cursor, int32_t k) {
  if (k == -1) k = handle->currentKey;
  if (k < 0 || k >= kMaxKeys) Frame_Raise(LQF_ERR_KEY_NUMBER);
  const int32_t keyLength = handle->layout.keyLengths[static_cast<size_t>(k)];
  // Every copy of a key value into the handle's key buffers relies on this;
  // the open makes the buffers long enough for every defined key.
  if (keyLength + 1 > handle->layout.keyBufferSize) Frame_Raise(LQF_ERR_KEY_SIZE);
  cursor.keyNumber = k;
  cursor.keyValueSize = keyLength + 1;
  cursor.entrySize = keyLength + kKeyEntryValue;
  cursor.maxEntries =
      std::min(kMaxKeyEntries, (handle->blockSize - kKeyBlockEntries) / cursor.entrySize);
  cursor.padSegments = (handle->fileFlags & FILE_PAD_SEGMENTS) != 0;
}

uint8_t* Key_RootField(FileHandle* handle, const KeyCursor& cursor) {
  LQF_ASSERT(cursor.keyNumber >= 0 && cursor.keyNumber < kMaxKeys);
  return &handle->headerImage[static_cast<size_t>(HDR_KEY_ROOTS) +
                              4 * static_cast<size_t>(cursor.keyNumber)];
}

int32_t Key_Search(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value,
                   int32_t mode) {
  if (value.size() < static_cast<size_t>(cursor.keyValueSize)) Frame_Raise(LQF_ERR_LENGTH);
  SearchResult result = Key_Descend(handle, cursor, value.data(), mode);
  return result == SearchResult::Found ? LQF_ERR_OKAY : LQF_ERR_KEY;
}

int32_t Key_Exists(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value) {
  if (value.size() < static_cast<size_t>(cursor.keyValueSize)) Frame_Raise(LQF_ERR_LENGTH);
  // The value is kept apart: the search writes foundKey, which a caller may
  // have passed as the value.
  KeyValueCopy sought{};
  std::memcpy(sought.data(), value.data(), static_cast<size_t>(cursor.keyValueSize));
  int32_t result = Key_Search(handle, cursor, std::span<const uint8_t>(sought), 1);
  if (result == LQF_ERR_OKAY) return LQF_ERR_OKAY;
  // Present with a suffix: the entry found carries the value's L bytes
  // followed by four more.
  const int32_t length = sought[0];
  if (CarriesSuffix(handle, cursor) && length + 4 <= KeyLength(cursor) &&
      handle->foundKey[0] == length + 4 &&
      std::memcmp(handle->foundKey + 1, sought.data() + 1, static_cast<size_t>(length)) == 0)
    return LQF_ERR_OKAY;
  return result;
}

int32_t Key_Step(FileHandle* handle, KeyCursor& cursor, int32_t n) {
  const size_t valueSize = static_cast<size_t>(cursor.keyValueSize);
  std::memcpy(handle->workKey, handle->positionKey, valueSize);
  bool fromStart = false;
  if (handle->workKey[0] == KEY_END_LENGTH) {  // no position yet
    handle->workKey[0] = 0;
    fromStart = true;
  }

  SearchResult result = Key_Descend(handle, cursor, handle->workKey, 0);
  // A path cut off at the depth limit leads nowhere a step could use.
  if (result == SearchResult::TooDeep) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  int64_t steps = n;
  if (result != SearchResult::Found && n > 0) --steps;  // already on the next entry
  if (result == SearchResult::Found && fromStart) --steps;

  const int32_t leafLevel = cursor.pathDepth - 1;
  if (leafLevel < 0) return LQF_ERR_EOF;  // empty tree
  const size_t at = static_cast<size_t>(leafLevel);
  KeyBlockView leaf = Key_LoadBlock(handle, cursor, cursor.pathBlocks[at]);
  int64_t target = steps + cursor.pathIndexes[at];
  // Each leaf crossed with entries brings the target closer; empty leaves
  // (only in trees of fewer than 4 entries per block) are crossed at most
  // once each on a sound tree, so no more of them than the file has blocks.
  int64_t emptyLeaves = 0;
  while (target < 0 || target >= leaf.count) {
    if (target >= leaf.count) {
      target -= leaf.count;
      if (!Key_NeighbourLeaf(handle, cursor, leafLevel, true, leaf)) return LQF_ERR_EOF;
    } else {
      if (!Key_NeighbourLeaf(handle, cursor, leafLevel, false, leaf)) return LQF_ERR_EOF;
      target += leaf.count;
    }
    if (leaf.count == 0 && ++emptyLeaves > Space_BlockBound(handle))
      Frame_Raise(LQF_ERR_KEY_ADDRESS);
  }

  const int32_t index = static_cast<int32_t>(target);
  cursor.pathIndexes[at] = index;
  cursor.pathDepth = leafLevel + 1;
  cursor.foundBlock = leaf.address;
  cursor.foundIndex = index;
  cursor.foundAddress = Negate(leaf.pointer(index));
  cursor.foundKeyNumber = static_cast<uint8_t>(cursor.keyNumber);
  const uint8_t* found = leaf.value(index);
  if (found[0] == KEY_END_LENGTH) return LQF_ERR_EOF;
  // A step goes strictly forward (backward) in key order from the value it
  // searched for; one that does not has met a damaged tree, where another
  // turn would find the same entries again.
  const int c = Key_Compare(found, handle->workKey, KeyLength(cursor));
  if ((n > 0 && !fromStart && c <= 0) || (n < 0 && c >= 0)) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  std::memcpy(handle->foundKey, found, valueSize);
  return LQF_ERR_OKAY;
}
