// protect.h - protected files: the protection entry in a file's dictionary,
// the password check at open (records/protectcheck.h), and the cipher state
// of enciphered files.
//
// PROTECTION ENTRY: the first dictionary record, from record 1 on (record 0 is
// never searched), whose first field is "EXT" (records/dict.h). Its data is a
// sequence of fields, each a length byte and that many bytes, numbered from 1:
//
//   field 1  "EXT"
//   field 2  not used by this library
//   field 3  byte 0: the kind; bytes 1..L: the password, each byte XOR the
//            password mask (L at most 8)
//   field 4  2 bytes: CRC-16, big-endian
//
//   kind   password does not match     blocks enciphered
//     0    refused, error 31           no
//     1    handle read-only            no
//     2    refused, error 31           yes
//     3    handle read-only            yes
//   other  no effect                   no
//
// CHECK: CRC-16 in the reflected form of polynomial 0xA001 (CRC-16/ARC
// update, no final XOR) from the CRC seed over n + 1 bytes (n, then the n
// bytes of field 3) and on over header bytes 232..235; it must equal field 4.
// A damaged entry refuses every password with 31.
//
// The password mask and the CRC seed are build settings (CMake cache variables
// LQF_PASSWORD_MASK and LQF_CRC_SEED), like the cipher's seed text and
// multipliers (keyedfile/cipher.h): files protected by one build open only
// with a build that uses the same four values. The protection keeps casual
// readers out; it is not encryption: the stored password is only masked and
// the cipher is a byte permutation chained through 8 bytes of state.
#pragma once

#include <cstddef>
#include <cstdint>

// The entry's name (field 1) and the fields the check reads.
inline constexpr char kProtectName[] = "EXT";
inline constexpr int kProtectFieldKind = 3;
inline constexpr int kProtectFieldCheck = 4;
inline constexpr int kProtectMaxPassword = 8;
// Field 3 is looked up into 10 bytes: the kind and up to 9 password bytes.
inline constexpr int kProtectField3Room = 10;
// Header bytes included in the CRC.
inline constexpr int kProtectCheckOffset = 232;
inline constexpr int kProtectCheckLength = 4;

// The values of the check this build was made with.
struct ProtectValues {
  uint8_t passwordMask = 0;
  uint16_t crcSeed = 0;
};
const ProtectValues& Protect_BuildValues();

// One CRC-16/ARC update over `length` bytes, from `crc`.
uint16_t Protect_Crc16(uint16_t crc, const uint8_t* bytes, size_t length);
// The check value of an entry: from the build's seed over n (one byte), the
// n bytes of field 3, then the 4 header bytes at `checkField`.
uint16_t Protect_EntryCrc(const uint8_t* field3, int32_t n, const uint8_t* checkField);

// The key text of a protection entry from the 10 bytes field 3 was looked up
// into (zero-filled beyond the field): its bytes from byte 1 up to the first
// zero byte, at most 9, copied to `text`. Returns the text's length.
size_t Protect_KeyText(const uint8_t* field3, uint8_t* text);
