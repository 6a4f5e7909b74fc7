// read.cpp - reading the current, next or previous record: the step in key
// order (through the key tree, or from the cached key block), the step in
// storage order, and the copy of key area and data pieces into the caller's
// buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "records/indexed.h"
#include "records/protocol.h"
#include "records/records.h"
#include "storage/cache.h"
#include "storage/reclock.h"
#include "storage/record.h"
#include "storage/space.h"
#include "views/view.h"

namespace {

constexpr int32_t kModeMask = 0xFF;

// The pieces of the current record followed so far. A chain that comes back
// to a piece it has passed would be followed for ever: one remembered address
// is compared with every new one and moved on after 1, 2, 4, ... pieces, so a
// loop is met within a few rounds of it (error 9), whatever its length. A
// next-piece address that is no record address is error 9 as well.
struct PieceChain {
  int32_t remembered;
  int64_t sinceRemembered = 0;
  int64_t nextRemember = 1;

  explicit PieceChain(int32_t record) : remembered(record) {}

  // The next piece of the current record, read without its lock.
  void ReadNext(FileHandle* handle) {
    const int32_t address = handle->continuation;
    // A piece lies at a record address, which is positive.
    if (address <= 0 || address == remembered) Frame_Raise(LQF_ERR_OFFSET);
    if (++sinceRemembered == nextRemember) {
      remembered = address;
      sinceRemembered = 0;
      nextRemember *= 2;
    }
    if (int32_t result = StoredRecord_Read(handle, -address)) Frame_Raise(result);
  }
};

std::span<const uint8_t> RecordImage(const FileHandle* handle) {
  return {handle->recordImage, static_cast<size_t>(handle->recordImageSize)};
}

// The step from the key block that holds the position, without a search,
// while that block is in the cache. False: not served, nothing changed that
// the ordinary step depends on.
bool CachedStep(FileHandle* handle, int32_t step) {
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, handle->currentKey);
  if (handle->currentBlock == 0) return false;
  CacheBuffer* buffer = Cache_Peek(handle, handle->currentBlock);
  if (buffer == nullptr || buffer->image[0] != BLOCK_KEY) return false;
  int32_t count = buffer->image[kKeyBlockCountOffset];
  int32_t index = handle->currentIndex + step;
  if (count > cursor.maxEntries || index < 1 || index >= count) return false;
  Cache_Touch(handle, buffer);
  const uint8_t* entry = buffer->image.data() + kKeyBlockEntries +
                         static_cast<size_t>(index) * static_cast<size_t>(cursor.entrySize);
  const uint8_t* value = entry + kKeyEntryLength;
  auto pointer = static_cast<int32_t>(Bytes_Get32(entry));
  // An internal entry, or a pointer whose negation is no record address.
  if (value[0] == KEY_END_LENGTH || pointer > 0 || pointer == INT32_MIN) return false;
  // Only a move in the step's direction from the position's value: the
  // ordinary step reports a block out of order.
  const int order = Key_Compare(value, handle->positionKey, cursor.keyValueSize - 1);
  if ((step > 0 && order <= 0) || (step < 0 && order >= 0)) return false;
  size_t valueSize = static_cast<size_t>(cursor.keyValueSize);
  if (pointer < 0) {
    int32_t address = -pointer;
    if (StoredRecord_Read(handle, address) != 0) return false;
    // The record must still carry the entry's key: another process may have
    // moved it since the block was cached.
    Key_Build(*handle, handle->keyCursor, RecordImage(handle),
              std::span<uint8_t>(handle->workKey2, valueSize), address, 0);
    if (std::memcmp(handle->workKey2, value, valueSize) != 0) return false;
  }
  handle->currentAddress = -pointer;
  handle->currentIndex = index;
  std::memcpy(handle->positionKey, value, valueSize);
  return true;
}

// Where an address lies in storage order: segment file, block, slot.
uint64_t StorageOrder(const FileHandle* handle, int32_t address) {
  return (uint64_t{Segment_OrderKey(handle, address)} << 8) |
         (static_cast<uint32_t>(address) & 0xFF);
}

// The step in storage order: slots of data blocks, block after block,
// continuation pieces passed over. The record found lies after (before) the
// one the step started from; the way across segment files of a damaged file
// could otherwise lead back to records already read (error 11).
void PhysicalStep(FileHandle* handle, int32_t step) {
  if (step == 0) {
    if ((handle->currentAddress & 0xFF) == 0) Frame_Raise(LQF_ERR_KEY);  // no record reached yet
    handle->keyCursor.foundAddress = handle->currentAddress;
    if (int32_t result = StoredRecord_Read(handle, handle->currentAddress)) Frame_Raise(result);
    return;
  }
  const uint32_t end = Bytes_Get32(&handle->headerImage[HDR_END_ADDRESS]);
  const int32_t blockSize = handle->blockSize;
  int32_t block = handle->currentAddress & ~0xFF;
  int32_t slot = handle->currentAddress & 0xFF;
  bool entered = false;  // a block entered backwards starts from its slot count
  // One step passes each block of a sound file at most once; more blocks than
  // the file holds means the way through the segment files turns in a circle.
  const int64_t blocks = Space_BlockBound(handle);
  const uint64_t from = StorageOrder(handle, handle->currentAddress);
  for (int64_t passed = 0;; ++passed) {
    if (passed > blocks) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    if (block < 512 ||
        Segment_OrderKey(handle, block) >= Segment_OrderKey(handle, static_cast<int32_t>(end)))
      Frame_Raise(LQF_ERR_EOF);
    CacheBuffer* buffer = Cache_Fetch(handle, block, FETCH_ANY);
    const uint8_t* image = buffer->image.data();
    if (image[0] == BLOCK_DATA) {
      int32_t count = image[5];
      int32_t n = step > 0 ? slot + 1 : (entered ? count : std::min(slot - 1, count));
      for (; n >= 1 && n <= count; n += step) {
        if (Bytes_Get16(image + 6 + 2 * n) == 0) continue;
        const uint64_t order = StorageOrder(handle, block + n);
        if (step > 0 ? order <= from : order >= from) Frame_Raise(LQF_ERR_KEY_ADDRESS);
        handle->currentAddress = block + n;
        if (int32_t result = StoredRecord_Read(handle, block + n)) Frame_Raise(result);
        if (!(handle->recordImage[0] & 0x80)) return;  // not a continuation piece
        image = Cache_Fetch(handle, block, FETCH_ANY)->image.data();
      }
    }
    // On to the neighbouring block, across segment files where they exist.
    BlockLocation where = Cache_Locate(handle, block);
    int32_t segment = where.segment;
    if (step > 0) {
      block += blockSize;
      slot = 0;
      if (segment < handle->headerImage[HDR_HIGHEST_SEGMENT] &&
          where.offset + blockSize >= handle->sizeLimit)
        block = 512 + 256 * (segment + 1);
    } else {
      block -= blockSize;
      entered = true;
      if (segment > 0 && where.offset - blockSize < 512)
        block = handle->sizeLimit - blockSize + 256 * (segment - 1);
    }
  }
}

}  // namespace

int32_t Records_StepOf(int32_t flags) {
  switch (flags & kModeMask) {
    case READ_CURRENT:
      return 0;
    case READ_NEXT:
      return 1;
    case READ_PREVIOUS:
      return -1;
    default:
      Frame_Raise(LQF_ERR_FUNCTION);
  }
}

namespace {

// The step in key order, and the record there.
void KeyedStep(FileHandle* handle, int32_t flags) {
  const int32_t step = Records_StepOf(flags);
  if (handle->stateFlags & PHYSICAL_ORDER) {
    PhysicalStep(handle, step);
    return;
  }
  if (handle->environment->dirty.load() == 1 && CachedStep(handle, step)) {
    if (flags & READ_UNLOCK_ALL) RecLock_Release(handle, -1);
    return;
  }
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, handle->currentKey);
  if (int32_t result = Key_Step(handle, cursor, step)) Frame_Raise(result);
  if (flags & READ_UNLOCK_ALL) RecLock_Release(handle, -1);
  // A leaf entry without a record is only right in a file whose records have
  // no data part.
  if (cursor.foundAddress == 0 && handle->maxDataLength != 0) Frame_Raise(LQF_ERR_KEY);
  if (int32_t result = StoredRecord_Read(handle, cursor.foundAddress)) Frame_Raise(result);
  handle->currentAddress = cursor.foundAddress;
  handle->currentBlock = cursor.foundBlock;
  handle->currentIndex = cursor.foundIndex;
  std::memset(handle->positionKey, 0, static_cast<size_t>(handle->layout.keyBufferSize));
  std::memcpy(handle->positionKey, handle->foundKey, static_cast<size_t>(cursor.keyValueSize));
}

// Fetches the record and copies it into the caller's buffer.
int32_t ReadOnce(FileHandle* handle, uint8_t* buffer, int32_t length, int32_t flags) {
  Frame_GetContext()->currentHandle = handle;
  if (handle->kind == HandleKind::View) {
    View_Read(handle, flags);
  } else {
    if (handle->kind == HandleKind::Indexed)
      Indexed_Step(handle, flags);
    else
      KeyedStep(handle, flags);
    if (flags & READ_LOCK) RecLock_Keep(handle);
  }

  // A record of several pieces stays locked while its pieces are read, so
  // that nobody rewrites the chain under the copy.
  int32_t noted = 0;
  if (handle->continuation != 0 && !RecLock_IsHeld(handle, handle->currentAddress)) {
    if (handle->pendingLockLength == 0 || handle->pendingLockAddress != handle->currentAddress) {
      if (int32_t result = RecLock_Lock(handle, handle->currentAddress, handle->recordImageSize))
        Frame_Raise(result);
    }
    RecLock_Keep(handle);
    noted = handle->currentAddress;
  }
  struct ReleaseNoted {
    FileHandle* handle;
    int32_t address;
    ~ReleaseNoted() {
      if (address != 0) RecLock_Release(handle, address);
    }
  } release{handle, noted};

  const int32_t keyArea = handle->layout.keyAreaLength;
  PieceChain chain(handle->currentAddress);
  if (buffer == nullptr) {
    int64_t total = keyArea + handle->pieceLength;
    while (handle->continuation != 0) {
      chain.ReadNext(handle);
      total += handle->pieceLength;
      if (total > 0x7FFFFFFF) Frame_Raise(LQF_ERR_RECORD_LENGTH);
    }
    return static_cast<int32_t>(total);
  }

  if (length < 0) length = 0;
  int32_t copied = 0;
  bool cut = false;
  if (keyArea > 0) {
    int32_t n = std::min(keyArea, length);
    if (handle->maxDataLength == 0) {
      // A key-only file: the key area comes from the position's key value.
      int32_t available = std::min(n, handle->layout.keyBufferSize - 1);
      std::memcpy(buffer, handle->positionKey + 1, static_cast<size_t>(available));
      std::memset(buffer + available, 0, static_cast<size_t>(n - available));
    } else {
      std::memcpy(buffer, handle->recordImage + 1, static_cast<size_t>(n));
    }
    copied = n;
    cut = keyArea > length;
  }
  int32_t room = length - copied;
  if (room == 0 && (handle->pieceLength > 0 || handle->continuation != 0)) cut = true;
  while (room > 0) {
    int32_t n = std::min(handle->pieceLength, room);
    std::memcpy(buffer + copied, handle->pieceData, static_cast<size_t>(n));
    copied += n;
    room -= n;
    if (handle->pieceLength > n) cut = true;
    if (room == 0 || handle->continuation == 0) break;
    chain.ReadNext(handle);
  }
  if (handle->continuation != 0) cut = true;
  return cut ? -2 : copied;
}

}  // namespace

int32_t Records_Read(FileHandle* handle, void* buffer, int32_t length, int32_t flags) {
  int32_t mode = flags & kModeMask;
  // A view judges its flags word itself.
  if (handle->kind != HandleKind::View && mode != READ_CURRENT && mode != READ_NEXT &&
      mode != READ_PREVIOUS)
    Frame_Raise(LQF_ERR_FUNCTION);
  if (flags & READ_LOCK) handle->stateFlags |= LOCK_RECORDS;
  auto* bytes = static_cast<uint8_t*>(buffer);
  auto read = [&] { return ReadOnce(handle, bytes, length, flags); };
  bool locked = (handle->fileFlags2 & FILE2_ALWAYS_LOCK) ||
                (handle->stateFlags & (NO_FILE_LOCK | HEADER_LOCKED | EXCLUSIVE | LOCK_RECORDS));
  return Protocol_Restartable(handle, [&] {
    return locked ? Protocol_Locked(handle, read) : Protocol_Optimistic(handle, read);
  });
}
