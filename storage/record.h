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
constexpr int StoredRecord_SlotAt(int slot) {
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
int32_t StoredRecord_Read(FileHandle* handle, int32_t a);

// The blocked-format read of StoredRecord_Read (no M = 0 shortcut, no zero fill of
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
int32_t StoredRecord_ReadBlocked(FileHandle* handle, int32_t a);

// The fixed-format read of StoredRecord_Read: reads the R bytes of the slot at a.
// a > 0 first locks R bytes for the record. Returns 0, or
//   23  the record stays busy,
//   14  the slot's offset cannot be reached,
//   15  fewer than R bytes could be read,
//   16  R < K + 3,
//   11  the slot holds a deleted-record stub,
//   27  the stored length is negative or the record is longer than R.
int32_t StoredRecord_ReadFixed(FileHandle* handle, int32_t a);

// ---- Writing ---------------------------------------------------------------
//
// Adding, rewriting and deleting stored records, and writing the continuation
// pieces of a record whose data is longer than M (storage/recordwrite.cpp).
//
// An `image` is a record image of R bytes in stored-record layout: byte 0 and
// the key area, the data length D (bits 0-14; bit 15 is ignored) and D plain
// data bytes, D at most M (a longer one raises 13). The next-piece address a
// record is stored with is taken from the handle's `continuation`: nonzero
// marks the stored record as continuing and is written after its data. In a
// compressed file the data is compressed into scratchImage just before it is
// placed in its data block.
//
// In every data block changed here the slot table and the records keep
//
//      2 + 2C + F + (sum of the stored sizes of the block's records) = B - 6,
//
// the records stay packed without gaps up to the end of the block, the free
// gap stays zero, and slot C is in use. The block's space map entry follows
// its state: 0x80 (open) while C < 255 and F >= fillThreshold, 0x81 otherwise;
// the handle's currentDataBlock names the block last seen open. Every slot
// offset and length read from a block is checked against the block before any
// byte is moved: a damaged slot table raises 9 and never reaches outside it.
//
// How the write stores a record of `dlen` data bytes (newImage built, holding
// the first min(dlen, M) of them):
//
//   New record:     continuation = 0;
//                   if dlen > M: StoredRecord_WriteChain(handle, data + M, dlen - M, 0);
//                   a = StoredRecord_Add(handle, newImage, true).
//   Replacement:    StoredRecord_Read(handle, old) leaves the old record's first
//                   piece in continuation (0 when it has none); then
//                   if dlen > M: StoredRecord_WriteChain(handle, data + M, dlen - M, 0)
//                   (the old pieces are reused, cut or deleted, new ones added
//                   at the end), else StoredRecord_DeleteChain(handle, continuation);
//                   a = StoredRecord_Rewrite(handle, old, newImage), which may differ
//                   from old when the record had to move.
//
// Both chain calls leave in continuation what the record must be stored with:
// the first piece of the new chain, or 0. The rewrite reads the old record's
// size from its data block, not from recordImage, which the chain calls use.

// Stores a new record from `image` and returns its address: a new slot of a
// data block with room (blocked format) or a record slot (fixed format). In a
// file whose records have no data (M = 0) nothing is stored and the result is
// 0. `counted` adds 1 to the file's record count (header offset 14, and
// recordCount); continuation pieces are stored uncounted. Raises the errors of
// the format's add.
int32_t StoredRecord_Add(FileHandle* handle, const uint8_t* image, bool counted);

// The blocked-format add: the record goes into the lowest empty slot of a data
// block chosen by Space_FindDataBlock (a new slot when none is empty), at the
// top of the free gap. A block that ends below fillThreshold or with 255 slots
// is marked full in the space map. A 1-byte lock is tried on the new address
// (a busy record is passed over). Raises
//   13  the record does not fit in a new data block (K + 3 + D + 4 + 2 > B - 8)
//       or the image's D is above M,
//    9  a damaged block (its slot table and gap larger than the block),
// and the errors of Space_FindDataBlock.
int32_t StoredRecord_AddBlocked(FileHandle* handle, const uint8_t* image);

// The fixed-format add: writes the R bytes of the image into the slot that
// Space_TakeRecordSlot chooses (a deleted slot, or a new one at the end),
// after advancing the change counter (Header_Touch). Raises
//   14  the slot's offset cannot be reached,
//    4  fewer than R bytes written,
// and the errors of Space_TakeRecordSlot.
int32_t StoredRecord_AddFixed(FileHandle* handle, const uint8_t* image);

// Replaces the record at `a` with `image` and returns its address: `a`, or a
// new address when the blocked-format record no longer fits in its block. In
// a file whose records have no data the result is 0 and nothing is written.
int32_t StoredRecord_Rewrite(FileHandle* handle, int32_t a, const uint8_t* image);

// The blocked-format rewrite. A record of the same stored size is overwritten
// in place; one of another size that fits in its block's free bytes keeps its
// address: it moves to the bottom of the block's records, and the records
// that lay below it move up over its old bytes. A record that grows beyond
// the block's free bytes is deleted there and added anew (the result is then
// its new address); before that happens, a record that no data block could
// hold is refused with 13, so that it is never deleted without being stored
// again. Takes a 1-byte lock on `a` first. Raises
//   20  slot 0 (a block address, not a record's),
//    9  a damaged slot table: slot above C, slot offset not positive, beyond
//       B - 6 or inside the slot table or free gap, record (with its next
//       address) running past the block,
//   11  the block is not a data block,
//   13  see above,
//   23  the record stays locked by another handle,
// and the errors of StoredRecord_AddBlocked when it moves.
int32_t StoredRecord_RewriteBlocked(FileHandle* handle, int32_t a, const uint8_t* image);

// The fixed-format rewrite: locks R bytes for the record (23 when it stays
// busy is raised), advances the change counter and writes the R bytes of the
// image at `a`. Raises 20 for an address that is no record slot (below 512 or
// not whole below the end address: the header and what lies past the file are
// never written), 14 when the offset cannot be reached, 4 for a short write.
int32_t StoredRecord_RewriteFixed(FileHandle* handle, int32_t a, const uint8_t* image);

// Deletes the record at `a`: subtracts 1 from the file's record count (also
// when M = 0, where nothing else happens), deletes the stored record and, in
// the blocked format, the continuation pieces that follow it from the
// handle's `continuation`, which must be what the last StoredRecord_Read of the
// record left there. The pieces are followed while each can be read and is a
// continuation piece (bit 7 of byte 0): a chain that breaks off, or leads to
// a record that is not a piece, ends there, so that a damaged chain neither
// stops the delete nor takes another record with it; a chain that loops ends
// when it comes back to a piece already deleted. Afterwards continuation,
// currentAddress and the key cursor's foundAddress are 0. Raises the errors of
// the format's delete and of reading a piece (StoredRecord_Read).
void StoredRecord_Delete(FileHandle* handle, int32_t a);

// The blocked-format delete of one stored record (without its pieces): the
// records below it move up over its bytes, the freed bytes become zero, its
// slot becomes empty and empty slots at the top of the table are dropped. A
// block left without records is freed (Space_FreeBlock); one that becomes
// open again is marked open in the space map and becomes currentDataBlock.
// Takes a 1-byte lock on `a` first. Raises 20, 9, 11 and 23 as
// StoredRecord_RewriteBlocked does.
void StoredRecord_DeleteBlocked(FileHandle* handle, int32_t a);

// The fixed-format delete: tries a 5-byte lock (a busy record is passed
// over), advances the change counter and turns the slot into a stub on the
// deleted-record chain (Space_ReleaseRecordSlot, whose errors it raises).
void StoredRecord_DeleteFixed(FileHandle* handle, int32_t a);

// Writes the continuation chain of a record, blocked format. The chain starts
// at the handle's `continuation` (0: the record has none yet); afterwards its
// data is its first `pos` bytes, as the chain held them (zero bytes where it
// held fewer), followed by the `n` bytes at `src`, and nothing more. Every
// piece but the last holds M bytes. The pieces the chain has are reused in
// order: each is rewritten only when its bytes, its length or its next
// address change; the last piece that still holds data is cut to the bytes it
// needs, and every piece after it is deleted, its space going back as for any
// deleted record; further pieces are added at the end. Every piece written
// carries the key area of newImage with bit 7 of byte 0 set. The pieces are
// written from the last to the first, so that each is stored with the address
// its successor has now (a piece that grows may move). On return
// `continuation` holds the address of the chain's first piece, or 0 when the
// chain holds no data (pos + n = 0: every piece is deleted).
//
// The whole old chain is read before anything changes. recordImage is used
// for the pieces and holds none of the caller's record afterwards; `src` must
// not lie in recordImage or scratchImage. Raises
//   13  n or pos negative, or data to store in a file that has no chains
//       (fixed format, or M = 0),
//    9  the old chain loops, or leads to a record that is not a continuation
//       piece,
// the error a piece's read returns (3 for a piece that was deleted, ...), and
// the errors of StoredRecord_Add, StoredRecord_Rewrite and StoredRecord_DeleteBlocked.
void StoredRecord_WriteChain(FileHandle* handle, const uint8_t* src, int32_t n, int32_t pos);

// Deletes every piece of the chain that starts at `first` (blocked format;
// in a fixed-format file or one without data there are no pieces and nothing
// happens) and sets continuation to 0, so that the record is then stored
// without a next address. The whole chain is read before the first piece is
// deleted. Raises 9 for a chain that loops or leads to a record that is not a
// continuation piece, the error a piece's read returns, and the errors of
// StoredRecord_DeleteBlocked.
void StoredRecord_DeleteChain(FileHandle* handle, int32_t first);
