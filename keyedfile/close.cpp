// close.cpp - closing a handle: everything it changed is written back, its
// record locks and the header lock are released, its files closed and its
// memory freed, and it leaves the open list.
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/reclock.h"
#include "views/view.h"

void KeyedFile_Free(FileHandle* handle) noexcept {
  Cache_Free(handle);
  Journal_Detach(handle);
  for (size_t segment = 1; segment < handle->segmentDescriptors.size(); ++segment) {
    if (handle->segmentDescriptors[segment] > 0) Os_Close(handle->segmentDescriptors[segment]);
    handle->segmentDescriptors[segment] = 0;
  }
  Cipher_Free(handle);
  RecLock_FreeChunks(handle);
  Os_UnmapView(handle->headerView, kHeaderSize);
  Os_Close(handle->fileDescriptor);
  Frame_Delete(handle);
}

void KeyedFile_Close(FileHandle* handle) {
  Environment* environment = handle->environment;
  ++environment->generation;
  Frame_TakeHandle(handle);
  Env_LockList(environment);
  handle->stateFlags |= CLOSING;  // the flush thread passes it by from now on
  Env_UnlockList(environment);
  // Kept record locks go before the header byte is taken: a process that
  // waits for one of them must not have to wait for this close as well.
  RecLock_Release(handle, -1);
  Header_Lock(handle);
  if (handle->isView) {
    View_Close(handle);
    Header_Unlock(handle);
    Env_UnlinkHandle(environment, handle);
    ThreadContext* context = Frame_GetContext();
    if (context->currentHandle == handle) context->currentHandle = nullptr;
    KeyedFile_Free(handle);
    return;
  }
  // An exclusive handle's changes since its last checkpoint reach the file
  // now. When that fails the handle stays open with them, for a later close.
  if (handle->stateFlags & EXCLUSIVE) Header_Checkpoint(handle);
  Header_Unlock(handle);
  Env_UnlinkHandle(environment, handle);
  ThreadContext* context = Frame_GetContext();
  if (context->currentHandle == handle) context->currentHandle = nullptr;
  KeyedFile_Free(handle);
}
