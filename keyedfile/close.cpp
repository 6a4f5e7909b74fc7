// close.cpp - the keyed file's part of freeing a handle: its segment files,
// its cipher tables, its main file and the handle's memory.
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "platform/platform.h"

void KeyedFile_Free(FileHandle* handle) noexcept {
  for (size_t segment = 1; segment < handle->segmentDescriptors.size(); ++segment) {
    if (handle->segmentDescriptors[segment] > 0) Os_Close(handle->segmentDescriptors[segment]);
    handle->segmentDescriptors[segment] = 0;
  }
  Cipher_Free(handle);
  Os_UnmapView(handle->headerView, kHeaderSize);
  Os_Close(handle->fileDescriptor);
  Frame_Delete(handle);
}
