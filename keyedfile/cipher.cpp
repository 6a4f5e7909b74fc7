// cipher.cpp - enciphering and deciphering block contents of protected files.
#include "keyedfile/cipher.h"

#include <array>

#include "frame/frame.h"
#include "keyedfile/handle.h"

void Cipher_Encipher(const FileHandle* handle, uint8_t* bytes, size_t length) {
  if (handle->cipherStart < 0 || handle->cipherTable == nullptr) return;
  std::array<uint8_t, 8> state = handle->cipherState;
  int j = handle->cipherStart;
  for (size_t i = 0; i < length; ++i) {
    uint8_t p = handle->cipherTable[bytes[i]];
    state[j] ^= p;
    bytes[i] = state[j] ^ handle->cipherMask;
    j = (p + state[p % 8]) % 8;
  }
}

void Cipher_Decipher(const FileHandle* handle, uint8_t* bytes, size_t length) {
  if (handle->cipherStart < 0 || handle->cipherInverse == nullptr) return;
  std::array<uint8_t, 8> state = handle->cipherState;
  int j = handle->cipherStart;
  for (size_t i = 0; i < length; ++i) {
    uint8_t v = state[j];
    uint8_t q = bytes[i] ^ v ^ handle->cipherMask;
    state[j] = v ^ q;
    bytes[i] = handle->cipherInverse[q];
    j = (q + state[q % 8]) % 8;
  }
}

void Cipher_Free(FileHandle* handle) {
  // One allocation of 512 bytes: the table, then its inverse.
  Frame_Free(handle->cipherTable);
  handle->cipherTable = nullptr;
  handle->cipherInverse = nullptr;
}
