// view.cpp - opening and closing views: the name, the interpreter's
// preparation, the view object and the reduced FileHandle that stands for it.
#include "views/view.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "views/interpreter.h"
#include "views/viewstate.h"

namespace {

constexpr size_t kNameBufferSize = 256;     // the handle's path
constexpr size_t kCommandBufferSize = 256;  // the assignment command

// The prefix command: the word, a space, three quotes, a backslash and three
// quotes.
constexpr const char* kPrefixCommand = "prefix \"\"\"\\\"\"\"";
constexpr const char* kViewClass = "*views/view";

// A view name: leading part "@" view ["@" first ["/" or "\" second]].
struct ViewName {
  std::string_view view;
  bool assigns = false;  // a second "@" was there
  std::string_view first;
  std::string_view second;
};

ViewName SplitName(std::string_view name) {
  ViewName parts;
  std::string_view rest = name.substr(name.find('@') + 1);
  size_t at = rest.find('@');
  parts.view = rest.substr(0, at);
  if (at == std::string_view::npos) return parts;
  parts.assigns = true;
  std::string_view values = rest.substr(at + 1);
  size_t separator = values.find('/');
  if (separator == std::string_view::npos) separator = values.find('\\');
  parts.first = values.substr(0, separator);
  if (separator != std::string_view::npos) parts.second = values.substr(separator + 1);
  return parts;
}

// A value that goes between quotes in a command line must stay one value: a
// quote would end it early and a line break would end the command line, so
// either refuses the name.
void CheckQuotedValue(std::string_view value) {
  for (char c : value) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) Frame_Raise(LQF_ERR_OPEN);
  }
}

// The assignment of first and second to %c$ and %u$, refused when it does not
// fit its buffer.
std::array<char, kCommandBufferSize> Assignment(const ViewName& parts) {
  CheckQuotedValue(parts.first);
  CheckQuotedValue(parts.second);
  std::array<char, kCommandBufferSize> command{};
  int length = std::snprintf(command.data(), command.size(), "%s=\"%.*s\";%s=\"%.*s\"", "%c$",
                             static_cast<int>(parts.first.size()), parts.first.data(), "%u$",
                             static_cast<int>(parts.second.size()), parts.second.data());
  if (length < 0 || static_cast<size_t>(length) >= command.size()) Frame_Raise(LQF_ERR_LENGTH);
  return command;
}

// Owns a handle under construction until it is linked into the open list.
struct HandleUnderConstruction {
  FileHandle* handle = nullptr;
  ~HandleUnderConstruction() {
    if (handle == nullptr) return;
    Frame_Delete(handle->view);
    Frame_Delete(handle);
  }
};

FileHandle* NewViewHandle(Environment* environment, const char* name, size_t nameLength,
                          int32_t viewObject) {
  HandleUnderConstruction made;
  made.handle = Frame_New<FileHandle>();
  FileHandle* handle = made.handle;
  handle->view = Frame_New<ViewState>();
  handle->view->viewObject = viewObject;
  handle->kind = HandleKind::View;
  handle->environment = environment;
  std::memcpy(handle->path.data(), name, nameLength + 1);
  // Views take no byte-range locks; marked so from the start, every read and
  // seek takes the locked protocol, which never repeats a view request.
  handle->stateFlags = NO_FILE | NO_FILE_LOCK;
  handle->recordImageSize = kViewImageSize;
  handle->maxDataLength = kViewMaxData;
  try {
    handle->variableArea.assign(2 * static_cast<size_t>(kViewImageSize), 0);
  } catch (const std::bad_alloc&) {
    Frame_Raise(LQF_ERR_MEMORY);
  }
  handle->recordImage = handle->variableArea.data();
  handle->newImage = handle->recordImage + kViewImageSize;
  handle->pieceData = handle->recordImage;
  handle->pieceLength = 0;
  // No keys: key 0 has no segments, and every key buffer is the record image.
  handle->layout.segFields[0] = 255;
  handle->foundKey = handle->recordImage;
  handle->workKey = handle->recordImage;
  handle->workKey2 = handle->recordImage;
  handle->positionKey = handle->recordImage;
  handle->recordImage[0] = 0xFF;
  made.handle = nullptr;
  return handle;
}

}  // namespace

int32_t View_Open(const char* name, int32_t) {
  ThreadContext* context = Frame_GetContext();
  Environment* environment = Env_Current();
  context->environment = environment;
  if (name == nullptr) Frame_Raise(LQF_ERR_OPEN);
  size_t nameLength = std::strlen(name);
  if (nameLength >= kNameBufferSize) Frame_Raise(LQF_ERR_OPEN);
  ViewName parts = SplitName(std::string_view(name, nameLength));
  std::array<char, kCommandBufferSize> assignment{};
  if (parts.assigns) assignment = Assignment(parts);

  View_LockInterpreter();
  bool bound = View_BindInterpreter();
  View_UnlockInterpreter();
  if (!bound) return -1;

  Cmd_Send(kPrefixCommand);
  if (environment->dirty.load() == 1) Cmd_Send("SET_PARAM 'XI'");
  Cmd_Send("SET_PARAM 'IZ'=1");
  Cmd_Send("SET_PARAM 'XF'=1");
  if (parts.assigns) Cmd_Send(assignment.data());

  CommandBlock block;
  Cmd_Init(&block, TZR_REQUEST_CREATE, 0, kViewClass);
  if (!Cmd_Execute(&block)) {
    Cmd_DropText(&block);
    return -1;
  }
  int32_t viewObject = block.result.data.integer;
  Cmd_DropText(&block);

  if (Cmd_Query(TZR_REQUEST_QUERY, viewObject, "Version") < 1) {
    context->lastError = LQF_ERR_VIEW_VERSION;
    return -1;
  }

  Cmd_Init(&block, TZR_REQUEST_METHOD, viewObject, "Open");
  Cmd_AddText(&block, parts.view.data(), static_cast<int32_t>(parts.view.size()));
  bool opened = Cmd_Execute(&block);
  Cmd_DropText(&block);
  if (!opened) return -1;

  FileHandle* handle = NewViewHandle(environment, name, nameLength, viewObject);
  Env_LockList(environment);
  Env_LinkHandle(environment, handle);
  Env_UnlockList(environment);
  context->currentHandle = handle;
  return handle->handleValue;
}

void View_Close(FileHandle* handle) {
  ViewState* view = handle->view;
  if (view == nullptr) return;
  if (view->viewObject != 0) {
    CommandBlock block;
    Cmd_Init(&block, TZR_REQUEST_DROP, view->viewObject, nullptr);
    Cmd_Execute(&block);
    Cmd_DropText(&block);
    view->viewObject = 0;
  }
  while (SavedRecord* saved = view->savedRecords) {
    view->savedRecords = saved->next;
    Frame_Free(saved);
  }
  view->currentSaved = nullptr;
  Frame_Free(view->blockText);
  view->blockText = nullptr;
  view->blockNext = nullptr;
  view->blockLeft = 0;
  handle->view = nullptr;
  Frame_Delete(view);
}
