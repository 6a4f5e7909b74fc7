// open.cpp - opening a keyed file: the name, the header and its descriptor
// table, the FileHandle with its derived sizes, its buffers and its cache.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "keyedfile/names.h"
#include "keyedfile/protect.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "records/indexed.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "views/view.h"

namespace {

constexpr int kSecondBlockRetries = 40;
constexpr int kMinRecordImageSize = 5;

// Owns what the open has made until the handle is linked into the open list.
struct OpenGuard {
  int descriptor = 0;
  FileHandle* handle = nullptr;
  ~OpenGuard() {
    if (handle != nullptr) {
      ThreadContext* context = Frame_GetContext();
      if (context != nullptr && context->currentHandle == handle) context->currentHandle = nullptr;
      KeyedFile_Free(handle);
    } else if (descriptor > 0) {
      Os_Close(descriptor);
    }
  }
};

// Reads the second header block (descriptor entries 33 to 96), retrying a
// failing read; a short read or a read that keeps failing is error 1.
std::array<uint8_t, 256> ReadSecondBlock(int descriptor) {
  std::array<uint8_t, 256> block{};
  int64_t got = Os_ReadAt(descriptor, block.data(), block.size(), HDR_SECOND_BLOCK);
  for (int retry = 0; got < 0 && retry < kSecondBlockRetries; ++retry) {
    Os_Sleep(50);
    got = Os_ReadAt(descriptor, block.data(), block.size(), HDR_SECOND_BLOCK);
  }
  if (got != static_cast<int64_t>(block.size())) Frame_Raise(LQF_ERR_OPEN);
  return block;
}

int32_t SizeLimit(const FileHandle* handle, int32_t maxMegabytes) {
  if (handle->headerImage[HDR_HIGHEST_SEGMENT] != 0) return Segment_MainLength(handle);
  if (handle->blockDataSize == 0) return 0;
  uint32_t megabytes = maxMegabytes == 0 ? 2000u : static_cast<uint32_t>(maxMegabytes);
  uint32_t unit =
      static_cast<uint32_t>(handle->blockSize) * static_cast<uint32_t>(handle->blockDataSize);
  uint32_t count = (megabytes * 1048576u - 512u) / unit;
  if (count == 0) count = 1;
  return static_cast<int32_t>(count * unit + 512u);
}

}  // namespace

int32_t KeyedFile_Open(const char* name, const void* password, int32_t passwordLength,
                       int32_t flags) {
  Environment* environment = Env_Current();
  ThreadContext* context = Frame_GetContext();
  if (name == nullptr) Frame_Raise(LQF_ERR_OPEN);
  // A view is opened by the name as given, which is never resolved.
  if (std::strchr(name, '@') != nullptr) return View_Open(name, flags);
  std::optional<std::string> resolved = Name_Resolve(name);
  if (!resolved) Frame_Raise(LQF_ERR_OPEN);  // longer than a handle's path can hold
  OsShare share = (flags & LQF_OPEN_EXCLUSIVE) ? OsShare::DenyAll : OsShare::DenyNone;

  bool readOnly = flags & LQF_OPEN_READ_ONLY;
  OpenGuard guard;
  guard.descriptor =
      Os_OpenFile(resolved->c_str(), readOnly ? OsAccess::ReadOnly : OsAccess::ReadWrite, share);
  if (guard.descriptor == OS_NOT_FOUND) Frame_Raise(LQF_ERR_NO_FILE);
  if (guard.descriptor <= 0) Frame_Raise(LQF_ERR_OPEN);

  std::array<uint8_t, kHeaderSize> header{};
  if (Os_ReadAt(guard.descriptor, header.data(), header.size(), 0) != kHeaderSize)
    Frame_Raise(LQF_ERR_FILE_TYPE);
  HeaderKind kind = Header_Kind(header.data());
  if (kind == HeaderKind::Indexed) {
    int descriptor = guard.descriptor;
    guard.descriptor = 0;
    return Indexed_Open(resolved->c_str(), descriptor, header.data(), !readOnly);
  }
  if (kind != HeaderKind::Keyed) Frame_Raise(LQF_ERR_FILE_TYPE);

  // Sizes. Lengths that are negative, and block sizes other than 1024 to 8192
  // bytes (segment numbers above 31 would fit in addresses), are not a file
  // this library can hold.
  int32_t maxDataLength = static_cast<int16_t>(Bytes_Get16(&header[HDR_MAX_DATA_LENGTH]));
  int32_t keyAreaLength = static_cast<int16_t>(Bytes_Get16(&header[HDR_KEY_AREA_LENGTH]));
  int32_t blockSize = Header_BlockSize(header.data());
  if (maxDataLength < 0 || keyAreaLength < 0 || blockSize < 1024 || blockSize > 8192)
    Frame_Raise(LQF_ERR_FILE_TYPE);
  uint8_t fileFlags = header[HDR_FILE_FLAGS];
  int32_t recordImageSize = maxDataLength + keyAreaLength + 3;
  if (fileFlags & FILE_BLOCKED) recordImageSize += 4;
  if (header[HDR_FILE_FLAGS_2] & FILE2_COMPRESSED) recordImageSize += 1;
  if (recordImageSize < kMinRecordImageSize) recordImageSize = kMinRecordImageSize;

  // The descriptor table, with the second header block when there is one.
  std::optional<std::array<uint8_t, kHeaderSize>> second;
  if (fileFlags & FILE_SECOND_BLOCK) second = ReadSecondBlock(guard.descriptor);
  const std::vector<uint8_t> table =
      KeyedFile_DescriptorTable(header.data(), second ? second->data() : nullptr);

  FileHandle* handle = Frame_New<FileHandle>();
  guard.handle = handle;
  handle->fileDescriptor = guard.descriptor;
  guard.descriptor = 0;
  context->currentHandle = handle;
  handle->writable = readOnly ? 0 : 1;
  handle->recordImageSize = recordImageSize;
  handle->maxDataLength = maxDataLength;
  handle->keyAreaLength = keyAreaLength;
  handle->environment = environment;
  handle->recordCount = static_cast<int32_t>(Bytes_Get32(&header[HDR_RECORD_COUNT]));
  handle->maxRecords = static_cast<int32_t>(Bytes_Get32(&header[HDR_MAX_RECORDS]));
  handle->lastAutoNumber = Bytes_Get32(&header[HDR_LAST_AUTO_NUMBER]);
  std::memcpy(handle->path.data(), resolved->c_str(), resolved->size() + 1);
  OsFileId id = Os_FileId(handle->fileDescriptor);
  handle->fileDevice = id.device;
  handle->fileInode = id.inode;
  handle->blockSize = blockSize;
  handle->headerImage = header;
  handle->autoNumberSegment = -1;
  KeyedFile_ParseDescriptors(handle, table);
  Handle_LayOutBuffers(handle, static_cast<size_t>(handle->keyBufferSize),
                       static_cast<size_t>(recordImageSize), 3);

  handle->fileFlags = fileFlags;
  if ((fileFlags & FILE_CHECK_BYTES) && !Header_CheckBytesMatch(header.data()))
    handle->fileFlags &= static_cast<uint8_t>(~FILE_CHECK_BYTES);
  handle->fileFlags2 = header[HDR_FILE_FLAGS_2];
  if (handle->fileFlags2 & FILE2_FORCE_RELOAD) {
    // The first comparison with the file then reports a change.
    Header_SetCounter(handle->headerImage.data(), Header_GetCounter(header.data()) - 1);
    handle->fileFlags2 &= static_cast<uint8_t>(~FILE2_FORCE_RELOAD);
  }
  if (handle->fileFlags & FILE_BLOCKED) {
    handle->blockDataSize = blockSize - 6;
    handle->fillThreshold =
        handle->blockDataSize * static_cast<int8_t>(header[HDR_FILL_PERCENT]) / 100;
  }
  handle->separator = kDefaultSeparator;
  if (handle->fileFlags & FILE_OWN_SEPARATOR) handle->separator = header[HDR_SEPARATOR];
  if (handle->fileFlags & FILE_LENGTH_CODED) handle->separator = -1;
  handle->segmentDescriptors[0] = handle->fileDescriptor;
  handle->sizeLimit = SizeLimit(handle, environment->maxMegabytes.load());
  if (flags & LQF_OPEN_EXCLUSIVE) handle->stateFlags |= EXCLUSIVE;
  // A shared handle looks at the header's change counter at nearly every call.
  if (!(flags & LQF_OPEN_EXCLUSIVE))
    handle->headerView = Os_MapView(handle->fileDescriptor, kHeaderSize);
  if (readOnly) handle->stateFlags |= READ_ONLY_OPEN;
  handle->headerTouched = 0;

  int32_t buffers = 3 * (handle->highestKey + 1);
  Cache_Setup(handle, buffers < 8 ? 8 : buffers);

  // A writer that died in the middle of a change left the file half changed:
  // it is put back before anything reads it (an open that cannot write it
  // fails with 38 instead).
  Journal_Attach(handle, !readOnly);
  if (handle->journal->suspect) {
    Header_Lock(handle);
    Header_Unlock(handle);
  }

  // Visible to other threads (and the flush thread) only once fully built.
  Env_LockList(environment);
  Env_LinkHandle(environment, handle);
  guard.handle = nullptr;
  Flush_Start(environment);
  Env_UnlockList(environment);
  Flush_WaitStarted(environment);

  // A protected file refused for this caller is closed again; the open then
  // fails with "Password Incorrect", without unwinding.
  if (!Protect_Check(handle, password, passwordLength)) {
    KeyedFile_Close(handle);
    context->lastError = LQF_ERR_PASSWORD;
    return -1;
  }
  return handle->handleValue;
}
