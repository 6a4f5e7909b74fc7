// view.h - views: file names with "@" whose records come from the application
// runtime's interpreter library. Calls into that library run under one
// process-wide lock, the interpreter lock. A view handle is a FileHandle with
// kind View; its own state is a ViewState (views/viewstate.h).
#pragma once

#include <cstdint>

struct FileHandle;

// Releases the interpreter lock if the calling thread holds it (raise path).
void View_ReleaseInterpreterLock() noexcept;
// The release step of a raise (frame/frame.h): a raise on a view handle gives
// the interpreter lock up.
void View_ReleaseForRaise(FileHandle* handle) noexcept;

// Enter and leave the interpreter lock (re-entrant for its holder).
void View_LockInterpreter();
void View_UnlockInterpreter();

// Opens the view named by `name` (a name with "@") through the interpreter
// library; returns the handle value, or -1 when the library cannot be loaded,
// the view object cannot be made or opened (last error unchanged) or its
// "Version" is below 1 (error 40). The open flags play no part.
int32_t View_Open(const char* name, int32_t flags);
// The view variants of the record exports. View_Read takes the whole read
// flags word (1 current, 2 next, anything else error 17) and leaves the record
// in recordImage / pieceData / pieceLength. A position value names one saved
// copy of the handle; View_SetPos returns -1 for a value that names none.
// View_Close drops the view object and frees the view's state.
void View_Read(FileHandle* handle, int32_t flags);
int32_t View_Seek(FileHandle* handle, const void* key, int32_t length, int32_t keyNumber);
int32_t View_GetPos(FileHandle* handle);
int32_t View_SetPos(FileHandle* handle, int32_t position);
int32_t View_ReadDict(FileHandle* handle, int32_t n, void* buffer, int32_t size);
void View_Close(FileHandle* handle);
