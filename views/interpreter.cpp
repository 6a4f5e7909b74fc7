// interpreter.cpp - loading and binding the interpreter library, and the
// requests sent to it.
#include "views/interpreter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "frame/frame.h"
#include "platform/platform.h"
#include "views/view.h"

namespace {

// The bound library and its entry points: one per process, set once under the
// interpreter lock and never unset (the library stays loaded).
struct InterpreterBinding {
  void* library = nullptr;
  TzrInitializeViewsFunction initializeViews = nullptr;
  TzrCommandFunction command = nullptr;
  TzrUnInitializeFunction unInitialize = nullptr;
};
InterpreterBinding g_binding;

// Directory of the first load attempt; empty is the root directory.
std::string g_libraryDirectory;

template <class Function>
Function EntryPoint(void* library, const char* name) {
  return reinterpret_cast<Function>(Os_LibrarySymbol(library, name));
}

// Gives the interpreter's memory of a text result back (lqfviews.h: global
// memory on Windows, malloc on POSIX).
void FreeLibraryText(char* text) {
  if (text != nullptr) Os_FreeLibraryText(text);
}

// Calls TzrCommand under the interpreter lock; 0 when no library is bound.
int32_t CallInterpreter(CommandBlock* block) {
  View_LockInterpreter();
  int32_t result = g_binding.command != nullptr ? g_binding.command(block) : 0;
  View_UnlockInterpreter();
  return result;
}

}  // namespace

bool View_BindInterpreter() {
  if (g_binding.library != nullptr) return true;
  // Nothing here may throw: the lock is held and no handle would release it.
  std::array<char, 4096> rooted{};
  int length = std::snprintf(rooted.data(), rooted.size(), "%s%c%s", g_libraryDirectory.c_str(),
                             OS_DIRECTORY_SEPARATOR, TZR_LIBRARY_FILE);
  void* library = nullptr;
  if (length > 0 && static_cast<size_t>(length) < rooted.size())
    library = Os_LoadLibrary(rooted.data());
  if (library == nullptr) library = Os_LoadLibrary(TZR_LIBRARY_FILE);
  if (library == nullptr) return false;
  InterpreterBinding binding;
  binding.library = library;
  binding.initializeViews = EntryPoint<TzrInitializeViewsFunction>(library, "TzrInitializeViews");
  binding.command = EntryPoint<TzrCommandFunction>(library, "TzrCommand");
  binding.unInitialize = EntryPoint<TzrUnInitializeFunction>(library, "TzrUnInitialize");
  if (binding.initializeViews == nullptr || binding.command == nullptr ||
      binding.unInitialize == nullptr) {
    Os_FreeLibrary(library);
    return false;
  }
  g_binding = binding;
  g_binding.initializeViews();
  return true;
}

void View_SetLibraryDirectory(const char* directory) {
  std::string value = directory != nullptr ? directory : "";
  View_LockInterpreter();
  g_libraryDirectory.swap(value);
  View_UnlockInterpreter();
}

void Cmd_Init(CommandBlock* block, int32_t code, int32_t object, const char* name) {
  std::memset(block, 0, sizeof *block);
  block->code = code;
  block->object = object;
  block->name = name;
}

void Cmd_AddText(CommandBlock* block, const void* text, int32_t length) {
  if (block->argumentCount >= TZR_MAX_ARGUMENTS) Frame_Raise(LQF_ERR_FUNCTION);
  CommandValue& argument = block->arguments[block->argumentCount++];
  argument.type = TZR_TEXT;
  argument.length = length;
  // The interpreter reads the text only; the field is shared with results.
  argument.data.text = const_cast<char*>(static_cast<const char*>(text));
}

void Cmd_AddInteger(CommandBlock* block, int32_t value) {
  if (block->argumentCount >= TZR_MAX_ARGUMENTS) Frame_Raise(LQF_ERR_FUNCTION);
  CommandValue& argument = block->arguments[block->argumentCount++];
  argument.type = TZR_INTEGER;
  argument.data.integer = value;
}

bool Cmd_Execute(CommandBlock* block) {
  return CallInterpreter(block) == 1;
}

int32_t Cmd_Query(int32_t code, int32_t object, const char* name) {
  CommandBlock block;
  Cmd_Init(&block, code, object, name);
  int32_t succeeded = CallInterpreter(&block);
  int32_t value = -1;
  if (succeeded != 0) {
    switch (block.result.type) {
      case TZR_INTEGER:
      case 2:
      case 3:
        value = block.result.data.integer;
        break;
      case TZR_DOUBLE: {
        // Truncated; a value beyond the 32-bit range counts as that range's end.
        double number = std::trunc(block.result.data.number);
        if (std::isnan(number))
          value = -1;
        else if (number >= static_cast<double>(std::numeric_limits<int32_t>::max()))
          value = std::numeric_limits<int32_t>::max();
        else if (number <= static_cast<double>(std::numeric_limits<int32_t>::min()))
          value = std::numeric_limits<int32_t>::min();
        else
          value = static_cast<int32_t>(number);
        break;
      }
      default:
        break;
    }
  }
  Cmd_DropText(&block);
  return value;
}

void Cmd_Send(const char* text) {
  CommandBlock block;
  Cmd_Init(&block, TZR_REQUEST_EXECUTE, 0, nullptr);
  Cmd_AddText(&block, text, static_cast<int32_t>(std::strlen(text)));
  CallInterpreter(&block);
  Cmd_DropText(&block);
}

CmdText Cmd_TakeText(CommandBlock* block) {
  if (block->result.type != TZR_TEXT) return {};
  char* text = block->result.data.text;
  int32_t length = block->result.length;
  block->result.type = TZR_NONE;
  block->result.data.text = nullptr;
  // The interpreter's memory goes back whatever happens to the copy.
  struct FreeOnExit {
    char* text;
    ~FreeOnExit() { FreeLibraryText(text); }
  } release{text};
  if (text == nullptr || length < 0) return {};  // no text to take
  auto* copy = static_cast<uint8_t*>(Frame_Alloc(static_cast<size_t>(length) + 1));
  std::memcpy(copy, text, static_cast<size_t>(length));
  return {copy, length};
}

void Cmd_DropText(CommandBlock* block) {
  if (block->result.type != TZR_TEXT) return;
  FreeLibraryText(block->result.data.text);
  block->result.type = TZR_NONE;
  block->result.data.text = nullptr;
}
