// journalrecovery.cpp - putting a period back: a failed period taken back by
// its own handle, a live period a dead process left recovered by the next,
// an exclusive handle's failed call undone, and a journal restored with its
// file adopted (crash model in journal.h).
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <span>

#include "frame/bytes.h"
#include "frame/contract.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/journalfile.h"

using namespace journalfile;

namespace {

// Whether the file open on `descriptor` is a segment file, or one whose
// making went no further: empty, or with no byte of its header area's mark
// on disk (a power loss kept later block writes but not the first one).
bool IsSegmentFile(int descriptor) {
  uint8_t mark[8] = {};
  const int64_t got = Os_ReadAt(descriptor, mark, sizeof mark, 0);
  constexpr uint8_t kNothing[8] = {};
  return got == 0 ||
         (got == static_cast<int64_t>(sizeof mark) &&
          (std::memcmp(mark + 4, "seg]", 4) == 0 || std::memcmp(mark, kNothing, 8) == 0));
}

// Removes a segment file that the period made: the file is as the period
// found it, without the name. Anything else of the name (a link file that
// names another file, a file that is no segment file) is left alone. The
// handle's own descriptor of it is closed.
void RemoveNewSegment(FileHandle* handle, int32_t segment, bool sync) {
  Segment_Forget(handle, segment);
  const std::string name = Segment_Name(handle, segment);
  if (Os_EntryKind(name.c_str()) != OsEntry::File) return;
  int descriptor = Os_OpenOwnFile(name.c_str(), OsAccess::ReadOnly);
  if (descriptor <= 0) Fail(LQF_ERR_SEGMENT);
  const bool ours = IsSegmentFile(descriptor);
  Os_Close(descriptor);
  if (!ours) return;
  Os_RemoveFile(name.c_str());
  if (!Os_Exists(name.c_str())) {
    if (sync && !Os_SyncFolder(name.c_str())) Fail(LQF_ERR_WRITE);
    return;
  }
  // Where another open keeps the name (Windows), the file is emptied
  // instead: the next writer that needs the segment makes it again in place.
  descriptor = Os_OpenOwnFile(name.c_str(), OsAccess::ReadWrite);
  const bool cut = descriptor > 0 && Os_Truncate(descriptor, 0);
  Os_Close(descriptor);
  if (!cut) Fail(LQF_ERR_WRITE);
}

// Gives the handle a header that is the file's, as a reload does.
void TakeHeader(FileHandle* handle, const std::array<uint8_t, 256>& header) {
  Handle_TakeHeader(handle, header);
  handle->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
}

// Puts a period's before-images back, newest first, cuts every file to its
// old length and writes the old header. A keyed file's header goes back with
// its change counter moved past `counterSeen`, the highest value that the
// period may have shown to other handles: every handle that read anything of
// the period then reads afresh. Raises what the writes raise.
void PutBack(FileHandle* handle, const Period& period, uint32_t counterSeen, bool sync,
             uint32_t made) {
  for (auto image = period.images.rbegin(); image != period.images.rend(); ++image)
    WriteOrFail(DescriptorOf(handle, image->segment), image->bytes.data(), image->bytes.size(),
                image->offset);
  for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
    const int64_t length = period.startLengths[static_cast<size_t>(s)];
    if (length >= 0) {
      if (!Os_Truncate(DescriptorOf(handle, s), length)) Fail(LQF_ERR_WRITE);
    } else if (s > 0 && Blocked(handle) && (made >> s & 1) != 0) {
      RemoveNewSegment(handle, s, sync);
    }
  }
  std::array<uint8_t, 256> header = period.startHeader;
  if (Kind_IsKeyed(handle->kind)) {
    FileHeader_SetCounter(header.data(),
                          std::max(FileHeader_GetCounter(header.data()), counterSeen) + 1);
    if (handle->fileFlags & FILE_CHECK_BYTES) {
      FileHeader_SetCheckBytes(header.data());
    } else if (header[HDR_FILE_FLAGS] & FILE_CHECK_BYTES) {
      header[HDR_FILE_FLAGS] &= static_cast<uint8_t>(~FILE_CHECK_BYTES);
      header[HDR_CHECK_BYTE_1] = 0;
      header[HDR_CHECK_BYTE_2] = 0;
    }
  }
  WriteOrFail(handle->fileDescriptor, header.data(), header.size(), 0);
  if (sync) SyncDataFiles(handle);
  TakeHeader(handle, header);
}

// The handle's data file as it is now; its header in `handle` too (the
// segment files are found as the file's present header names them).
FileNow Measure(FileHandle* handle, const Journal& journal) {
  FileNow now;
  now.id = {handle->fileDevice, handle->fileInode};
  const int64_t got = Os_ReadAt(handle->fileDescriptor, now.header.data(), now.header.size(), 0);
  if (got == OS_SEEK_FAILED) Fail(LQF_ERR_SEEK);
  if (got != static_cast<int64_t>(now.header.size())) Fail(LQF_ERR_READ);
  handle->headerImage = now.header;
  MeasureLengths(handle, now.header[HDR_HIGHEST_SEGMENT], now.lengths);
  now.ownerMayWrite = Os_OwnerMayWrite(journal.descriptor, handle->fileDescriptor);
  return now;
}

// Puts the live period of the journal file back (see Journal_RecoverIfLive).
// A period that may not be put back on the file as it is (Judge) is left as
// it is, with the file: error 38.
bool Recover(FileHandle* handle, Journal& journal) {
  OpenJournal(handle, journal, false);
  Period period;
  if (!ReadPeriod(journal, period)) {
    journal.suspect = false;
    return false;
  }
  journal.suspect = true;  // until the file is whole again
  if (!journal.writable) Fail(LQF_ERR_HEADER_BUSY);
  const FileNow now = Measure(handle, journal);
  std::string why;
  if (Judge(period, now, false, why) != JournalState::Live) Fail(LQF_ERR_HEADER_BUSY);
  // Every segment file the journal says did not exist is one the dead period
  // made.
  PutBack(handle, period, FileHeader_GetCounter(now.header.data()), journal.sync, ~0u);
  MarkEmpty(journal);
  journal.suspect = false;
  return true;
}

void Rollback(FileHandle* handle, Journal& journal) {
  if (!journal.wrote) {
    // Nothing reached a data file: only the header image goes back.
    TakeHeader(handle, journal.startHeader);
  } else {
    Period period;
    const uint32_t seen = FileHeader_GetCounter(handle->headerImage.data());
    if (Exclusive(handle)) {
      // The checkpoint period's images are in the journal file.
      if (!journal.enabled || !ReadPeriod(journal, period)) Fail(LQF_ERR_WRITE);
    } else {
      period.nonce = journal.nonce;
      period.startHeader = journal.startHeader;
      period.startLengths = journal.startLengths;
      ParseImages(std::span<const uint8_t>(journal.images).subspan(kJournalHeaderSize),
                  journal.nonce, false, period.images);
    }
    PutBack(handle, period, seen, journal.sync, journal.madeSegments);
  }
  if (journal.live) MarkEmpty(journal);
}

}  // namespace

JournalState Journal_Adopt(const std::string& dataPath, std::string& why) {
  Journal journal;
  journal.path = Journal_PathOf(dataPath);
  journal.descriptor = Os_OpenOwnFile(journal.path.c_str(), OsAccess::ReadWrite);
  if (journal.descriptor <= 0) return Journal_Probe(dataPath, &why);
  JournalState state = JournalState::Unreadable;
  try {
    Period period;
    state = ReadPeriod(journal, period) ? JudgeByName(dataPath, journal, period, true, why)
                                        : JournalState::Empty;
    const int data = Os_OpenFile(dataPath.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    const OsFileId id = data > 0 ? Os_FileId(data) : OsFileId{};
    Os_Close(data);
    if (state == JournalState::Live && id != OsFileId{} &&
        (id.device != period.device || id.inode != period.fileNumber)) {
      // The journal names the file as it is now, under its own checksum.
      std::array<uint8_t, kJournalHeaderSize> header{};
      ReadHeader(journal, header);
      Put64(header.data() + kDeviceAt, id.device);
      Put64(header.data() + kFileNumberAt, id.inode);
      Put64(header.data() + kHeaderSumAt,
            Checksum(kChecksumSeed, header.data() + kNonceAt, kHeaderSumAt - kNonceAt));
      WriteOrFail(journal.descriptor, header.data() + kNonceAt, kHeaderSumAt + 8 - kNonceAt,
                  kNonceAt);
      SyncOrFail(journal.descriptor);
    }
  } catch (const JournalFailure&) {
    state = JournalState::Unreadable;
  }
  Os_Close(journal.descriptor);
  return state;
}

bool Journal_RecoverIfLive(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return false;
  return Raising([&] { return Recover(handle, *journal); });
}

bool Journal_Rollback(FileHandle* handle) noexcept {
  Journal* journal = handle->journal;
  if (journal == nullptr) return true;
  bool done = true;
  try {
    Rollback(handle, *journal);
  } catch (...) {
    // A JournalFailure, or an error a segment file's opening raised.
    done = false;
  }
  if (!done) journal->suspect = true;  // the journal stays live for whoever comes next
  Reset(*journal);
  return done;
}

void Journal_UndoCall(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  Raising([&] {
    std::vector<Period::Image> images;
    ParseImages(journal->callImages, 0, false, images);
    for (auto image = images.rbegin(); image != images.rend(); ++image)
      WriteOrFail(DescriptorOf(handle, image->segment), image->bytes.data(), image->bytes.size(),
                  image->offset);
    if (journal->callLengths[0] < 0) return;  // nothing was written
    for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
      const int64_t length = journal->callLengths[static_cast<size_t>(s)];
      if (length >= 0) {
        if (!Os_Truncate(DescriptorOf(handle, s), length)) Fail(LQF_ERR_WRITE);
      } else if (s > 0 && Blocked(handle) && (journal->madeSegments >> s & 1) != 0) {
        RemoveNewSegment(handle, s, journal->sync);
      }
    }
  });
  journal->callImages.clear();
}
