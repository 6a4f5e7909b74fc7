// operations.cpp - the record operations of a view handle: reading record by
// record out of the interpreter's record blocks, the seek by key, saved
// copies for positions, and dictionary entries.
//
// A record block, the text of "ReadBlock$": a 2-byte big-endian count n, then
// n records, each a 4-byte big-endian length L and L bytes. A record of
// length 0 marks the end of the view.
#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "views/interpreter.h"
#include "views/view.h"
#include "views/viewstate.h"

namespace {

constexpr int32_t kBlockRequestSize = 10240;
constexpr size_t kCountSize = 2;
constexpr size_t kLengthSize = 4;

ViewState& ViewOf(FileHandle* handle) {
  if (handle->view == nullptr) Frame_Raise(LQF_ERR_HANDLE);  // its view has been closed
  return *handle->view;
}

// A new current record from outside the saved copies.
void MakeCurrent(FileHandle* handle, ViewState& view, const uint8_t* data, size_t length) {
  size_t taken = std::min(length, static_cast<size_t>(kViewMaxData));
  std::memcpy(handle->recordImage, data, taken);
  view.currentSaved = nullptr;
  handle->pieceData = handle->recordImage;
  handle->pieceLength = static_cast<int32_t>(taken);
}

// Whether the n records that a block's count announces lie within its text.
bool BlockHolds(const uint8_t* text, size_t length, uint32_t count) {
  size_t at = kCountSize;
  for (uint32_t record = 0; record < count; ++record) {
    if (length - at < kLengthSize) return false;
    uint32_t recordLength = Bytes_Get32(text + at);
    at += kLengthSize;
    if (recordLength > length - at) return false;
    at += recordLength;
  }
  return true;
}

// Asks the interpreter for the next record block. A failed request, a missing
// text and a text that does not hold what its count and lengths claim are 17;
// a block of no records ends the view (4).
void FetchBlock(ViewState& view) {
  CommandBlock block;
  Cmd_Init(&block, TZR_REQUEST_METHOD, view.viewObject, "ReadBlock$");
  Cmd_AddInteger(&block, kBlockRequestSize);
  if (!Cmd_Execute(&block)) {
    Cmd_DropText(&block);
    Frame_Raise(LQF_ERR_FUNCTION);
  }
  CmdText text = Cmd_TakeText(&block);
  if (text.data == nullptr) Frame_Raise(LQF_ERR_FUNCTION);
  size_t length = static_cast<size_t>(text.length);
  uint32_t count = length >= kCountSize ? Bytes_Get16(text.data) : 0;
  int32_t error = 0;
  if (length < kCountSize || !BlockHolds(text.data, length, count))
    error = LQF_ERR_FUNCTION;
  else if (count == 0)
    error = LQF_ERR_EOF;
  if (error != 0) {
    Frame_Free(text.data);
    Frame_Raise(error);
  }
  view.blockText = text.data;
  view.blockNext = text.data + kCountSize;
  view.blockLeft = static_cast<int32_t>(count);
}

}  // namespace

void View_Read(FileHandle* handle, int32_t flags) {
  ViewState& view = ViewOf(handle);
  if (flags == READ_CURRENT) return;
  if (flags != READ_NEXT) Frame_Raise(LQF_ERR_FUNCTION);
  if (view.blockLeft <= 0) FetchBlock(view);
  // The block was checked when it arrived: this record lies within it.
  uint32_t length = Bytes_Get32(view.blockNext);
  const uint8_t* data = view.blockNext + kLengthSize;
  size_t taken = std::min(static_cast<size_t>(length), static_cast<size_t>(kViewMaxData));
  std::memcpy(handle->recordImage, data, taken);  // nothing for the end record
  view.blockNext = data + length;
  if (--view.blockLeft <= 0) {
    Frame_Free(view.blockText);
    view.blockText = nullptr;
    view.blockNext = nullptr;
  }
  if (length == 0) Frame_Raise(LQF_ERR_EOF);  // the end: the current record stays
  view.currentSaved = nullptr;
  handle->pieceData = handle->recordImage;
  handle->pieceLength = static_cast<int32_t>(taken);
}

int32_t View_Seek(FileHandle* handle, const void* key, int32_t length, int32_t keyNumber) {
  ViewState& view = ViewOf(handle);
  if (length < 0) Frame_Raise(LQF_ERR_LENGTH);
  if (key == nullptr && length > 0) Frame_Raise(LQF_ERR_KEY);
  Frame_TakeHandle(handle);
  // Empty until the interpreter gives a record: a failed seek leaves it so.
  handle->pieceData = handle->recordImage;
  handle->pieceLength = 0;
  view.currentSaved = nullptr;
  CommandBlock block;
  Cmd_Init(&block, TZR_REQUEST_METHOD, view.viewObject, "ReadFirst$");
  Cmd_AddText(&block, key != nullptr ? key : "", length);
  // Key numbers count from 1, the interpreter's from 0.
  Cmd_AddInteger(&block, static_cast<int32_t>(static_cast<uint32_t>(keyNumber) - 1u));
  if (!Cmd_Execute(&block)) {
    Cmd_DropText(&block);
    Frame_Raise(LQF_ERR_FUNCTION);
  }
  CmdText record = Cmd_TakeText(&block);
  if (record.data == nullptr) Frame_Raise(LQF_ERR_KEY);
  MakeCurrent(handle, view, record.data, static_cast<size_t>(record.length));
  Frame_Free(record.data);
  Frame_ReleaseHandle(handle);
  return 0;
}

int32_t View_GetPos(FileHandle* handle) {
  ViewState& view = ViewOf(handle);
  Frame_TakeHandle(handle);
  if (view.currentSaved == nullptr) {
    if (view.lastSavedNumber == std::numeric_limits<int32_t>::max())
      Frame_Raise(LQF_ERR_MEMORY);  // no position value left to give
    size_t length = static_cast<size_t>(handle->pieceLength);
    auto* saved = static_cast<SavedRecord*>(Frame_Alloc(sizeof(SavedRecord) + length));
    saved->next = view.savedRecords;
    saved->number = ++view.lastSavedNumber;
    saved->length = handle->pieceLength;
    std::memcpy(SavedRecord_Data(saved), handle->pieceData, length);
    view.savedRecords = saved;
    view.currentSaved = saved;
  }
  int32_t position = view.currentSaved->number;
  Frame_ReleaseHandle(handle);
  return position;
}

int32_t View_SetPos(FileHandle* handle, int32_t position) {
  ViewState& view = ViewOf(handle);
  Frame_TakeHandle(handle);
  SavedRecord* saved = view.currentSaved;
  if (saved == nullptr || saved->number != position) {
    // Newest first, so a position saved a moment ago is found at once. A
    // value of 0 or below names no copy.
    saved = position > 0 ? view.savedRecords : nullptr;
    while (saved != nullptr && saved->number != position) saved = saved->next;
  }
  if (saved != nullptr && saved != view.currentSaved) {
    std::memcpy(handle->recordImage, SavedRecord_Data(saved), static_cast<size_t>(saved->length));
    handle->pieceData = handle->recordImage;
    handle->pieceLength = saved->length;
    view.currentSaved = saved;
  }
  Frame_ReleaseHandle(handle);
  return saved != nullptr ? 0 : -1;
}

int32_t View_ReadDict(FileHandle* handle, int32_t n, void* buffer, int32_t size) {
  ViewState& view = ViewOf(handle);
  if (n < 0) Frame_Raise(LQF_ERR_KEY);
  if (n == 0) return 1;
  Frame_TakeHandle(handle);
  CommandBlock block;
  Cmd_Init(&block, TZR_REQUEST_METHOD, view.viewObject, "GetFakeDictEntry$");
  Cmd_AddInteger(&block, n);
  if (!Cmd_Execute(&block)) {
    Cmd_DropText(&block);
    Frame_Raise(LQF_ERR_KEY);
  }
  CmdText entry = Cmd_TakeText(&block);
  if (entry.data == nullptr) Frame_Raise(LQF_ERR_KEY);
  int32_t room = buffer != nullptr && size > 0 ? size : 0;
  int32_t copied = std::min(entry.length, room);
  if (copied > 0) std::memcpy(buffer, entry.data, static_cast<size_t>(copied));
  Frame_Free(entry.data);
  if (entry.length == 0) Frame_Raise(LQF_ERR_KEY);
  Frame_ReleaseHandle(handle);
  return copied;
}
