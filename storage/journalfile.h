// journalfile.h - the journal file's layout, and what the journal's writer
// (journalwriter.cpp) and its recovery (journalrecovery.cpp) share: the
// period as read back from the file, checksums, the judging of a live
// journal against its data file (journalfile.cpp). Only the journal's own
// files include it; the rest of the library goes by storage/journal.h.
//
// JOURNAL FILE: the data file's name + "-journal", one per data file, covering
// its segment files; created beside it, with its permissions, at the first
// change, and kept (emptied, not removed) afterwards. Numbers big-endian.
//
//   offset  size  field
//        0     8  magic "LQFJRNL1"
//        8     4  state: 1 live (a period is under way), 0 empty
//       12     8  the period's nonce (a random number per period)
//       20     8  the data file's identity: device
//       28     8  the data file's identity: file number
//       36   256  the data file's header as the period found it
//      292   256  the length of the main file and of segment files 1 to 31
//                 as the period found them, 8 bytes each; -1: no such file
//      548     8  checksum of bytes 12 to 547
//      556     4  images recorded: how many before-images of the period the
//                 journal held before the data writes of its latest batch
//                 (written after them, and synced with them under
//                 LQF_SYNC=1; 0 in a journal of an earlier version, which
//                 is recovered as before)
//      560        before-images, one after another:
//
//   BEFORE-IMAGE (32 + n bytes)
//        0     8  the period's nonce
//        8     1  segment file number (0: the main file)
//        9     3  zero
//       12     8  file offset
//       20     4  n
//       24     8  checksum of bytes 0 to 23 and the n bytes
//       32     n  the bytes as they were in the file (as stored: enciphered
//                 blocks stay enciphered)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/platform.h"
#include "storage/journal.h"

struct FileHandle;

namespace journalfile {

inline constexpr char kMagic[] = "LQFJRNL1";
inline constexpr int kMagicSize = 8;
inline constexpr int64_t kStateAt = 8;
inline constexpr int kNonceAt = 12;
inline constexpr int kDeviceAt = 20;
inline constexpr int kFileNumberAt = 28;
inline constexpr int kHeaderAt = 36;
inline constexpr int kLengthsAt = 292;
inline constexpr int kHeaderSumAt = 548;
inline constexpr int kRecordedAt = 556;
inline constexpr int kJournalHeaderSize = 560;  // where the before-images begin
inline constexpr int kImageHead = 32;
// A journal file longer than this is cut back after a commit.
inline constexpr int64_t kJournalKeepBytes = 256 * 1024;
inline constexpr uint32_t kLive = 1;
// No before-image is longer: a block is at most 8 KiB, a fixed-format record
// slot at most 32 KiB and a little.
inline constexpr uint32_t kLongestImage = 64 * 1024;

inline constexpr uint64_t kChecksumSeed = kJournalChecksumSeed;

// What goes wrong inside the journal's own work; the public functions turn
// it into a raised error (or, in a rollback, into a result), so that nothing
// here runs the frame's release steps in the middle of a release.
struct JournalFailure {
  int32_t number;
};

// Runs `body`, raising a JournalFailure as the frame's error.
template <class Body>
auto Raising(Body&& body) {
  try {
    return body();
  } catch (const JournalFailure& failure) {
    Frame_Raise(failure.number);
  }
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

// The data file as it is now, as a live journal is judged against it.
struct FileNow {
  OsFileId id;
  std::array<uint8_t, 256> header{};
  std::array<int64_t, 32> lengths{};  // -1: no such file
  bool ownerMayWrite = false;         // the journal's owner may write the data file
};

// Eight bytes big-endian, as the journal holds its numbers.
uint64_t Get64(const uint8_t* p);
void Put64(uint8_t* p, uint64_t value);

// `value` rotated left by `bits` (1 to 63).
uint64_t Rotate(uint64_t value, int bits);
// A fast checksum in four lanes of 8-byte words: it only has to tell a torn
// or stale write from a whole one.
uint64_t Checksum(uint64_t seed, const uint8_t* bytes, size_t length);

// Throws the JournalFailure of error `number`.
[[noreturn]] void Fail(int32_t number);

// Whether the handle is an exclusive open (its period runs from checkpoint
// to checkpoint), and whether its file is of the blocked format.
bool Exclusive(const FileHandle* handle);
bool Blocked(const FileHandle* handle);

// The descriptor of segment file s (0: the main file).
int DescriptorOf(FileHandle* handle, int32_t segment);

// Serialises one before-image into `into`; its checksum is left to SealImages
// (an image that stays in memory needs none).
void AppendImage(std::vector<uint8_t>& into, uint64_t nonce, int32_t segment, int64_t offset,
                 std::span<const uint8_t> bytes);

// Gives every image serialised in bytes [from, to) of `images` its checksum.
// Returns how many.
uint32_t SealImages(std::vector<uint8_t>& images, size_t from, size_t to);

// The journal's header for the period, in the kJournalHeaderSize bytes at `p`.
void BuildHeader(const FileHandle* handle, const Journal& journal, uint8_t* p);

// The images serialised in `bytes` that belong to `nonce`, up to the first
// that does not (or, with `sealed`, whose checksum does not hold).
void ParseImages(std::span<const uint8_t> bytes, uint64_t nonce, bool sealed,
                 std::vector<Period::Image>& into);

// Reads the journal file's header. False when there is no journal, it is not
// live, or its header is not whole.
bool ReadHeader(const Journal& journal, std::array<uint8_t, kJournalHeaderSize>& header);

// The live period the journal file holds.
bool ReadPeriod(const Journal& journal, Period& period);

// What a live period found in the journal is, judged against the file as it
// is now; `why` says it in words when it may not be put back. With `anyFile`
// a journal that names another file is judged like one of this file's.
JournalState Judge(const Period& period, const FileNow& now, bool anyFile, std::string& why);

// Writes or syncs the whole of it, or fails with error 32.
void WriteOrFail(int descriptor, const void* bytes, size_t length, int64_t offset);
void SyncOrFail(int descriptor);

// Judges a live period against the data file `dataPath` (see Judge); Live
// when the file cannot be read here (its open will tell why).
JournalState JudgeByName(const std::string& dataPath, const Journal& journal, const Period& period,
                         bool anyFile, std::string& why);

// Opens (or, with `create`, makes) the journal file. False when there is
// none. Raises when a name is there that cannot be looked at: something
// other than a regular file (a symbolic link, a folder, a FIFO) with error 15
// unless the journal is off, since no journal can be kept or read through
// it; and a journal file that this process cannot open with error 38, since
// it may hold a change that a writer left half done.
bool OpenJournal(FileHandle* handle, Journal& journal, bool create);

// The length of the main file and of segment files 1 to `highest`; -1 for
// the others.
void MeasureLengths(FileHandle* handle, int32_t highest, std::array<int64_t, 32>& lengths);

// Syncs the main file and every segment file the handle has open.
void SyncDataFiles(FileHandle* handle);

// Marks the journal file empty (the commit), synced under LQF_SYNC=1.
void MarkEmpty(Journal& journal);

// Forgets the period's images and kept ranges; the next period begins.
void Reset(Journal& journal);

}  // namespace journalfile
