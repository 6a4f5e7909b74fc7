// header.cpp - reading the keyed file header's special fields: the magic, the
// little-endian change counter, its check bytes and the block size code.
#include "keyedfile/header.h"

#include <cstring>

HeaderKind FileHeader_Kind(const uint8_t* header) {
  // The view spans exactly 8 bytes, so the magic needs no terminating zero.
  std::string_view magic(reinterpret_cast<const char*>(header + HDR_MAGIC), 8);
  if (magic == kMagicKeyed1 || magic == kMagicKeyed2) return HeaderKind::Keyed;
  if (magic == kMagicIndexed1 || magic == kMagicIndexed2) return HeaderKind::Indexed;
  return HeaderKind::Unknown;
}

uint32_t FileHeader_GetCounter(const uint8_t* header) {
  const uint8_t* p = header + HDR_CHANGE_COUNTER;
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches an int's
  // sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Leaves the check bytes as they were; they match the new value only after
// FileHeader_SetCheckBytes.
void FileHeader_SetCounter(uint8_t* header, uint32_t value) {
  uint8_t* p = header + HDR_CHANGE_COUNTER;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool FileHeader_CheckBytesMatch(const uint8_t* header) {
  // Counter 0x04030201 is stored as 01 02 03 04, giving check bytes 01^03 = 02 and 02^04 = 06.
  return header[HDR_CHECK_BYTE_1] == (header[36] ^ header[38]) &&
         header[HDR_CHECK_BYTE_2] == (header[37] ^ header[39]);
}

void FileHeader_SetCheckBytes(uint8_t* header) {
  header[HDR_CHECK_BYTE_1] = static_cast<uint8_t>(header[36] ^ header[38]);
  header[HDR_CHECK_BYTE_2] = static_cast<uint8_t>(header[37] ^ header[39]);
}

int32_t FileHeader_BlockSize(const uint8_t* header) {
  // Code 3 gives 4096; 0xFF reads as -1 and gives 0, and 0x80..0xFE give negative sizes.
  return (static_cast<int8_t>(header[HDR_BLOCK_SIZE_CODE]) + 1) * 1024;
}
