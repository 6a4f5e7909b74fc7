// indexed.cpp - indexed files: the open hook, the record-number step of a
// read, the record-number seek and the record-number write. The file layout
// and the handle's fields are drawn in indexed.h.
#include "records/indexed.h"

#include <array>
#include <cstring>
#include <optional>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "platform/platform.h"
#include "records/records.h"
#include "storage/directwrite.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/reclock.h"

namespace {

constexpr int64_t kFirstRecord = 512;  // record 0's offset
constexpr int32_t kDigits = 8;         // the record number as a key
constexpr int32_t kRecordInImage = 9;  // byte 0 unused, 1..8 the digits
// Record lock ranges lie at 0x80000000 + the record's offset: a record must
// end below 2^31 to have a place there (and a 32-bit position to be reached).
constexpr int64_t kLastReachable = 0x7FFFFFFF;

uint32_t CountIn(const uint8_t* header) {
  return Bytes_Get32(header + HDR_RECORD_COUNT);
}
uint32_t MaximumIn(const uint8_t* header) {
  return Bytes_Get32(header + HDR_MAX_RECORDS);
}

// The count and the maximum are unsigned in the file; the handle keeps their
// 32 bits.
int64_t Count(const FileHandle* handle) {
  return static_cast<uint32_t>(handle->recordCount);
}

// The record number a key spells: its `length` bytes, each a decimal digit
// (none: record 0). Empty when a byte is not a digit.
std::optional<int32_t> NumberOf(const void* key, int32_t length) {
  if (length <= 0) return 0;
  if (key == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(key);
  int32_t number = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    number = number * 10 + (bytes[i] - '0');
  }
  return number;
}

// The file offset of record n; error 14 when the record cannot be reached.
int64_t RecordOffset(const FileHandle* handle, int64_t n) {
  int64_t offset = kFirstRecord + n * handle->maxDataLength;
  if (offset > kLastReachable - handle->maxDataLength) Frame_Raise(LQF_ERR_SEEK);
  return offset;
}

// The 8 least significant decimal digits of n, with leading zeros.
void PutDigits(uint8_t* into, int64_t n) {
  int64_t value = n;
  for (int32_t i = kDigits - 1; i >= 0; --i) {
    into[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// The header lock of a write. The header the lock reloads is the one the
// write is about to read: a short read of it is the write's "Unable to access
// Indexed file header".
void LockHeaderForWrite(FileHandle* handle) {
  try {
    Header_Lock(handle);
  } catch (const LqfError& error) {
    if (error.number != LQF_ERR_READ) throw;
    Frame_Raise(LQF_ERR_INDEXED_HEADER);
  }
}

// Owns the file's descriptor until its handle does.
struct DescriptorGuard {
  int descriptor = 0;
  ~DescriptorGuard() {
    if (descriptor > 0) Os_Close(descriptor);
  }
};

}  // namespace

int32_t Indexed_Open(const char* name, int descriptor, const uint8_t* header, bool writable) {
  DescriptorGuard guard{descriptor};
  Environment* environment = Env_Current();
  // A length of 0 or a negative one (top bit set) leaves no record to address.
  const int32_t length = static_cast<int16_t>(Bytes_Get16(header + HDR_MAX_DATA_LENGTH));
  if (length <= 0) Frame_Raise(LQF_ERR_RECORD_SIZE);

  OpeningHandle opening{Frame_New<FileHandle>()};
  FileHandle* handle = opening.handle;
  handle->fileDescriptor = descriptor;  // the handle owns it from here (its free closes it)
  guard.descriptor = 0;
  size_t nameLength = strnlen(name, handle->path.size());
  if (nameLength >= handle->path.size()) Frame_Raise(LQF_ERR_OPEN);
  std::memcpy(handle->path.data(), name, nameLength);
  OsFileId id = Os_FileId(descriptor);
  handle->fileDevice = id.device;
  handle->fileInode = id.inode;
  handle->writable = writable ? 1 : 0;
  handle->kind = HandleKind::Indexed;
  handle->blockSize = 0;
  handle->maxDataLength = length;
  handle->pieceLength = length;
  handle->recordImageSize = length + kRecordInImage;
  handle->layout.keyAreaLength = kDigits;
  handle->layout.keyBufferSize = kDigits;
  handle->recordCount = static_cast<int32_t>(CountIn(header));
  handle->maxRecords = static_cast<int32_t>(MaximumIn(header));
  std::memcpy(handle->headerImage.data(), header, kHeaderSize);
  handle->environment = environment;

  // The four key value buffers, then the two record images.
  Handle_LayOutBuffers(handle, static_cast<size_t>(kDigits),
                       static_cast<size_t>(handle->recordImageSize), 2);
  handle->pieceData = handle->recordImage + kRecordInImage;

  // Key 0: one segment over the 8-digit key area.
  handle->layout.segmentCounts[0] = 1;
  handle->layout.firstSegments[0] = 0;
  handle->layout.segFields[0] = 0xFF;
  handle->layout.segOffsets[0] = 0;
  handle->layout.segLengths[0] = kDigits;
  handle->layout.keyLengths[0] = kDigits;
  handle->layout.highestKey = 0;

  handle->stateFlags = NO_CHANGE_COUNTER | (writable ? uint16_t{0} : READ_ONLY_OPEN);

  Records_FinishOpen(opening, writable);
  return handle->handleValue;
}

void Indexed_Step(FileHandle* handle, int32_t flags) {
  const int32_t step = Records_StepOf(flags);
  const int64_t n = int64_t{handle->currentAddress} + step;
  if (n < 0) Frame_Raise(LQF_ERR_EOF);
  // The count is the one the handle saw last. A read that fails here without
  // the header lock is repeated under it, and the lock reloads the count from
  // the header: records other handles appended are found then.
  if (n > Count(handle)) Frame_Raise(LQF_ERR_EOF);
  const int64_t offset = RecordOffset(handle, n);
  const int32_t length = handle->maxDataLength;
  if (flags & READ_LOCK) {
    if (int32_t result = RecLock_Lock(handle, static_cast<int32_t>(offset), length))
      Frame_Raise(result);
  }
  uint8_t* record = handle->recordImage + kRecordInImage;
  int64_t got = Os_ReadAt(handle->fileDescriptor, record, static_cast<size_t>(length), offset);
  if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  if (flags & READ_UNLOCK_ALL) RecLock_Release(handle, -1);
  if (got != length) Frame_Raise(LQF_ERR_EOF);  // no full record there
  handle->currentAddress = static_cast<int32_t>(n);
  PutDigits(handle->recordImage + 1, n);
  handle->pieceData = record;
  handle->pieceLength = length;
}

int32_t Indexed_Seek(FileHandle* handle, const void* key, int32_t length, int32_t number) {
  if (number != 0 && number != 1) Frame_Raise(LQF_ERR_KEY_NUMBER);
  if (length < 0 || length > kDigits) Frame_Raise(LQF_ERR_LENGTH);
  std::optional<int32_t> n = NumberOf(key, length);
  if (!n) Frame_Raise(LQF_ERR_KEY_NUMBER);
  // Not compared with the count: the next read checks it.
  handle->currentAddress = *n;
  return 0;
}

int32_t Indexed_Write(FileHandle* handle, const void* data, int32_t dataLength, const void* key,
                      int32_t keyLength, bool mayReplace) {
  // From the reading of the count to the writing of the new one no other
  // writer of the file runs, so two writers never both append at the same
  // count: the later one finds the earlier one's record counted.
  LockHeaderForWrite(handle);
  std::array<uint8_t, kHeaderSize> header{};
  int64_t got = Os_ReadAt(handle->fileDescriptor, header.data(), header.size(), 0);
  if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  if (got != kHeaderSize) Frame_Raise(LQF_ERR_INDEXED_HEADER);
  const uint32_t count = CountIn(header.data());
  const uint32_t maximum = MaximumIn(header.data());
  handle->recordCount = static_cast<int32_t>(count);
  handle->maxRecords = static_cast<int32_t>(maximum);

  std::optional<int32_t> number = NumberOf(key, keyLength);
  if (!number) Frame_Raise(LQF_ERR_KEY_NUMBER);
  const auto n = static_cast<uint32_t>(*number);
  if (n > count) Frame_Raise(LQF_ERR_EOF);  // no gaps
  if (n < count && !mayReplace) Frame_Raise(LQF_ERR_DUPLICATE);
  if (maximum != 0 && n >= maximum) Frame_Raise(LQF_ERR_FULL);

  const int32_t length = handle->maxDataLength;
  const int64_t offset = RecordOffset(handle, n);
  if (int32_t result = RecLock_Lock(handle, static_cast<int32_t>(offset), length))
    Frame_Raise(result);
  uint8_t* image = handle->newImage;
  std::memset(image, 0, static_cast<size_t>(length));
  if (dataLength > 0) std::memcpy(image, data, static_cast<size_t>(dataLength));
  // The file changes from here. The journal keeps what the record and, for
  // an append, the header replace, both reaching its file in one write.
  Journal_NoteRange(handle, 0, offset, length);
  if (n == count) Journal_NoteRange(handle, 0, 0, kHeaderSize);
  Storage_WriteNoted(handle, 0, offset, {image, static_cast<size_t>(length)},
                     {LQF_ERR_SEEK, LQF_ERR_WRITE, LQF_ERR_WRITE});
  if (n == count) {
    // Appended: the header goes back as it was read, with the new count.
    Bytes_Put32(header.data() + HDR_RECORD_COUNT, count + 1);
    Storage_WriteNoted(handle, 0, 0, header,
                       {LQF_ERR_SEEK, LQF_ERR_INDEXED_HEADER, LQF_ERR_INDEXED_HEADER});
    handle->recordCount = static_cast<int32_t>(count + 1);
    handle->headerImage = header;
  }
  handle->currentAddress = static_cast<int32_t>(n);

  // The write leaves no record lock of the handle behind, also none kept from
  // earlier locking reads. The period's end commits the write; when that
  // fails, the write is taken back and the call fails.
  RecLock_DropPending(handle);
  RecLock_Release(handle, -1);
  Header_Unlock(handle);
  return 0;
}
