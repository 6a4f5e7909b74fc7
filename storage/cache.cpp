// cache.cpp - the per-handle block cache: address mapping across segment
// files, least-recently-used eviction, reading with checks, creating blocks at
// the end of the file, and writing changed blocks back.
//
// The cache belongs to one handle and needs no lock of its own: a handle is
// used by one thread at a time. Handles learn of each other's changes only
// through the header's change counter (storage/headerlock.cpp), which empties
// the cache when it moved.
//
// A shared handle has a short list, searched from its head, and evicts the
// buffer with the smallest use stamp. An exclusive handle has many buffers:
// it finds them through an index by address and keeps them in a list in use
// order, so that a hit and a miss cost the same whatever their number. Both
// evict the least recently used buffer; the stamps are kept on both.
#include "storage/cache.h"

#include <algorithm>
#include <utility>

#include "frame/bytes.h"
#include "frame/contract.h"
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/headerwrite.h"
#include "storage/journal.h"

namespace {

bool Enciphered(const FileHandle* handle, uint8_t type) {
  return handle->cipherStart > 0 && (type == BLOCK_KEY || type == BLOCK_DATA);
}

bool Indexed(const FileHandle* handle) {
  return !handle->cache->index.empty();
}

// The index: linear probing in a table of at least twice as many slots as
// buffers, so that a search always meets a free slot. It holds exactly the
// buffers whose address is not 0.
size_t IndexHome(const FileHandle* handle, int32_t address) {
  return (static_cast<uint32_t>(address) * 2654435761u) >> handle->cache->indexShift;
}

CacheBuffer* IndexFind(const FileHandle* handle, int32_t address) {
  const size_t mask = handle->cache->index.size() - 1;
  for (size_t slot = IndexHome(handle, address);; slot = (slot + 1) & mask) {
    CacheBuffer* buffer = handle->cache->index[slot];
    if (buffer == nullptr || buffer->address == address) return buffer;
  }
}

void IndexAdd(FileHandle* handle, CacheBuffer* buffer) {
  const size_t mask = handle->cache->index.size() - 1;
  size_t slot = IndexHome(handle, buffer->address);
  while (handle->cache->index[slot] != nullptr) slot = (slot + 1) & mask;
  handle->cache->index[slot] = buffer;
}

// The slot that holds `buffer`, which is in the index.
size_t IndexSlotOf(const FileHandle* handle, const CacheBuffer* buffer) {
  const size_t mask = handle->cache->index.size() - 1;
  size_t slot = IndexHome(handle, buffer->address);
  while (handle->cache->index[slot] != buffer) slot = (slot + 1) & mask;
  return slot;
}

// Takes the buffer out and moves later entries of its run back into the
// hole, each only as far as its home slot allows, so that no search stops
// short of an entry.
void IndexRemove(FileHandle* handle, const CacheBuffer* buffer) {
  std::vector<CacheBuffer*>& table = handle->cache->index;
  const size_t mask = table.size() - 1;
  size_t hole = IndexSlotOf(handle, buffer);
  for (size_t next = (hole + 1) & mask; table[next] != nullptr; next = (next + 1) & mask) {
    const size_t home = IndexHome(handle, table[next]->address);
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      table[hole] = table[next];
      hole = next;
    }
  }
  table[hole] = nullptr;
}

// The use order of an exclusive handle's buffers.
void Unlink(FileHandle* handle, CacheBuffer* buffer) {
  (buffer->older != nullptr ? buffer->older->newer : handle->cache->oldest) = buffer->newer;
  (buffer->newer != nullptr ? buffer->newer->older : handle->cache->newest) = buffer->older;
  buffer->older = buffer->newer = nullptr;
}

void LinkNewest(FileHandle* handle, CacheBuffer* buffer) {
  buffer->older = handle->cache->newest;
  (handle->cache->newest != nullptr ? handle->cache->newest->newer : handle->cache->oldest) =
      buffer;
  handle->cache->newest = buffer;
}

void LinkOldest(FileHandle* handle, CacheBuffer* buffer) {
  buffer->newer = handle->cache->oldest;
  (handle->cache->oldest != nullptr ? handle->cache->oldest->older : handle->cache->newest) =
      buffer;
  handle->cache->oldest = buffer;
}

void NextStamp(FileHandle* handle, CacheBuffer* buffer) {
  if (++handle->cache->useCounter & 0x80000000u) Cache_Renumber(handle);
  buffer->stamp = handle->cache->useCounter;
  if (Indexed(handle) && handle->cache->newest != buffer) {
    Unlink(handle, buffer);
    LinkNewest(handle, buffer);
  }
}

// The buffer holds block `address` from now on (which is not cached in
// another buffer), or nothing for 0; the index follows. An emptied buffer of
// an exclusive handle goes to the old end, to be taken first.
void Hold(FileHandle* handle, CacheBuffer* buffer, int32_t address) {
  const bool indexed = Indexed(handle);
  if (indexed && buffer->address != 0) IndexRemove(handle, buffer);
  buffer->address = address;
  if (address == 0) buffer->stamp = 0;
  if (!indexed) return;
  if (address != 0) {
    IndexAdd(handle, buffer);
  } else if (handle->cache->oldest != buffer) {
    Unlink(handle, buffer);
    LinkOldest(handle, buffer);
  }
}

int32_t EndAddress(const FileHandle* handle) {
  return static_cast<int32_t>(Bytes_Get32(&handle->headerImage[HDR_END_ADDRESS]));
}

// An exclusive handle keeps, once per call, each block as the call found it.
void NoteForCall(FileHandle* handle, CacheBuffer* buffer, int32_t address, bool created) {
  if (!(handle->stateFlags & EXCLUSIVE) || buffer->notedCall == handle->cache->callNumber) return;
  buffer->notedCall = handle->cache->callNumber;
  if (handle->cache->callUndoCount == handle->cache->callUndo.size())
    handle->cache->callUndo.emplace_back();
  CallUndo& undo = handle->cache->callUndo[handle->cache->callUndoCount++];
  undo.address = address;
  undo.created = created;
  if (!created) undo.image.assign(buffer->image.begin(), buffer->image.end());
}

// The shelf: a second chance for blocks of the blocked format that left the
// cache clean, so that fetching one again costs a copy instead of a read.
// It holds a block only while its image is what the file holds: never a
// block that is in a buffer (fetching one takes it off), and nothing once
// the file may have changed under the handle (Cache_Invalidate) or the
// handle took its own writes back (Cache_UndoCall). Direct-mapped, one slot
// per address.
constexpr size_t kShelfBytes = size_t{4} << 20;

size_t ShelfSlot(const FileHandle* handle, int32_t address) {
  return (static_cast<uint32_t>(address) * 2654435761u) >> handle->cache->shelfShift;
}

void Shelve(FileHandle* handle, const CacheBuffer* buffer) {
  if (handle->cache->shelfAddresses.empty()) return;
  const size_t size = buffer->image.size();
  const size_t slot = ShelfSlot(handle, buffer->address);
  handle->cache->shelfAddresses[slot] = buffer->address;
  std::copy(buffer->image.begin(), buffer->image.end(),
            handle->cache->shelfImages.get() + slot * size);
}

// Takes block `address` off the shelf into `image`; false when it is not there.
bool Unshelve(FileHandle* handle, int32_t address, std::vector<uint8_t>& image) {
  if (handle->cache->shelfAddresses.empty()) return false;
  const size_t slot = ShelfSlot(handle, address);
  if (handle->cache->shelfAddresses[slot] != address) return false;
  handle->cache->shelfAddresses[slot] = 0;
  const uint8_t* from = handle->cache->shelfImages.get() + slot * image.size();
  std::copy(from, from + image.size(), image.begin());
  return true;
}

void DropFromShelf(FileHandle* handle, int32_t address) {
  if (handle->cache->shelfAddresses.empty()) return;
  int32_t& kept = handle->cache->shelfAddresses[ShelfSlot(handle, address)];
  if (kept == address) kept = 0;
}

void ClearShelf(FileHandle* handle) {
  std::fill(handle->cache->shelfAddresses.begin(), handle->cache->shelfAddresses.end(), 0);
}

// A buffer for block `address` without reading it: an empty one, else the
// least recently used clean one, else the least recently used one, written
// back first.
CacheBuffer* TakeBuffer(FileHandle* handle) {
  if (Indexed(handle)) {  // empty buffers stand first in the use order
    for (CacheBuffer* buffer = handle->cache->oldest; buffer != nullptr; buffer = buffer->newer)
      if (buffer->address == 0 || !buffer->dirty) return buffer;
    Cache_WriteBack(handle->cache->oldest);
    return handle->cache->oldest;
  }
  CacheBuffer* clean = nullptr;
  CacheBuffer* oldest = nullptr;
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next) {
    if (buffer->address == 0) return buffer;
    if (!buffer->dirty && (clean == nullptr || buffer->stamp < clean->stamp)) clean = buffer;
    if (oldest == nullptr || buffer->stamp < oldest->stamp) oldest = buffer;
  }
  if (clean != nullptr) return clean;
  Cache_WriteBack(oldest);
  return oldest;
}

}  // namespace

BlockLocation Cache_Locate(const FileHandle* handle, int32_t address) {
  if (handle->kind != HandleKind::KeyedBlocked)
    return {0, static_cast<int64_t>(static_cast<uint32_t>(address))};
  uint32_t x = (static_cast<uint32_t>(address) - 512u) & 0x7FFFFF00u;
  uint32_t r = x % static_cast<uint32_t>(handle->blockSize);
  return {static_cast<int32_t>(r / 256), static_cast<int64_t>(x - r) + 512};
}

namespace {

// Adds `count` empty buffers: a shared handle's at the head of its list, an
// exclusive handle's at the old end of its use order as well.
void AddBuffers(FileHandle* handle, int32_t count) {
  const bool exclusive = (handle->stateFlags & EXCLUSIVE) != 0;
  for (int32_t i = 0; i < count; ++i) {
    CacheBuffer* buffer = Frame_New<CacheBuffer>();
    buffer->owner = handle;
    buffer->image.assign(static_cast<size_t>(handle->blockSize), 0);
    buffer->next = handle->cache->list;
    handle->cache->list = buffer;
    if (exclusive) LinkOldest(handle, buffer);
  }
  handle->cache->bufferCount += count;
}

// An index with at least twice as many slots as the handle has buffers,
// holding every buffer that holds a block.
void BuildIndex(FileHandle* handle) {
  size_t slots = 2;
  int bits = 1;
  while (slots < 2 * static_cast<size_t>(handle->cache->bufferCount)) {
    slots *= 2;
    ++bits;
  }
  handle->cache->indexShift = 32 - bits;
  handle->cache->index.assign(slots, nullptr);
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
    if (buffer->address != 0) IndexAdd(handle, buffer);
  handle->cache->writeOrder.reserve(static_cast<size_t>(handle->cache->bufferCount));
}

}  // namespace

void Cache_Setup(FileHandle* handle, int32_t count, int32_t limit) {
  if (handle->cache == nullptr) handle->cache = Frame_New<BlockCache>();
  AddBuffers(handle, count);
  if (handle->stateFlags & EXCLUSIVE) {
    // Its own buffers keep what the shelf would: an exclusive handle has none.
    handle->cache->bufferLimit = std::max(limit, count);
    handle->cache->evictions = 0;
    BuildIndex(handle);
    return;
  }
  // The shelf's images are written before they are read: only its addresses
  // start zero, and memory the shelf never uses is never touched.
  if (handle->kind == HandleKind::KeyedBlocked) {
    const size_t size = static_cast<size_t>(handle->blockSize);
    size_t slots = 1;
    int bits = 0;
    while (slots * 2 * size <= kShelfBytes) {
      slots *= 2;
      ++bits;
    }
    handle->cache->shelfShift = 32 - bits;
    handle->cache->shelfAddresses.assign(slots, 0);
    handle->cache->shelfImages.reset(new uint8_t[slots * size]);
  }
}

void Cache_Free(FileHandle* handle) {
  BlockCache* cache = std::exchange(handle->cache, nullptr);
  if (cache == nullptr) return;
  while (CacheBuffer* buffer = cache->list) {
    cache->list = buffer->next;
    Frame_Delete(buffer);
  }
  Frame_Delete(cache);
}

CacheBuffer* Cache_Fetch(FileHandle* handle, int32_t address, int type) {
  if (address == 0) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  BlockLocation where = Cache_Locate(handle, address);
  int descriptor = Segment_Descriptor(handle, where.segment);

  CacheBuffer* victim = handle->cache->list;
  if (Indexed(handle)) {
    if (CacheBuffer* hit = IndexFind(handle, address)) {
      NextStamp(handle, hit);
      return hit;
    }
    victim = handle->cache->oldest;
  } else {
    for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next) {
      if (buffer->address == address) {  // a hit: no I/O, no type check
        NextStamp(handle, buffer);
        return buffer;
      }
      if (buffer->address == 0) buffer->stamp = 0;
      if (buffer->stamp < victim->stamp) victim = buffer;
    }
  }

  if (victim->dirty) Cache_WriteBack(victim);
  if (victim->address != 0) {
    Shelve(handle, victim);
    ++handle->cache->evictions;
  }
  Hold(handle, victim, 0);
  victim->notedPeriod = 0;
  victim->notedCall = 0;
  victim->owner = handle;
  uint8_t* image = victim->image.data();
  size_t size = static_cast<size_t>(handle->blockSize);
  int32_t end = EndAddress(handle);

  if (address == end && type == BLOCK_FREE) {
    // A new block at the end of the file: on disk at once, so that the file's
    // length always covers the end address. The journal has the file's old
    // length, which takes the block back; nothing of it is kept.
    Header_Touch(handle);
    DropFromShelf(handle, address);
    std::fill(victim->image.begin(), victim->image.end(), 0);
    Bytes_Put32(image + 1, static_cast<uint32_t>(address));
    if (handle->journal != nullptr) victim->notedPeriod = handle->journal->period;
    NoteForCall(handle, victim, address, true);
    // A damaged header may put the end address inside the file: what lies
    // there is kept like any other bytes before the new block replaces it.
    if (!Journal_Covers(handle, where.segment, where.offset, static_cast<int32_t>(size)))
      Journal_NoteRange(handle, where.segment, where.offset, static_cast<int32_t>(size));
    LQF_ASSERT(Journal_Covers(handle, where.segment, where.offset, static_cast<int32_t>(size)));
    int64_t written = Os_WriteAt(descriptor, image, size, where.offset);
    if (written == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_EOF);
    if (written != static_cast<int64_t>(size)) Frame_Raise(LQF_ERR_FULL);
    victim->dirty = 1;
    Bytes_Put32(&handle->headerImage[HDR_END_ADDRESS],
                static_cast<uint32_t>(end) + static_cast<uint32_t>(handle->blockSize));
    handle->stateFlags |= HEADER_CHANGED;
  } else {
    bool atEndInPhysicalOrder =
        (handle->stateFlags & PHYSICAL_ORDER) && address == end && type == FETCH_ANY;
    if (!Unshelve(handle, address, victim->image)) {
      int64_t got = Os_ReadAt(descriptor, image, size, where.offset);
      if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_EOF);
      if (got != static_cast<int64_t>(size))
        Frame_Raise(atEndInPhysicalOrder && got == 0 ? LQF_ERR_EOF : LQF_ERR_KEY_READ);
      if (Enciphered(handle, image[0]))
        Cipher_Decipher(handle, image + kBlockHeaderSize, size - kBlockHeaderSize);
    }
    if (Bytes_Get32(image + 1) != static_cast<uint32_t>(address))
      Frame_Raise(atEndInPhysicalOrder ? LQF_ERR_EOF : LQF_ERR_KEY_ADDRESS);
    if (type != FETCH_ANY && image[0] != type) {
      // A free-block fetch also takes a key block: in the blocked format
      // always, in the fixed format only at the head of the free-block chain.
      bool freeTakesKey =
          type == BLOCK_FREE && image[0] == BLOCK_KEY &&
          (handle->kind == HandleKind::KeyedBlocked ||
           static_cast<int32_t>(Bytes_Get32(&handle->headerImage[HDR_FREE_HINT])) == address);
      if (!freeTakesKey) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    }
  }

  Hold(handle, victim, address);
  NextStamp(handle, victim);
  victim->descriptor = descriptor;
  victim->fileOffset = static_cast<int32_t>(where.offset);
  return victim;
}

CacheBuffer* Cache_Peek(FileHandle* handle, int32_t address) {
  if (Indexed(handle)) return address == 0 ? nullptr : IndexFind(handle, address);
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
    if (buffer->address == address) return buffer;
  return nullptr;
}

void Cache_Touch(FileHandle* handle, CacheBuffer* buffer) {
  NextStamp(handle, buffer);
}

void Cache_WillChange(CacheBuffer* buffer) {
  FileHandle* handle = buffer->owner;
  LQF_ASSERT(Header_Held(handle));
  if (Journal_NoteNeeded(handle, buffer->notedPeriod)) {
    const BlockLocation where = Cache_Locate(handle, buffer->address);
    std::span<const uint8_t> stored(buffer->image);
    if (Enciphered(handle, buffer->image[0])) {
      // The journal keeps the block as it is stored.
      thread_local std::vector<uint8_t> enciphered;
      enciphered.assign(buffer->image.begin(), buffer->image.end());
      Cipher_Encipher(handle, enciphered.data() + kBlockHeaderSize,
                      enciphered.size() - kBlockHeaderSize);
      stored = enciphered;
    }
    Journal_NoteBytes(handle, where.segment, where.offset, stored);
    buffer->notedPeriod = handle->journal->period;
  }
  NoteForCall(handle, buffer, buffer->address, false);
  buffer->dirty = 1;
}

void Cache_Exchange(CacheBuffer* left, CacheBuffer* right) {
  FileHandle* handle = left->owner;
  if (Indexed(handle)) {
    // Each slot keeps its address and takes the other buffer.
    std::swap(handle->cache->index[IndexSlotOf(handle, left)],
              handle->cache->index[IndexSlotOf(handle, right)]);
  }
  std::swap(left->address, right->address);
  std::swap(left->fileOffset, right->fileOffset);
  std::swap(left->descriptor, right->descriptor);
  std::swap_ranges(left->image.begin() + 1, left->image.begin() + kBlockHeaderSize,
                   right->image.begin() + 1);
}

void Cache_BeginCall(FileHandle* handle) {
  if (handle->cache == nullptr) return;
  if (++handle->cache->callNumber == 0) handle->cache->callNumber = 1;
  handle->cache->callUndoCount = 0;
  if (Indexed(handle) && handle->cache->evictions >= handle->cache->bufferCount &&
      handle->cache->bufferCount < handle->cache->bufferLimit) {
    AddBuffers(handle, std::min(handle->cache->bufferCount,
                                handle->cache->bufferLimit - handle->cache->bufferCount));
    BuildIndex(handle);
    handle->cache->evictions = 0;
  }
}

void Cache_UndoCall(FileHandle* handle) {
  if (handle->cache == nullptr) return;
  ClearShelf(handle);
  while (handle->cache->callUndoCount > 0) {
    const CallUndo& undo = handle->cache->callUndo[--handle->cache->callUndoCount];
    CacheBuffer* buffer = Cache_Peek(handle, undo.address);
    if (undo.created) {
      if (buffer != nullptr) {
        Hold(handle, buffer, 0);
        buffer->dirty = 0;
      }
      continue;
    }
    if (buffer == nullptr) {
      buffer = TakeBuffer(handle);
      const BlockLocation where = Cache_Locate(handle, undo.address);
      const int descriptor = Segment_Descriptor(handle, where.segment);
      Hold(handle, buffer, undo.address);
      buffer->descriptor = descriptor;
      buffer->fileOffset = static_cast<int32_t>(where.offset);
      buffer->notedPeriod = 0;
      NextStamp(handle, buffer);
    }
    std::copy(undo.image.begin(), undo.image.end(), buffer->image.begin());
    buffer->notedCall = 0;
    buffer->dirty = 1;
  }
}

bool Cache_AnyDirty(const FileHandle* handle) {
  if (handle->cache == nullptr) return false;
  for (const CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
    if (buffer->dirty) return true;
  return false;
}

void Cache_WriteBack(CacheBuffer* buffer) {
  FileHandle* handle = buffer->owner;
  uint8_t* image = buffer->image.data();
  size_t size = buffer->image.size();
  if (Bytes_Get32(image + 1) != static_cast<uint32_t>(buffer->address)) Frame_Raise(LQF_ERR_WRITE);
  // The first block written in a header-lock period advances the change
  // counter and writes the header before the block itself; the journal has
  // the block's before-image before either.
  handle->stateFlags |= HEADER_CHANGED;
  Header_Touch(handle);
  LQF_ASSERT(Journal_Covers(handle, Cache_Locate(handle, buffer->address).segment,
                            buffer->fileOffset, static_cast<int32_t>(size)));
  int64_t written;
  if (Enciphered(handle, image[0])) {
    // Enciphered in the buffer itself and deciphered again at once, so that
    // the cached image stays plain without copying the block.
    Cipher_Encipher(handle, image + kBlockHeaderSize, size - kBlockHeaderSize);
    written = Os_WriteAt(buffer->descriptor, image, size, buffer->fileOffset);
    Cipher_Decipher(handle, image + kBlockHeaderSize, size - kBlockHeaderSize);
  } else {
    written = Os_WriteAt(buffer->descriptor, image, size, buffer->fileOffset);
  }
  if (written != static_cast<int64_t>(size)) Frame_Raise(LQF_ERR_WRITE);
  buffer->dirty = 0;
}

void Cache_WriteAll(FileHandle* handle) {
  if (handle->cache == nullptr) return;
  if (!Indexed(handle)) {
    for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
      if (buffer->dirty) Cache_WriteBack(buffer);
    return;
  }
  // In address order: the file is written front to back, block by block.
  std::vector<CacheBuffer*>& order = handle->cache->writeOrder;  // room for every buffer
  order.clear();
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
    if (buffer->dirty) order.push_back(buffer);
  std::sort(order.begin(), order.end(), [](const CacheBuffer* a, const CacheBuffer* b) {
    return static_cast<uint32_t>(a->address) < static_cast<uint32_t>(b->address);
  });
  for (CacheBuffer* buffer : order) Cache_WriteBack(buffer);
}

void Cache_Renumber(FileHandle* handle) {
  // Empty buffers (stamp 0) keep their stamp and take no part: they are
  // always the first to be reused.
  uint32_t lo = 0x80000000u;
  uint32_t hi = 0;
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next) {
    if (buffer->stamp == 0) continue;
    if (buffer->stamp < lo) lo = buffer->stamp;
    if (buffer->stamp > hi) hi = buffer->stamp;
  }
  if (hi == 0) {  // nothing cached
    handle->cache->useCounter = 1;
    return;
  }
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next)
    if (buffer->stamp != 0) buffer->stamp -= lo - 1;
  handle->cache->useCounter = hi - lo + 2;
}

void Cache_Invalidate(FileHandle* handle) {
  // Between periods a shared handle holds no changes (each period writes or
  // takes back all of its own), so nothing pending is lost here; a changed
  // buffer met here belongs to a period being taken back.
  if (handle->cache == nullptr) return;
  for (CacheBuffer* buffer = handle->cache->list; buffer != nullptr; buffer = buffer->next) {
    buffer->address = 0;
    buffer->stamp = 0;
    buffer->dirty = 0;
  }
  std::fill(handle->cache->index.begin(), handle->cache->index.end(), nullptr);
  ClearShelf(handle);
}
