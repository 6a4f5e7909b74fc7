// dictionary.cpp - writing dictionary records: appending, rewriting and
// removing records of the chain, and the protection entry among them.
#include "admin/dictionary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/protect.h"
#include "records/dict.h"
#include "storage/cache.h"
#include "storage/record.h"
#include "storage/space.h"

namespace {

// Bytes of a dictionary block before its slot table's first entry, counted
// from block offset 6: the free byte count F.
constexpr int32_t kFreeCountSize = 2;
constexpr int32_t kSlotEntrySize = 2;

void SetLink(FileHandle* handle, int32_t address) {
  Bytes_Put32(&handle->headerImage[HDR_DICTIONARY_LINK], static_cast<uint32_t>(address));
  handle->stateFlags |= HEADER_CHANGED;
}

DictPlace LoadOrRaise(FileHandle* handle, int32_t address) {
  DictPlace place;
  if (int32_t error = Dict_Load(handle, address, place)) Frame_Raise(error);
  return place;
}

DictPlace Find(FileHandle* handle, int32_t n) {
  DictPlace place;
  if (int32_t error = Dict_Walk(handle, n, place)) Frame_Raise(error);
  return place;
}

// Every record of the chain, forwards from record 0. Raises for a chain that
// breaks off or loops.
std::vector<int32_t> Chain(FileHandle* handle) {
  std::vector<int32_t> chain;
  DictVisited visited;
  for (int32_t address = Dict_Link(handle); address != 0;) {
    if (!visited.Add(address)) Frame_Raise(LQF_ERR_OFFSET);
    DictPlace place = LoadOrRaise(handle, address);
    chain.push_back(address);
    address = place.forward();
  }
  return chain;
}

// ---- Dictionary block layout -----------------------------------------------

int32_t SlotCount(const uint8_t* image) {
  return image[kDataSlotCount];
}
int32_t FreeCount(const uint8_t* image) {
  return Bytes_Get16(image + kDataFreeCount);
}
int32_t SlotOffset(const uint8_t* image, int32_t slot) {
  return static_cast<int16_t>(Bytes_Get16(image + StoredRecord_SlotAt(slot)));
}
// Offset (from block offset 6) of the lowest record: L = 2 + 2C + F.
int32_t LowestRecord(const uint8_t* image) {
  return kFreeCountSize + kSlotEntrySize * SlotCount(image) + FreeCount(image);
}

// 0 when the slot table, the free count and the records fill the block as
// the layout says (records packed, without gaps or overlaps, up to its end);
// else 9.
int32_t LayoutError(const FileHandle* handle, const uint8_t* image) {
  const int32_t area = handle->blockSize - kDataOffsetBase;
  const int32_t low = LowestRecord(image);
  if (low > area) return LQF_ERR_OFFSET;
  std::array<std::pair<int32_t, int32_t>, kDataMaxSlot> used{};
  size_t count = 0;
  for (int32_t slot = 1; slot <= SlotCount(image); ++slot) {
    const int32_t offset = SlotOffset(image, slot);
    if (offset == 0) continue;
    if (offset < low || offset + kDictFixedPart > area) return LQF_ERR_OFFSET;
    const int32_t total = Bytes_Get16(image + kDataOffsetBase + offset + kDictTotal);
    if (total < kDictFixedPart || offset + total > area) return LQF_ERR_OFFSET;
    used[count++] = {offset, total};
  }
  std::sort(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(count));
  int32_t expected = low;
  for (size_t i = 0; i < count; ++i) {
    if (used[i].first != expected) return LQF_ERR_OFFSET;
    expected += used[i].second;
  }
  return expected == area ? 0 : LQF_ERR_OFFSET;
}

void CheckLayout(const FileHandle* handle, const uint8_t* image) {
  if (int32_t error = LayoutError(handle, image)) Frame_Raise(error);
}

// The slot a record of `size` bytes would take in the block (the lowest empty
// slot, else a new one), or 0 when the block has no room for it.
int32_t SlotFor(const uint8_t* image, int32_t size) {
  const int32_t count = SlotCount(image);
  const int32_t free = FreeCount(image);
  for (int32_t slot = 1; slot <= count; ++slot)
    if (SlotOffset(image, slot) == 0) return free >= size ? slot : 0;
  if (count >= kDataMaxSlot) return 0;
  return free >= size + kSlotEntrySize ? count + 1 : 0;
}

// Puts a record into `slot` (empty, or the next new one) at the top of the
// free gap. The caller has made sure that it fits (SlotFor).
void Put(uint8_t* image, int32_t slot, int32_t forward, int32_t backward, const void* data,
         int32_t length) {
  int32_t count = SlotCount(image);
  int32_t free = FreeCount(image);
  if (slot > count) {  // a new slot entry, from the bottom of the gap
    count = slot;
    free -= kSlotEntrySize;
    image[kDataSlotCount] = static_cast<uint8_t>(count);
  }
  const int32_t size = kDictFixedPart + length;
  const int32_t low = kFreeCountSize + kSlotEntrySize * count + free;
  const int32_t offset = low - size;
  uint8_t* record = image + kDataOffsetBase + offset;
  Bytes_Put32(record + kDictForward, static_cast<uint32_t>(forward));
  Bytes_Put32(record + kDictBackward, static_cast<uint32_t>(backward));
  Bytes_Put16(record + kDictTotal, static_cast<uint32_t>(size));
  if (length > 0) std::memcpy(record + kDictFixedPart, data, static_cast<size_t>(length));
  Bytes_Put16(image + StoredRecord_SlotAt(slot), static_cast<uint32_t>(offset));
  Bytes_Put16(image + kDataFreeCount, static_cast<uint32_t>(free - size));
}

// Takes the record of `slot` out of a block whose layout is sound: the
// records below it move up over its bytes, the bytes freed become zero and
// the slot becomes empty. With `trim`, empty slots at the top of the table
// are dropped.
void Cut(uint8_t* image, int32_t slot, bool trim) {
  int32_t count = SlotCount(image);
  int32_t free = FreeCount(image);
  const int32_t low = kFreeCountSize + kSlotEntrySize * count + free;
  const int32_t offset = SlotOffset(image, slot);
  const int32_t total = Bytes_Get16(image + kDataOffsetBase + offset + kDictTotal);
  uint8_t* base = image + kDataOffsetBase;
  std::memmove(base + low + total, base + low, static_cast<size_t>(offset - low));
  std::memset(base + low, 0, static_cast<size_t>(total));
  for (int32_t other = 1; other <= count; ++other) {
    const int32_t at = SlotOffset(image, other);
    if (other != slot && at != 0 && at < offset)
      Bytes_Put16(image + StoredRecord_SlotAt(other), static_cast<uint32_t>(at + total));
  }
  Bytes_Put16(image + StoredRecord_SlotAt(slot), 0);
  free += total;
  if (trim) {
    while (count > 0 && SlotOffset(image, count) == 0) {
      --count;
      free += kSlotEntrySize;
    }
  }
  image[kDataSlotCount] = static_cast<uint8_t>(count);
  Bytes_Put16(image + kDataFreeCount, static_cast<uint32_t>(free));
}

void CheckData(const FileHandle* handle, const void* data, int32_t length) {
  // An empty dictionary block holds one record of B - 10 bytes (2 + 2 + T).
  const int32_t most =
      handle->blockSize - kDataOffsetBase - kFreeCountSize - kSlotEntrySize - kDictFixedPart;
  if (length < 0 || length > most || (data == nullptr && length > 0)) Frame_Raise(LQF_ERR_LENGTH);
}

// A dictionary block with room for a record of `size` bytes: the block of a
// record of the chain (the last record's first; not `exclude`) whose layout
// is sound and that has room, else a new dictionary block.
CacheBuffer* FindRoom(FileHandle* handle, const std::vector<int32_t>& chain, int32_t size,
                      int32_t exclude) {
  std::vector<int32_t> blocks;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const int32_t block = *it & ~kDictSlotBits;
    if (block != exclude && std::find(blocks.begin(), blocks.end(), block) == blocks.end())
      blocks.push_back(block);
  }
  for (int32_t block : blocks) {
    CacheBuffer* buffer = Cache_Fetch(handle, block, BLOCK_DICTIONARY);
    const uint8_t* image = buffer->image.data();
    if (image[0] == BLOCK_DICTIONARY && LayoutError(handle, image) == 0 &&
        SlotFor(image, size) != 0)
      return buffer;
  }
  CacheBuffer* buffer = Space_AllocBlock(handle, BLOCK_DICTIONARY);
  Cache_WillChange(buffer);
  uint8_t* image = buffer->image.data();
  std::fill(image + kBlockHeaderSize, image + handle->blockSize, 0);
  image[0] = BLOCK_DICTIONARY;
  Bytes_Put16(image + kDataFreeCount,
              static_cast<uint32_t>(handle->blockSize - kDataOffsetBase - kFreeCountSize));
  return buffer;
}

// Gives a dictionary block back when it holds no record any more.
void FreeIfEmpty(FileHandle* handle, CacheBuffer* buffer) {
  if (SlotCount(buffer->image.data()) == 0) Space_FreeBlock(handle, buffer);
}

// Builds the data of a protection entry from the old entry's data (or none).
std::vector<uint8_t> EntryData(const std::vector<uint8_t>& old, const uint8_t* field3, int32_t n,
                               uint16_t check) {
  const auto* data = old.data();
  const auto size = static_cast<int32_t>(old.size());
  std::vector<uint8_t> out = {3, 'E', 'X', 'T'};
  int32_t at = 0;
  int32_t length = 0;
  // Field 2, when the old entry holds it whole.
  if (Dict_Field(data, size, 2, &at, &length) && at + length <= size) {
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), data + at, data + at + length);
  } else {
    out.push_back(0);
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), field3, field3 + n);
  out.push_back(2);
  out.push_back(static_cast<uint8_t>(check >> 8));
  out.push_back(static_cast<uint8_t>(check));
  // The fields after field 4, when the old entry holds field 4 whole.
  if (Dict_Field(data, size, 4, &at, &length) && at + length <= size)
    out.insert(out.end(), data + at + length, data + size);
  return out;
}

// The first protection entry among records 1 onwards of `chain`: its number
// with its data in `data`, or -1.
int32_t FindEntry(FileHandle* handle, const std::vector<int32_t>& chain,
                  std::vector<uint8_t>& data) {
  for (size_t i = 1; i < chain.size(); ++i) {
    DictPlace place = LoadOrRaise(handle, chain[i]);
    const uint8_t* bytes = place.bytes() + kDictFixedPart;
    const int32_t length = place.total - kDictFixedPart;
    if (Dict_IsProtection(bytes, length)) {
      data.assign(bytes, bytes + length);
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace

void DictEdit_CheckWriter(const FileHandle* handle) {
  if (handle->kind == HandleKind::View) Frame_Raise(LQF_ERR_FUNCTION);
  if (!handle->writable) Frame_Raise(LQF_ERR_READ_ONLY);
  if (handle->stateFlags & READ_ONLY_OPEN) Frame_Raise(LQF_ERR_WRITE);
  if (handle->kind == HandleKind::Indexed) Frame_Raise(LQF_ERR_INDEXED);
  if (!(handle->stateFlags & (HEADER_LOCKED | EXCLUSIVE))) Frame_Raise(LQF_ERR_FUNCTION);
}

int32_t DictEdit_Count(FileHandle* handle) {
  return static_cast<int32_t>(Chain(handle).size());
}

int32_t DictEdit_Append(FileHandle* handle, const void* data, int32_t length) {
  DictEdit_CheckWriter(handle);
  CheckData(handle, data, length);
  const std::vector<int32_t> chain = Chain(handle);
  const int32_t last = chain.empty() ? 0 : chain.back();

  CacheBuffer* target = FindRoom(handle, chain, kDictFixedPart + length, 0);
  const int32_t slot = SlotFor(target->image.data(), kDictFixedPart + length);
  const int32_t address = target->address + slot;
  Cache_WillChange(target);
  Put(target->image.data(), slot, 0, last, data, length);
  if (last != 0) {
    DictPlace previous = LoadOrRaise(handle, last);
    Cache_WillChange(previous.buffer);
    Bytes_Put32(previous.bytes() + kDictForward, static_cast<uint32_t>(address));
  } else {
    SetLink(handle, address);
  }
  return static_cast<int32_t>(chain.size());
}

int32_t DictEdit_Rewrite(FileHandle* handle, int32_t n, const void* data, int32_t length) {
  DictEdit_CheckWriter(handle);
  CheckData(handle, data, length);
  const DictPlace place = Find(handle, n);
  const int32_t size = kDictFixedPart + length;
  CheckLayout(handle, place.buffer->image.data());
  const int32_t forward = place.forward();
  const int32_t backward = place.backward();
  if (forward == place.address || backward == place.address) Frame_Raise(LQF_ERR_OFFSET);

  uint8_t* image = place.buffer->image.data();
  if (place.total == size) {
    Cache_WillChange(place.buffer);
    if (length > 0) std::memcpy(place.bytes() + kDictFixedPart, data, static_cast<size_t>(length));
    return place.address;
  }
  if (FreeCount(image) + place.total >= size) {
    // Fits its block once its old bytes are out: same slot, same address.
    Cache_WillChange(place.buffer);
    Cut(image, place.slot(), false);
    Put(image, place.slot(), forward, backward, data, length);
    return place.address;
  }

  // It moves: everything it will touch is checked first.
  if (backward != 0) LoadOrRaise(handle, backward);
  if (forward != 0) LoadOrRaise(handle, forward);
  const std::vector<int32_t> chain = Chain(handle);
  CacheBuffer* target = FindRoom(handle, chain, size, place.block());
  const int32_t slot = SlotFor(target->image.data(), size);
  const int32_t address = target->address + slot;
  Cache_WillChange(target);
  Put(target->image.data(), slot, forward, backward, data, length);

  DictPlace old = LoadOrRaise(handle, place.address);
  Cache_WillChange(old.buffer);
  Cut(old.buffer->image.data(), old.slot(), true);
  FreeIfEmpty(handle, old.buffer);
  if (backward != 0) {
    DictPlace previous = LoadOrRaise(handle, backward);
    Cache_WillChange(previous.buffer);
    Bytes_Put32(previous.bytes() + kDictForward, static_cast<uint32_t>(address));
  }
  if (forward != 0) {
    DictPlace next = LoadOrRaise(handle, forward);
    Cache_WillChange(next.buffer);
    Bytes_Put32(next.bytes() + kDictBackward, static_cast<uint32_t>(address));
  }
  if (Dict_Link(handle) == place.address) SetLink(handle, address);
  return address;
}

void DictEdit_Remove(FileHandle* handle, int32_t n) {
  DictEdit_CheckWriter(handle);
  const DictPlace place = Find(handle, n);
  CheckLayout(handle, place.buffer->image.data());
  const int32_t forward = place.forward();
  const int32_t backward = place.backward();
  if (forward == place.address || backward == place.address) Frame_Raise(LQF_ERR_OFFSET);
  if (backward != 0) LoadOrRaise(handle, backward);
  if (forward != 0) LoadOrRaise(handle, forward);

  DictPlace here = LoadOrRaise(handle, place.address);
  Cache_WillChange(here.buffer);
  Cut(here.buffer->image.data(), here.slot(), true);
  FreeIfEmpty(handle, here.buffer);
  if (backward != 0) {
    DictPlace previous = LoadOrRaise(handle, backward);
    Cache_WillChange(previous.buffer);
    Bytes_Put32(previous.bytes() + kDictForward, static_cast<uint32_t>(forward));
  }
  if (forward != 0) {
    DictPlace next = LoadOrRaise(handle, forward);
    Cache_WillChange(next.buffer);
    Bytes_Put32(next.bytes() + kDictBackward, static_cast<uint32_t>(backward));
  }
  if (Dict_Link(handle) == place.address) SetLink(handle, forward != 0 ? forward : backward);
}

int32_t DictEdit_SetProtection(FileHandle* handle, int32_t kind, const void* password,
                               int32_t length) {
  DictEdit_CheckWriter(handle);
  if (kind < 0 || kind > 3) Frame_Raise(LQF_ERR_FUNCTION);
  if (password == nullptr || length < 1 || length > kProtectMaxPassword)
    Frame_Raise(LQF_ERR_LENGTH);
  const uint8_t mask = Protect_BuildValues().passwordMask;
  std::array<uint8_t, 1 + kProtectMaxPassword> field3{};
  field3[0] = static_cast<uint8_t>(kind);
  const auto* bytes = static_cast<const uint8_t*>(password);
  for (int32_t i = 0; i < length; ++i) field3[static_cast<size_t>(1 + i)] = bytes[i] ^ mask;
  const int32_t n = 1 + length;
  const uint16_t check =
      Protect_EntryCrc(field3.data(), n, &handle->headerImage[kProtectCheckOffset]);

  const std::vector<int32_t> chain = Chain(handle);
  std::vector<uint8_t> old;
  const int32_t number = FindEntry(handle, chain, old);
  const std::vector<uint8_t> entry = EntryData(old, field3.data(), n, check);
  CheckData(handle, entry.data(), static_cast<int32_t>(entry.size()));
  if (number > 0) {
    DictEdit_Rewrite(handle, number, entry.data(), static_cast<int32_t>(entry.size()));
    return number;
  }
  if (chain.empty()) DictEdit_Append(handle, nullptr, 0);  // record 0 is never searched
  return DictEdit_Append(handle, entry.data(), static_cast<int32_t>(entry.size()));
}

int32_t DictEdit_PutNamed(FileHandle* handle, const void* data, int32_t length) {
  DictEdit_CheckWriter(handle);
  CheckData(handle, data, length);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t at = 0;
  int32_t nameLength = 0;
  if (!Dict_Field(bytes, length, 1, &at, &nameLength) || nameLength == 0 ||
      at + nameLength > length || Dict_IsProtection(bytes, length))
    Frame_Raise(LQF_ERR_LENGTH);
  const size_t named = static_cast<size_t>(at + nameLength);  // the length byte and the name
  const std::vector<int32_t> chain = Chain(handle);
  for (size_t i = 1; i < chain.size(); ++i) {
    DictPlace place = LoadOrRaise(handle, chain[i]);
    const uint8_t* old = place.bytes() + kDictFixedPart;
    const auto oldLength = static_cast<size_t>(place.total - kDictFixedPart);
    if (oldLength < named || std::memcmp(old, bytes, named) != 0) continue;
    const auto number = static_cast<int32_t>(i);
    if (oldLength != static_cast<size_t>(length) || std::memcmp(old, bytes, oldLength) != 0)
      DictEdit_Rewrite(handle, number, data, length);
    return number;
  }
  if (chain.empty()) DictEdit_Append(handle, nullptr, 0);  // record 0 is left to others
  return DictEdit_Append(handle, data, length);
}

int32_t DictEdit_RemoveProtection(FileHandle* handle) {
  DictEdit_CheckWriter(handle);
  int32_t removed = 0;
  for (;;) {
    const std::vector<int32_t> chain = Chain(handle);
    std::vector<uint8_t> data;
    const int32_t number = FindEntry(handle, chain, data);
    if (number < 0) return removed;
    DictEdit_Remove(handle, number);
    ++removed;
  }
}
