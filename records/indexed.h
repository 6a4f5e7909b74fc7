// indexed.h - indexed files: fixed-length records addressed by their number,
// behind a 256-byte header, with no key trees, blocks or cache. The exports
// branch here when the handle's blockSize is 0.
//
// The file (every number big-endian):
//
//   offset 0    +--------------------------------------------------+
//               | magic "[Tzrind]" or "[Hwoind]" (8 bytes, no zero) |
//          8    | record length L (signed 16-bit, above 0)          |
//         10    | maximum number of records (32-bit, 0 = no limit)  |
//         14    | record count (32-bit): records 0 .. count-1 exist |
//         18    | 238 bytes not interpreted, written back unchanged |
//        256    +--------------------------------------------------+
//               | 256 bytes not used                                |
//        512    +--------------------------------------------------+
//               | record 0 (L bytes)                                |
//    512 + L    | record 1                                          |
//               | ...                                               |
//  512 + n*L    | record n                                          |
//               +--------------------------------------------------+
//
// There are no gaps: a write replaces a record below the count or appends the
// record whose number is the count. The key of a record is its number as up
// to 8 decimal digits (an empty key is record 0); a read returns it as exactly
// 8 digits with leading zeros, followed by the record's L bytes.
//
// The handle: blockSize 0 marks it as indexed; maxDataLength = pieceLength =
// L; keyAreaLength = keyBufferSize = 8 (one key 0 segment over the key area);
// recordImage and newImage hold L + 9 bytes each; currentAddress is the
// current record number (0 after open). In recordImage byte 0 is unused,
// bytes 1 to 8 hold the digits of the current number and the record starts at
// byte 9 (pieceData).
//
// Locks: the record lock of record n covers the L bytes at 0x80000000 + 512 +
// n*L. A read takes it only with READ_LOCK; a write always takes it. A write
// also holds the header lock from its reading of the header to its writing of
// the new count, so that no two writers append at the same count.
//
// The number of a record is the caller's: LQF_write and LQF_update replace a
// record another process has appended meanwhile under the same number. An
// insert adds only: a number below the count is error 26, so processes that
// append by inserting at the count they last saw, and on 26 try the next
// number, never overwrite each other's records.
#pragma once

#include <cstdint>

struct FileHandle;

// Builds the handle of an indexed file whose header has been read, links it
// into the open list and returns its handle value. Takes over `descriptor`
// (closed on failure). A record length of 0 or below is error 13.
int32_t Indexed_Open(const char* name, int descriptor, const uint8_t* header, bool writable);
// The record-number step of a read: fetches the current, next or previous
// record into the record image (8 digits of the number, then the record).
void Indexed_Step(FileHandle* handle, int32_t flags);
// Positions on a record number given as up to 8 decimal digits.
int32_t Indexed_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number);
// Writes the record whose number is the key: replaces it (only when
// `mayReplace`; else error 26) or appends it.
int32_t Indexed_Write(FileHandle* handle, const void* data, int32_t dataLength, const void* key,
                      int32_t keyLength, bool mayReplace);
