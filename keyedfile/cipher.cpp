// cipher.cpp - the key schedule, and enciphering and deciphering block
// contents of protected files.
#include "keyedfile/cipher.h"

#include <cstring>

#include "frame/frame.h"
#include "keyedfile/handle.h"

// The build settings (top-level CMakeLists.txt) arrive as compile definitions.
#if !defined(LQF_CIPHER_SEED_TEXT) || !defined(LQF_CIPHER_MULTIPLIER_1) || \
    !defined(LQF_CIPHER_MULTIPLIER_2)
#error "LQF_CIPHER_SEED_TEXT and LQF_CIPHER_MULTIPLIER_1/2 are set by CMakeLists.txt"
#endif
// Turns a password text into key material and uses it to encipher and decipher bytes in place with
// a keyed byte table and a feedback state. Cipher_Schedule fills a CipherKey from the text and the
// build parameters; Cipher_Install copies that key into a file handle, and Cipher_KeyOf copies it
// back out. The two loops serve both forms, reached through the Key functions for a CipherKey and
// through Cipher_Encipher and Cipher_Decipher for a handle. A handle needs its key installed
// first, because without tables its bytes pass through unchanged.
static_assert(sizeof(LQF_CIPHER_SEED_TEXT) == 9, "LQF_CIPHER_SEED_TEXT must be 8 characters");
// The multipliers are later cast to uint8_t, which would silently cut a larger value.
static_assert(LQF_CIPHER_MULTIPLIER_1 >= 0 && LQF_CIPHER_MULTIPLIER_1 <= 255,
              "LQF_CIPHER_MULTIPLIER_1 must be 0..255");
static_assert(LQF_CIPHER_MULTIPLIER_2 >= 0 && LQF_CIPHER_MULTIPLIER_2 <= 255,
              "LQF_CIPHER_MULTIPLIER_2 must be 0..255");

namespace {

constexpr int kScheduleRounds = 32;
constexpr size_t kTableSize = 256;

CipherParams BuildParams() {
  CipherParams params;
  // Copies the eight characters without the literal's terminating zero.
  std::memcpy(params.seedText.data(), LQF_CIPHER_SEED_TEXT, params.seedText.size());
  params.multiplier1 = static_cast<uint8_t>(LQF_CIPHER_MULTIPLIER_1);
  params.multiplier2 = static_cast<uint8_t>(LQF_CIPHER_MULTIPLIER_2);
  return params;
}

// The two loops, on the raw parts of a state (a handle's or a CipherKey's).
void Encipher(const std::array<uint8_t, 8>& state, int32_t start, const uint8_t* table,
              uint8_t mask, uint8_t* bytes, size_t length) {
  // Working on a copy makes every call start from the same state, so a run of bytes must be
  // deciphered from the same first byte at which its enciphering began.
  std::array<uint8_t, 8> s = state;
  unsigned j = static_cast<unsigned>(start) & 7u;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t p = table[bytes[i]];
    s[j] ^= p;
    bytes[i] = s[j] ^ mask;
    // The next slot depends on the substituted byte and the state already updated with it, so this
    // must follow the XOR above.
    j = (p + s[p & 7u]) & 7u;
  }
}

void Decipher(const std::array<uint8_t, 8>& state, int32_t start, const uint8_t* inverse,
              uint8_t mask, uint8_t* bytes, size_t length) {
  std::array<uint8_t, 8> s = state;
  unsigned j = static_cast<unsigned>(start) & 7u;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t v = s[j];
    // Recovers the substituted byte, from which the state then advances as in Encipher. With slot
    // 0x10, mask 0xFF and substituted byte 0x03, enciphering stores 0x13 in the slot and writes
    // 0xEC; here 0xEC ^ 0x10 ^ 0xFF gives 0x03 again.
    const uint8_t q = bytes[i] ^ v ^ mask;
    s[j] = v ^ q;
    bytes[i] = inverse[q];
    j = (q + s[q & 7u]) & 7u;
  }
}

void EnsureTables(FileHandle* handle) {
  if (handle->cipherTable != nullptr) return;
  // One block: the permutation, then its inverse.
  auto* tables = static_cast<uint8_t*>(Frame_Alloc(2 * kTableSize));
  handle->cipherTable = tables;
  // Points into the same block, so only cipherTable may be freed.
  handle->cipherInverse = tables + kTableSize;
}

}  // namespace

const CipherParams& Cipher_BuildParams() {
  static const CipherParams params = BuildParams();
  return params;
}

void Cipher_Schedule(CipherKey& key, const uint8_t* text, size_t length,
                     const CipherParams& params) {
  if (length == 0 || text == nullptr) {
    // A negative start marks a key that enciphers nothing; the other fields are left as they were.
    key.start = -1;
    return;
  }
  key.state = params.seedText;
  key.mask = 0;
  for (int i = 0; i < kScheduleRounds; ++i) {
    // A short text repeats and bytes past the 32nd have no effect.
    const uint8_t c = text[static_cast<size_t>(i) % length];
    key.mask ^= c;
    uint8_t& s = key.state[static_cast<size_t>(i % 8)];
    switch (i % 3) {
      case 0:
        s ^= c;
        break;
      case 1:
        s = static_cast<uint8_t>(s + c);
        break;
      default:
        s = static_cast<uint8_t>(s - c);
        break;
    }
  }
  // The sum is taken as int before the remainder: 200, 100 and 10 give 310 % 8 = 6.
  key.start = (key.state[1] + key.state[2] + key.state[3]) % 8;
  for (size_t x = 0; x < kTableSize; ++x) key.table[x] = static_cast<uint8_t>(x);
  unsigned a = key.mask;
  for (unsigned l = 0; l < kTableSize; ++l) {
    const unsigned p = ((a + l) * params.multiplier1) % kTableSize;
    // Swapping keeps the table a permutation whatever the multipliers, which the inverse built
    // below relies on.
    std::swap(key.table[l], key.table[p]);
    a = (a * params.multiplier2) % kTableSize;
  }
  for (size_t x = 0; x < kTableSize; ++x) key.inverse[key.table[x]] = static_cast<uint8_t>(x);
}

void Cipher_EncipherKey(const CipherKey& key, uint8_t* bytes, size_t length) {
  if (key.start < 0) return;
  Encipher(key.state, key.start, key.table.data(), key.mask, bytes, length);
}

void Cipher_DecipherKey(const CipherKey& key, uint8_t* bytes, size_t length) {
  if (key.start < 0) return;
  Decipher(key.state, key.start, key.inverse.data(), key.mask, bytes, length);
}

void Cipher_Start(FileHandle* handle, const uint8_t* text, size_t length) {
  if (length == 0 || text == nullptr) {
    handle->cipherStart = -1;
    return;
  }
  CipherKey key;
  Cipher_Schedule(key, text, length, Cipher_BuildParams());
  Cipher_Install(handle, key);
}

void Cipher_Install(FileHandle* handle, const CipherKey& key) {
  if (key.start < 0) {
    // With start set to 0 here, the null tables are what make the handle's calls leave bytes
    // alone.
    Cipher_Free(handle);
    handle->cipherState = {};
    handle->cipherStart = 0;
    handle->cipherMask = 0;
    return;
  }
  EnsureTables(handle);
  handle->cipherState = key.state;
  handle->cipherStart = key.start;
  handle->cipherMask = key.mask;
  std::memcpy(handle->cipherTable, key.table.data(), kTableSize);
  std::memcpy(handle->cipherInverse, key.inverse.data(), kTableSize);
}

CipherKey Cipher_KeyOf(const FileHandle* handle) {
  CipherKey key;
  key.state = handle->cipherState;
  key.start = handle->cipherStart;
  key.mask = handle->cipherMask;
  if (handle->cipherTable != nullptr) {
    std::memcpy(key.table.data(), handle->cipherTable, kTableSize);
    std::memcpy(key.inverse.data(), handle->cipherInverse, kTableSize);
  } else {
    for (size_t x = 0; x < kTableSize; ++x) key.table[x] = key.inverse[x] = static_cast<uint8_t>(x);
    if (key.start > 0) key.start = 0;  // no tables: nothing is enciphered
  }
  return key;
}

void Cipher_Encipher(const FileHandle* handle, uint8_t* bytes, size_t length) {
  if (handle->cipherStart < 0 || handle->cipherTable == nullptr) return;
  Encipher(handle->cipherState, handle->cipherStart, handle->cipherTable, handle->cipherMask, bytes,
           length);
}

void Cipher_Decipher(const FileHandle* handle, uint8_t* bytes, size_t length) {
  if (handle->cipherStart < 0 || handle->cipherInverse == nullptr) return;
  Decipher(handle->cipherState, handle->cipherStart, handle->cipherInverse, handle->cipherMask,
           bytes, length);
}

void Cipher_Free(FileHandle* handle) {
  // One allocation of 512 bytes: the table, then its inverse.
  Frame_Free(handle->cipherTable);
  handle->cipherTable = nullptr;
  handle->cipherInverse = nullptr;
}
