// filehandle.h - the FileHandle: everything the library knows about one open of a
// keyed file (and, with their own fields, of an indexed file or a view).
//
// A handle is built by the open, linked into the Environment's open list, owns
// its buffers, its block cache, its cipher tables and its segment descriptors,
// and is freed by the close. The value callers hold is `handleValue`, an
// identifier looked up in the open list, never the handle's address.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/keycursor.h"
#include "frame/keylayout.h"

struct BlockCache;
struct Environment;
struct Journal;
struct ThreadContext;
struct ViewState;

// stateFlags bits. NO_FILE and NO_CHANGE_COUNTER are set by the area that
// opens the handle and never change; storage/ goes by them and asks no more
// what kind of handle it serves.
inline constexpr uint16_t NO_FILE = 0x0001;  // no file of its own (a view): no periods, no flush
inline constexpr uint16_t NO_FILE_LOCK = 0x0002;     // takes no byte-range locks (views)
inline constexpr uint16_t HEADER_CHANGED = 0x0004;   // headerImage must be written
inline constexpr uint16_t PHYSICAL_ORDER = 0x0008;   // reading in storage order
inline constexpr uint16_t HEADER_LOCKED = 0x0010;    // the header lock is held
inline constexpr uint16_t FLUSH_REQUESTED = 0x0020;  // the flush thread asked for a release
inline constexpr uint16_t EXCLUSIVE = 0x0040;        // exclusive open: no header lock taken
inline constexpr uint16_t LOCK_RECORDS = 0x0080;     // the current call locks records
inline constexpr uint16_t READ_ONLY_OPEN = 0x0200;   // writes fail
inline constexpr uint16_t CLOSING = 0x0400;          // the close has begun
// The header has no change counter (an indexed file): a journal, when there
// is one, is looked at at every period.
inline constexpr uint16_t NO_CHANGE_COUNTER = 0x0100;

inline constexpr int kMaxSegmentFiles = 32;
inline constexpr int kLocksPerChunk = 20;

// What a handle serves, set by its open. The keyed formats differ in where
// records live: data blocks of blockSize bytes (blockDataSize = blockSize - 6)
// or fixed slots of recordImageSize bytes. An indexed file and a view have no
// blocks (blockSize 0); a view has no file either (NO_FILE).
enum class HandleKind : uint8_t {
  KeyedBlocked,
  KeyedFixed,
  Indexed,
  View,
};
constexpr bool Kind_IsKeyed(HandleKind kind) {
  return kind == HandleKind::KeyedBlocked || kind == HandleKind::KeyedFixed;
}

// Record locks kept past their call: chunks of 20 entries.
struct LockChunk {
  LockChunk* nextChunk = nullptr;
  int32_t count = 0;
  std::array<int32_t, kLocksPerChunk> lockAddresses{};
  std::array<int32_t, kLocksPerChunk> lockLengths{};
};

// Who writes what. Threads of the process work on a handle one at a time: a
// thread takes it with Frame_TakeHandle, which enters the Environment's handle
// lock, and is then its owner (ownerThread) until Frame_ReleaseHandle. Other
// processes are kept out of the file's structure by the header lock (the
// byte HEADER_LOCK_OFFSET, storage/headerlock.h) for the length of a period.
// The marks below say, for each group:
//   SET AT OPEN: written by the open before the handle joins the open list,
//     read without a lock afterwards, never written again (except as said).
//   OWNER: written and read only by the owning thread, handle lock held.
//   PERIOD: as OWNER, and it mirrors the file only while the header lock is
//     held (HEADER_LOCKED), or always for an exclusive handle.
//   LIST: written under the Environment's list lock.
struct FileHandle {
  // ---- Identity and the open list -----------------------------------------
  // The value callers hold for this handle (never 0 or -1). LIST (set once,
  // by Env_LinkHandle).
  int32_t handleValue = 0;
  FileHandle* nextHandle = nullptr;    // LIST
  Environment* environment = nullptr;  // SET AT OPEN
  // The owning thread and the number of levels it holds: written by
  // Frame_TakeHandle / Frame_ReleaseHandle with the handle lock held. Any
  // thread may ask whether it is the owner without the lock (hence atomic);
  // who else owns it is read only under the handle lock.
  std::atomic<ThreadContext*> ownerThread = nullptr;
  int32_t holdCount = 0;
  // stateFlags: OWNER, except CLOSING (set by the close under the list lock)
  // and FLUSH_REQUESTED (also set by the flush pass, which holds the handle
  // lock and the list lock). NO_FILE, NO_FILE_LOCK, NO_CHANGE_COUNTER,
  // EXCLUSIVE and READ_ONLY_OPEN are SET AT OPEN (READ_ONLY_OPEN also by the
  // protection check of the open). Bits of one word set by different threads:
  // every change is an atomic read-modify-write, so none undoes another's.
  std::atomic<uint16_t> stateFlags = 0;

  // ---- The file: SET AT OPEN ------------------------------------------------
  std::array<char, 256> path{};  // resolved name of the main file
  int32_t fileDescriptor = 0;
  // The main file's header as the file holds it now, where the system can
  // show it without a read (Os_MapView); null otherwise. Unmapped by the free.
  const uint8_t* headerView = nullptr;
  // Identity of the main file (device and inode): handles with the same
  // identity are handles on the same file, whatever names they were opened by.
  uint64_t fileDevice = 0;
  uint64_t fileInode = 0;
  uint8_t writable = 0;
  HandleKind kind = HandleKind::KeyedFixed;
  ViewState* view = nullptr;  // a view's own state (views/viewstate.h); null otherwise
  // Segment files: entry 0 is fileDescriptor; the others are opened when
  // first needed (OWNER).
  std::array<int32_t, kMaxSegmentFiles> segmentDescriptors{};

  // ---- Sizes and the key layout: SET AT OPEN -------------------------------
  int32_t blockSize = 0;
  int32_t blockDataSize = 0;  // blockSize - 6 in the blocked format, 0 in the fixed
  int32_t fillThreshold = 0;
  int32_t recordImageSize = 0;
  int32_t maxDataLength = 0;
  KeyLayout layout;
  uint8_t fileFlags = 0;
  uint8_t fileFlags2 = 0;

  // ---- The header and what is kept from it: PERIOD --------------------------
  std::array<uint8_t, 256> headerImage{};
  int32_t recordCount = 0;
  int32_t maxRecords = 0;
  uint32_t lastAutoNumber = 0;
  int32_t sizeLimit = 0;
  uint8_t headerTouched = 0;  // the change counter has moved in this period
  // The header as the current period found it (Header_Lock; for an
  // exclusive handle, as the current call found it, with its HEADER_CHANGED).
  std::array<uint8_t, 256> periodHeader{};
  bool periodHeaderChanged = false;
  // The Environment's generation when the file was last found unchanged.
  int32_t generationSeen = 0;

  // ---- Block cache and journal: PERIOD (storage/) ---------------------------
  // The block cache (storage/cache.h), made by Cache_Setup and freed by
  // Cache_Free; null for a handle that reads no blocks (an indexed file, a
  // view).
  BlockCache* cache = nullptr;
  // The rollback journal (storage/journal.h); null for views.
  Journal* journal = nullptr;
  int32_t currentDataBlock = 0;

  // ---- Record locks: OWNER (storage/reclock.h) ------------------------------
  int32_t pendingLockAddress = 0;
  int32_t pendingLockLength = 0;
  LockChunk heldLocks;
  // The current call gives its header-lock period up and starts over when a
  // record it needs is busy: set by the record operations.
  bool mayRestart = false;

  // ---- Cipher state: written by the protection check of the open and by
  // ---- the administration library's conversion (admin/protection.cpp; the
  // ---- handle's own period) -------------------------------------------------
  std::array<uint8_t, 8> cipherState{};
  int32_t cipherStart = 0;
  uint8_t* cipherTable = nullptr;
  uint8_t* cipherInverse = nullptr;
  uint8_t cipherMask = 0;

  // ---- Position and the current record: OWNER -------------------------------
  // continuation, lastPieceAddress and the LOCK_RECORDS flag are reset by
  // Frame_CheckHandle at the start of every call.
  int32_t currentKey = 0;
  int32_t currentAddress = 0;
  int32_t currentBlock = 0;
  int32_t currentIndex = 0;
  // The key cursor of the handle's own searches and steps: the key they
  // selected, their path and the entry they found (keyindex/keysearch.h).
  KeyCursor keyCursor;
  int32_t pieceLength = 0;
  int32_t continuation = 0;
  int32_t lastPieceAddress = 0;

  // ---- The variable area: laid out at open, its contents OWNER --------------
  // foundKey, workKey, workKey2, positionKey (keyBufferSize bytes each), then
  // recordImage, newImage, scratchImage (recordImageSize each).
  std::vector<uint8_t> variableArea;
  uint8_t* foundKey = nullptr;
  uint8_t* workKey = nullptr;
  uint8_t* workKey2 = nullptr;
  uint8_t* positionKey = nullptr;
  uint8_t* recordImage = nullptr;   // stored-record image of the current record
  uint8_t* newImage = nullptr;      // record image being built for a write
  uint8_t* scratchImage = nullptr;  // compression output, continuation pieces
  uint8_t* pieceData = nullptr;     // data part of the current piece in recordImage
};
