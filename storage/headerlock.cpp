// headerlock.cpp - the file header lock periods.
#include "storage/headerlock.h"

#include "frame/frame.h"
#include "keyedfile/handle.h"

void Header_Lock(FileHandle* handle) { Frame_TakeHandle(handle); }

void Header_Unlock(FileHandle* handle) {
  if (handle == nullptr) return;
  Frame_ReleaseHandle(handle);
}

void Header_AbandonPeriod(FileHandle* handle) noexcept { Frame_ReleaseHandle(handle); }
