// records.h - the operations behind the exports: open and close, and on a
// validated handle read, positioning, write, insert, update and remove.
#pragma once

#include <cstdint>

struct FileHandle;

// The open: a view (a name with "@"), an indexed file or a keyed file. A keyed
// file's handle gets its cache and its journal (a journal left live is put
// back first), joins the open list and, when the file is protected, has the
// password checked. Returns the handle value; raises on failure, and returns
// -1 with error 31 for a password the file refuses.
int32_t Records_Open(const char* name, const void* password, int32_t passwordLength, int32_t flags);

// The close on a validated handle: writes back, releases the handle's record
// locks and the header lock, closes its files and frees it. Raises on failure,
// leaving the handle open and marked closing.
void Records_Close(FileHandle* handle);

// Frees what a handle owns (its cache, its journal, its kept record locks,
// then what the keyed file keeps) and the handle itself, with no I/O but
// closing its files. The handle must not be in the open list.
void Records_FreeHandle(FileHandle* handle) noexcept;

// Owns a file's handle while its open builds it: a failed open frees it
// (Records_FreeHandle) and leaves no thread with it as its current handle.
struct OpeningHandle {
  FileHandle* handle = nullptr;
  ~OpeningHandle();
};

// The end of every open of a keyed or an indexed file, once its handle is
// built: the journal is attached (`writable`: the open may write the file),
// a change that a writer which died left half done is put back before
// anything reads the file (an open that cannot write it fails with 38), and
// the handle, now fully built, joins the open list; for a keyed file the
// flush thread is started. The open list owns the handle from then on.
void Records_FinishOpen(OpeningHandle& opening, bool writable);

// LQF_read: the current, next or previous record in the order of the current
// key (or storage order), copied as key area then data. Returns the bytes
// copied, -2 when they did not all fit, or the full length for a null buffer.
int32_t Records_Read(FileHandle* handle, void* buffer, int32_t length, int32_t flags);
// The step a read's mode (the low byte of its flags) asks for: READ_CURRENT 0,
// READ_NEXT +1, READ_PREVIOUS -1. Any other mode is error 17.
int32_t Records_StepOf(int32_t flags);

// LQF_seek: positions on a key value of key `number` - 1 (the current key
// for 0 or less), or switches to storage order for SEEK_PHYSICAL. 0 when an
// equal entry was found; -1 with the thread's last error 3 when not.
int32_t Records_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number);

// LQF_getpos / LQF_setpos: a 32-bit value for the position and back.
int32_t Records_GetPos(FileHandle* handle);
int32_t Records_SetPos(FileHandle* handle, int32_t position);

// LQF_insert (mode 1: may add), LQF_update (2: may replace) and LQF_write (3:
// either): stores a record under its key; a key length of -1 names the
// current record. 0, or raises.
inline constexpr int32_t WRITE_INSERT = 1;
inline constexpr int32_t WRITE_UPDATE = 2;
inline constexpr int32_t WRITE_ANY = 3;
int32_t Records_Write(FileHandle* handle, int32_t mode, const void* data, int32_t dataLength,
                      const void* key, int32_t keyLength);

// LQF_remove: removes the record with the given key 0 value, or the current
// record for a null key. 0, or raises.
int32_t Records_Remove(FileHandle* handle, const void* key, int32_t keyLength);
