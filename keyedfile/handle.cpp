// handle.cpp - what a handle keeps from its file's header.
#include "keyedfile/handle.h"

#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"

void Handle_TakeHeader(FileHandle* handle, const std::array<uint8_t, 256>& header) {
  const uint8_t segmentsBefore = handle->headerImage[HDR_HIGHEST_SEGMENT];
  handle->headerImage = header;
  handle->headerTouched = 0;
  // The header is the record count's home; the handle's copy follows it, so
  // that a limit check sees the records other processes added.
  handle->recordCount = static_cast<int32_t>(Bytes_Get32(header.data() + HDR_RECORD_COUNT));
  if (!Kind_IsKeyed(handle->kind)) return;  // an indexed file's header has nothing more
  handle->lastAutoNumber = Bytes_Get32(header.data() + HDR_LAST_AUTO_NUMBER);
  if (header[HDR_HIGHEST_SEGMENT] != segmentsBefore) handle->sizeLimit = Segment_MainLength(handle);
}
