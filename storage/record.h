// record.h - stored records: how a record of a keyed file is laid out, where
// it lives in each of the two storage formats, and how it is read into the
// handle's record image, piece by piece when its data continues.
//
// A keyed file keeps each record once, as a stored record, and finds it by its
// RecordAddress; the key trees hold those addresses. The header fixes the
// format: the blocked format (header byte 241, bit 0) keeps records inside
// data blocks of the file's block size B, several to a block; the fixed format
// keeps every record in a slot of its own at a file offset. The handle's
// blockDataSize is B - 6 in the blocked format and 0 in the fixed format.
//
// Symbols used below:
//
//   K   keyAreaLength (header bytes 18-19)
//   M   maxDataLength (header bytes 8-9): the most data bytes one stored
//       record holds
//   R   recordImageSize: K + 3 + M, + 4 in the blocked format, + 1 in a
//       compressed file, at least 5. The size of each record image buffer and,
//       in the fixed format, of every record slot.
//
// STORED RECORD
//
// All numbers are big-endian.
//
//    OFFSET      SIZE    DESCRIPTION
//       0          1     Bits 0-6: key area length, 0 to K.
//                        Bit 7: this is a continuation piece.
//       1          K     Key area.
//     K + 1        2     Bits 0-14: data length D. Bit 15: another piece follows.
//     K + 3        D     Data. In a compressed file: D bytes of run-length codes
//                        (storage/rle.h) in place of the data.
//     K + 3 + D    4     Only with bit 15 of the length: RecordAddress of the
//                        next piece.
//
// The stored size of a record is K + 3 + D, plus 4 when it continues.
//
// RECORD CHAIN (blocked format only)
//
// Data longer than M is stored as a chain of pieces. The first piece is the
// record itself, holding the first M data bytes; every further piece holds up
// to M more, carries the record's key area with bit 7 of byte 0 set (reading
// in storage order skips such pieces), and is linked from the piece before it
// by the 4-byte next address:
//
//      record                  piece                   piece
//      |---------------|       |---------------|       |---------------|
//      | key | D | data|  +--->|0x80|key|D|data|  +--->|0x80|key|D|data|
//      | 0x8000  | next|--+    | 0x8000   |next|--+    | (no next)     |
//      |---------------|       |---------------|       |---------------|
//
// DATA BLOCK (blocked format), B bytes, type 0x80
//
//      |--------------------|
//      | 0x80 | address     |  bytes 0..4: type, the block's own address
//      |--------------------|
//      | C                  |  byte 5: slot count, the highest slot in use (0..255)
//      | F                  |  bytes 6..7: free byte count
//      | offset of slot 1   |  bytes 8..9
//      | ...                |
//      | offset of slot C   |  bytes 6+2C..7+2C; 0 marks an empty slot
//      |--------------------|
//      | free gap           |  F bytes, from offset 8 + 2C
//      |--------------------|
//      | stored records     |  packed without gaps up to the end of the block
//      |--------------------|
//
// Slot offsets count from block offset 6: the record of slot n starts at block
// offset 6 + (offset of slot n). The lowest record lies at L = 2 + 2C + F, and
//
//      2 + 2C + F + (sum of the stored sizes of the block's records) = B - 6.
//
// A new data block has C = 0 and F = B - 8. A data block's address has a low
// byte of 0, and the record in slot n has the address (block address + n).
// Slots run from 1 to 255; slot 0 is never used, and a block with C = 255
// takes no new records.
//
// FIXED FORMAT
//
// A record occupies a slot of R bytes at a file offset, which is its
// RecordAddress: the stored record, then zero bytes up to R. A slot whose
// first byte is 0xFF holds a deleted-record stub. Fixed-format records never
// continue and are never compressed, whatever the header's compression flag.
//
// THE RECORD IMAGE
//
// A read leaves the piece it read in the handle's recordImage (R bytes) in
// stored-record layout, with bit 15 of the length field cleared and, in a
// compressed file, the data expanded; the rest of the image is zero. Beside
// it: pieceData and pieceLength (the piece's data), continuation (the next
// piece's address, 0 when none) and lastPieceAddress (the piece's address).
#pragma once

#include <cstdint>

struct FileHandle;

// Stored record: byte 0 and the length field.
inline constexpr uint8_t RECORD_KEY_LENGTH_MASK = 0x7F;  // bits 0-6 of byte 0
inline constexpr uint8_t RECORD_PIECE = 0x80;            // bit 7: a continuation piece
inline constexpr uint16_t RECORD_LENGTH_MASK = 0x7FFF;   // bits 0-14 of the length field
inline constexpr uint16_t RECORD_CONTINUES = 0x8000;     // bit 15: another piece follows
inline constexpr int kRecordFixedPart = 3;               // byte 0 and the length field
inline constexpr int kNextPieceSize = 4;                 // the next-piece address
// First byte of a fixed-format slot that holds a deleted-record stub.
inline constexpr uint8_t RECORD_DELETED = 0xFF;

// Data block: the fields after the common block header.
inline constexpr int kDataSlotCount = 5;   // C, 1 byte
inline constexpr int kDataFreeCount = 6;   // F, 2 bytes
inline constexpr int kDataOffsetBase = 6;  // slot offsets count from here
inline constexpr int kDataMaxSlot = 255;
// Block offset of slot n's 2-byte offset (n = 1 .. C).
constexpr int Record_SlotAt(int slot) {
  return kDataOffsetBase + 2 * slot;
}

// ---- Reading ---------------------------------------------------------------
//
// A nonzero result below is an error number the caller receives and decides
// on; the errors noted as raised end the call (Frame_Raise). None of them
// allocates memory, and none reads or writes outside the block being read or
// the R bytes of recordImage, whatever the file contains.

// Reads the stored record (or continuation piece) at address a into the
// handle's recordImage. a > 0 locks the record first (storage/reclock.h);
// a < 0 reads the record at -a without locking. In a file whose records have
// no data (M = 0) it returns an empty piece without reading anything.
// Returns 0, or the error of the format's read, or
//   12  the key area length in byte 0 is above K,
//   13  the data length is above M.
// On success recordImage, pieceData, pieceLength, continuation and
// lastPieceAddress describe the piece read.
int32_t Record_Read(FileHandle* handle, int32_t a);

// The blocked-format read of Record_Read (no M = 0 shortcut, no zero fill of
// the image, no key-area or M checks). a > 0 takes a 1-byte record lock,
// raising 23 when the record stays busy. Returns 0, or
//    3  slot 0, block not a data block, slot above C, empty slot (a deleted
//       record);
// raises
//    9  slot offset negative or beyond B - 6, or the record (with its next
//       address) running past the end of the block,
//   13  the stored record larger than R,
//   30  compressed data that does not expand (storage/rle.h),
// and whatever fetching the block raises (storage/cache.h).
int32_t Record_ReadBlocked(FileHandle* handle, int32_t a);

// The fixed-format read of Record_Read: reads the R bytes of the slot at a.
// a > 0 first locks R bytes for the record. Returns 0, or
//   23  the record stays busy,
//   14  the slot's offset cannot be reached,
//   15  fewer than R bytes could be read,
//   16  R < K + 3,
//   11  the slot holds a deleted-record stub,
//   27  the stored length is negative or the record is longer than R.
int32_t Record_ReadFixed(FileHandle* handle, int32_t a);
