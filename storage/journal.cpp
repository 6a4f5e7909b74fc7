// journal.cpp - the rollback journal: keeping before-images, writing them
// ahead of the data, committing, taking a failed period back and recovering
// a period a dead process left (layout and crash model in journal.h).
//
// The journal is only ever written by the handle that holds the file's header
// byte (or holds the file exclusively), so no two writers meet in it.
#include "storage/journal.h"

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

namespace {

constexpr char kMagic[] = "LQFJRNL1";
constexpr int kMagicSize = 8;
constexpr int64_t kStateAt = 8;
constexpr int kNonceAt = 12;
constexpr int kDeviceAt = 20;
constexpr int kFileNumberAt = 28;
constexpr int kHeaderAt = 36;
constexpr int kLengthsAt = 292;
constexpr int kHeaderSumAt = 548;
constexpr int kRecordedAt = 556;
constexpr int kJournalHeaderSize = 560;  // where the before-images begin
constexpr int kImageHead = 32;
// A journal file longer than this is cut back after a commit.
constexpr int64_t kJournalKeepBytes = 256 * 1024;
constexpr uint32_t kLive = 1;
// No before-image is longer: a block is at most 8 KiB, a fixed-format record
// slot at most 32 KiB and a little.
constexpr uint32_t kLongestImage = 64 * 1024;

uint64_t Get64(const uint8_t* p) {
  return (uint64_t{Bytes_Get32(p)} << 32) | Bytes_Get32(p + 4);
}

void Put64(uint8_t* p, uint64_t value) {
  Bytes_Put32(p, static_cast<uint32_t>(value >> 32));
  Bytes_Put32(p + 4, static_cast<uint32_t>(value));
}

// Eight bytes as a number, least significant first, whatever the machine.
uint64_t Load64(const uint8_t* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
    word = swapped;
  }
  return word;
}

uint64_t Rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// A fast checksum in four lanes of 8-byte words: it only has to tell a torn
// or stale write from a whole one.
uint64_t Checksum(uint64_t seed, const uint8_t* bytes, size_t length) {
  constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  auto round = [](uint64_t lane, uint64_t word) {
    return Rotate(lane + word * kPrime2, 31) * kPrime1;
  };
  uint64_t a = seed + kPrime1;
  uint64_t b = seed ^ kPrime2;
  uint64_t c = seed;
  uint64_t d = seed - kPrime1;
  for (; length >= 32; bytes += 32, length -= 32) {
    a = round(a, Load64(bytes));
    b = round(b, Load64(bytes + 8));
    c = round(c, Load64(bytes + 16));
    d = round(d, Load64(bytes + 24));
  }
  uint64_t sum = Rotate(a, 1) + Rotate(b, 7) + Rotate(c, 12) + Rotate(d, 18) + length;
  for (; length >= 8; bytes += 8, length -= 8) sum = round(sum, Load64(bytes));
  for (; length > 0; ++bytes, --length) sum = Rotate(sum ^ (*bytes * kPrime1), 11) * kPrime2;
  return sum ^ (sum >> 29);
}

constexpr uint64_t kChecksumSeed = kJournalChecksumSeed;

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

// What goes wrong inside the journal's own work; the public functions turn
// it into a raised error (or, in a rollback, into a result), so that nothing
// here runs the frame's release steps in the middle of a release.
struct JournalFailure {
  int32_t number;
};

[[noreturn]] void Fail(int32_t number) {
  throw JournalFailure{number};
}

// Runs `body`, raising a JournalFailure as the frame's error.
template <class Body>
auto Raising(Body&& body) {
  try {
    return body();
  } catch (const JournalFailure& failure) {
    Frame_Raise(failure.number);
  }
}

bool Exclusive(const FileHandle* handle) {
  return (handle->stateFlags & EXCLUSIVE) != 0;
}

bool Blocked(const FileHandle* handle) {
  return handle->blockSize != 0 && handle->blockDataSize != 0;
}

// The descriptor of segment file s (0: the main file).
int DescriptorOf(FileHandle* handle, int32_t segment) {
  return segment == 0 ? handle->fileDescriptor : Segment_Descriptor(handle, segment);
}

// Opens (or, with `create`, makes) the journal file. False when there is
// none. Raises when a name is there that cannot be looked at: something
// other than a regular file (a symbolic link, a folder, a FIFO) with error 15
// unless the journal is off, since no journal can be kept or read through
// it; and a journal file that this process cannot open with error 38, since
// it may hold a change that a writer left half done.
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

// The length of the main file and of segment files 1 to `highest`; -1 for
// the others.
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

// The period's first note: its nonce and the files' lengths, measured before
// anything is written.
void EnsureStarted(FileHandle* handle, Journal& journal) {
  if (journal.started) return;
  journal.startLengths.fill(-1);
  MeasureLengths(handle, journal.startHeader[HDR_HIGHEST_SEGMENT], journal.startLengths);
  journal.nonce = NewNonce();
  journal.started = true;
}

// Serialises one before-image into `into`; its checksum is left to SealImages
// (an image that stays in memory needs none).
void AppendImage(std::vector<uint8_t>& into, uint64_t nonce, int32_t segment, int64_t offset,
                 std::span<const uint8_t> bytes) {
  uint8_t head[kImageHead] = {};
  Put64(head, nonce);
  head[8] = static_cast<uint8_t>(segment);
  Put64(head + 12, static_cast<uint64_t>(offset));
  Bytes_Put32(head + 20, static_cast<uint32_t>(bytes.size()));
  into.insert(into.end(), head, head + kImageHead);
  into.insert(into.end(), bytes.begin(), bytes.end());
}

uint64_t ImageChecksum(const uint8_t* image) {
  return Checksum(Checksum(kChecksumSeed, image, 24), image + kImageHead, Bytes_Get32(image + 20));
}

// Gives every image serialised in bytes [from, to) of `images` its checksum.
// Returns how many.
uint32_t SealImages(std::vector<uint8_t>& images, size_t from, size_t to) {
  uint32_t count = 0;
  for (; from + kImageHead <= to; ++count) {
    uint8_t* image = images.data() + from;
    Put64(image + 24, ImageChecksum(image));
    from += kImageHead + Bytes_Get32(image + 20);
  }
  return count;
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

// The journal's header for the period, in the kJournalHeaderSize bytes at `p`.
void BuildHeader(const FileHandle* handle, const Journal& journal, uint8_t* p) {
  std::fill_n(p, kJournalHeaderSize, uint8_t{0});
  std::memcpy(p, kMagic, kMagicSize);
  Bytes_Put32(p + kStateAt, kLive);
  Put64(p + kNonceAt, journal.nonce);
  Put64(p + kDeviceAt, handle->fileDevice);
  Put64(p + kFileNumberAt, handle->fileInode);
  std::copy(journal.startHeader.begin(), journal.startHeader.end(), p + kHeaderAt);
  for (size_t s = 0; s < journal.startLengths.size(); ++s)
    Put64(p + kLengthsAt + 8 * s, static_cast<uint64_t>(journal.startLengths[s]));
  Put64(p + kHeaderSumAt, Checksum(kChecksumSeed, p + kNonceAt, kHeaderSumAt - kNonceAt));
}

// A period read back from a journal file, or the one in memory.
struct Period {
  uint64_t nonce = 0;
  uint64_t device = 0;  // the data file's identity
  uint64_t fileNumber = 0;
  uint32_t recorded = 0;  // the images recorded before the latest data writes
  std::array<uint8_t, 256> startHeader{};
  std::array<int64_t, 32> startLengths{};
  // Each image: segment, offset, bytes (pointing into `storage`).
  struct Image {
    int32_t segment;
    int64_t offset;
    std::span<const uint8_t> bytes;
  };
  std::vector<Image> images;
  std::vector<uint8_t> storage;
};

// The images serialised in `bytes` that belong to `nonce`, up to the first
// that does not (or, with `sealed`, whose checksum does not hold).
void ParseImages(std::span<const uint8_t> bytes, uint64_t nonce, bool sealed,
                 std::vector<Period::Image>& into) {
  size_t at = 0;
  while (at + kImageHead <= bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    const uint32_t length = Bytes_Get32(p + 20);
    if (Get64(p) != nonce || p[8] >= kMaxSegmentFiles || length > kLongestImage ||
        at + kImageHead + length > bytes.size())
      break;
    if (sealed && ImageChecksum(p) != Get64(p + 24)) break;
    into.push_back({p[8], static_cast<int64_t>(Get64(p + 12)), {p + kImageHead, length}});
    at += kImageHead + length;
  }
}

// Reads the journal file's header. False when there is no journal, it is not
// live, or its header is not whole.
// Reads `length` bytes at the journal's start. False when the journal is
// shorter; a read that fails raises 15 (a journal that cannot be read is not
// taken for none).
bool ReadStart(const Journal& journal, uint8_t* into, int64_t length) {
  const int64_t got = Os_ReadAt(journal.descriptor, into, static_cast<size_t>(length), 0);
  if (got == length) return true;
  if (got < 0 || Os_Length(journal.descriptor) >= length) Fail(LQF_ERR_READ);
  return false;
}

bool ReadHeader(const Journal& journal, std::array<uint8_t, kJournalHeaderSize>& header) {
  if (journal.descriptor <= 0) return false;
  // The magic and the state first: an empty journal is told by them alone.
  if (!ReadStart(journal, header.data(), kNonceAt)) return false;
  if (std::memcmp(header.data(), kMagic, kMagicSize) != 0) return false;
  if (Bytes_Get32(header.data() + kStateAt) != kLive) return false;
  if (!ReadStart(journal, header.data(), kJournalHeaderSize)) return false;
  return Checksum(kChecksumSeed, header.data() + kNonceAt, kHeaderSumAt - kNonceAt) ==
         Get64(header.data() + kHeaderSumAt);
}

// The live period the journal file holds.
bool ReadPeriod(const Journal& journal, Period& period) {
  std::array<uint8_t, kJournalHeaderSize> header{};
  if (!ReadHeader(journal, header)) return false;
  period.nonce = Get64(header.data() + kNonceAt);
  period.device = Get64(header.data() + kDeviceAt);
  period.fileNumber = Get64(header.data() + kFileNumberAt);
  period.recorded = Bytes_Get32(header.data() + kRecordedAt);
  std::copy_n(header.data() + kHeaderAt, period.startHeader.size(), period.startHeader.begin());
  for (size_t s = 0; s < period.startLengths.size(); ++s)
    period.startLengths[s] = static_cast<int64_t>(Get64(header.data() + kLengthsAt + 8 * s));
  const int64_t length = Os_Length(journal.descriptor);
  if (length > kJournalHeaderSize) {
    period.storage.resize(static_cast<size_t>(length - kJournalHeaderSize));
    const int64_t got = Os_ReadAt(journal.descriptor, period.storage.data(), period.storage.size(),
                                  kJournalHeaderSize);
    if (got != static_cast<int64_t>(period.storage.size())) Fail(LQF_ERR_READ);
  }
  ParseImages(period.storage, period.nonce, true, period.images);
  return true;
}

// The data file as it is now, as a live journal is judged against it.
struct FileNow {
  OsFileId id;
  std::array<uint8_t, 256> header{};
  std::array<int64_t, 32> lengths{};  // -1: no such file
  bool ownerMayWrite = false;         // the journal's owner may write the data file
};

std::string FileWords(int32_t segment) {
  return segment == 0 ? "the main file" : "segment file " + std::to_string(segment);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, int at, int length) {
  return std::memcmp(a + at, b + at, static_cast<size_t>(length)) == 0;
}

// Why the saved header is not a header of the file as it is now; empty when
// it is: the same kind, and for a keyed file the same record sizes, block
// size, format and key table, and no more segment files.
std::string HeaderDoubt(const uint8_t* saved, const uint8_t* present) {
  if (!SameBytes(saved, present, HDR_MAGIC, 8))
    return "its saved header is of another kind of file";
  const std::string_view magic(reinterpret_cast<const char*>(present), 8);
  if (magic != kMagicKeyed1 && magic != kMagicKeyed2) return "";
  const bool same =
      SameBytes(saved, present, HDR_MAX_DATA_LENGTH, 2) &&
      SameBytes(saved, present, HDR_KEY_AREA_LENGTH, 2) &&
      SameBytes(saved, present, HDR_DESCRIPTORS, HDR_DESCRIPTORS_END - HDR_DESCRIPTORS) &&
      SameBytes(saved, present, HDR_BLOCK_SIZE_CODE, 1) &&
      ((saved[HDR_FILE_FLAGS] ^ present[HDR_FILE_FLAGS]) & FILE_BLOCKED) == 0 &&
      saved[HDR_HIGHEST_SEGMENT] <= present[HDR_HIGHEST_SEGMENT];
  return same ? "" : "its saved header is not this file's (record sizes, block size or key table)";
}

// Why the recorded lengths cannot be the files' old lengths; empty when they
// can: not below the header (area), not above the present lengths.
std::string LengthDoubt(const Period& period, const FileNow& now) {
  for (int32_t s = 0; s < kMaxSegmentFiles; ++s) {
    const int64_t old = period.startLengths[static_cast<size_t>(s)];
    if (old == -1 && s > 0) continue;
    if (old < (s == 0 ? kHeaderSize : kHeaderAreaSize))
      return "its recorded length of " + FileWords(s) + " (" + std::to_string(old) +
             ") lies below the header";
    const int64_t present = now.lengths[static_cast<size_t>(s)];
    if (old > present)
      return "its recorded length of " + FileWords(s) + " (" + std::to_string(old) +
             ") is above the present length (" + std::to_string(present) + ")";
  }
  return "";
}

// Why an image cannot be one the library kept; empty when all can: inside
// the recorded old length of its file, and in a blocked file within the
// header area or one whole block.
std::string ImageDoubt(const Period& period, const FileNow& now) {
  const uint8_t* header = now.header.data();
  const std::string_view magic(reinterpret_cast<const char*>(header), 8);
  const bool keyed = magic == kMagicKeyed1 || magic == kMagicKeyed2;
  const int64_t block =
      keyed && (header[HDR_FILE_FLAGS] & FILE_BLOCKED) ? Header_BlockSize(header) : 0;
  for (const Period::Image& image : period.images) {
    const int64_t old = period.startLengths[static_cast<size_t>(image.segment)];
    const std::string where = "a before-image at offset " + std::to_string(image.offset) + " of " +
                              FileWords(image.segment);
    if (image.offset < 0 || image.offset > old - std::ssize(image.bytes))
      return where + " lies beyond its recorded length";
    const bool inHeader = image.offset + std::ssize(image.bytes) <= kHeaderAreaSize;
    if (block > 0 && !inHeader &&
        ((image.offset - kHeaderAreaSize) % block != 0 || std::ssize(image.bytes) > block))
      return where + " is not one block";
  }
  return "";
}

// What a live period found in the journal is, judged against the file as it
// is now; `why` says it in words when it may not be put back. With `anyFile`
// a journal that names another file is judged like one of this file's.
JournalState Judge(const Period& period, const FileNow& now, bool anyFile, std::string& why) {
  if (!anyFile && (period.device != now.id.device || period.fileNumber != now.id.inode)) {
    why =
        "it names another file: it was left beside a file of this name that was moved, "
        "restored or replaced together with or without it";
    return JournalState::Foreign;
  }
  if (period.images.size() < period.recorded) {
    why = "it is damaged: it holds " + std::to_string(period.images.size()) +
          " whole before-images of the " + std::to_string(period.recorded) +
          " it recorded before the data was written";
    return JournalState::Damaged;
  }
  why = HeaderDoubt(period.startHeader.data(), now.header.data());
  if (why.empty()) why = LengthDoubt(period, now);
  if (why.empty()) why = ImageDoubt(period, now);
  if (why.empty() && !now.ownerMayWrite) why = "its owner may not write the file";
  return why.empty() ? JournalState::Live : JournalState::Refused;
}

void WriteOrFail(int descriptor, const void* bytes, size_t length, int64_t offset) {
  const int64_t written = Os_WriteAt(descriptor, bytes, length, offset);
  if (written == OS_SEEK_FAILED) Fail(LQF_ERR_SEEK);
  if (written != static_cast<int64_t>(length)) Fail(LQF_ERR_WRITE);
}

void SyncOrFail(int descriptor) {
  if (!Os_Sync(descriptor)) Fail(LQF_ERR_WRITE);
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

// Whether the file open on `descriptor` is a link file (it names the file
// that holds the segment).
bool IsLinkFile(int descriptor) {
  uint8_t mark[8] = {};
  return Os_ReadAt(descriptor, mark, sizeof mark, 0) == static_cast<int64_t>(sizeof mark) &&
         std::memcmp(mark + 4, "lnk]", 4) == 0;
}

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
  if (handle->blockSize != 0) {
    Header_SetCounter(header.data(), std::max(Header_GetCounter(header.data()), counterSeen) + 1);
    if (handle->fileFlags & FILE_CHECK_BYTES) {
      Header_SetCheckBytes(header.data());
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
  PutBack(handle, period, Header_GetCounter(now.header.data()), journal.sync, ~0u);
  MarkEmpty(journal);
  journal.suspect = false;
  return true;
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

void Rollback(FileHandle* handle, Journal& journal) {
  if (!journal.wrote) {
    // Nothing reached a data file: only the header image goes back.
    TakeHeader(handle, journal.startHeader);
  } else {
    Period period;
    const uint32_t seen = Header_GetCounter(handle->headerImage.data());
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

std::string Journal_PathOf(const std::string& dataPath) {
  return dataPath + "-journal";
}

namespace {

// The length of a segment file named `name`, -1 when there is none; a link
// file's is taken as unbounded (the file it names is not followed here).
int64_t SegmentLengthByName(const std::string& name) {
  const int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  if (descriptor <= 0) return -1;
  const int64_t length = IsLinkFile(descriptor) ? INT64_MAX : Os_Length(descriptor);
  Os_Close(descriptor);
  return length;
}

// Judges a live period against the data file `dataPath` (see Judge); Live
// when the file cannot be read here (its open will tell why).
JournalState JudgeByName(const std::string& dataPath, const Journal& journal, const Period& period,
                         bool anyFile, std::string& why) {
  const int descriptor = Os_OpenFile(dataPath.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  if (descriptor <= 0) return JournalState::Live;
  FileNow now;
  now.id = Os_FileId(descriptor);
  const bool read = Os_ReadAt(descriptor, now.header.data(), now.header.size(), 0) ==
                    static_cast<int64_t>(now.header.size());
  now.lengths.fill(-1);
  now.lengths[0] = Os_Length(descriptor);
  for (int32_t s = 1; s <= now.header[HDR_HIGHEST_SEGMENT] && s < kMaxSegmentFiles; ++s)
    now.lengths[static_cast<size_t>(s)] = SegmentLengthByName(Segment_NameOf(dataPath, s));
  now.ownerMayWrite = Os_OwnerMayWrite(journal.descriptor, descriptor);
  Os_Close(descriptor);
  if (!read) return JournalState::Live;
  return Judge(period, now, anyFile, why);
}

}  // namespace

JournalState Journal_Probe(const std::string& dataPath, std::string* why) {
  Journal journal;
  journal.path = Journal_PathOf(dataPath);
  journal.descriptor = Os_OpenOwnFile(journal.path.c_str(), OsAccess::ReadOnly);
  if (journal.descriptor == OS_NOT_FOUND) return JournalState::None;
  if (journal.descriptor <= 0)
    return Os_EntryKind(journal.path.c_str()) == OsEntry::File ? JournalState::Unreadable
                                                               : JournalState::NotAFile;
  JournalState state = JournalState::Unreadable;
  std::string words;
  try {
    Period period;
    state = ReadPeriod(journal, period) ? JudgeByName(dataPath, journal, period, false, words)
                                        : JournalState::Empty;
  } catch (const JournalFailure&) {
    // Left Unreadable.
  }
  Os_Close(journal.descriptor);
  if (why != nullptr) *why = words;
  return state;
}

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

uint64_t Journal_Checksum(uint64_t seed, std::span<const uint8_t> bytes) {
  return Checksum(seed, bytes.data(), bytes.size());
}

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

bool Journal_RecoverIfLive(FileHandle* handle) {
  Journal* journal = handle->journal;
  if (journal == nullptr) return false;
  return Raising([&] { return Recover(handle, *journal); });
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
