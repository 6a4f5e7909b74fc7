// view.h - views: file names with "@" whose records come from the application
// runtime's interpreter library. Calls into that library run under one
// process-wide lock, the interpreter lock.
#pragma once

// Releases the interpreter lock if the calling thread holds it (raise path).
void View_ReleaseInterpreterLock() noexcept;

// Enter and leave the interpreter lock (re-entrant for its holder).
void View_LockInterpreter();
void View_UnlockInterpreter();
