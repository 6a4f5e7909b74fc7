// filecalls.cpp - the file calls that tests may wrap: each goes through the
// installed table (platform/platform.h), the system's own by default.
#include <atomic>

#include "platform/platform.h"

namespace {

// Forwards file operations through one shared table pointer, which is loaded anew for each
// forwarded call, so a table swapped in takes effect from the next call while one under way
// finishes with the table it loaded.
std::atomic<const OsFileCalls*> g_installed{nullptr};

const OsFileCalls& Installed() {
  const OsFileCalls* calls = g_installed.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : Os_SystemFileCalls();
}

}  // namespace

// Only the pointer is kept, so the table must outlive every call that may still use it; null goes
// back to the system's calls. The release store pairs with the acquire load in Installed(), so a
// thread that sees the pointer also sees the entries filled in beforehand.
void Os_InstallFileCalls(const OsFileCalls* calls) {
  g_installed.store(calls, std::memory_order_release);
}

int64_t Os_ReadAt(int descriptor, void* buffer, size_t length, int64_t offset) {
  return Installed().readAt(descriptor, buffer, length, offset);
}

int64_t Os_WriteAt(int descriptor, const void* buffer, size_t length, int64_t offset) {
  return Installed().writeAt(descriptor, buffer, length, offset);
}

bool Os_Truncate(int descriptor, int64_t length) {
  return Installed().truncate(descriptor, length);
}

bool Os_Sync(int descriptor) {
  return Installed().sync(descriptor);
}

bool Os_SyncFolder(const char* name) {
  return Installed().syncFolder(name);
}

bool Os_ReadView(const uint8_t* view, size_t offset, void* buffer, size_t length) {
  // A null view fails here, before any table is consulted.
  return view != nullptr && Installed().readView(view, offset, buffer, length);
}

int Os_CreateFile(const char* name, int likeDescriptor) {
  return Installed().createFile(name, likeDescriptor);
}

void Os_RemoveFile(const char* name) {
  Installed().removeFile(name);
}

bool Os_Rename(const char* from, const char* to) {
  return Installed().rename(from, to);
}
