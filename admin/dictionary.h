// dictionary.h - writing the dictionary chain of a keyed file (records/dict.h
// draws the chain, its blocks and records, and reads it): appending,
// rewriting and removing records, and the protection entry among them.
#pragma once

#include <cstdint>

struct FileHandle;

// No export writes dictionary records: these are the administration
// library's (lqf dict, lqf protect). They run on a keyed file's handle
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
//       do not fill it as the layout of records/dict.h says
// and the errors of the cache and of Space_AllocBlock (storage/space.h).
// Every check comes before the first change.

// The checks of the list above on the handle (17, 18, 35, 19), for the other
// writers (admin/protection.h).
void DictEdit_CheckWriter(const FileHandle* handle);

// The number of records in the chain, walked forwards from record 0 (0 for a
// file without dictionary). Raises 9 for a chain that loops or a record that
// does not lie in its block, and the cache's errors. Changes nothing (no
// header-lock checks: any caller holding the header lock may use it).
int32_t DictEdit_Count(FileHandle* handle);

// Appends a record at the end of the chain: into the dictionary block of a
// record of the chain that has room (the last record's block first), else
// into a new dictionary block (Space_AllocBlock; in the blocked format its
// space map entry is 0xFB). The last record's forward link, or the header's
// dictionary link for the first record, names the new record. Returns the new
// record's number in the chain (0 for the first).
int32_t DictEdit_Append(FileHandle* handle, const void* data, int32_t length);

// Replaces the data of record n (counted as for Dict_Find), keeping its place
// in the chain: in place when it still fits its block, else moved to a block
// with room (the neighbours' links and the header's link follow it). Returns
// the record's address, which changes only when it moved.
int32_t DictEdit_Rewrite(FileHandle* handle, int32_t n, const void* data, int32_t length);

// Takes record n out of the chain: its neighbours are linked to each other
// (the header's link passes to its forward neighbour, or its backward one,
// when it named the record), its bytes leave the block, and a block left
// without records is freed (Space_FreeBlock).
void DictEdit_Remove(FileHandle* handle, int32_t n);

// Writes `data` as the named record of the chain: data made of fields, each a
// length byte and that many bytes, whose first field (1 to 255 bytes, not
// "EXT") names it. The first record from record 1 on whose first field is the
// same name is rewritten in its place (left alone when its data is the same);
// otherwise the record is appended, after an empty record 0 when the file has
// no dictionary (record 0 is left to other writers). Raises 7 for data whose
// first field is empty, does not fit the data, or is "EXT", besides the errors
// above. Returns the record's number.
int32_t DictEdit_PutNamed(FileHandle* handle, const void* data, int32_t length);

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
// Protection_Recipher (admin/protection.h), or do both with Protection_Apply.
// Raises 17 for a kind outside 0..3 and 7 for a password of 0 or more than 8
// bytes (or a null pointer), besides the errors above. Returns the entry's
// record number.
int32_t DictEdit_SetProtection(FileHandle* handle, int32_t kind, const void* password,
                               int32_t length);

// Removes every protection entry among records 1 onwards (a second one would
// otherwise take over); returns how many were removed.
int32_t DictEdit_RemoveProtection(FileHandle* handle);
