// cipher.h - the block cipher of protected files: a byte permutation chained
// through an 8-byte state, applied to the contents of key and data blocks
// (after the 5-byte block header) when the handle's cipherStart is above 0.
// Each block is enciphered afresh: nothing carries over between blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileHandle;

// In place; both do nothing when cipherStart is -1.
void Cipher_Encipher(const FileHandle* handle, uint8_t* bytes, size_t length);
void Cipher_Decipher(const FileHandle* handle, uint8_t* bytes, size_t length);
// Frees the permutation tables (close).
void Cipher_Free(FileHandle* handle);
