// dict.h - dictionary records of a keyed file: a chain of records kept apart
// from the data records, in dictionary blocks of their own, reached from the
// file header. The exports only read it (LQF_dict); the administration
// library writes it (admin/dictionary.h), with the pieces of the walk below.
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
//   only the slot count and the slot table; the writers (admin/dictionary.h)
//   keep the whole layout (and refuse, with 9, to change a block that does
//   not have it).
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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

struct CacheBuffer;
struct FileHandle;

// The slot number in the low byte of a dictionary record's address.
inline constexpr int32_t kDictSlotBits = 0xFF;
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

// ---- The walk's pieces (also for the writers of admin/dictionary.h) --------

// The records a walk has passed: the first few kept in place (no allocation
// for the short chains dictionaries have), the rest in a set.
class DictVisited {
 public:
  // False when `address` was passed already.
  bool Add(int32_t address) {
    const size_t inPlace = std::min(count_, first_.size());
    for (size_t i = 0; i < inPlace; ++i)
      if (first_[i] == address) return false;
    if (count_ < first_.size()) {
      first_[count_++] = address;
      return true;
    }
    if (!rest_.insert(address).second) return false;
    ++count_;
    return true;
  }

 private:
  std::array<int32_t, 32> first_{};
  size_t count_ = 0;
  std::unordered_set<int32_t> rest_;
};

// A dictionary record found: its address, the buffer of its block, where it
// starts in the block and its total length T.
struct DictPlace {
  int32_t address = 0;
  CacheBuffer* buffer = nullptr;
  int32_t at = 0;
  int32_t total = 0;

  uint8_t* bytes() const;
  int32_t forward() const;
  int32_t backward() const;
  int32_t slot() const { return address & kDictSlotBits; }
  int32_t block() const { return address & ~kDictSlotBits; }
};

// The header's dictionary link (record 0's address, 0 for none).
int32_t Dict_Link(const FileHandle* handle);
// The record at `address`: 0 with `place` filled, or 9. The block is fetched
// as a dictionary block; one of another type raises 11, also when the cache
// held it already (a hit is not type-checked there).
int32_t Dict_Load(FileHandle* handle, int32_t address, DictPlace& place);
// The walk of Dict_Find: 0 with record n in `place`, or 3 or 9.
int32_t Dict_Walk(FileHandle* handle, int32_t n, DictPlace& place);
