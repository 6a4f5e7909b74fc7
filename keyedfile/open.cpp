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

void KeyedFile_ParseDescriptors(FileHandle* handle, const uint8_t* table, size_t length) {
  std::array<int32_t, kMaxKeys> keyLengths{};
  int32_t segment = 0;
  int32_t key = 0;
  for (size_t entry = 0; entry + 4 <= length && table[entry] != DESC_END; entry += 4) {
    const uint8_t* bytes = table + entry;
    if (bytes[0] == DESC_EXTENSION) {
      if (segment == 0) continue;  // no segment before it: ignored
      size_t last = static_cast<size_t>(segment - 1);
      uint16_t flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[1]);
      handle->keyFlags[static_cast<size_t>(key)] |= bytes[1] & 0x01;
      handle->segFlags[last] = flags;
      if (flags & 0x1A00) handle->autoNumberSegment = segment - 1;
      handle->segNullBytes[last] = bytes[3];
      if (key == 0) {
        handle->keyFlags[0] |= bytes[1] & 0x20;
        if ((bytes[1] & 0x20) && segment - 1 == 0) keyLengths[0] += 4;
      }
      continue;
    }
    if (segment == kMaxSegments) break;
    key = bytes[0] & 0x0F;
    size_t s = static_cast<size_t>(segment);
    size_t k = static_cast<size_t>(key);
    handle->segFields[s] = bytes[1];
    handle->segOffsets[s] = static_cast<uint16_t>(((bytes[0] & 0xF0) << 4) | bytes[2]);
    handle->segLengths[s] = bytes[3];
    if (handle->segmentCounts[k]++ == 0) {
      handle->firstSegments[k] = segment;
      if (key != 0) keyLengths[k] = 4;  // the address suffix of an alternate key
    }
    keyLengths[k] += bytes[3] & 0x7F;
    ++segment;
  }
  int32_t firstUndefined = kMaxKeys;
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (handle->segmentCounts[static_cast<size_t>(k)] == 0) {
      firstUndefined = k;
      break;
    }
  }
  // A file without key 0 cannot be read by key at all, and a key value longer
  // than its one-byte length can say cannot be stored.
  if (firstUndefined == 0) Frame_Raise(LQF_ERR_FILE_TYPE);
  for (size_t k = 0; k < kMaxKeys; ++k) {
    if (keyLengths[k] > 255) Frame_Raise(LQF_ERR_FILE_TYPE);
    handle->keyLengths[k] = static_cast<uint8_t>(keyLengths[k]);
  }
  handle->highestKey = firstUndefined - 1;
}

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
  std::vector<uint8_t> table(header.begin() + HDR_DESCRIPTORS,
                             header.begin() + HDR_DESCRIPTORS_END);
  table.push_back(DESC_END);
  if (fileFlags & FILE_SECOND_BLOCK) {
    std::array<uint8_t, 256> second = ReadSecondBlock(guard.descriptor);
    table.pop_back();
    table.insert(table.end(), second.begin(), second.end());
    table.push_back(DESC_END);
  }
  if (table[3] == 0) {
    // No descriptors: one segment over the key area stands for them.
    table = {0x00, 0xFF, 0x00, static_cast<uint8_t>(keyAreaLength & 0xFF), DESC_END, 0, 0, 0};
  }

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
  KeyedFile_ParseDescriptors(handle, table.data(), table.size());

  // keyBufferSize: the largest (5 + sum of segment lengths) over all keys.
  for (int32_t k = 0; k <= handle->highestKey; ++k) {
    int32_t size = 5;
    size_t first = static_cast<size_t>(handle->firstSegments[static_cast<size_t>(k)]);
    for (size_t s = first; s < first + handle->segmentCounts[static_cast<size_t>(k)]; ++s)
      size += handle->segLengths[s] & 0x7F;
    if (size > handle->keyBufferSize) handle->keyBufferSize = size;
  }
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
