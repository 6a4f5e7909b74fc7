// recordwrite.cpp - adding, rewriting and deleting stored records, and writing
// the continuation chains of records longer than one stored record holds
// (layouts in storage/record.h).
//
// Blocked format. A data block keeps its records packed at its end; below
// them lies the free gap, below that the slot table:
//
//      block offset 6
//      |F|slot 1|...|slot C|   free gap (F bytes, zero)   |rec|rec|...|rec|
//      0 2                2+2C                            L              B-6
//
// with L = 2 + 2C + F, all offsets counted from block offset 6. A new record
// goes to the top of the gap, right below L. A record that shrinks or grows in
// place, or is deleted, is taken out by moving the records between L and it up
// over its bytes; the bytes that fall free join the gap as zeros. Every slot
// offset and length is checked against the block before a byte moves.
//
// Fixed format. A record is R bytes at its file offset, written directly to
// the file after the change counter has been advanced (Header_Touch), so that
// other handles learn of the change before it is on disk.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <unordered_set>
#include <vector>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/directwrite.h"
#include "storage/reclock.h"
#include "storage/record.h"
#include "storage/rle.h"
#include "storage/space.h"

namespace {

// Bytes of the slot entry a new slot takes from the free gap.
constexpr int32_t kSlotEntrySize = 2;

int32_t Signed16(const uint8_t* at) {
  return static_cast<int16_t>(Bytes_Get16(at));
}

bool IsCompressed(const FileHandle* handle) {
  return (handle->fileFlags2 & FILE2_COMPRESSED) != 0;
}

// Adds `change` to the file's record count in the header and its copy.
void CountRecords(FileHandle* handle, int32_t change) {
  uint8_t* at = &handle->headerImage[HDR_RECORD_COUNT];
  const uint32_t count = Bytes_Get32(at) + static_cast<uint32_t>(change);
  Bytes_Put32(at, count);
  handle->recordCount = static_cast<int32_t>(count);
  handle->stateFlags |= HEADER_CHANGED;
}

// ---- A record in its stored form ------------------------------------------

// What a record image becomes in a data block.
struct Encoded {
  const uint8_t* image;  // byte 0 and the key area come from here
  const uint8_t* data;   // the D bytes stored after the length field
  int32_t length;        // D: plain, or the compressed length in a compressed file
  int32_t next;          // the next piece's address, 0 = none
  int32_t total;         // stored size: K + 3 + D, + 4 with a next address
};

// The stored form of `image` with the next address in `continuation`. In a
// compressed file the length field and data are compressed into scratchImage.
Encoded Encode(FileHandle* handle, const uint8_t* image) {
  const int32_t k = handle->layout.keyAreaLength;
  const uint8_t* lengthField = image + k + 1;
  const int32_t d = Bytes_Get16(lengthField) & RECORD_LENGTH_MASK;
  if (d > handle->maxDataLength) Frame_Raise(LQF_ERR_RECORD_SIZE);
  Encoded e{image, lengthField + 2, d, handle->continuation, 0};
  if (IsCompressed(handle)) {
    const std::span<uint8_t> scratch(handle->scratchImage,
                                     static_cast<size_t>(handle->recordImageSize));
    e.length = Rle_Compress(scratch, {lengthField, static_cast<size_t>(2 + d)});
    e.data = handle->scratchImage + 2;
  }
  e.total = k + kRecordFixedPart + e.length + (e.next != 0 ? kNextPieceSize : 0);
  return e;
}

// Writes the stored record `e` at `at` (e.total bytes).
void PutRecord(const FileHandle* handle, uint8_t* at, const Encoded& e) {
  const size_t k = static_cast<size_t>(handle->layout.keyAreaLength);
  std::copy_n(e.image, k + 1, at);
  Bytes_Put16(at + k + 1, static_cast<uint32_t>(e.length) | (e.next != 0 ? RECORD_CONTINUES : 0u));
  std::copy_n(e.data, e.length, at + k + kRecordFixedPart);
  if (e.next != 0) Bytes_Put32(at + k + kRecordFixedPart + e.length, static_cast<uint32_t>(e.next));
}

// ---- Data blocks -----------------------------------------------------------

// A data block in the cache with its slot count and free byte count, worked
// on in these fields and stored back with Store. WillChange comes before the
// first change of the image.
struct DataBlock {
  CacheBuffer* buffer;
  uint8_t* base;  // block offset 6: F, the slot table and the record offsets count from here
  int32_t room;   // B - 6
  int32_t count;  // C
  int32_t free;   // F

  int32_t Lowest() const { return 2 + 2 * count + free; }
  int32_t SlotOffset(int32_t n) const { return Signed16(base + 2 * n); }
  void SetSlotOffset(int32_t n, int32_t offset) {
    Bytes_Put16(base + 2 * n, static_cast<uint32_t>(offset));
  }
  void WillChange() { Cache_WillChange(buffer); }
  void Store() {
    buffer->image[kDataSlotCount] = static_cast<uint8_t>(count);
    Bytes_Put16(base, static_cast<uint32_t>(free));
  }
};

// The data block in `buffer`. A block cached under another type comes back
// from the cache unchecked, so the type is checked here as the cache checks a
// block it reads (11). A slot table and free gap larger than the block raise 9.
DataBlock DataBlockOf(CacheBuffer* buffer) {
  uint8_t* image = buffer->image.data();
  if (image[0] != BLOCK_DATA) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  DataBlock block{buffer, image + kDataOffsetBase,
                  static_cast<int32_t>(buffer->image.size()) - kDataOffsetBase,
                  image[kDataSlotCount], Bytes_Get16(image + kDataFreeCount)};
  if (block.Lowest() > block.room) Frame_Raise(LQF_ERR_OFFSET);
  return block;
}

// Whether a data block takes new records.
bool IsOpen(const FileHandle* handle, const DataBlock& block) {
  return block.count != kDataMaxSlot && block.free >= handle->fillThreshold;
}

// The stored record at a blocked-format address, located and checked.
struct Located {
  DataBlock block;
  int32_t slot;
  int32_t offset;  // from block offset 6
  int32_t total;   // stored size, with the next address when it continues
};

// Locks the record at `a` (raising 23 when it stays busy) and locates it. The
// record must lie wholly between L and the end of the block: an offset inside
// the slot table or gap would make the moves below overrun.
Located LocateRecord(FileHandle* handle, int32_t a) {
  if (a <= 0) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  RecLock_LockOrFail(handle, a);
  const int32_t slot = a & 0xFF;
  if (slot == 0) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  Located r{DataBlockOf(Cache_Fetch(handle, a - slot, BLOCK_DATA)), slot, 0, 0};
  if (slot > r.block.count) Frame_Raise(LQF_ERR_OFFSET);
  r.offset = r.block.SlotOffset(slot);
  const int32_t k = handle->layout.keyAreaLength;
  if (r.offset <= 0 || r.offset > r.block.room || r.offset < r.block.Lowest() ||
      r.offset + k + kRecordFixedPart > r.block.room)
    Frame_Raise(LQF_ERR_OFFSET);
  const uint16_t lengthField = Bytes_Get16(r.block.base + r.offset + k + 1);
  r.total = k + kRecordFixedPart + (lengthField & RECORD_LENGTH_MASK) +
            ((lengthField & RECORD_CONTINUES) != 0 ? kNextPieceSize : 0);
  if (r.offset + r.total > r.block.room) Frame_Raise(LQF_ERR_OFFSET);
  return r;
}

// Takes the `total` bytes at `offset` out of the block's records: the records
// between L and them move up over them and the bytes that fall free, from L
// on, become zero. F is not changed here.
void CloseOver(DataBlock& block, int32_t offset, int32_t total) {
  const int32_t lowest = block.Lowest();
  uint8_t* base = block.base;
  std::memmove(base + lowest + total, base + lowest, static_cast<size_t>(offset - lowest));
  std::fill_n(base + lowest, total, uint8_t{0});
}

// ---- Fixed format ----------------------------------------------------------

// Whether R bytes at `a` lie in the record area: past the header area and
// wholly below the end address.
bool IsRecordSlot(const FileHandle* handle, int32_t a) {
  const int64_t end = Bytes_Get32(&handle->headerImage[HDR_END_ADDRESS]);
  return a >= 512 && int64_t{a} + handle->recordImageSize <= end;
}

// Writes a record slot directly, past the cache.
void WriteSlot(FileHandle* handle, int32_t a, const uint8_t* image) {
  Storage_WriteRange(handle, 0, a, {image, static_cast<size_t>(handle->recordImageSize)},
                     {LQF_ERR_SEEK, LQF_ERR_EOF, LQF_ERR_EOF});
}

// ---- Chains ----------------------------------------------------------------

// The pieces of the chain that starts at `first`, in order, read before
// anything changes. A piece is a stored record with bit 7 of byte 0 set; a
// link to anything else, and a link back to a piece already met (a chain that
// would never end), raise 9. A piece that cannot be read raises its error.
std::vector<int32_t> ChainPieces(FileHandle* handle, int32_t first) {
  std::vector<int32_t> pieces;
  if (handle->maxDataLength == 0 || handle->kind != HandleKind::KeyedBlocked) return pieces;
  std::unordered_set<int32_t> seen;
  for (int32_t p = first; p != 0; p = handle->continuation) {
    if (p < 0 || !seen.insert(p).second) Frame_Raise(LQF_ERR_OFFSET);
    if (const int32_t error = StoredRecord_Read(handle, -p)) Frame_Raise(error);
    if ((handle->recordImage[0] & RECORD_PIECE) == 0) Frame_Raise(LQF_ERR_OFFSET);
    pieces.push_back(p);
  }
  return pieces;
}

// Brings the piece at `here` (0: a new piece) to hold `length` bytes of chain
// data from chain position `start`, linked to `next`: the bytes before chain
// position `pos` as the piece holds them (zero where it holds none), those
// from `pos` on from `src` (src[0] being position pos). The piece is written
// only when something changes. Returns its address.
int32_t PutPiece(FileHandle* handle, int32_t here, int32_t next, const uint8_t* src, int64_t pos,
                 int64_t start, int32_t length) {
  const size_t k = static_cast<size_t>(handle->layout.keyAreaLength);
  uint8_t* image = handle->recordImage;
  int32_t had = 0;
  bool changed = true;
  if (here != 0) {
    if (const int32_t error = StoredRecord_Read(handle, -here)) Frame_Raise(error);
    had = handle->pieceLength;
    changed = handle->continuation != next || had != length;
  } else {
    std::fill_n(image, handle->recordImageSize, uint8_t{0});
  }

  // Every piece carries the record's key area, marked as a piece.
  const uint8_t marker = static_cast<uint8_t>(handle->newImage[0] | RECORD_PIECE);
  if (image[0] != marker || !std::equal(image + 1, image + 1 + k, handle->newImage + 1)) {
    image[0] = marker;
    std::copy_n(handle->newImage + 1, k, image + 1);
    changed = true;
  }

  uint8_t* data = image + k + kRecordFixedPart;
  const int32_t kept = static_cast<int32_t>(std::clamp<int64_t>(pos - start, 0, length));
  if (had < kept) std::fill(data + had, data + kept, uint8_t{0});
  if (kept < length) {
    const uint8_t* from = src + (start + kept - pos);
    const size_t count = static_cast<size_t>(length - kept);
    if (!std::equal(from, from + count, data + kept)) {
      std::copy_n(from, count, data + kept);
      changed = true;
    }
  }
  if (had > length) std::fill(data + length, data + had, uint8_t{0});  // the piece is cut
  Bytes_Put16(image + k + 1, static_cast<uint32_t>(length));
  if (!changed) return here;

  handle->continuation = next;
  return here == 0 ? StoredRecord_Add(handle, image, false)
                   : StoredRecord_Rewrite(handle, here, image);
}

}  // namespace

// ---- Adding ----------------------------------------------------------------

int32_t StoredRecord_Add(FileHandle* handle, const uint8_t* image, bool counted) {
  int32_t address = 0;
  if (handle->maxDataLength != 0) {
    address = handle->kind == HandleKind::KeyedBlocked ? StoredRecord_AddBlocked(handle, image)
                                                       : StoredRecord_AddFixed(handle, image);
  }
  if (counted) CountRecords(handle, 1);
  handle->stateFlags |= HEADER_CHANGED;
  return address;
}

int32_t StoredRecord_AddBlocked(FileHandle* handle, const uint8_t* image) {
  const Encoded e = Encode(handle, image);
  // Room for a new slot entry is always asked for, also when an empty slot
  // will be reused.
  DataBlock block = DataBlockOf(Space_FindDataBlock(handle, e.total + kSlotEntrySize));

  int32_t slot = 1;
  while (slot <= block.count && block.SlotOffset(slot) != 0) ++slot;
  if (slot > block.count) {
    if (slot > kDataMaxSlot) Frame_Raise(LQF_ERR_OFFSET);
    block.count = slot;
    block.free -= kSlotEntrySize;  // L stays where it was
  }
  if (block.free < e.total) Frame_Raise(LQF_ERR_OFFSET);

  const int32_t offset = block.Lowest() - e.total;  // the top of the free gap
  block.WillChange();
  PutRecord(handle, block.base + offset, e);
  block.SetSlotOffset(slot, offset);
  block.free -= e.total;
  block.Store();

  CacheBuffer* buffer = block.buffer;
  const int32_t address = buffer->address + slot;
  if (IsOpen(handle, block)) {
    handle->currentDataBlock = buffer->address;
  } else {
    handle->currentDataBlock = 0;
    Space_SetMapEntry(handle, buffer, MAP_DATA_FULL);  // may evict the block: last use
  }
  RecLock_TryLock(handle, address, 1);  // a busy record is passed over
  return address;
}

int32_t StoredRecord_AddFixed(FileHandle* handle, const uint8_t* image) {
  const int32_t address = Space_TakeRecordSlot(handle);
  RecLock_TryLock(handle, address, handle->recordImageSize);
  handle->stateFlags |= HEADER_CHANGED;
  WriteSlot(handle, address, image);
  return address;
}

// ---- Rewriting -------------------------------------------------------------

int32_t StoredRecord_Rewrite(FileHandle* handle, int32_t a, const uint8_t* image) {
  if (handle->maxDataLength == 0) return 0;
  return handle->kind == HandleKind::KeyedBlocked ? StoredRecord_RewriteBlocked(handle, a, image)
                                                  : StoredRecord_RewriteFixed(handle, a, image);
}

int32_t StoredRecord_RewriteBlocked(FileHandle* handle, int32_t a, const uint8_t* image) {
  Located r = LocateRecord(handle, a);
  const Encoded e = Encode(handle, image);
  DataBlock& block = r.block;
  const int32_t delta = e.total - r.total;

  if (delta > block.free) {
    // The record moves. One that no data block could hold is refused here,
    // while it is still stored.
    if (e.total + kSlotEntrySize > handle->blockSize - 8) Frame_Raise(LQF_ERR_RECORD_SIZE);
    StoredRecord_DeleteBlocked(handle, a);
    return StoredRecord_AddBlocked(handle, image);
  }
  block.WillChange();
  if (delta == 0) {
    PutRecord(handle, block.base + r.offset, e);
    return a;
  }

  // Another size that fits: the record goes to the bottom of the records, and
  // the records that lay below it move up by its old size.
  const bool wasOpen = block.free >= handle->fillThreshold;
  const int32_t lowest = block.Lowest();
  CloseOver(block, r.offset, r.total);
  const int32_t newOffset = lowest + r.total - e.total;
  PutRecord(handle, block.base + newOffset, e);
  block.free -= delta;
  for (int32_t n = block.count; n >= 1; --n) {
    const int32_t offset = block.SlotOffset(n);
    if (offset == r.offset) {
      block.SetSlotOffset(n, newOffset);
    } else if (offset != 0 && offset < r.offset) {
      block.SetSlotOffset(n, offset + r.total);
    }
  }
  block.Store();

  CacheBuffer* buffer = block.buffer;
  if (block.count != kDataMaxSlot) {
    if (block.free < handle->fillThreshold) {
      if (handle->currentDataBlock == buffer->address) handle->currentDataBlock = 0;
      if (wasOpen) Space_SetMapEntry(handle, buffer, MAP_DATA_FULL);
    } else {
      handle->currentDataBlock = buffer->address;
      if (!wasOpen) Space_SetMapEntry(handle, buffer, MAP_DATA_OPEN);
    }
  }
  return a;
}

int32_t StoredRecord_RewriteFixed(FileHandle* handle, int32_t a, const uint8_t* image) {
  if (!IsRecordSlot(handle, a)) Frame_Raise(LQF_ERR_BAD_ADDRESS);
  if (const int32_t busy = RecLock_Lock(handle, a, handle->recordImageSize)) Frame_Raise(busy);
  WriteSlot(handle, a, image);
  return a;
}

// ---- Deleting --------------------------------------------------------------

void StoredRecord_Delete(FileHandle* handle, int32_t a) {
  CountRecords(handle, -1);
  if (handle->maxDataLength == 0) return;
  if (handle->kind == HandleKind::KeyedBlocked) {
    StoredRecord_DeleteBlocked(handle, a);
    // Every piece deleted was a live record before, and a piece met again
    // reads as deleted, so the walk ends also on a chain that loops.
    for (int32_t p = handle->continuation; p > 0;) {
      if (StoredRecord_Read(handle, p) != 0) break;
      if ((handle->recordImage[0] & RECORD_PIECE) == 0) break;  // not a piece of this record
      const int32_t next = handle->continuation;
      StoredRecord_DeleteBlocked(handle, p);
      p = next;
    }
  } else {
    StoredRecord_DeleteFixed(handle, a);
  }
  handle->continuation = 0;
  handle->currentAddress = 0;
  handle->keyCursor.foundAddress = 0;
}

void StoredRecord_DeleteBlocked(FileHandle* handle, int32_t a) {
  Located r = LocateRecord(handle, a);
  DataBlock& block = r.block;
  const bool wasOpen = IsOpen(handle, block);
  block.WillChange();
  CloseOver(block, r.offset, r.total);
  block.free += r.total;
  for (int32_t n = block.count; n >= 1; --n) {
    int32_t offset = block.SlotOffset(n);
    if (offset == r.offset) {
      block.SetSlotOffset(n, 0);
      offset = 0;
    }
    if (offset == 0 && n == block.count) {
      // An empty slot at the top of the table: its entry joins the gap.
      --block.count;
      block.free += kSlotEntrySize;
    } else if (offset != 0 && offset < r.offset) {
      block.SetSlotOffset(n, offset + r.total);
    }
  }
  block.Store();

  CacheBuffer* buffer = block.buffer;
  if (block.count == 0) {
    if (handle->currentDataBlock == buffer->address) handle->currentDataBlock = 0;
    Space_FreeBlock(handle, buffer);
  } else if (IsOpen(handle, block)) {
    handle->currentDataBlock = buffer->address;
    if (!wasOpen) Space_SetMapEntry(handle, buffer, MAP_DATA_OPEN);
  }
}

void StoredRecord_DeleteFixed(FileHandle* handle, int32_t a) {
  RecLock_TryLock(handle, a, kStubSize);  // a busy record is passed over
  Space_ReleaseRecordSlot(handle, a);
}

// ---- Continuation chains ---------------------------------------------------

void StoredRecord_WriteChain(FileHandle* handle, const uint8_t* src, int32_t n, int32_t pos) {
  if (n < 0 || pos < 0) Frame_Raise(LQF_ERR_RECORD_SIZE);
  const int64_t m = handle->maxDataLength;
  const int64_t total = int64_t{pos} + n;
  if (total > 0 && (m == 0 || handle->kind != HandleKind::KeyedBlocked))
    Frame_Raise(LQF_ERR_RECORD_SIZE);

  const std::vector<int32_t> old = ChainPieces(handle, handle->continuation);
  const int64_t needed = total == 0 ? 0 : (total + m - 1) / m;
  // The pieces past the new end go first, so that the pieces written below
  // can take their space.
  for (size_t i = static_cast<size_t>(std::min<int64_t>(needed, std::ssize(old))); i < old.size();
       ++i)
    StoredRecord_DeleteBlocked(handle, old[i]);

  int32_t next = 0;
  for (int64_t i = needed - 1; i >= 0; --i) {
    const int32_t here = i < std::ssize(old) ? old[static_cast<size_t>(i)] : 0;
    const int64_t start = i * m;
    next = PutPiece(handle, here, next, src, pos, start,
                    static_cast<int32_t>(std::min(m, total - start)));
  }
  handle->continuation = next;
}

void StoredRecord_DeleteChain(FileHandle* handle, int32_t first) {
  for (const int32_t piece : ChainPieces(handle, first)) StoredRecord_DeleteBlocked(handle, piece);
  handle->continuation = 0;
}
