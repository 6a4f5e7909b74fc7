// journal.h - the rollback journal: every change of a keyed or indexed file
// is all or nothing.
//
// CRASH MODEL
//
// The data file is changed in place, in periods: a header-lock period for a
// shared handle (one call), and for an exclusive handle the stretch from one
// checkpoint to the next (its close, or the call after which its journal has
// grown past kJournalCheckpointBytes). Before the first byte of a period
// reaches a data file, the journal holds what the period will overwrite: the
// header as the period found it, the length of every file, and the
// before-image of every block or byte range, each kept once per period and
// written before the data it covers. The period ends by writing its blocks and
// header and then marking the journal empty; that mark is the commit.
//
//   - A process that dies in the middle of a period leaves a live journal.
//     Whoever next takes the header byte, or opens the file, puts the
//     before-images back, cuts every file to its old length and writes the
//     old header (its change counter moved on, so every other handle drops
//     what it read meanwhile), then marks the journal empty: the file is as
//     it was before the period, sound, and only the period in flight is lost
//     (for an exclusive handle: everything since its last checkpoint).
//   - A call that fails after it changed blocks takes its changes back the
//     same way before it returns -1: the file is as it was before the call
//     (the change counter apart). An exclusive handle puts its cached blocks
//     back as the call found them (storage/cache.h).
//   - By default the journal protects against the process dying: the
//     operating system keeps what was written. With LQF_SYNC=1 in the
//     environment it protects against a power loss as well: the journal
//     reaches the disk before the first data write of a period, the data
//     before the commit, and the commit before the call returns.
//   - LQF_JOURNAL=off turns the journal off, for media where it cannot be
//     written: a killed writer can then leave a half-changed file; a failed
//     call still takes its changes back from memory as far as the disk lets
//     it.
//   - A handle that cannot write (opened read-only, or on a read-only
//     medium) and finds a live journal cannot put the file back: its calls
//     fail with error 38 ("retry later") until a handle that can write opens
//     the file, instead of returning data from a half-changed file.
//
// The journal is this library's own: the data file's format is unchanged, and
// programs that read the data file without it see the same bytes as before.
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
//      556     4  zero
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
//
// A before-image is valid when its nonce is the header's and its checksum
// holds; recovery stops at the first that is not (one torn by a crash was
// never followed by the write it covers, and what lies beyond belongs to
// older periods). The images are put back in the reverse of their order, so
// that of two images of overlapping bytes the older one wins.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct FileHandle;

// An exclusive handle's period ends after the call that grows its journal
// past this size.
inline constexpr int64_t kJournalCheckpointBytes = 8 << 20;

struct Journal {
  std::string path;       // the journal file's name
  int descriptor = 0;     // the journal file, once opened or created
  bool enabled = true;    // LQF_JOURNAL is not "off"
  bool sync = false;      // LQF_SYNC=1
  bool mayWrite = false;  // the handle can write the data files (and the journal)

  // The period.
  uint32_t period = 0;   // numbers the periods (CacheBuffer::notedPeriod)
  bool started = false;  // something was noted or written in this period
  bool wrote = false;    // a data file was written in this period
  bool live = false;     // the journal file may hold this period's header
  uint64_t nonce = 0;
  std::array<uint8_t, 256> startHeader{};
  std::array<int64_t, 32> startLengths{};  // -1: no such file
  // The journal header's place, then the period's before-images, serialised
  // as in the journal file; those from byte `flushed` on are not in the file
  // yet. A shared handle keeps the whole period here, to take a failed call
  // back; an exclusive handle's images leave memory once they are in the file.
  std::vector<uint8_t> images;
  size_t flushed = 0;
  int64_t fileOffset = 0;  // where the next image goes in the journal file
  // Byte ranges kept in this period: (segment, offset, length).
  struct Range {
    int32_t segment;
    int64_t offset;
    int32_t length;
  };
  std::vector<Range> ranges;
  // The file may hold a live journal that this handle has not put back (one
  // found at open, or a rollback that failed half-way): the next period
  // looks at the journal whatever the change counter says.
  bool suspect = false;

  // An exclusive handle's current call: the bytes its direct writes replaced
  // (serialised like the images) and the files' lengths before its first
  // write (-1 in [0]: not measured yet).
  std::vector<uint8_t> callImages;
  std::array<int64_t, 32> callLengths{};

  std::vector<uint8_t> scratch;
};

// Makes the handle's journal state, reading the environment's settings. A
// handle that may write opens (or creates) the journal file at once; one that
// cannot looks at a journal file only when there is one. A live journal found
// makes the handle `suspect`, so that its first period puts it back.
void Journal_Attach(FileHandle* handle, bool mayWrite);
// Closes the journal file and frees the state (close).
void Journal_Detach(FileHandle* handle) noexcept;

// Whether the journal file holds a live period (false when there is none).
// Reads only the journal's header.
bool Journal_IsLive(FileHandle* handle);
// Puts a live journal back, with the header byte held or on an exclusive
// handle: the data files are as the dead period found them, with the change
// counter moved on, and the handle has their header. True when something was
// put back (the caller empties its cache). Raises 38 for a handle that cannot
// write, and what the recovery's I/O raises (the journal stays live).
bool Journal_RecoverIfLive(FileHandle* handle);

// A period begins (Header_Lock; for an exclusive handle, its checkpoint).
void Journal_BeginPeriod(FileHandle* handle);
// Whether a block last noted in period `notedPeriod` must have its image kept
// before it changes (Cache_WillChange).
bool Journal_NoteNeeded(const FileHandle* handle, uint32_t notedPeriod);
// Keeps `bytes`, as they are in segment file `segment` at `offset`, as a
// before-image of the period (the part within the file's old length).
void Journal_NoteBytes(FileHandle* handle, int32_t segment, int64_t offset,
                       std::span<const uint8_t> bytes);
// `length` bytes at `offset` of segment file `segment` are about to be
// written directly (fixed-format records and stubs, indexed records and
// headers, blocks re-enciphered): keeps what is there now.
void Journal_NoteRange(FileHandle* handle, int32_t segment, int64_t offset, int32_t length);
// Before any write to a data file: the kept before-images go to the journal
// file (its header first, in the period's first write).
void Journal_BeforeWrite(FileHandle* handle);
// Every change of the period is in the data files: the journal is marked
// empty, and the next period begins.
void Journal_Commit(FileHandle* handle);
// The period failed: puts back what it wrote (see PutBack in journal.cpp)
// and marks the journal empty; the handle has the old header afterwards (its
// cache is the caller's to empty). False when that could not be done: the
// journal stays live, and the handle suspect. Never raises; keeps the
// thread's last error.
bool Journal_Rollback(FileHandle* handle) noexcept;
// The journal file's size so far in this period.
int64_t Journal_Size(const FileHandle* handle);

// An exclusive handle's call begins.
void Journal_BeginCall(FileHandle* handle);
// Takes an exclusive handle's failed call back on disk: the bytes its direct
// writes replaced, and the files' lengths. Raises what the writes raise.
void Journal_UndoCall(FileHandle* handle);

// What the journal file of a data file holds, read without opening the data
// file (for the tool's reports).
enum class JournalState { None, Empty, Live, Unreadable };
JournalState Journal_Probe(const std::string& dataPath);

// The settings as the environment gives them (lqf info).
struct JournalSettings {
  bool enabled;
  bool sync;
};
JournalSettings Journal_Settings();
// The journal file's name for a data file's name.
std::string Journal_PathOf(const std::string& dataPath);
