// interpreter.h - the interpreter library: loading and binding it once per
// process, and the requests (CommandBlock, include/lqfviews.h) sent to it.
//
// Every call into the library runs under the interpreter lock, taken here
// only around the call itself: results are copied and freed outside it, and
// nothing is raised while it is held.
#pragma once

#include <cstdint>

#include "lqfviews.h"

// Loads and binds the interpreter library unless that has been done already,
// then calls its TzrInitializeViews once. False when the library cannot be
// loaded or lacks an entry point (it is then released, and the next call
// tries again). The caller holds the interpreter lock.
bool View_BindInterpreter();

// Tests: the directory of the first load attempt, instead of the root
// directory; null or empty gives the root directory back.
void View_SetLibraryDirectory(const char* directory);

// A text result taken from a block: `data` (zero-terminated, `length` bytes
// before the zero) is the caller's to Frame_Free; null when there was none.
struct CmdText {
  uint8_t* data = nullptr;
  int32_t length = 0;
};

// A new request: the block zeroed, then the code, object and name set.
void Cmd_Init(CommandBlock* block, int32_t code, int32_t object, const char* name);
// Append an argument: a text of `length` bytes (not copied), or an integer.
void Cmd_AddText(CommandBlock* block, const void* text, int32_t length);
void Cmd_AddInteger(CommandBlock* block, int32_t value);
// Runs the request; true when TzrCommand returned 1.
bool Cmd_Execute(CommandBlock* block);
// Queries a member (request `code` naming `name` of `object`): the value as an
// integer (a double truncated), or -1 when the request failed or gave no
// number. A text result is freed.
int32_t Cmd_Query(int32_t code, int32_t object, const char* name);
// Executes one command line; the result is ignored and a text result freed.
void Cmd_Send(const char* text);
// Copies a text result and frees the interpreter's memory; none when the
// result is not a text. Raises 8 when no memory is left for the copy.
CmdText Cmd_TakeText(CommandBlock* block);
// Frees a text result unread.
void Cmd_DropText(CommandBlock* block);
