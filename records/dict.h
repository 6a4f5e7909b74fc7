// dict.h - dictionary records of a keyed file: a chain of records kept apart
// from the data records, in dictionary blocks of their own, reached from the
// file header. The exports only read it (LQF_dict); the writing functions
// below are for the command-line tool.
//
// CHAIN
//
//   header[243..246] --> record 0 <--> record 1 <--> record 2 <--> ... (0 ends)
//
// Record 0 is the record the header's dictionary link names (0 = the file has
// no dictionary). Record n > 0 is reached from record 0 by n forward links,
// record n < 0 by -n backward links.
//
// ADDRESSES: block address + slot (1..255 in the low byte), as for stored
// records in the blocked format; in the fixed format the block lies at a
// multiple of 512, so its low byte is free for the slot too.
//
// DICTIONARY BLOCK (type 0xFB), the layout of a data block (storage/record.h):
//
//      | 0xFB | address | C | F | offset of slot 1 .. C | free gap | records |
//        0      1..4     5   6-7  8 ..
//
//   Slot n's record starts at block offset 6 + (offset of slot n); 0 marks an
//   empty slot. The records lie packed up to the end of the block, and
//   2 + 2C + F + (sum of the records' total lengths) = B - 6. Reading needs
//   only the slot count and the slot table; the writers below keep the whole
//   layout (and refuse, with 9, to change a block that does not have it).
//
// DICTIONARY RECORD (all numbers big-endian)
//
//    OFFSET   SIZE     DESCRIPTION
//       0       4      forward link: the next record's address, 0 = none
//       4       4      backward link: the previous record's address, 0 = none
//       8       2      total length T, these 10 bytes included
//      10    T - 10    data
//
// Dictionary blocks are never enciphered (keyedfile/cipher.h).
//
// LOOPS: a walk that comes back to a record it has already passed stops with
// error 9, whatever the record number asked for; no walk runs for ever.
//
// LONG RECORDS: the walk reports a data length as a signed 16-bit number. A
// record whose data is longer than 32767 bytes cannot be reported and is
// refused with error 9, like a record that does not fit its block. (Blocks
// are at most 8192 bytes in the files this library opens, so such a record
// cannot occur there; the rule is for Dict_CheckRecord's callers.)
#pragma once

#include <cstdint>

struct FileHandle;

// The fixed part of a dictionary record: forward link, backward link, total.
inline constexpr int kDictFixedPart = 10;
inline constexpr int kDictForward = 0;
inline constexpr int kDictBackward = 4;
inline constexpr int kDictTotal = 8;
// Longest data the walk's signed 16-bit result can report.
inline constexpr int32_t kDictMaxReported = 32767;

// LQF_dict on a keyed file (the export refuses views and indexed files
// itself): Header_Lock, Dict_Find(n, buffer, length, 0), Header_Unlock.
// Returns the record's data length; raises the walk's errors and 38.
int32_t Dict_Read(FileHandle* handle, int32_t recordNumber, void* buffer, int32_t length);

// The walk, on the thread's current handle, which the caller has validated
// and (keyed files) locked with Header_Lock. Copies record n's data into the
// first `length` bytes of `buffer` after filling them with zeros, and returns
// the data's full length (also when the buffer was smaller). A null buffer or
// a negative length counts as a length of 0: nothing is copied and the data
// length is still returned. The buffer is written only when the record is
// found. Errors:
//    3  the file has no dictionary; a link to follow before record n is 0
//    9  slot 0 in an address; a slot above the block's slot count; a slot
//       offset of 0 or less; a record that does not lie in its block or whose
//       total length is below 10; a record longer than kDictMaxReported; a
//       walk that comes back to a record it has passed (a loop)
//   11  a block that is not a dictionary block (also when it is cached), and
//       the other errors of Cache_Fetch (storage/cache.h), always raised.
// quiet 0: every error is raised. quiet 1: errors 3 and 9 are stored in the
// thread's lastError and -1 is returned, the call going on.
int16_t Dict_Find(int32_t n, void* buffer, int32_t length, int quiet);

// Where the record in `slot` lies in a dictionary block image of `blockSize`
// bytes: 0 with the record's block offset in `at` and its total length in
// `total`, or 9 (slot 0 or above the slot count, offset of 0 or less, the
// record not inside the block, T below 10, data longer than kDictMaxReported).
int32_t Dict_CheckRecord(const uint8_t* image, int32_t blockSize, int32_t slot, int32_t* at,
                         int32_t* total);

// Field `field` (numbered from 1) of record data made of fields, each a
// length byte followed by that many bytes: true with the field's first byte
// at data + *at and its length byte in *fieldLength (a damaged record may
// hold fewer of its bytes: size - *at at most); false when the data ends
// before the field's length byte (the record has fewer fields).
bool Dict_Field(const uint8_t* data, int32_t size, int32_t field, int32_t* at,
                int32_t* fieldLength);
// Whether record data is a protection entry: its first field is "EXT".
bool Dict_IsProtection(const uint8_t* data, int32_t size);

// ---- Writing (for the command-line tool) -----------------------------------
//
// No export writes dictionary records. These run on a keyed file's handle
// inside a header-lock period that the caller has taken (Header_Lock, or an
// exclusive handle), with the handle as the thread's current handle (as after
// Frame_CheckHandle); changed blocks and the header are written when the
// period ends (Header_Unlock). They raise:
//   17  a view, or no header-lock period (neither HEADER_LOCKED nor EXCLUSIVE)
//   18  an indexed file
//   35  a handle opened read-only (flag 0x200)
//   19  a handle the protection check made read-only
//    7  data longer than an empty dictionary block holds (B - 20 bytes), a
//       negative length, or a null pointer with a length above 0
//    3, 9, 11 as the walk (a chain that cannot be followed is not changed)
//    9  a dictionary block to change whose slot table, free count and records
//       do not fill it as the layout above says
// and the errors of the cache and of Space_AllocBlock (storage/space.h).
// Every check comes before the first change.

// The checks of the list above on the handle (17, 18, 35, 19), for the other
// writers of the tool (keyedfile/protect.h).
void Dict_CheckWriter(const FileHandle* handle);

// The number of records in the chain, walked forwards from record 0 (0 for a
// file without dictionary). Raises 9 for a chain that loops or a record that
// does not lie in its block, and the cache's errors. Changes nothing (no
// header-lock checks: any caller holding the header lock may use it).
int32_t Dict_Count(FileHandle* handle);

// Appends a record at the end of the chain: into the dictionary block of a
// record of the chain that has room (the last record's block first), else
// into a new dictionary block (Space_AllocBlock; in the blocked format its
// space map entry is 0xFB). The last record's forward link, or the header's
// dictionary link for the first record, names the new record. Returns the new
// record's number in the chain (0 for the first).
int32_t Dict_Append(FileHandle* handle, const void* data, int32_t length);

// Replaces the data of record n (counted as for Dict_Find), keeping its place
// in the chain: in place when it still fits its block, else moved to a block
// with room (the neighbours' links and the header's link follow it). Returns
// the record's address, which changes only when it moved.
int32_t Dict_Rewrite(FileHandle* handle, int32_t n, const void* data, int32_t length);

// Takes record n out of the chain: its neighbours are linked to each other
// (the header's link passes to its forward neighbour, or its backward one,
// when it named the record), its bytes leave the block, and a block left
// without records is freed (Space_FreeBlock).
void Dict_Remove(FileHandle* handle, int32_t n);

// ---- The protection entry (keyedfile/protect.h has the check) ---------------
//
// The entry is the first record, from record 1 on, whose first field is
// "EXT"; its data is a sequence of fields, each a length byte and that many
// bytes:
//
//      [3]["EXT"] [m][field 2] [1+L][kind, password XOR mask (L bytes)] [2][CRC, big-endian]
//
// Writes the protection entry for `kind` (0..3) and `password` (1 to 8
// bytes): field 3 = the kind and the masked password, field 4 = its CRC over
// the field and header bytes 232..235 (as they are now). An existing entry
// (records 1 onwards) is rewritten in its place, keeping its field 2 and any
// fields after field 4; otherwise a new entry is appended, after an empty
// record 0 when the file has no dictionary. Only the entry is written: the
// blocks of a file that holds records are enciphered or deciphered by
// Protect_Recipher (keyedfile/protect.h), or do both with Protect_Apply.
// Raises 17 for a kind outside 0..3 and 7 for a password of 0 or more than 8
// bytes (or a null pointer), besides the errors above. Returns the entry's
// record number.
int32_t Dict_SetProtection(FileHandle* handle, int32_t kind, const void* password, int32_t length);

// Removes every protection entry among records 1 onwards (a second one would
// otherwise take over); returns how many were removed.
int32_t Dict_RemoveProtection(FileHandle* handle);
