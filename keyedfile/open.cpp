// open.cpp - the keyed file's part of an open: the name, the file and its
// first header block; then the header's sizes and descriptor table, and the
// FileHandle with its derived sizes and its buffers.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "keyedfile/names.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"

namespace {

constexpr int kSecondBlockRetries = 40;
constexpr int kMinRecordImageSize = 5;

// Owns the handle being built until it is handed to the caller.
struct BuildGuard {
  FileHandle* handle = nullptr;
  ~BuildGuard() {
    if (handle == nullptr) return;
    ThreadContext* context = Frame_GetContext();
    if (context != nullptr && context->currentHandle == handle) context->currentHandle = nullptr;
    KeyedFile_Free(handle);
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
  if (handle->kind != HandleKind::KeyedBlocked) return 0;
  uint32_t megabytes = maxMegabytes == 0 ? 2000u : static_cast<uint32_t>(maxMegabytes);
  uint32_t unit =
      static_cast<uint32_t>(handle->blockSize) * static_cast<uint32_t>(handle->blockDataSize);
  uint32_t count = (megabytes * 1048576u - 512u) / unit;
  if (count == 0) count = 1;
  return static_cast<int32_t>(count * unit + 512u);
}

}  // namespace

OpenedFile::~OpenedFile() {
  if (descriptor > 0) Os_Close(descriptor);
}

void KeyedFile_OpenFile(const char* name, int32_t flags, OpenedFile& file) {
  std::optional<std::string> resolved = Name_Resolve(name);
  if (!resolved) Frame_Raise(LQF_ERR_OPEN);  // longer than a handle's path can hold
  file.path = std::move(*resolved);
  OsShare share = (flags & LQF_OPEN_EXCLUSIVE) ? OsShare::DenyAll : OsShare::DenyNone;

  file.readOnly = flags & LQF_OPEN_READ_ONLY;
  file.descriptor = Os_OpenFile(file.path.c_str(),
                                file.readOnly ? OsAccess::ReadOnly : OsAccess::ReadWrite, share);
  if (file.descriptor == OS_NOT_FOUND) Frame_Raise(LQF_ERR_NO_FILE);
  if (file.descriptor <= 0) Frame_Raise(LQF_ERR_OPEN);

  if (Os_ReadAt(file.descriptor, file.header.data(), file.header.size(), 0) != kHeaderSize)
    Frame_Raise(LQF_ERR_FILE_TYPE);
  file.kind = FileHeader_Kind(file.header.data());
  if (file.kind != HeaderKind::Keyed && file.kind != HeaderKind::Indexed)
    Frame_Raise(LQF_ERR_FILE_TYPE);
}

FileHandle* KeyedFile_BuildHandle(OpenedFile& file, int32_t flags) {
  Environment* environment = Env_Current();
  ThreadContext* context = Frame_GetContext();
  const std::array<uint8_t, kHeaderSize>& header = file.header;
  // Sizes. Lengths that are negative, and block sizes other than 1024 to 8192
  // bytes (segment numbers above 31 would fit in addresses), are not a file
  // this library can hold.
  int32_t maxDataLength = static_cast<int16_t>(Bytes_Get16(&header[HDR_MAX_DATA_LENGTH]));
  int32_t keyAreaLength = static_cast<int16_t>(Bytes_Get16(&header[HDR_KEY_AREA_LENGTH]));
  int32_t blockSize = FileHeader_BlockSize(header.data());
  if (maxDataLength < 0 || keyAreaLength < 0 || blockSize < 1024 || blockSize > 8192)
    Frame_Raise(LQF_ERR_FILE_TYPE);
  uint8_t fileFlags = header[HDR_FILE_FLAGS];
  int32_t recordImageSize = maxDataLength + keyAreaLength + 3;
  if (fileFlags & FILE_BLOCKED) recordImageSize += 4;
  if (header[HDR_FILE_FLAGS_2] & FILE2_COMPRESSED) recordImageSize += 1;
  if (recordImageSize < kMinRecordImageSize) recordImageSize = kMinRecordImageSize;

  // The descriptor table, with the second header block when there is one.
  std::optional<std::array<uint8_t, kHeaderSize>> second;
  if (fileFlags & FILE_SECOND_BLOCK) second = ReadSecondBlock(file.descriptor);
  const std::vector<uint8_t> table =
      KeyedFile_DescriptorTable(header.data(), second ? second->data() : nullptr);

  BuildGuard guard;
  FileHandle* handle = Frame_New<FileHandle>();
  guard.handle = handle;
  handle->fileDescriptor = std::exchange(file.descriptor, 0);
  context->currentHandle = handle;
  handle->writable = file.readOnly ? 0 : 1;
  handle->recordImageSize = recordImageSize;
  handle->maxDataLength = maxDataLength;
  handle->layout.keyAreaLength = keyAreaLength;
  handle->environment = environment;
  handle->recordCount = static_cast<int32_t>(Bytes_Get32(&header[HDR_RECORD_COUNT]));
  handle->maxRecords = static_cast<int32_t>(Bytes_Get32(&header[HDR_MAX_RECORDS]));
  handle->lastAutoNumber = Bytes_Get32(&header[HDR_LAST_AUTO_NUMBER]);
  std::memcpy(handle->path.data(), file.path.c_str(), file.path.size() + 1);
  OsFileId id = Os_FileId(handle->fileDescriptor);
  handle->fileDevice = id.device;
  handle->fileInode = id.inode;
  handle->blockSize = blockSize;
  handle->headerImage = header;
  handle->layout.autoNumberSegment = -1;
  KeyedFile_ParseDescriptors(handle->layout, table);
  Handle_LayOutBuffers(handle, static_cast<size_t>(handle->layout.keyBufferSize),
                       static_cast<size_t>(recordImageSize), 3);

  handle->fileFlags = fileFlags;
  if ((fileFlags & FILE_CHECK_BYTES) && !FileHeader_CheckBytesMatch(header.data()))
    handle->fileFlags &= static_cast<uint8_t>(~FILE_CHECK_BYTES);
  handle->fileFlags2 = header[HDR_FILE_FLAGS_2];
  if (handle->fileFlags2 & FILE2_FORCE_RELOAD) {
    // The first comparison with the file then reports a change.
    FileHeader_SetCounter(handle->headerImage.data(), FileHeader_GetCounter(header.data()) - 1);
    handle->fileFlags2 &= static_cast<uint8_t>(~FILE2_FORCE_RELOAD);
  }
  handle->kind = HandleKind::KeyedFixed;
  if (handle->fileFlags & FILE_BLOCKED) {
    handle->kind = HandleKind::KeyedBlocked;
    handle->blockDataSize = blockSize - 6;
    handle->fillThreshold =
        handle->blockDataSize * static_cast<int8_t>(header[HDR_FILL_PERCENT]) / 100;
  }
  handle->layout.separator = kDefaultSeparator;
  if (handle->fileFlags & FILE_OWN_SEPARATOR) handle->layout.separator = header[HDR_SEPARATOR];
  if (handle->fileFlags & FILE_LENGTH_CODED) handle->layout.separator = -1;
  handle->segmentDescriptors[0] = handle->fileDescriptor;
  handle->sizeLimit = SizeLimit(handle, environment->maxMegabytes.load());
  if (flags & LQF_OPEN_EXCLUSIVE) handle->stateFlags |= EXCLUSIVE;
  // A shared handle looks at the header's change counter at nearly every call.
  if (!(flags & LQF_OPEN_EXCLUSIVE))
    handle->headerView = Os_MapView(handle->fileDescriptor, kHeaderSize);
  if (file.readOnly) handle->stateFlags |= READ_ONLY_OPEN;
  handle->headerTouched = 0;
  guard.handle = nullptr;
  return handle;
}
