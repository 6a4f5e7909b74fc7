// records.h - the record operations behind the exports: read, positioning,
// write, insert, update and remove, on a validated handle.
#pragma once

#include <cstdint>

struct FileHandle;

// LQF_read: the current, next or previous record in the order of the current
// key (or storage order), copied as key area then data. Returns the bytes
// copied, -2 when they did not all fit, or the full length for a null buffer.
int32_t Records_Read(FileHandle* handle, void* buffer, int32_t length, int32_t flags);

// LQF_seek: positions on a key value of key `number` - 1 (the current key
// for 0 or less), or switches to storage order for SEEK_PHYSICAL. 0 when an
// equal entry was found; -1 with the thread's last error 3 when not.
int32_t Records_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number);

// LQF_getpos / LQF_setpos: a 32-bit value for the position and back.
int32_t Records_GetPos(FileHandle* handle);
int32_t Records_SetPos(FileHandle* handle, int32_t position);
