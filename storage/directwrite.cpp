// directwrite.cpp - the one way to write a data file's bytes past the cache.
#include "storage/directwrite.h"

#include "frame/contract.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/journal.h"

void Storage_WriteRange(FileHandle* handle, int32_t segment, int64_t offset,
                        std::span<const uint8_t> bytes, WriteErrors errors) {
  Journal_NoteRange(handle, segment, offset, static_cast<int32_t>(bytes.size()));
  Storage_WriteNoted(handle, segment, offset, bytes, errors);
}

void Storage_WriteNoted(FileHandle* handle, int32_t segment, int64_t offset,
                        std::span<const uint8_t> bytes, WriteErrors errors) {
  const auto length = static_cast<int32_t>(bytes.size());
  LQF_ASSERT(Header_Held(handle));
  // The change counter goes first, so that other handles learn of the change
  // before anything changes on disk; a file without one has only its journal.
  if (handle->stateFlags & NO_CHANGE_COUNTER)
    Journal_BeforeWrite(handle);
  else
    Header_Touch(handle);
  LQF_ASSERT(Journal_Covers(handle, segment, offset, length));
  const int descriptor =
      segment == 0 ? handle->fileDescriptor : Segment_Descriptor(handle, segment);
  const int64_t written = Os_WriteAt(descriptor, bytes.data(), bytes.size(), offset);
  if (written == OS_SEEK_FAILED) Frame_Raise(errors.seek);
  if (written < 0) Frame_Raise(errors.failed);
  if (written != length) Frame_Raise(errors.shortWrite);
}
