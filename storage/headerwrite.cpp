// headerwrite.cpp - writing the header image: the change counter advanced
// once per period, the check bytes, the last automatic number.
#include "storage/headerwrite.h"

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/journal.h"

void Header_Touch(FileHandle* handle) {
  Journal_BeforeWrite(handle);
  if (handle->headerTouched) return;
  uint8_t* header = handle->headerImage.data();
  FileHeader_SetCounter(header, FileHeader_GetCounter(header) + 1);
  Bytes_Put32(header + HDR_LAST_AUTO_NUMBER, handle->lastAutoNumber);
  if (handle->fileFlags & FILE_CHECK_BYTES) {
    FileHeader_SetCheckBytes(header);
  } else {
    header[HDR_FILE_FLAGS] &= static_cast<uint8_t>(~FILE_CHECK_BYTES);
    header[HDR_CHECK_BYTE_1] = 0;
    header[HDR_CHECK_BYTE_2] = 0;
  }
  handle->headerTouched = 1;
  handle->stateFlags |= HEADER_CHANGED;
  Header_Write(handle);
}

void Header_Write(FileHandle* handle) {
  if (!(handle->stateFlags & HEADER_CHANGED)) return;
  Journal_BeforeWrite(handle);
  uint8_t* header = handle->headerImage.data();
  Bytes_Put32(header + HDR_LAST_AUTO_NUMBER, handle->lastAutoNumber);
  int64_t written = Os_WriteAt(handle->fileDescriptor, header, kHeaderSize, 0);
  if (written == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  // A header that did not reach the file loses the counter, the end address
  // and the roots: that is reported, not passed over.
  if (written != kHeaderSize) Frame_Raise(LQF_ERR_WRITE);
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
}
