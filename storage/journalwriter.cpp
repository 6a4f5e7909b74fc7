// journalwriter.cpp - the journal's writer: attaching it to a handle, keeping
// before-images, writing them ahead of the data, committing (crash model in
// journal.h, layout in journalfile.h).
//
// The journal is only ever written by the handle that holds the file's header
// byte (or holds the file exclusively), so no two writers meet in it.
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

// A number that no other period of this journal has used.
uint64_t NewNonce() {
  static std::once_flag once;
  static uint64_t seed = 0;
  static std::atomic<uint64_t> counter{0};
  std::call_once(once, [] {
    seed = static_cast<uint64_t>(Os_TimeSeconds()) * 0x9E3779B97F4A7C15ull;
    try {
      std::random_device device;
      seed ^= (uint64_t{device()} << 32) ^ device();
    } catch (...) {
      // No random device: the time and the clock below still differ.
    }
  });
  // The clock tells apart processes that a fork made from one another, whose
  // seed and counter are the same.
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t z = seed + Rotate(now, 32) + 0x9E3779B97F4A7C15ull * ++counter;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) | 1;
}

// The period's first note: its nonce and the files' lengths, measured before
// anything is written.
void EnsureStarted(FileHandle* handle, Journal& journal) {
  if (journal.started) return;
  journal.startLengths.fill(-1);
  MeasureLengths(handle, journal.startHeader[HDR_HIGHEST_SEGMENT], journal.startLengths);
  journal.nonce = NewNonce();
  journal.started = true;
}

// Keeps the part of `bytes` at `offset` of segment `segment` that lies within
// the file as the period found it (what lies beyond, the old length takes
// back).
void Keep(Journal& journal, int32_t segment, int64_t offset, std::span<const uint8_t> bytes) {
  const int64_t length = journal.startLengths[static_cast<size_t>(segment)];
  if (length < 0 || offset >= length) return;
  const auto kept = static_cast<size_t>(std::min<int64_t>(std::ssize(bytes), length - offset));
  AppendImage(journal.images, journal.nonce, segment, offset, bytes.first(kept));
}

size_t KeptSlot(const Journal::Range& range, size_t slots) {
  uint64_t z = static_cast<uint64_t>(range.offset) * 0x9E3779B97F4A7C15ull;
  z ^= (uint64_t{static_cast<uint32_t>(range.length)} << 8 | static_cast<uint8_t>(range.segment)) *
       0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(z ^ (z >> 31)) & (slots - 1);
}

// Doubles the table of kept ranges (and makes its first).
void GrowKept(Journal& journal) {
  std::vector<Journal::Range> old = std::move(journal.kept);
  journal.kept.assign(std::max<size_t>(64, 2 * old.size()), Journal::Range{0, 0, 0});
  journal.keptSlots.clear();
  for (const Journal::Range& range : old) {
    if (range.length == 0) continue;
    size_t slot = KeptSlot(range, journal.kept.size());
    while (journal.kept[slot].length != 0) slot = (slot + 1) & (journal.kept.size() - 1);
    journal.kept[slot] = range;
    journal.keptSlots.push_back(static_cast<uint32_t>(slot));
  }
}

// The slot of the kept ranges' table that holds the range, or the free slot
// where it would go. The table has a free slot.
size_t FindKept(const Journal& journal, const Journal::Range& range) {
  const size_t mask = journal.kept.size() - 1;
  for (size_t slot = KeptSlot(range, journal.kept.size());; slot = (slot + 1) & mask) {
    const Journal::Range& at = journal.kept[slot];
    if (at.length == 0 ||
        (at.offset == range.offset && at.length == range.length && at.segment == range.segment))
      return slot;
  }
}

// Whether `length` bytes at `offset` of segment file `segment` were kept in
// this period already; notes them when not.
bool KeptBefore(Journal& journal, int32_t segment, int64_t offset, int32_t length) {
  if (2 * (journal.keptSlots.size() + 1) > journal.kept.size()) GrowKept(journal);
  const Journal::Range range{offset, length, segment};
  const size_t slot = FindKept(journal, range);
  if (journal.kept[slot].length != 0) return true;
  journal.kept[slot] = range;
  journal.keptSlots.push_back(static_cast<uint32_t>(slot));
  return false;
}

// Writes the images not yet in the journal file, behind the journal's header
// in the period's first write: `images` keeps the header's place in front of
// the images, so that one write takes both without a copy.
void Flush(FileHandle* handle, Journal& journal) {
  if (!OpenJournal(handle, journal, true) || !journal.writable) Fail(LQF_ERR_WRITE);
  std::vector<uint8_t>& images = journal.images;
  const uint32_t sealed = SealImages(images, journal.flushed, images.size());
  size_t from = journal.flushed;
  int64_t at = journal.fileOffset;
  if (!journal.live) {
    BuildHeader(handle, journal, images.data());
    from = 0;
    at = 0;
    // From here a torn write may leave the header live: the rollback of this
    // period marks the journal empty again.
    journal.live = true;
  }
  WriteOrFail(journal.descriptor, images.data() + from, images.size() - from, at);
  if (journal.sync) SyncOrFail(journal.descriptor);
  // Then, before the data they cover, how many images the journal holds:
  // fewer whole images than that is damage, not a write the crash tore.
  if (sealed > 0) {
    journal.recorded += sealed;
    uint8_t recorded[4];
    Bytes_Put32(recorded, journal.recorded);
    WriteOrFail(journal.descriptor, recorded, sizeof recorded, kRecordedAt);
    if (journal.sync) SyncOrFail(journal.descriptor);
  }
  journal.fileOffset = at + static_cast<int64_t>(images.size() - from);
  if (Exclusive(handle)) images.resize(kJournalHeaderSize);  // a crash is taken back from the file
  journal.flushed = images.size();
}

}  // namespace

namespace journalfile {

bool OpenJournal(FileHandle* handle, Journal& journal, bool create) {
  if (journal.descriptor > 0) return true;
  // Never through a symbolic link: the journal is written, and a link put in
  // its place must not lead those writes to another file.
  const char* path = journal.path.c_str();
  const OsAccess access = journal.mayWrite ? OsAccess::ReadWrite : OsAccess::ReadOnly;
  int descriptor = Os_OpenOwnFile(path, access);
  if (descriptor == OS_NOT_FOUND && create && journal.mayWrite) {
    descriptor = Os_CreateFile(path, handle->fileDescriptor);
    // Under LQF_SYNC=1 the new name must survive a power loss.
    if (descriptor > 0 && journal.sync && !Os_SyncFolder(path)) {
      Os_Close(descriptor);
      Os_RemoveFile(path);
      Fail(LQF_ERR_WRITE);
    }
    // Another process may have made it in the meantime.
    if (descriptor <= 0) descriptor = Os_OpenOwnFile(path, access);
  }
  journal.writable = descriptor > 0 && journal.mayWrite;
  if (descriptor == OS_OPEN_FAILED && journal.mayWrite) {
    // A journal this handle may read but not write: it is looked at, and
    // the period's first write fails.
    descriptor = Os_OpenOwnFile(path, OsAccess::ReadOnly);
  }
  if (descriptor > 0) {
    journal.descriptor = descriptor;
    return true;
  }
  const OsEntry entry = Os_EntryKind(path);
  if (entry == OsEntry::None) return false;
  if (entry != OsEntry::File) {
    if (journal.enabled) Fail(LQF_ERR_READ);
    return false;
  }
  Fail(LQF_ERR_HEADER_BUSY);
}

void MeasureLengths(FileHandle* handle, int32_t highest, std::array<int64_t, 32>& lengths) {
  lengths.fill(-1);
  const int64_t length = Os_Length(handle->fileDescriptor);
  if (length < 0) Fail(LQF_ERR_SEEK);
  lengths[0] = length;
  if (!Blocked(handle)) return;
  for (int32_t s = 1; s <= highest && s < kMaxSegmentFiles; ++s) {
    const int64_t segmentLength = Os_Length(Segment_Descriptor(handle, s));
    if (segmentLength < 0) Fail(LQF_ERR_SEGMENT);
    lengths[static_cast<size_t>(s)] = segmentLength;
  }
}

void SyncDataFiles(FileHandle* handle) {
  for (size_t s = 0; s < handle->segmentDescriptors.size(); ++s) {
    const int descriptor = s == 0 ? handle->fileDescriptor : handle->segmentDescriptors[s];
    if (descriptor > 0) SyncOrFail(descriptor);
  }
}

void MarkEmpty(Journal& journal) {
  const uint8_t empty[4] = {0, 0, 0, 0};
  WriteOrFail(journal.descriptor, empty, sizeof empty, kStateAt);
  if (journal.sync) SyncOrFail(journal.descriptor);
}

void Reset(Journal& journal) {
  journal.started = false;
  journal.live = false;
  journal.wrote = false;
  journal.images.resize(kJournalHeaderSize);  // the header's place stays
  journal.flushed = kJournalHeaderSize;
  for (const uint32_t slot : journal.keptSlots) journal.kept[slot].length = 0;
  journal.keptSlots.clear();
  journal.madeSegments = 0;
  journal.recorded = 0;
  journal.fileOffset = kJournalHeaderSize;
  // Period 0 never comes: a buffer noted in it is one not noted at all.
  if (++journal.period == 0) journal.period = 1;
}

}  // namespace journalfile

JournalSettings Journal_Settings() {
  const std::string journal = Os_Environment("LQF_JOURNAL");
  const std::string sync = Os_Environment("LQF_SYNC");
  const bool off = journal == "off" || journal == "0" || journal == "no";
  const bool on = sync == "1" || sync == "on" || sync == "yes";
  return {!off, on};
}

void Journal_Attach(FileHandle* handle, bool mayWrite) {
  auto* journal = Frame_New<Journal>();
  handle->journal = journal;
  const JournalSettings settings = Journal_Settings();
  journal->enabled = settings.enabled;
  journal->sync = settings.sync;
  journal->mayWrite = mayWrite;
  journal->path = Journal_PathOf(handle->path.data());
  journal->fileOffset = kJournalHeaderSize;
  journal->images.resize(kJournalHeaderSize);
  journal->flushed = kJournalHeaderSize;
  journal->period = 1;
  journal->callLengths.fill(-1);
  // An exclusive handle's first period begins at the open.
  journal->startHeader = handle->headerImage;
  Raising([&] { OpenJournal(handle, *journal, mayWrite && settings.enabled); });
  journal->suspect = Journal_IsLive(handle);
}

void Journal_Detach(FileHandle* handle) noexcept {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  if (journal->descriptor > 0) Os_Close(journal->descriptor);
  handle->journal = nullptr;
  Frame_Delete(journal);
}

bool Journal_IsLive(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return false;
  std::array<uint8_t, kJournalHeaderSize> header{};
  return Raising(
      [&] { return OpenJournal(handle, *journal, false) && ReadHeader(*journal, header); });
}

void Journal_BeginPeriod(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  if (journal->started) Reset(*journal);
  journal->startHeader = handle->headerImage;
}

bool Journal_NoteNeeded(const FileHandle* handle, uint32_t notedPeriod) {
  const Journal* journal = handle->journal;
  if (journal == nullptr || notedPeriod == journal->period) return false;
  // Without a journal file an exclusive handle keeps nothing here: its calls
  // are taken back from the cache, and a crash cannot be.
  return journal->enabled || !Exclusive(handle);
}

void Journal_NoteBytes(FileHandle* handle, int32_t segment, int64_t offset,
                       std::span<const uint8_t> bytes) {
  Journal* journal = handle->journal;
  LQF_ASSERT(Header_Held(handle));
  Raising([&] { EnsureStarted(handle, *journal); });
  if (!KeptBefore(*journal, segment, offset, static_cast<int32_t>(bytes.size())))
    Keep(*journal, segment, offset, bytes);
}

void Journal_NoteRange(FileHandle* handle, int32_t segment, int64_t offset, int32_t length) {
  Journal* journal = handle->journal;
  if (journal == nullptr || length <= 0) return;
  LQF_ASSERT(Header_Held(handle));
  const int descriptor = DescriptorOf(handle, segment);
  std::vector<uint8_t>& bytes = journal->scratch;
  bytes.assign(static_cast<size_t>(length), 0);
  // What is there now, all of it: a range that runs past the end of the
  // file holds nothing there yet, and less than the file holds is a failed
  // read, not a shorter before-image.
  const int64_t fileLength = Os_Length(descriptor);
  if (fileLength < 0) Frame_Raise(LQF_ERR_SEEK);
  const int64_t there = std::clamp<int64_t>(fileLength - offset, 0, length);
  const int64_t got = Os_ReadAt(descriptor, bytes.data(), static_cast<size_t>(there), offset);
  if (got == OS_SEEK_FAILED) Frame_Raise(LQF_ERR_SEEK);
  if (got != there) Frame_Raise(LQF_ERR_READ);
  bytes.resize(static_cast<size_t>(got));
  if (Exclusive(handle)) AppendImage(journal->callImages, 0, segment, offset, bytes);
  if (!journal->enabled && Exclusive(handle)) return;
  Raising([&] { EnsureStarted(handle, *journal); });
  if (!KeptBefore(*journal, segment, offset, length)) Keep(*journal, segment, offset, bytes);
}

bool Journal_Covers(const FileHandle* handle, int32_t segment, int64_t offset, int32_t length) {
  const Journal* journal = handle->journal;
  if (journal == nullptr || (!journal->enabled && Exclusive(handle))) return true;
  if (!journal->started || segment < 0 || segment >= kMaxSegmentFiles) return false;
  const int64_t old = journal->startLengths[static_cast<size_t>(segment)];
  if (old < 0 || offset >= old) return true;
  return !journal->kept.empty() &&
         journal->kept[FindKept(*journal, {offset, length, segment})].length != 0;
}

void Journal_BeforeWrite(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  // A period began (Header_Lock, or an exclusive handle's checkpoint) and is
  // this thread's.
  LQF_ASSERT(Header_Held(handle));
  Raising([&] {
    // The lengths are measured before the first write of the period, and
    // of an exclusive handle's call.
    EnsureStarted(handle, *journal);
    if (Exclusive(handle) && journal->callLengths[0] < 0)
      MeasureLengths(handle, handle->headerImage[HDR_HIGHEST_SEGMENT], journal->callLengths);
    if (journal->enabled && (!journal->live || journal->flushed < journal->images.size()))
      Flush(handle, *journal);
  });
  journal->wrote = true;
}

void Journal_Commit(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  Raising([&] {
    if (!journal->live) return;
    if (journal->sync) SyncDataFiles(handle);
    MarkEmpty(*journal);
    // An empty journal that a long period made big is cut back to its
    // header: its images are of no more use (a failure only leaves it big).
    if (journal->fileOffset > kJournalKeepBytes)
      Os_Truncate(journal->descriptor, kJournalHeaderSize);
  });
  Reset(*journal);
}

void Journal_SegmentMade(FileHandle* handle, int32_t segment) {
  if (handle->journal != nullptr) handle->journal->madeSegments |= 1u << segment;
}

int64_t Journal_Size(const FileHandle* handle) {
  const Journal* journal = handle->journal;
  if (journal == nullptr) return 0;
  return journal->fileOffset + static_cast<int64_t>(journal->images.size() - journal->flushed);
}

void Journal_BeginCall(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return;
  journal->callImages.clear();
  journal->callLengths.fill(-1);
}
