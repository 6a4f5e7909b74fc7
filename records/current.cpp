// current.cpp - finding the record a write or removal of the current record
// acts on.
#include "records/current.h"

#include <cstring>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"

CurrentRecord Current_Find(FileHandle* handle) {
  CurrentRecord current;
  if (handle->currentAddress == 0) return current;
  if (handle->stateFlags & PHYSICAL_ORDER) {
    // The slot read last; slot 0 is the place before the block's first record.
    if ((handle->currentAddress & 0xFF) != 0) current.address = handle->currentAddress;
    return current;
  }
  KeyCursor& cursor = handle->keyCursor;
  Key_Select(handle, cursor, handle->currentKey);
  if (Key_Step(handle, cursor, 0) != 0) return current;
  current.address = cursor.foundAddress;
  if (handle->currentKey == 0) {
    current.onKeyZeroEntry = true;
    std::memcpy(current.keyZeroEntry.data(), handle->foundKey,
                static_cast<size_t>(cursor.keyValueSize));
  }
  return current;
}
