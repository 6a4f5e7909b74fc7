// protection.cpp - protecting and unprotecting a keyed file: the protection
// entry, and the conversion of its blocks to another cipher state.
#include "admin/protection.h"

#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "admin/dictionary.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/protect.h"
#include "keyedfile/segments.h"
#include "lqfadmin.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/directwrite.h"
#include "storage/headerlock.h"
#include "storage/space.h"

static_assert(LQFADMIN_MAX_PASSWORD == kProtectMaxPassword, "lqfadmin.h names the password limit");

namespace {

struct Conversion {
  CipherKey from;
  CipherKey to;
};

bool Enciphered(const CipherKey& key) {
  return key.start > 0;
}
bool SameKey(const CipherKey& a, const CipherKey& b) {
  return a.state == b.state && a.start == b.start && a.mask == b.mask && a.table == b.table;
}
bool CipheredType(uint8_t type) {
  return type == BLOCK_KEY || type == BLOCK_DATA;
}

// Converts the block at `offset` of segment file `segment` in place.
void ConvertBlock(FileHandle* handle, Conversion& conversion, int32_t segment, int64_t offset,
                  std::vector<uint8_t>& image) {
  const auto size = static_cast<size_t>(handle->blockSize);
  const int descriptor =
      segment == 0 ? handle->fileDescriptor : Segment_Descriptor(handle, segment);
  if (Os_ReadAt(descriptor, image.data(), size, offset) != static_cast<int64_t>(size))
    Frame_Raise(LQF_ERR_KEY_READ);
  if (!CipheredType(image[0])) return;
  uint8_t* contents = image.data() + kBlockHeaderSize;
  const size_t length = size - kBlockHeaderSize;
  if (Enciphered(conversion.from)) Cipher_DecipherKey(conversion.from, contents, length);
  if (Enciphered(conversion.to)) Cipher_EncipherKey(conversion.to, contents, length);
  Storage_WriteRange(handle, segment, offset, image, {LQF_ERR_WRITE, LQF_ERR_WRITE, LQF_ERR_WRITE});
}

// Blocked format: every block of every segment file whose type is a key or
// data block. The types are read first, so that a read error comes before the
// first write.
void ConvertBlocked(FileHandle* handle, Conversion& conversion) {
  const int64_t size = handle->blockSize;
  std::vector<std::pair<int, int64_t>> blocks;
  for (int32_t segment = 0; segment <= handle->headerImage[HDR_HIGHEST_SEGMENT]; ++segment) {
    const int descriptor = Segment_Descriptor(handle, segment);
    const int64_t length = Os_Length(descriptor);
    for (int64_t offset = kHeaderAreaSize; offset + size <= length; offset += size) {
      uint8_t type = 0;
      if (Os_ReadAt(descriptor, &type, 1, offset) != 1) Frame_Raise(LQF_ERR_KEY_READ);
      if (CipheredType(type)) blocks.emplace_back(segment, offset);
    }
  }
  std::vector<uint8_t> image(static_cast<size_t>(size));
  for (const auto& [segment, offset] : blocks)
    ConvertBlock(handle, conversion, segment, offset, image);
}

// Fixed format: the blocks of every key tree and of the free-block chain
// (record slots are never enciphered). The whole set is gathered, and every
// link checked, before the first write.
void ConvertFixed(FileHandle* handle, Conversion& conversion) {
  const int64_t size = handle->blockSize;
  const int descriptor = handle->fileDescriptor;
  const int64_t length = Os_Length(descriptor);
  std::vector<uint8_t> image(static_cast<size_t>(size));
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> blocks;

  auto read = [&](int64_t address) {
    if (address < kHeaderAreaSize || address + size > length) Frame_Raise(LQF_ERR_OFFSET);
    if (Os_ReadAt(descriptor, image.data(), static_cast<size_t>(size), address) != size)
      Frame_Raise(LQF_ERR_KEY_READ);
    if (CipheredType(image[0]) && Enciphered(conversion.from))
      Cipher_DecipherKey(conversion.from, image.data() + kBlockHeaderSize,
                         static_cast<size_t>(size - kBlockHeaderSize));
  };

  // Key trees, depth first; a block reached twice is converted once.
  std::vector<std::pair<int64_t, int32_t>> pending;  // block, key number
  for (int32_t key = 0; key <= handle->layout.highestKey; ++key) {
    const int64_t root = Bytes_Get32(&handle->headerImage[HDR_KEY_ROOTS + 4 * key]);
    if (root != 0) pending.emplace_back(root, key);
  }
  while (!pending.empty()) {
    const auto [address, key] = pending.back();
    pending.pop_back();
    if (!seen.insert(address).second) continue;
    read(address);
    if (image[0] != BLOCK_KEY) Frame_Raise(LQF_ERR_KEY_ADDRESS);
    blocks.push_back(address);
    const int64_t entrySize = handle->layout.keyLengths[static_cast<size_t>(key)] + 5;
    const int64_t count = image[kBlockHeaderSize];
    if (kBlockHeaderSize + 1 + count * entrySize > size) Frame_Raise(LQF_ERR_OFFSET);
    for (int64_t i = 0; i < count; ++i) {
      const auto child =
          static_cast<int32_t>(Bytes_Get32(image.data() + kBlockHeaderSize + 1 + i * entrySize));
      if (child > 0) pending.emplace_back(child, key);
    }
  }
  // The free-block chain: its blocks are normally plain (type 0); one that
  // still carries a key or data type is converted like the others.
  for (int64_t address = Bytes_Get32(&handle->headerImage[HDR_FREE_HINT]); address != 0;) {
    if (!seen.insert(address).second) break;  // a loop: every block met already
    read(address);
    if (CipheredType(image[0])) blocks.push_back(address);
    address = Bytes_Get32(image.data() + kFreeBlockLink);
  }
  for (int64_t address : blocks) ConvertBlock(handle, conversion, 0, address, image);
}

void CheckPassword(int32_t kind, const void* password, int32_t length) {
  if (kind < 0 || kind > 3) Frame_Raise(LQF_ERR_FUNCTION);
  if (password == nullptr || length < 1 || length > kProtectMaxPassword)
    Frame_Raise(LQF_ERR_LENGTH);
}

// Walks the whole dictionary chain without changing anything, so that a
// chain that cannot be followed stops the tool before the blocks change.
void CheckChain(FileHandle* handle) {
  DictEdit_Count(handle);
}

}  // namespace

void Protection_Recipher(FileHandle* handle, const uint8_t* keyText, size_t keyLength) {
  DictEdit_CheckWriter(handle);
  Conversion conversion;
  conversion.from = Cipher_KeyOf(handle);
  Cipher_Schedule(conversion.to, keyText, keyLength, Cipher_BuildParams());  // empty: start -1
  // Changed blocks reach the file under the state they were read with.
  Cache_WriteAll(handle);
  Cache_Invalidate(handle);
  const bool same = Enciphered(conversion.from) == Enciphered(conversion.to) &&
                    (!Enciphered(conversion.to) || SameKey(conversion.from, conversion.to));
  if (!same) {
    if (handle->kind == HandleKind::KeyedBlocked) {
      ConvertBlocked(handle, conversion);
    } else {
      ConvertFixed(handle, conversion);
    }
  }
  Cipher_Install(handle, conversion.to);
}

int32_t Protection_Apply(FileHandle* handle, int32_t kind, const void* password, int32_t length) {
  DictEdit_CheckWriter(handle);
  CheckPassword(kind, password, length);
  CheckChain(handle);
  std::array<uint8_t, kProtectField3Room> field3{};
  field3[0] = static_cast<uint8_t>(kind);
  const uint8_t mask = Protect_BuildValues().passwordMask;
  const auto* bytes = static_cast<const uint8_t*>(password);
  for (int32_t i = 0; i < length; ++i) field3[static_cast<size_t>(1 + i)] = bytes[i] ^ mask;
  std::array<uint8_t, kProtectField3Room - 1> text{};
  const size_t textLength =
      (kind == 2 || kind == 3) ? Protect_KeyText(field3.data(), text.data()) : 0;
  // The entry first: it may need a new block, and a file that has no room for
  // it keeps its blocks as they are.
  const int32_t number = DictEdit_SetProtection(handle, kind, password, length);
  Protection_Recipher(handle, text.data(), textLength);
  return number;
}

int32_t Protection_Remove(FileHandle* handle) {
  DictEdit_CheckWriter(handle);
  CheckChain(handle);
  Protection_Recipher(handle, nullptr, 0);
  return DictEdit_RemoveProtection(handle);
}
