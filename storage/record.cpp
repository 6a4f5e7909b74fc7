// record.cpp - reading stored records into the handle's record image: from a
// slot of a data block in the blocked format (expanding compressed data), or
// from a record slot at its file offset in the fixed format.
//
// Every offset and length taken from the file is checked against the block
// (B bytes) and against the record image (R bytes) before anything is read or
// copied, so that a damaged slot table or length field ends the read with its
// error number and never reaches outside either. Reading allocates nothing:
// blocks come from the handle's cache and records go into its record image.
#include "storage/record.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/reclock.h"
#include "storage/rle.h"

namespace {

// The address a names without its sign (a < 0 reads the record at -a),
// computed modulo 2^32 so that the most negative address cannot overflow.
int32_t UnsignedAddress(int32_t a) {
  const uint32_t bits = static_cast<uint32_t>(a);
  return static_cast<int32_t>(a < 0 ? 0u - bits : bits);
}

std::span<uint8_t> RecordImage(FileHandle* handle) {
  return {handle->recordImage, static_cast<size_t>(handle->recordImageSize)};
}

// The signed 16-bit number at `at`.
int32_t Signed16(const uint8_t* at) {
  return static_cast<int16_t>(Bytes_Get16(at));
}

}  // namespace

int32_t StoredRecord_Read(FileHandle* handle, int32_t a) {
  handle->continuation = 0;
  if (handle->maxDataLength == 0) {  // records without data: nothing to read
    handle->pieceLength = 0;
    handle->pieceData = handle->recordImage;
    return 0;
  }
  const std::span<uint8_t> image = RecordImage(handle);
  std::fill(image.begin(), image.end(), 0);
  const int32_t result = handle->kind == HandleKind::KeyedBlocked
                             ? StoredRecord_ReadBlocked(handle, a)
                             : StoredRecord_ReadFixed(handle, a);
  if (result != 0) return result;

  // A successful read of either format has made sure that the image holds at
  // least K + 3 bytes, so the length field lies inside it.
  const int32_t k = handle->layout.keyAreaLength;
  if ((image[0] & RECORD_KEY_LENGTH_MASK) > k) return LQF_ERR_KEY_SIZE;
  const int32_t d = Signed16(&image[static_cast<size_t>(k) + 1]);
  if (d < 0 || d > handle->maxDataLength) return LQF_ERR_RECORD_SIZE;
  handle->pieceLength = d;
  handle->pieceData = handle->recordImage + k + kRecordFixedPart;
  handle->lastPieceAddress = UnsignedAddress(a);
  return 0;
}

int32_t StoredRecord_ReadBlocked(FileHandle* handle, int32_t a) {
  if (a > 0) RecLock_LockOrFail(handle, a);
  const int32_t address = UnsignedAddress(a);
  const int32_t slot = address & 0xFF;
  if (slot == 0) return LQF_ERR_KEY;

  const CacheBuffer* buffer = Cache_Fetch(handle, address - slot, FETCH_ANY);
  const std::span<const uint8_t> block(buffer->image);
  // Blocks are at least 1024 bytes (the open refuses smaller ones), so the
  // slot table of at most 255 entries always lies inside the block.
  if (block[0] != BLOCK_DATA || slot > block[kDataSlotCount]) return LQF_ERR_KEY;
  const int32_t offset = Signed16(&block[StoredRecord_SlotAt(slot)]);
  if (offset == 0) return LQF_ERR_KEY;  // an empty slot: the record was deleted

  // Offsets count from block offset 6, so B - 6 bytes lie above offset 0. The
  // record's byte 0, key area and length field must lie inside them before
  // the length can be read, and then the whole stored record.
  const int32_t room = static_cast<int32_t>(block.size()) - kDataOffsetBase;
  if (offset < 0 || offset > room) Frame_Raise(LQF_ERR_OFFSET);
  const int32_t k = handle->layout.keyAreaLength;
  if (offset + k + kRecordFixedPart > room) Frame_Raise(LQF_ERR_OFFSET);
  const std::span<const uint8_t> record =
      block.subspan(static_cast<size_t>(kDataOffsetBase + offset));
  const uint16_t lengthField = Bytes_Get16(&record[static_cast<size_t>(k) + 1]);
  const int32_t d = lengthField & RECORD_LENGTH_MASK;
  const bool continues = (lengthField & RECORD_CONTINUES) != 0;
  const int32_t size = k + kRecordFixedPart + d;
  if (size > handle->recordImageSize) Frame_Raise(LQF_ERR_RECORD_SIZE);
  // A continuing record ends with the next piece's address, which must lie
  // inside the block as well.
  const int32_t stored = size + (continues ? kNextPieceSize : 0);
  if (offset + stored > room) Frame_Raise(LQF_ERR_OFFSET);
  if (continues)
    handle->continuation = static_cast<int32_t>(Bytes_Get32(&record[static_cast<size_t>(size)]));

  const std::span<uint8_t> image = RecordImage(handle);
  const size_t lengthAt = static_cast<size_t>(k) + 1;
  if (handle->fileFlags2 & FILE2_COMPRESSED) {
    // Byte 0 and the key area are plain; the expansion writes the length field
    // (without bit 15) and the data, at most M coded bytes, into the rest of
    // the image. A damaged stream raises error 30 inside the expansion.
    std::copy_n(record.begin(), lengthAt, image.begin());
    const int32_t expanded = Rle_Expand(image.subspan(lengthAt), handle->maxDataLength,
                                        record.subspan(lengthAt, static_cast<size_t>(2 + d)), d);
    if (expanded < -1) Frame_Raise(LQF_ERR_DECOMPRESSION);
  } else {
    std::copy_n(record.begin(), size, image.begin());
    image[lengthAt] &= static_cast<uint8_t>(RECORD_LENGTH_MASK >> 8);
  }
  return 0;
}

int32_t StoredRecord_ReadFixed(FileHandle* handle, int32_t a) {
  const int32_t r = handle->recordImageSize;
  if (a > 0) {
    if (const int32_t busy = RecLock_Lock(handle, a, r)) return busy;
  }
  const uint32_t offset = static_cast<uint32_t>(UnsignedAddress(a));
  const std::span<uint8_t> image = RecordImage(handle);
  const int64_t got = Os_ReadAt(handle->fileDescriptor, image.data(), image.size(), offset);
  if (got == OS_SEEK_FAILED) return LQF_ERR_SEEK;
  if (got != static_cast<int64_t>(image.size())) return LQF_ERR_READ;
  const int32_t k = handle->layout.keyAreaLength;
  if (r < k + kRecordFixedPart) return LQF_ERR_TRUNCATED;
  if (image[0] == RECORD_DELETED) return LQF_ERR_KEY_ADDRESS;
  // The stored length is a signed 16-bit number; a negative one, or a record
  // longer than its slot, is not a record. The sum is taken in 32 bits so that
  // a valid record of nearly 32767 data bytes is not mistaken for one.
  const int32_t d = Signed16(&image[static_cast<size_t>(k) + 1]);
  if (d < 0 || k + kRecordFixedPart + d > r) return LQF_ERR_RECORD_LENGTH;
  return 0;
}
