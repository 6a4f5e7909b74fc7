// dict.cpp - dictionary records: the walk along the chain (LQF_dict, the
// protection check and the writers of admin/dictionary.cpp).
#include "records/dict.h"

#include <algorithm>
#include <cstring>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/protect.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/record.h"

namespace {

// Bytes of a slot table entry.
constexpr int32_t kSlotEntrySize = 2;

}  // namespace

// The pointer is worked out from the buffer's image at each call. `at` comes from
// Dict_CheckRecord, which has made sure that the fixed part read by forward() and backward() lies
// inside the block.
uint8_t* DictPlace::bytes() const {
  return buffer->image.data() + at;
}
int32_t DictPlace::forward() const {
  return static_cast<int32_t>(Bytes_Get32(bytes() + kDictForward));
}
int32_t DictPlace::backward() const {
  return static_cast<int32_t>(Bytes_Get32(bytes() + kDictBackward));
}

// Reads the handle's copy of the header, not the file, so the link is only as fresh as that copy.
int32_t Dict_Link(const FileHandle* handle) {
  return static_cast<int32_t>(Bytes_Get32(&handle->headerImage[HDR_DICTIONARY_LINK]));
}

int32_t Dict_Load(FileHandle* handle, int32_t address, DictPlace& place) {
  const int32_t slot = address & kDictSlotBits;
  if (slot == 0) return LQF_ERR_OFFSET;
  // Taking the slot off leaves the block's address: 0x1203 is slot 3 of the block at 0x1200.
  CacheBuffer* buffer = Cache_Fetch(handle, address - slot, BLOCK_DICTIONARY);
  if (buffer->image[0] != BLOCK_DICTIONARY) Frame_Raise(LQF_ERR_KEY_ADDRESS);
  int32_t at = 0;
  int32_t total = 0;
  if (int32_t error = Dict_CheckRecord(buffer->image.data(), handle->blockSize, slot, &at, &total))
    return error;
  place = DictPlace{address, buffer, at, total};
  return 0;
}

// Each record on the way is loaded and checked too, so a damaged one before record n ends the
// walk. With n = 2 records 0, 1 and 2 are loaded; with n = -1, record 0 and the one its backward
// link names.
int32_t Dict_Walk(FileHandle* handle, int32_t n, DictPlace& place) {
  int32_t address = Dict_Link(handle);
  if (address == 0) return LQF_ERR_KEY;
  DictVisited visited;
  for (;;) {
    if ((address & kDictSlotBits) == 0) return LQF_ERR_OFFSET;
    if (!visited.Add(address)) return LQF_ERR_OFFSET;  // the links loop
    if (int32_t error = Dict_Load(handle, address, place)) return error;
    if (n == 0) return 0;
    if (n > 0) {
      --n;
      address = place.forward();
    } else {
      ++n;
      address = place.backward();
    }
    // Tested before the loop goes round, because address 0 also has slot 0 and the end of the
    // chain would come out as error 9 instead of 3.
    if (address == 0) return LQF_ERR_KEY;
  }
}

int32_t Dict_CheckRecord(const uint8_t* image, int32_t blockSize, int32_t slot, int32_t* at,
                         int32_t* total) {
  if (slot <= 0 || slot > image[kDataSlotCount]) return LQF_ERR_OFFSET;
  const int64_t entry = StoredRecord_SlotAt(slot);
  if (entry + kSlotEntrySize > blockSize) return LQF_ERR_OFFSET;
  // Read as signed: a stored 0xFFFE becomes -2 and is refused below.
  const int32_t offset = static_cast<int16_t>(Bytes_Get16(image + entry));
  if (offset <= 0) return LQF_ERR_OFFSET;
  const int64_t start = int64_t{kDataOffsetBase} + offset;
  // The total length may be read only once the fixed part is known to fit. In a 512-byte block a
  // record starting at 500 passes here, and then a total of 12 is accepted and 13 refused.
  if (start + kDictFixedPart > blockSize) return LQF_ERR_OFFSET;
  const int32_t length = Bytes_Get16(image + start + kDictTotal);
  if (length < kDictFixedPart || start + length > blockSize) return LQF_ERR_OFFSET;
  if (length - kDictFixedPart > kDictMaxReported) return LQF_ERR_OFFSET;
  *at = static_cast<int32_t>(start);
  *total = length;
  return 0;
}

int16_t Dict_Find(int32_t n, void* buffer, int32_t length, int quiet) {
  ThreadContext* context = Frame_GetContext();
  FileHandle* handle = context->currentHandle;
  if (handle == nullptr) Frame_Raise(LQF_ERR_HANDLE);
  DictPlace place;
  if (int32_t error = Dict_Walk(handle, n, place)) {
    if (quiet == 0) Frame_Raise(error);
    context->lastError = error;
    return -1;
  }
  const int32_t dataLength = place.total - kDictFixedPart;
  if (buffer != nullptr && length > 0) {
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, static_cast<size_t>(length));
    std::memcpy(out, place.bytes() + kDictFixedPart,
                static_cast<size_t>(std::min(dataLength, length)));
  }
  return static_cast<int16_t>(dataLength);
}

// Dict_Find walks the thread's current handle, so `handle` must be that one for the lock to cover
// the walk.
int32_t Dict_Read(FileHandle* handle, int32_t recordNumber, void* buffer, int32_t length) {
  Header_Lock(handle);
  const int32_t result = Dict_Find(recordNumber, buffer, length, 0);
  Header_Unlock(handle);
  return result;
}

bool Dict_Field(const uint8_t* data, int32_t size, int32_t field, int32_t* at,
                int32_t* fieldLength) {
  if (field < 1) return false;
  int32_t position = 0;
  for (int32_t number = 1;; ++number) {
    if (position >= size) return false;
    const int32_t length = data[position];
    if (number == field) {
      *at = position + 1;
      *fieldLength = length;
      return true;
    }
    // Even an empty field moves on by its length byte, so the loop ends. In 03 E X T 02 A B, field
    // 2 has its length byte at 4 and its data at 5.
    position += 1 + length;
  }
}

bool Dict_IsProtection(const uint8_t* data, int32_t size) {
  int32_t at = 0;
  int32_t length = 0;
  return Dict_Field(data, size, 1, &at, &length) && length == 3 && at + length <= size &&
         std::memcmp(data + at, kProtectName, 3) == 0;
}
