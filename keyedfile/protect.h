// protect.h - protected files: the protection entry in a file's dictionary,
// the password check at open, and the cipher state of enciphered files.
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

struct FileHandle;

// The entry's name (field 1) and the fields the check reads.
inline constexpr char kProtectName[] = "EXT";
inline constexpr int kProtectFieldKind = 3;
inline constexpr int kProtectFieldCheck = 4;
inline constexpr int kProtectMaxPassword = 8;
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

// The protection check of a freshly opened keyed file (linked already, the
// thread's current handle): true to go on (possibly marked read-only, or with
// a cipher state), false when the file is refused (the open then closes the
// handle and fails with 31). A file whose dictionary link is 0 is passed at
// once; otherwise the check runs in a header-lock period of its own. A
// dictionary that cannot be followed up to a protection entry (a chain that
// breaks off or loops, 9; a block that is not a dictionary block or cannot be
// read) has no entry to find, as the quiet dictionary walk reports it: the
// file opens as unprotected, so that a damaged file can still be opened and
// checked. (This is no weaker than the protection itself: whoever can damage
// the chain can clear the header's link.) A header lock that cannot be had
// (38) or no memory for the cipher tables (8) is raised (std::bad_alloc for
// the tables), the header-lock period ended already; the open then closes
// the handle. The thread's lastError is left as it was when the file opens.
bool Protect_Check(FileHandle* handle, const void* password, int32_t passwordLength);

// The field lookup: field `field` of the first "EXT" record among dictionary
// records 1, 2, 3 ... of the thread's current handle (header lock held by the
// caller). Copies min(field length, size) bytes into `buffer` and returns the
// field's length; -2 when the field is longer than the buffer (which then
// holds its first bytes); -1 when no further dictionary record can be reached
// (the walk's 3, or its 9 for a chain that breaks off or loops, left in the
// thread's lastError). An "EXT" record with fewer fields than `field`
// answers 0 (the field is missing; nothing copied), and a field whose length
// byte runs past the record's end answers that length with the bytes the
// record holds. A dictionary block the cache refuses raises (storage/cache.h).
int32_t Protect_FindField(int32_t field, uint8_t* buffer, int32_t size);

// The key text of a protection entry from the 10 bytes field 3 was looked up
// into (zero-filled beyond the field): its bytes from byte 1 up to the first
// zero byte, at most 9, copied to `text`. Returns the text's length.
size_t Protect_KeyText(const uint8_t* field3, uint8_t* text);

// ---- For the command-line tool ---------------------------------------------
//
// These run on a keyed file's handle inside a header-lock period the caller
// has taken (as the dictionary writers of records/dict.h, with their errors
// 17, 18, 35, 19) and should be used with the file open on this handle alone
// (an exclusive open): other handles keep the cipher state of their own open.
// A failure part way through leaves the file partly converted.

// Converts every key and data block of the file in place, from the handle's
// cipher state to the one `keyText` gives (empty: none), and gives the
// handle the new state. Blocked format: every block of every segment file;
// fixed format: the blocks of every key tree and of the free-block chain.
// Only blocks of type 0xFE and 0x80 change, and a state is applied only when
// its start is above 0, as the cache does; nothing is converted when the two
// states encipher alike. Changed blocks held in the cache are written first
// (under the old state); the cache is emptied; the change counter advances.
// Before the first block is written every block to convert is found: this
// raises 10 for a block that cannot be read, and in the fixed format 9 for a
// tree or chain that names a place outside the file or a key block whose
// entries overrun it, 11 for a tree block that is not a key block (a block
// reached twice is converted once). Writing raises 19.
void Protect_Recipher(FileHandle* handle, const uint8_t* keyText, size_t keyLength);

// lqf protect: writes the entry (Dict_SetProtection), then converts the
// blocks to the cipher of `kind` and `password` (kinds 2 and 3: the key text
// of the new entry; kinds 0 and 1: none). The whole dictionary chain is
// walked first: one that cannot be followed (9 ...) stops it before any
// change. Raises 17 for a kind outside 0..3 and 7 for a password of 0 or more
// than 8 bytes. Returns the entry's record number.
int32_t Protect_Apply(FileHandle* handle, int32_t kind, const void* password, int32_t length);
// lqf unprotect: deciphers every block, then removes every protection entry
// (the chain is walked first, as above). Returns the number of entries
// removed.
int32_t Protect_Remove(FileHandle* handle);
