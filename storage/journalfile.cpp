// journalfile.cpp - the journal file's format: checksums, before-images
// serialised and parsed, the header built and read back, and a live
// journal judged against the data file as it is (layout in journalfile.h).
#include "storage/journalfile.h"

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

using namespace journalfile;

namespace {

// Eight bytes as a number, least significant first, whatever the machine.
uint64_t Load64(const uint8_t* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  // A big-endian machine's copy puts byte 0 in the top position. The loop takes byte 7 first and
  // pushes it upwards, so byte 0 ends up least significant. Without this the same journal would
  // get another checksum there.
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
    word = swapped;
  }
  return word;
}

// The length is read from the image itself, so it must be known to lie inside the buffer before
// this is called: ParseImages tests it first, and SealImages works on images that AppendImage laid
// out. The stored sum, from byte 24, is not part of what is summed.
uint64_t ImageChecksum(const uint8_t* image) {
  return Checksum(Checksum(kChecksumSeed, image, 24), image + kImageHead, Bytes_Get32(image + 20));
}

// Reads the journal file's header. False when there is no journal, it is not
// live, or its header is not whole.
// Reads `length` bytes at the journal's start. False when the journal is
// shorter; a read that fails raises 15 (a journal that cannot be read is not
// taken for none).
bool ReadStart(const Journal& journal, uint8_t* into, int64_t length) {
  const int64_t got = Os_ReadAt(journal.descriptor, into, static_cast<size_t>(length), 0);
  if (got == length) return true;
  // A short read means "shorter journal" when the file's length agrees. If the file is long enough
  // and the bytes still did not come, it is an I/O error, and returning false would make a live
  // journal look empty.
  if (got < 0 || Os_Length(journal.descriptor) >= length) Fail(LQF_ERR_READ);
  return false;
}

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
  // This comes first because the field offsets compared below mean the same in both headers only
  // if both are of the same kind. After it, looking at the present magic alone settles the kind of
  // both.
  if (!SameBytes(saved, present, HDR_MAGIC, 8))
    return "its saved header is of another kind of file";
  const std::string_view magic(reinterpret_cast<const char*>(present), 8);
  if (magic != kMagicKeyed1 && magic != kMagicKeyed2) return "";
  // The XOR compares the FILE_BLOCKED bit alone, so other flags may have changed during the
  // period. The segment number may have grown: saved 1 against present 2 passes, saved 2 against
  // present 1 does not.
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
    // A segment file may have been missing when the period began. The main file may not, so a -1
    // for it goes on to the next test and is refused there.
    if (old == -1 && s > 0) continue;
    if (old < (s == 0 ? kHeaderSize : kHeaderAreaSize))
      return "its recorded length of " + FileWords(s) + " (" + std::to_string(old) +
             ") lies below the header";
    const int64_t present = now.lengths[static_cast<size_t>(s)];
    // Putting back cuts files and cannot make up lost bytes. A segment file that is missing now
    // has the present length -1, so any recorded length that got this far is refused for it.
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
  // A block size of 0 stands for an unblocked file and switches off the whole-block test below.
  // The size comes from the present header, which HeaderDoubt has already matched with the saved
  // one.
  const int64_t block =
      keyed && (header[HDR_FILE_FLAGS] & FILE_BLOCKED) ? FileHeader_BlockSize(header) : 0;
  for (const Period::Image& image : period.images) {
    const int64_t old = period.startLengths[static_cast<size_t>(image.segment)];
    const std::string where = "a before-image at offset " + std::to_string(image.offset) + " of " +
                              FileWords(image.segment);
    // The size is subtracted from the old length rather than added to the offset, because the
    // offset comes from the journal and the sum could overflow. With an old length of 4096 and
    // 1024 bytes, offset 3072 passes and 3073 does not. A file recorded as missing (-1) refuses
    // every image.
    if (image.offset < 0 || image.offset > old - std::ssize(image.bytes))
      return where + " lies beyond its recorded length";
    const bool inHeader = image.offset + std::ssize(image.bytes) <= kHeaderAreaSize;
    // Blocks are counted from the end of the header area: with 4096-byte blocks, 8192 bytes past
    // it is a block's start and 100 bytes past it is not. A shorter image is accepted, since only
    // the part within the old length is kept.
    if (block > 0 && !inHeader &&
        ((image.offset - kHeaderAreaSize) % block != 0 || std::ssize(image.bytes) > block))
      return where + " is not one block";
  }
  return "";
}

// Whether the file open on `descriptor` is a link file (it names the file
// that holds the segment).
bool IsLinkFile(int descriptor) {
  // A file of fewer than 8 bytes fails the length test and counts as an ordinary segment file.
  uint8_t mark[8] = {};
  return Os_ReadAt(descriptor, mark, sizeof mark, 0) == static_cast<int64_t>(sizeof mark) &&
         std::memcmp(mark + 4, "lnk]", 4) == 0;
}

// The length of a segment file named `name`, -1 when there is none; a link
// file's is taken as unbounded (the file it names is not followed here).
int64_t SegmentLengthByName(const std::string& name) {
  const int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  if (descriptor <= 0) return -1;
  // INT64_MAX lets any recorded length pass the upper limit in LengthDoubt, as the real length is
  // not known here.
  const int64_t length = IsLinkFile(descriptor) ? INT64_MAX : Os_Length(descriptor);
  Os_Close(descriptor);
  return length;
}

}  // namespace

namespace journalfile {

// `bits` must be 1 to 63: with 0 or 64 one of the shifts would be by the full width, which C++
// leaves undefined.
uint64_t Rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// The high half is stored first. This is the order of the journal's 64-bit fields and differs from
// Load64, which serves the checksum alone; the two cannot be swapped.
uint64_t Get64(const uint8_t* p) {
  return (uint64_t{Bytes_Get32(p)} << 32) | Bytes_Get32(p + 4);
}

void Put64(uint8_t* p, uint64_t value) {
  Bytes_Put32(p, static_cast<uint32_t>(value >> 32));
  Bytes_Put32(p + 4, static_cast<uint32_t>(value));
}

// Four lanes each take one word of every 32 bytes, then the rest goes in by words and at last by
// bytes: 45 bytes are one turn of the lanes, one word and five single bytes. Overflow is intended
// and well defined on unsigned numbers. The result is stored in journals, so a change to any
// constant, rotation or step makes existing live journals fail their checks.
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
  // With fewer than 32 bytes the lanes still hold their values from the seed, so the seed counts
  // for short input too. `length` is by now what the lanes left over, 13 in the example of 45.
  uint64_t sum = Rotate(a, 1) + Rotate(b, 7) + Rotate(c, 12) + Rotate(d, 18) + length;
  for (; length >= 8; bytes += 8, length -= 8) sum = round(sum, Load64(bytes));
  for (; length > 0; ++bytes, --length) sum = Rotate(sum ^ (*bytes * kPrime1), 11) * kPrime2;
  return sum ^ (sum >> 29);
}

[[noreturn]] void Fail(int32_t number) {
  // The failure travels as an exception, so callers that hold a descriptor must catch it to close
  // the file, as Journal_Probe does.
  throw JournalFailure{number};
}

bool Exclusive(const FileHandle* handle) {
  return (handle->stateFlags & EXCLUSIVE) != 0;
}

bool Blocked(const FileHandle* handle) {
  return handle->kind == HandleKind::KeyedBlocked;
}

int DescriptorOf(FileHandle* handle, int32_t segment) {
  return segment == 0 ? handle->fileDescriptor : Segment_Descriptor(handle, segment);
}

void AppendImage(std::vector<uint8_t>& into, uint64_t nonce, int32_t segment, int64_t offset,
                 std::span<const uint8_t> bytes) {
  // Zeroing the head gives bytes 9 to 11, which are covered by the checksum, a fixed value. The
  // checksum's own place stays zero until SealImages fills it, so an image must be sealed before a
  // reader that checks sums can accept it.
  uint8_t head[kImageHead] = {};
  Put64(head, nonce);
  head[8] = static_cast<uint8_t>(segment);
  Put64(head + 12, static_cast<uint64_t>(offset));
  Bytes_Put32(head + 20, static_cast<uint32_t>(bytes.size()));
  into.insert(into.end(), head, head + kImageHead);
  into.insert(into.end(), bytes.begin(), bytes.end());
}

// `from` must be the first byte of an image and `to` the end of one, because each step is found
// from the length in the image's head. The count returned is of the images sealed in this call,
// not of all in the buffer.
uint32_t SealImages(std::vector<uint8_t>& images, size_t from, size_t to) {
  uint32_t count = 0;
  for (; from + kImageHead <= to; ++count) {
    uint8_t* image = images.data() + from;
    Put64(image + 24, ImageChecksum(image));
    from += kImageHead + Bytes_Get32(image + 20);
  }
  return count;
}

void BuildHeader(const FileHandle* handle, const Journal& journal, uint8_t* p) {
  // Whatever is not set below stays zero, the count of recorded images among it. `p` must have
  // room for kJournalHeaderSize bytes.
  std::fill_n(p, kJournalHeaderSize, uint8_t{0});
  std::memcpy(p, kMagic, kMagicSize);
  Bytes_Put32(p + kStateAt, kLive);
  Put64(p + kNonceAt, journal.nonce);
  Put64(p + kDeviceAt, handle->fileDevice);
  Put64(p + kFileNumberAt, handle->fileInode);
  std::copy(journal.startHeader.begin(), journal.startHeader.end(), p + kHeaderAt);
  // A length of -1 becomes all one bits here, and ReadPeriod's cast turns it back into -1.
  for (size_t s = 0; s < journal.startLengths.size(); ++s)
    Put64(p + kLengthsAt + 8 * s, static_cast<uint64_t>(journal.startLengths[s]));
  // This must come last, as it sums the fields written above. The sum starts at the nonce, so the
  // magic and the state lie outside it and the state can be changed without a new sum.
  Put64(p + kHeaderSumAt, Checksum(kChecksumSeed, p + kNonceAt, kHeaderSumAt - kNonceAt));
}

// The parsed images are views into `bytes`, not copies: the buffer must outlive them and must not
// be resized. Parsing ends without an error at the first image that fails, and it is for the
// caller to compare the number found with the number expected.
void ParseImages(std::span<const uint8_t> bytes, uint64_t nonce, bool sealed,
                 std::vector<Period::Image>& into) {
  size_t at = 0;
  while (at + kImageHead <= bytes.size()) {
    const uint8_t* p = bytes.data() + at;
    const uint32_t length = Bytes_Get32(p + 20);
    // These tests come before the checksum because it reads `length` bytes. The limit on the
    // segment number also keeps later look-ups in the table of start lengths within its bounds.
    if (Get64(p) != nonce || p[8] >= kMaxSegmentFiles || length > kLongestImage ||
        at + kImageHead + length > bytes.size())
      break;
    // With `sealed` false, images that have not been through SealImages yet are accepted as well.
    if (sealed && ImageChecksum(p) != Get64(p + 24)) break;
    into.push_back({p[8], static_cast<int64_t>(Get64(p + 12)), {p + kImageHead, length}});
    at += kImageHead + length;
  }
}

bool ReadHeader(const Journal& journal, std::array<uint8_t, kJournalHeaderSize>& header) {
  if (journal.descriptor <= 0) return false;
  // The magic and the state first: an empty journal is told by them alone.
  if (!ReadStart(journal, header.data(), kNonceAt)) return false;
  if (std::memcmp(header.data(), kMagic, kMagicSize) != 0) return false;
  if (Bytes_Get32(header.data() + kStateAt) != kLive) return false;
  if (!ReadStart(journal, header.data(), kJournalHeaderSize)) return false;
  // The sum does not cover the magic and the state, which were tested directly above.
  return Checksum(kChecksumSeed, header.data() + kNonceAt, kHeaderSumAt - kNonceAt) ==
         Get64(header.data() + kHeaderSumAt);
}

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
    // The storage gets its full size before parsing, since the images will point into it.
    period.storage.resize(static_cast<size_t>(length - kJournalHeaderSize));
    const int64_t got = Os_ReadAt(journal.descriptor, period.storage.data(), period.storage.size(),
                                  kJournalHeaderSize);
    // Parsing a half-read buffer would give too few images, and an I/O error would then be
    // reported as damage.
    if (got != static_cast<int64_t>(period.storage.size())) Fail(LQF_ERR_READ);
  }
  ParseImages(period.storage, period.nonce, true, period.images);
  return true;
}

// `anyFile` drops the identity test and no other. The order matters: ImageDoubt relies on the
// block size that HeaderDoubt compared and on the lengths that LengthDoubt tested. The first doubt
// found is the one reported, and `why` is empty for Live.
JournalState Judge(const Period& period, const FileNow& now, bool anyFile, std::string& why) {
  if (!anyFile && (period.device != now.id.device || period.fileNumber != now.id.inode)) {
    why =
        "it names another file: it was left beside a file of this name that was moved, "
        "restored or replaced together with or without it";
    return JournalState::Foreign;
  }
  // More whole images than recorded is normal, as some may have been written after the last count.
  // With 5 recorded, 6 found passes and 4 is damage.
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
  // A partial write counts as a failure too; nothing here tries to write the rest.
  if (written != static_cast<int64_t>(length)) Fail(LQF_ERR_WRITE);
}

void SyncOrFail(int descriptor) {
  if (!Os_Sync(descriptor)) Fail(LQF_ERR_WRITE);
}

JournalState JudgeByName(const std::string& dataPath, const Journal& journal, const Period& period,
                         bool anyFile, std::string& why) {
  const int descriptor = Os_OpenFile(dataPath.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  // Without an open data file there is nothing to compare with, so the journal keeps the state
  // that reading it gave.
  if (descriptor <= 0) return JournalState::Live;
  FileNow now;
  now.id = Os_FileId(descriptor);
  const bool read = Os_ReadAt(descriptor, now.header.data(), now.header.size(), 0) ==
                    static_cast<int64_t>(now.header.size());
  // Segment files above the header's highest number keep -1, so LengthDoubt refuses a journal that
  // records a length for one of them.
  now.lengths.fill(-1);
  now.lengths[0] = Os_Length(descriptor);
  // The number comes from a byte in the file, so the second condition keeps the index inside the
  // array.
  for (int32_t s = 1; s <= now.header[HDR_HIGHEST_SEGMENT] && s < kMaxSegmentFiles; ++s)
    now.lengths[static_cast<size_t>(s)] = SegmentLengthByName(Segment_NameOf(dataPath, s));
  now.ownerMayWrite = Os_OwnerMayWrite(journal.descriptor, descriptor);
  Os_Close(descriptor);
  if (!read) return JournalState::Live;
  return Judge(period, now, anyFile, why);
}

}  // namespace journalfile

std::string Journal_PathOf(const std::string& dataPath) {
  return dataPath + "-journal";
}

JournalState Journal_Probe(const std::string& dataPath, std::string* why) {
  Journal journal;
  journal.path = Journal_PathOf(dataPath);
  journal.descriptor = Os_OpenOwnFile(journal.path.c_str(), OsAccess::ReadOnly);
  if (journal.descriptor == OS_NOT_FOUND) return JournalState::None;
  // The open does not say why it failed, so the kind of the directory entry decides between a
  // journal file that cannot be opened and something else in its place.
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
  // Both outcomes of the try block lead here, so the descriptor is closed after a failed read as
  // well. `why` is set from here on; the early returns above leave the caller's string as it was.
  Os_Close(journal.descriptor);
  if (why != nullptr) *why = words;
  return state;
}

uint64_t Journal_Checksum(uint64_t seed, std::span<const uint8_t> bytes) {
  return Checksum(seed, bytes.data(), bytes.size());
}
