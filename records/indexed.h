// indexed.h - indexed files: fixed-length records addressed by their number,
// behind a 256-byte header, with no key trees, blocks or cache. The exports
// branch here when the handle's blockSize is 0.
#pragma once

#include <cstdint>

struct FileHandle;

// Builds the handle of an indexed file whose header has been read, links it
// into the open list and returns its handle value. Takes over `descriptor`
// (closed on failure).
int32_t Indexed_Open(const char* name, int descriptor, const uint8_t* header, bool writable);
// The record-number step of a read: fetches the current, next or previous
// record into the record image (8 digits of the number, then the record).
void Indexed_Step(FileHandle* handle, int32_t flags);
// Positions on a record number given as up to 8 decimal digits.
int32_t Indexed_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number);
// Writes (replaces or appends) the record whose number is the key.
int32_t Indexed_Write(FileHandle* handle, const void* data, int32_t dataLength, const void* key,
                      int32_t keyLength);
