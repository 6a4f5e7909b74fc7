// cipher.h - the block cipher of protected files: a byte permutation chained
// through an 8-byte state, applied to the contents of key and data blocks
// (after the 5-byte block header) when the handle's cipherStart is above 0.
// Each block is enciphered afresh: nothing carries over between blocks.
//
// KEY SCHEDULE (key text K, 1 byte or more; an empty K gives no cipher)
//
//   state  = the 8 bytes of the seed text;  mask = 0
//   for i = 0 .. 31:  c = K[i mod |K|];  mask ^= c;
//                     state[i mod 8] = state[i mod 8] (XOR, +, -)[i mod 3] c   (8-bit)
//   start  = (state[1] + state[2] + state[3]) mod 8
//   table  = identity;  a = mask
//   for l = 0 .. 255:  p = ((a + l) * multiplier 1) mod 256;  swap table[l], table[p];
//                      a = (a * multiplier 2) mod 256
//   inverse[table[x]] = x
//
// ENCIPHER (s = a copy of state, j = start; for each byte x)
//
//   p = table[x];  s[j] ^= p;  out = s[j] ^ mask;  j = (p + s[p mod 8]) mod 8
//
// DECIPHER (s = a copy of state, j = start; for each byte y)
//
//   v = s[j];  q = y ^ v ^ mask;  s[j] = v ^ q;  out = inverse[q];  j = (q + s[q mod 8]) mod 8
//
// Both directions leave s[j] with the same value and choose the same next j,
// so deciphering an enciphered range gives back the plain bytes.
//
// The seed text and the two multipliers are build settings (CMake cache
// variables LQF_CIPHER_SEED_TEXT, LQF_CIPHER_MULTIPLIER_1 and _2): files
// enciphered by one build are read only by a build with the same values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct FileHandle;

// The fixed values the key schedule uses.
struct CipherParams {
  std::array<uint8_t, 8> seedText{};
  uint8_t multiplier1 = 0;
  uint8_t multiplier2 = 0;
};

// The values this build was made with.
const CipherParams& Cipher_BuildParams();

// A cipher state apart from any handle (the file-wide re-encipherment of
// keyedfile/protect.h builds the new one here before the handle takes it).
struct CipherKey {
  std::array<uint8_t, 8> state{};
  int32_t start = 0;  // 0..7, or -1 for an empty key text
  uint8_t mask = 0;
  std::array<uint8_t, 256> table{};
  std::array<uint8_t, 256> inverse{};
};

// The key schedule into `key`. An empty key text sets start to -1 and leaves
// the rest of `key` unchanged.
void Cipher_Schedule(CipherKey& key, const uint8_t* text, size_t length,
                     const CipherParams& params);
// The two directions with a CipherKey, in place; nothing happens when its
// start is -1. (The cache's rule, "enciphered only when start is above 0",
// is the caller's to apply.)
void Cipher_EncipherKey(const CipherKey& key, uint8_t* bytes, size_t length);
void Cipher_DecipherKey(const CipherKey& key, uint8_t* bytes, size_t length);

// The key schedule on a handle with the build's values: cipherState,
// cipherStart, cipherMask and the two tables (allocated, 512 bytes in one
// block, when the handle has none; error 8 when no memory is left). An empty
// key text sets cipherStart to -1 and does nothing else.
void Cipher_Start(FileHandle* handle, const uint8_t* text, size_t length);
// Gives the handle the cipher state `key` (tables allocated as above), or,
// for a key whose start is -1, no cipher at all (tables freed, cipherStart
// 0, as in a handle that never ran the schedule).
void Cipher_Install(FileHandle* handle, const CipherKey& key);
// The handle's cipher state as a CipherKey (start 0 and identity tables for a
// handle without tables).
CipherKey Cipher_KeyOf(const FileHandle* handle);

// In place with the handle's cipher state; both do nothing when cipherStart
// is -1 or the handle has no tables. The block cache calls them only for key
// and data blocks and only when cipherStart is above 0.
void Cipher_Encipher(const FileHandle* handle, uint8_t* bytes, size_t length);
void Cipher_Decipher(const FileHandle* handle, uint8_t* bytes, size_t length);
// Frees the permutation tables and clears both pointers (close).
void Cipher_Free(FileHandle* handle);
