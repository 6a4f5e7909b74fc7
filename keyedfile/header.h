// header.h - the keyed file header: the single definition of every field.
//
// A keyed file begins with 512 bytes of header area; blocks and records begin
// at file offset 512.
//
//   offset size  field
//   ------ ----  -----------------------------------------------------------
//        0    8  magic: "[Tzrkey]" / "[Hwokey]" (keyed), "[Tzrind]" / "[Hwoind]" (indexed)
//        8    2  maximum data length (signed; 0 = key area only)
//       10    4  maximum record count (0 = unlimited)
//       14    4  record count
//       18    2  key area length (signed)
//       20    4  (not used; written back as read)
//       24    4  blocked: data-space hint      fixed: deleted-record chain head
//       28    4  blocked: free-block hint      fixed: free-block chain head
//       32    4  end address: what the next block appended gets
//       36    4  change counter, LEAST significant byte first (the only such field)
//       40   64  16 key root block addresses (key k at 40 + 4k; 0 = empty tree)
//      104  128  key descriptor table: 32 entries of 4 bytes, ended by 0xFF
//      232    4  check field (part of a protected file's password check)
//      236    4  (not used)
//      240    1  block size code: block size = (code + 1) * 1024, code signed
//      241    1  file flags (FILE_*)
//      242    1  fill percentage (signed)
//      243    4  dictionary link: first dictionary record, 0 = none
//      247    1  separator byte (with FILE_OWN_SEPARATOR)
//      248    1  highest segment file number, 0 = none
//      249    4  last automatic number
//      253    1  check byte 1 = byte 36 XOR byte 38 (with FILE_CHECK_BYTES)
//      254    1  check byte 2 = byte 37 XOR byte 39
//      255    1  file flags 2 (FILE2_*)
//      256  256  second header block: descriptor entries 33..96 (with FILE_SECOND_BLOCK)
//
// Descriptor entries, 4 bytes each:
//   segment:   [key number | offset bits 8..11 << 4] [field] [offset bits 0..7]
//              [length bits 0..6 | 0x80 descending]
//   extension: [0xFE] [flags low] [flags high] [null-value byte]  (of the preceding segment)
//   end:       [0xFF] ...
// A table whose first entry has length byte 0 stands for one default segment:
// key 0 over the whole key area (field 255, offset 0, the key area length's
// low byte).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int kHeaderSize = 256;
inline constexpr int kHeaderAreaSize = 512;

// Field offsets.
inline constexpr int HDR_MAGIC = 0;
inline constexpr int HDR_MAX_DATA_LENGTH = 8;
inline constexpr int HDR_MAX_RECORDS = 10;
inline constexpr int HDR_RECORD_COUNT = 14;
inline constexpr int HDR_KEY_AREA_LENGTH = 18;
inline constexpr int HDR_DATA_HINT = 24;  // blocked; fixed: deleted-record chain
inline constexpr int HDR_FREE_HINT = 28;  // blocked; fixed: free-block chain
inline constexpr int HDR_END_ADDRESS = 32;
inline constexpr int HDR_CHANGE_COUNTER = 36;
inline constexpr int HDR_KEY_ROOTS = 40;
inline constexpr int HDR_DESCRIPTORS = 104;
inline constexpr int HDR_DESCRIPTORS_END = 232;
inline constexpr int HDR_CHECK_FIELD = 232;
inline constexpr int HDR_BLOCK_SIZE_CODE = 240;
inline constexpr int HDR_FILE_FLAGS = 241;
inline constexpr int HDR_FILL_PERCENT = 242;
inline constexpr int HDR_DICTIONARY_LINK = 243;
inline constexpr int HDR_SEPARATOR = 247;
inline constexpr int HDR_HIGHEST_SEGMENT = 248;
inline constexpr int HDR_LAST_AUTO_NUMBER = 249;
inline constexpr int HDR_CHECK_BYTE_1 = 253;
inline constexpr int HDR_CHECK_BYTE_2 = 254;
inline constexpr int HDR_FILE_FLAGS_2 = 255;
inline constexpr int HDR_SECOND_BLOCK = 256;

inline constexpr int kDescriptorEntries = 32;   // in the header itself
inline constexpr int kSecondBlockEntries = 64;  // in the second header block
inline constexpr uint8_t DESC_EXTENSION = 0xFE;
inline constexpr uint8_t DESC_END = 0xFF;

// File flags (header byte 241).
inline constexpr uint8_t FILE_BLOCKED = 0x01;        // records in data blocks
inline constexpr uint8_t FILE_SECOND_BLOCK = 0x02;   // more descriptors at offset 256
inline constexpr uint8_t FILE_PAD_SEGMENTS = 0x04;   // key segments are fixed-width
inline constexpr uint8_t FILE_OWN_SEPARATOR = 0x08;  // byte 247 replaces separator 138
inline constexpr uint8_t FILE_LENGTH_CODED = 0x10;   // fields are length-coded
inline constexpr uint8_t FILE_CHECK_BYTES = 0x40;    // check bytes 253/254 maintained

// File flags 2 (header byte 255).
inline constexpr uint8_t FILE2_COMPRESSED = 0x01;
inline constexpr uint8_t FILE2_ALWAYS_LOCK = 0x08;   // no optimistic reads; updates re-store
inline constexpr uint8_t FILE2_FORCE_RELOAD = 0x20;  // first comparison reports a change

inline constexpr int32_t kDefaultSeparator = 138;

inline constexpr std::string_view kMagicKeyed1 = "[Tzrkey]";
inline constexpr std::string_view kMagicKeyed2 = "[Hwokey]";
inline constexpr std::string_view kMagicIndexed1 = "[Tzrind]";
inline constexpr std::string_view kMagicIndexed2 = "[Hwoind]";

enum class HeaderKind { Keyed, Indexed, Unknown };
HeaderKind FileHeader_Kind(const uint8_t* header);

// The change counter at offset 36, least significant byte first.
uint32_t FileHeader_GetCounter(const uint8_t* header);
void FileHeader_SetCounter(uint8_t* header, uint32_t value);

// Whether the check bytes agree with the change counter.
bool FileHeader_CheckBytesMatch(const uint8_t* header);
// Sets the check bytes from the change counter.
void FileHeader_SetCheckBytes(uint8_t* header);

// Block size from the header's size code (signed byte): (code + 1) * 1024.
int32_t FileHeader_BlockSize(const uint8_t* header);
