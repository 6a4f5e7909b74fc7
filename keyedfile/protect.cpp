// protect.cpp - the protection check at open, the field lookup over the
// dictionary, and (for the command-line tool) protecting and unprotecting a
// file, with the conversion of its blocks to another cipher state.
#include "keyedfile/protect.h"

#include <algorithm>
#include <array>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "records/dict.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/space.h"

// The build settings (top-level CMakeLists.txt) arrive as compile definitions.
#if !defined(LQF_PASSWORD_MASK) || !defined(LQF_CRC_SEED)
#error "LQF_PASSWORD_MASK and LQF_CRC_SEED are set by CMakeLists.txt"
#endif
static_assert(LQF_PASSWORD_MASK >= 0 && LQF_PASSWORD_MASK <= 255,
              "LQF_PASSWORD_MASK must be 0..255");
static_assert(LQF_CRC_SEED >= 0 && LQF_CRC_SEED <= 65535, "LQF_CRC_SEED must be 0..65535");

namespace {

// Field 3 is looked up into 10 bytes: the kind and up to 9 password bytes.
constexpr int32_t kField3Buffer = 10;
constexpr int32_t kField4Buffer = 2;
constexpr uint16_t kCrcPolynomial = 0xA001;
// The largest record data a dictionary block of the files this library opens
// (8192 bytes at most) can hold.
constexpr int32_t kRecordBuffer = 8192;

enum class Outcome { Open, ReadOnly, Refused };

// The field lookup of the check. A dictionary block that the cache refuses
// (not a dictionary block, unreadable) ends the lookup as a chain that breaks
// off does: no further record. The raise has ended the header-lock period;
// what follows reads nothing more from the file. `damaged` is set when the
// chain could not be followed to its end (a refused block, a loop, a link
// that leads nowhere): the file may then hold a protection entry that was not
// seen, and is opened for reading only, so that plain blocks are never written
// into a file that may be enciphered.
int32_t LookUp(int32_t field, uint8_t* buffer, int32_t size, bool& damaged) {
  ThreadContext* context = Frame_GetContext();
  const int32_t before = context->lastError;
  context->lastError = 0;
  int32_t result = -1;
  try {
    result = Protect_FindField(field, buffer, size);
    if (result == -1 && context->lastError != 0 && context->lastError != LQF_ERR_KEY)
      damaged = true;
  } catch (const LqfError&) {
    damaged = true;
  }
  context->lastError = before;
  return result;
}

// Steps 1 to 7 of the check, under the header lock.
Outcome Examine(FileHandle* handle, const uint8_t* password, int32_t passwordLength) {
  std::array<uint8_t, kField3Buffer> field3{};
  bool damaged = false;
  int32_t n = LookUp(kProtectFieldKind, field3.data(), kField3Buffer, damaged);
  if (n == -2) n = kField3Buffer - 1;
  if (n <= 0) return damaged ? Outcome::ReadOnly : Outcome::Open;  // not protected, as far as seen

  std::array<uint8_t, kField4Buffer> field4{};
  LookUp(kProtectFieldCheck, field4.data(), kField4Buffer, damaged);
  const uint16_t stored = Bytes_Get16(field4.data());
  if (Protect_EntryCrc(field3.data(), n, &handle->headerImage[kProtectCheckOffset]) != stored)
    return Outcome::Refused;  // a damaged entry: no password opens it

  const uint8_t mask = Protect_BuildValues().passwordMask;
  bool match = password != nullptr && passwordLength != 0 && passwordLength == n - 1 &&
               passwordLength <= kProtectMaxPassword;
  for (int32_t i = 0; match && i < passwordLength; ++i)
    match = field3[static_cast<size_t>(1 + i)] == (password[i] ^ mask);

  const uint8_t kind = field3[0];
  Outcome outcome = Outcome::Open;
  if (!match) {
    if (kind == 0 || kind == 2) return Outcome::Refused;
    if (kind == 1 || kind == 3) outcome = Outcome::ReadOnly;
  }
  if (kind == 2 || kind == 3) {
    std::array<uint8_t, kField3Buffer - 1> text{};
    Cipher_Start(handle, text.data(), Protect_KeyText(field3.data(), text.data()));
  }
  return outcome;
}

// ---- Converting blocks -----------------------------------------------------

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
  // The journal keeps the block as it was; other handles learn of the change
  // through the counter.
  Journal_NoteRange(handle, segment, offset, static_cast<int32_t>(size));
  Header_Touch(handle);
  if (Os_WriteAt(descriptor, image.data(), size, offset) != static_cast<int64_t>(size))
    Frame_Raise(LQF_ERR_WRITE);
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
  for (int32_t key = 0; key <= handle->highestKey; ++key) {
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
    const int64_t entrySize = handle->keyLengths[static_cast<size_t>(key)] + 5;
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
  Dict_Count(handle);
}

}  // namespace

const ProtectValues& Protect_BuildValues() {
  static const ProtectValues values{static_cast<uint8_t>(LQF_PASSWORD_MASK),
                                    static_cast<uint16_t>(LQF_CRC_SEED)};
  return values;
}

uint16_t Protect_Crc16(uint16_t crc, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ kCrcPolynomial)
                       : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

uint16_t Protect_EntryCrc(const uint8_t* field3, int32_t n, const uint8_t* checkField) {
  const uint8_t count = static_cast<uint8_t>(n);
  uint16_t crc = Protect_Crc16(Protect_BuildValues().crcSeed, &count, 1);
  crc = Protect_Crc16(crc, field3, static_cast<size_t>(n));
  return Protect_Crc16(crc, checkField, kProtectCheckLength);
}

size_t Protect_KeyText(const uint8_t* field3, uint8_t* text) {
  size_t length = 0;
  while (length < kField3Buffer - 1 && field3[1 + length] != 0) {
    text[length] = field3[1 + length];
    ++length;
  }
  return length;
}

int32_t Protect_FindField(int32_t field, uint8_t* buffer, int32_t size) {
  std::array<uint8_t, kRecordBuffer> record;
  for (int32_t n = 1;; ++n) {
    // No further record: the chain ends (3) or cannot be followed (9).
    const int32_t length = Dict_Find(n, record.data(), kRecordBuffer, 1);
    if (length < 0) return -1;
    const int32_t held = std::min(length, kRecordBuffer);
    if (!Dict_IsProtection(record.data(), held)) continue;
    int32_t at = 0;
    int32_t fieldLength = 0;
    if (!Dict_Field(record.data(), held, field, &at, &fieldLength)) return 0;  // missing
    const int32_t present = std::min(fieldLength, held - at);
    const int32_t copied = std::min(present, std::max(size, 0));
    if (copied > 0) std::copy_n(record.data() + at, copied, buffer);
    return fieldLength > size ? -2 : fieldLength;
  }
}

bool Protect_Check(FileHandle* handle, const void* password, int32_t passwordLength) {
  if (Bytes_Get32(&handle->headerImage[HDR_DICTIONARY_LINK]) == 0) return true;
  ThreadContext* context = Frame_GetContext();
  const int32_t savedError = context->lastError;
  Header_Lock(handle);
  const Outcome outcome = Examine(handle, static_cast<const uint8_t*>(password), passwordLength);
  Header_Unlock(handle);  // (nothing left to do when a lookup's raise ended the period)
  if (outcome == Outcome::Refused) return false;
  if (outcome == Outcome::ReadOnly) handle->stateFlags |= READ_ONLY_OPEN;
  // The walk's "no further record" is no error of the open.
  context->lastError = savedError;
  return true;
}

void Protect_Recipher(FileHandle* handle, const uint8_t* keyText, size_t keyLength) {
  Dict_CheckWriter(handle);
  Conversion conversion;
  conversion.from = Cipher_KeyOf(handle);
  Cipher_Schedule(conversion.to, keyText, keyLength, Cipher_BuildParams());  // empty: start -1
  // Changed blocks reach the file under the state they were read with.
  for (CacheBuffer* buffer = handle->cacheList; buffer != nullptr; buffer = buffer->next)
    if (buffer->dirty) Cache_WriteBack(buffer);
  Cache_Invalidate(handle);
  const bool same = Enciphered(conversion.from) == Enciphered(conversion.to) &&
                    (!Enciphered(conversion.to) || SameKey(conversion.from, conversion.to));
  if (!same) {
    if (handle->blockDataSize != 0) {
      ConvertBlocked(handle, conversion);
    } else {
      ConvertFixed(handle, conversion);
    }
  }
  Cipher_Install(handle, conversion.to);
}

int32_t Protect_Apply(FileHandle* handle, int32_t kind, const void* password, int32_t length) {
  Dict_CheckWriter(handle);
  CheckPassword(kind, password, length);
  CheckChain(handle);
  std::array<uint8_t, kField3Buffer> field3{};
  field3[0] = static_cast<uint8_t>(kind);
  const uint8_t mask = Protect_BuildValues().passwordMask;
  const auto* bytes = static_cast<const uint8_t*>(password);
  for (int32_t i = 0; i < length; ++i) field3[static_cast<size_t>(1 + i)] = bytes[i] ^ mask;
  std::array<uint8_t, kField3Buffer - 1> text{};
  const size_t textLength =
      (kind == 2 || kind == 3) ? Protect_KeyText(field3.data(), text.data()) : 0;
  // The entry first: it may need a new block, and a file that has no room for
  // it keeps its blocks as they are.
  const int32_t number = Dict_SetProtection(handle, kind, password, length);
  Protect_Recipher(handle, text.data(), textLength);
  return number;
}

int32_t Protect_Remove(FileHandle* handle) {
  Dict_CheckWriter(handle);
  CheckChain(handle);
  Protect_Recipher(handle, nullptr, 0);
  return Dict_RemoveProtection(handle);
}
