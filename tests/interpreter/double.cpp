// double.cpp - the interpreter library's test double (see double.h). Text
// results are allocated as the interface asks of an interpreter: with malloc
// on POSIX, with GlobalAlloc and GlobalLock on Windows; the view code must
// free every one of them.
//
// Built twice: as the complete double, and with TZR_DOUBLE_WITHOUT_UNINITIALIZE
// as a library that lacks the entry point TzrUnInitialize.
#include "interpreter/double.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#define DOUBLE_EXPORT extern "C" __declspec(dllexport)
#else
#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Never destroyed: the library may still call in while the process ends.
DoubleState& State() {
  static DoubleState* state = new DoubleState;
  return *state;
}

void SetText(CommandValue& value, const std::string& text) {
#if defined(_WIN32)
  char* memory = static_cast<char*>(GlobalLock(GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)));
#else
  char* memory = static_cast<char*>(std::malloc(text.size() + 1));
#endif
  std::memcpy(memory, text.data(), text.size());
  memory[text.size()] = '\0';
  value.type = TZR_TEXT;
  value.length = static_cast<int32_t>(text.size());
  value.data.text = memory;
}

void SetInteger(CommandValue& value, int32_t number) {
  value.type = TZR_INTEGER;
  value.data.integer = number;
}

std::string Describe(const CommandBlock& block) {
  std::string line = std::to_string(block.code);
  if (block.object != 0) line += " #" + std::to_string(block.object);
  if (block.name != nullptr) line += std::string(" ") + block.name;
  for (int32_t i = 0; i < block.argumentCount; ++i) {
    const CommandValue& argument = block.arguments[i];
    if (argument.type == TZR_TEXT)
      line += " [" + std::string(argument.data.text, static_cast<size_t>(argument.length)) + "]";
    else if (argument.type == TZR_INTEGER)
      line += " (" + std::to_string(argument.data.integer) + ")";
    else
      line += " <type " + std::to_string(argument.type) + ">";
  }
  return line;
}

// A failing request: 0, with a text result that must be freed all the same.
int32_t Fail(CommandBlock* block) {
  SetText(block->result, "failed");
  return 0;
}

int32_t Method(DoubleState& state, CommandBlock* block, const std::string& name) {
  const CommandValue* arguments = block->arguments;
  if (name == "Open") {
    SetText(block->result, "opened");  // not used by the caller, but freed
    return 1;
  }
  if (name == "ReadBlock$") {
    if (state.blocks.empty()) return 1;  // no text
    SetText(block->result, state.blocks.front());
    state.blocks.erase(state.blocks.begin());
    return 1;
  }
  if (name == "ReadFirst$") {
    std::string key(arguments[0].data.text, static_cast<size_t>(arguments[0].length));
    auto found = state.records.find(key);
    if (found != state.records.end()) SetText(block->result, found->second);
    return 1;
  }
  if (name == "GetFakeDictEntry$") {
    auto found = state.dictionary.find(arguments[0].data.integer);
    if (found != state.dictionary.end()) SetText(block->result, found->second);
    return 1;
  }
  return 0;
}

}  // namespace

DOUBLE_EXPORT DoubleState* TzrDouble_State() {
  return &State();
}

DOUBLE_EXPORT void TzrInitializeViews() {
  DoubleState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  ++state.initializeCalls;
  state.log.push_back("TzrInitializeViews");
}

DOUBLE_EXPORT int32_t TZR_CALL TzrCommand(CommandBlock* block) {
  DoubleState& state = State();
  if (state.inside.fetch_add(1) != 0) ++state.overlaps;
  std::lock_guard<std::mutex> hold(state.mutex);
  state.log.push_back(Describe(*block));
  std::string name = block->name != nullptr ? block->name : "";
  int32_t result = 0;
  if (state.failing.count(name) != 0) {
    result = Fail(block);
  } else {
    switch (block->code) {
      case TZR_REQUEST_EXECUTE:
        SetText(block->result, "ok");
        result = 1;
        break;
      case TZR_REQUEST_CREATE:
        state.lastObject = state.nextObject++;
        SetInteger(block->result, state.lastObject);
        result = 1;
        break;
      case TZR_REQUEST_QUERY:
        block->result.type = state.versionType;
        if (state.versionType == TZR_DOUBLE)
          block->result.data.number = state.versionDouble;
        else if (state.versionType == TZR_TEXT)
          SetText(block->result, std::to_string(state.versionInteger));
        else
          block->result.data.integer = state.versionInteger;
        result = state.querySuccess;
        break;
      case TZR_REQUEST_METHOD:
        result = Method(state, block, name);
        break;
      case TZR_REQUEST_DROP:
        SetText(block->result, "dropped");
        result = 1;
        break;
      default:
        break;
    }
  }
  state.inside.fetch_sub(1);
  return result;
}

#ifndef TZR_DOUBLE_WITHOUT_UNINITIALIZE
DOUBLE_EXPORT void TzrUnInitialize() {
  DoubleState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  ++state.unInitializeCalls;
}
#endif
