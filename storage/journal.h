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
//     operating system keeps what was written, in order. A power loss or a
//     crash of the operating system may then leave a file that no journal
//     can put back (the data written, the journal not yet on the disk).
//   - With LQF_SYNC=1 in the environment it protects against a power loss
//     as well: a new journal or segment file's folder is synced after the
//     file is made, the journal's images reach the disk before the first
//     data write they cover, the count of images recorded after them, the
//     data before the commit, and the commit before the call returns. A
//     period that made a segment file removes it when taken back.
//   - A journal cut inside its header, or whose header fails its checksum,
//     is taken for a period that wrote no data: the header is written, and
//     synced under LQF_SYNC=1, before any data write, so only a crash before
//     the first data write leaves it so. Damage to a journal that lies
//     there (a disk error, a program that cut the file) cannot be told from
//     that, and the half-changed file is then served as it is; damage among
//     its recorded images can be told, and is refused (see below).
//   - LQF_JOURNAL=off turns the journal off, for media where it cannot be
//     written: a killed writer can then leave a half-changed file; a failed
//     call still takes its changes back from memory as far as the disk lets
//     it.
//   - A handle that cannot write (opened read-only, or on a read-only
//     medium) and finds a live journal cannot put the file back: its calls
//     fail with error 38 ("retry later") until a handle that can write opens
//     the file, instead of returning data from a half-changed file. So do
//     the opens where a journal file is there that the process cannot open
//     or read, since it may be live. The journal is opened without following
//     a link and without waiting (a FIFO); anything but a regular file in its
//     place makes every open fail with 15 (with LQF_JOURNAL=off it is passed
//     over).
//
// The journal is this library's own: the data file's format is unchanged, and
// programs that read the data file without it see the same bytes as before.
//
// JOURNAL FILE: the data file's name + "-journal", one per data file, covering
// its segment files; created beside it, with its permissions, at the first
// change, and kept (emptied, not removed) afterwards. Its layout is drawn in
// storage/journalfile.h, beside the code that writes and reads it.
//
// A before-image is valid when its nonce is the header's and its checksum
// holds; recovery stops at the first that is not (one torn by a crash was
// never followed by the write it covers, and what lies beyond belongs to
// older periods). The images are put back in the reverse of their order, so
// that of two images of overlapping bytes the older one wins.
//
// Before it writes anything, recovery judges the journal against the file
// as it is: it names this file (device and file number); it holds at least
// the images it recorded (fewer, or a bad one among them, is damage: a torn
// write only ever hits images not yet recorded, whose data was not written);
// the saved header is a header of this file (kind, record sizes, block size,
// format, key table, no more segment files); every recorded length lies
// between the header and the file's present length; every image lies inside
// its file's recorded length, and in a blocked file is one block or lies in
// the header area; and the journal's owner may write the data file (by its
// permission bits). A journal that fails any of these is left as it is, with
// the file, and every open and call fails with 38 (lqf check and lqf recover
// say why): such a journal was not written by this library for this file
// as it is, and nothing is written on doubt. lqf recover --force puts back a
// journal that only names another file (the pair copied or restored).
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
  bool writable = false;  // the journal file is open for writing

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
  // The byte ranges kept in this period, each kept once however often its
  // block is evicted and fetched again: an open-addressing table of
  // (segment, offset, length), length 0 in a free slot, and the slots in
  // use, emptied (not freed) when the period ends.
  struct Range {
    int64_t offset;
    int32_t length;
    int32_t segment;
  };
  std::vector<Range> kept;
  std::vector<uint32_t> keptSlots;
  // The segment files this period made (bit n: segment file n).
  uint32_t madeSegments = 0;
  uint32_t recorded = 0;  // the period's images in the journal file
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
// Whether the period can take back a write of `length` bytes at `offset` of
// segment file `segment`: the bytes were kept (the exact range noted), or they
// lie past the file's length as the period found it, or the handle keeps
// nothing by design (no journal; an exclusive handle with the journal off).
// Every write to a data file in a period must be covered: the checking builds
// assert it before each one.
bool Journal_Covers(const FileHandle* handle, int32_t segment, int64_t offset, int32_t length);
// Before any write to a data file: the kept before-images go to the journal
// file (its header first, in the period's first write).
void Journal_BeforeWrite(FileHandle* handle);
// Every change of the period is in the data files: the journal is marked
// empty, and the next period begins.
void Journal_Commit(FileHandle* handle);
// The period failed: puts back what it wrote (see PutBack in journalrecovery.cpp)
// and marks the journal empty; the handle has the old header afterwards (its
// cache is the caller's to empty). False when that could not be done: the
// journal stays live, and the handle suspect. Never raises; keeps the
// thread's last error.
bool Journal_Rollback(FileHandle* handle) noexcept;
// Segment file `segment` was made in this period: taking the period back
// removes it.
void Journal_SegmentMade(FileHandle* handle, int32_t segment);
// The journal file's size so far in this period.
int64_t Journal_Size(const FileHandle* handle);

// An exclusive handle's call begins.
void Journal_BeginCall(FileHandle* handle);
// Takes an exclusive handle's failed call back on disk: the bytes its direct
// writes replaced, and the files' lengths. Raises what the writes raise.
void Journal_UndoCall(FileHandle* handle);

// What the journal file of a data file holds, read without opening the data
// file through the library (for the tools' reports). Unreadable: a journal
// file this process cannot open or read; NotAFile: something else in its
// place (a symbolic link, a folder, a FIFO). A live journal that may not be
// put back on the file as it is: Foreign, it names another file (a copied
// pair); Damaged, it holds fewer whole images than it recorded; Refused, it
// fails the checks against the file (its saved header, lengths or images,
// or an owner who may not write the file). `why` gets the reason in words.
enum class JournalState { None, Empty, Live, Unreadable, NotAFile, Foreign, Damaged, Refused };
JournalState Journal_Probe(const std::string& dataPath, std::string* why = nullptr);
// Makes a live journal that names another file name the data file
// `dataPath` (a file restored or moved together with its journal), once it
// passes every other check; the next open that can write then puts it
// back. Returns what the journal is judged (Live when adopted).
JournalState Journal_Adopt(const std::string& dataPath, std::string& why);

// The settings as the environment gives them (lqf info).
struct JournalSettings {
  bool enabled;
  bool sync;
};
JournalSettings Journal_Settings();
// The journal's checksum of `bytes` (layout in journalfile.h): the header's with
// kJournalChecksumSeed; an image's of its bytes 0 to 23 with that seed, then
// of its n bytes with the first result as the seed.
inline constexpr uint64_t kJournalChecksumSeed = 0xCBF29CE484222325ull;
uint64_t Journal_Checksum(uint64_t seed, std::span<const uint8_t> bytes);
// The journal file's name for a data file's name.
std::string Journal_PathOf(const std::string& dataPath);
