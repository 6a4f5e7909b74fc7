// handle.h - the FileHandle: everything the library knows about one open of a
// keyed file (and, with their own fields, of an indexed file or a view).
//
// A handle is built by the open, linked into the Environment's open list, owns
// its buffers, its block cache, its cipher tables and its segment descriptors,
// and is freed by the close. The value callers hold is `handleValue`, an
// identifier looked up in the open list, never the handle's address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct CacheBuffer;
struct Environment;
struct Journal;
struct ThreadContext;
struct ViewState;

// stateFlags bits.
inline constexpr uint16_t NO_FILE_LOCK = 0x0002;     // takes no byte-range locks (views)
inline constexpr uint16_t HEADER_CHANGED = 0x0004;   // headerImage must be written
inline constexpr uint16_t PHYSICAL_ORDER = 0x0008;   // reading in storage order
inline constexpr uint16_t HEADER_LOCKED = 0x0010;    // the header lock is held
inline constexpr uint16_t FLUSH_REQUESTED = 0x0020;  // the flush thread asked for a release
inline constexpr uint16_t EXCLUSIVE = 0x0040;        // exclusive open: no header lock taken
inline constexpr uint16_t LOCK_RECORDS = 0x0080;     // the current call locks records
inline constexpr uint16_t READ_ONLY_OPEN = 0x0200;   // writes fail
inline constexpr uint16_t CLOSING = 0x0400;          // the close has begun

inline constexpr int kMaxKeys = 16;
inline constexpr int kMaxSegments = 96;
inline constexpr int kMaxSegmentFiles = 32;
inline constexpr int kLocksPerChunk = 20;
// The longest key K (its length is one byte), and the largest key value
// buffer a handle has: 5 + 255 bytes of segments (the open refuses more).
inline constexpr int32_t kKeyLengthLimit = 255;
inline constexpr int32_t kMaxKeyBuffer = 260;

// An exclusive handle's block as its current call found it (storage/cache.h).
struct CallUndo {
  int32_t address = 0;
  bool created = false;  // the call created the block: it goes
  std::vector<uint8_t> image;
};

// Record locks kept past their call: chunks of 20 entries.
struct LockChunk {
  LockChunk* nextChunk = nullptr;
  int32_t count = 0;
  std::array<int32_t, kLocksPerChunk> lockAddresses{};
  std::array<int32_t, kLocksPerChunk> lockLengths{};
};

struct FileHandle {
  // Images in the variable area.
  uint8_t* recordImage = nullptr;   // stored-record image of the current record
  uint8_t* newImage = nullptr;      // record image being built for a write
  uint8_t* scratchImage = nullptr;  // compression output, continuation pieces
  uint8_t* pieceData = nullptr;     // data part of the current piece in recordImage
  CacheBuffer* cacheList = nullptr;
  // Blocks that left the cache clean, as the file holds them, until the file
  // changes under the handle (storage/cache.cpp): slot by address, 0 = empty.
  std::vector<int32_t> shelfAddresses;
  std::unique_ptr<uint8_t[]> shelfImages;
  int shelfShift = 0;
  int32_t pendingLockAddress = 0;
  int32_t maxRecords = 0;
  int32_t recordCount = 0;
  int32_t currentDataBlock = 0;
  std::array<char, 256> path{};  // resolved name of the main file
  int32_t fileDescriptor = 0;
  // The main file's header as the file holds it now, where the system can
  // show it without a read (Os_MapView); null otherwise.
  const uint8_t* headerView = nullptr;
  uint8_t writable = 0;
  int32_t pendingLockLength = 0;
  int32_t blockDataSize = 0;  // blockSize - 6 in the blocked format, 0 in the fixed
  int32_t fillThreshold = 0;
  int32_t blockSize = 0;
  int32_t currentKey = 0;
  uint16_t stateFlags = 0;
  int32_t pieceLength = 0;
  int32_t recordImageSize = 0;
  int32_t maxDataLength = 0;
  int32_t keyAreaLength = 0;
  int32_t keyBufferSize = 0;
  int32_t highestKey = 0;
  std::array<uint8_t, 256> headerImage{};
  int32_t currentAddress = 0;
  int32_t currentBlock = 0;
  int32_t currentIndex = 0;
  uint8_t* positionKey = nullptr;
  uint8_t* workKey2 = nullptr;
  int32_t foundAddress = 0;
  int32_t foundBlock = 0;
  int32_t foundIndex = 0;
  uint8_t* foundKey = nullptr;
  uint8_t foundKeyNumber = 0;
  uint8_t* workKey = nullptr;
  std::array<uint8_t, kMaxKeys> keyLengths{};
  std::array<uint8_t, kMaxKeys> keyFlags{};
  std::array<uint8_t, kMaxKeys> segmentCounts{};
  std::array<int32_t, kMaxKeys> firstSegments{};
  std::array<uint8_t, kMaxSegments> segFields{};
  std::array<uint16_t, kMaxSegments> segFlags{};
  std::array<uint8_t, kMaxSegments> segLengths{};
  std::array<uint16_t, kMaxSegments> segOffsets{};
  std::array<uint8_t, kMaxSegments> segNullBytes{};
  uint8_t fileFlags = 0;
  uint8_t fileFlags2 = 0;
  int32_t separator = 138;
  uint8_t headerTouched = 0;
  ThreadContext* ownerThread = nullptr;
  int32_t sizeLimit = 0;
  std::array<int32_t, kMaxSegmentFiles> segmentDescriptors{};
  uint32_t lastAutoNumber = 0;
  FileHandle* nextHandle = nullptr;
  Environment* environment = nullptr;
  std::array<uint8_t, 8> cipherState{};
  int32_t cipherStart = 0;
  uint8_t* cipherTable = nullptr;
  uint8_t* cipherInverse = nullptr;
  uint8_t cipherMask = 0;
  int32_t continuation = 0;
  int32_t autoNumberSegment = -1;
  int32_t lastPieceAddress = 0;
  LockChunk heldLocks;
  int32_t generationSeen = 0;
  intptr_t isView = 0;
  ViewState* view = nullptr;  // a view's own state (views/viewstate.h); null otherwise
  int32_t holdCount = 0;
  int32_t bufferCount = 0;
  uint32_t useCounter = 0;

  // The current call gives its header-lock period up and starts over when a
  // record it needs is busy (storage/reclock.h): set by the record operations.
  bool mayRestart = false;
  // The header as the current period found it (Header_Lock; for an
  // exclusive handle, as the current call found it, with its HEADER_CHANGED).
  std::array<uint8_t, 256> periodHeader{};
  bool periodHeaderChanged = false;

  // The rollback journal (storage/journal.h); null for views.
  Journal* journal = nullptr;
  // An exclusive handle's current call (storage/cache.h): its number, and the
  // blocks it changed as it found them (the first callUndoCount entries).
  uint32_t callNumber = 1;
  std::vector<CallUndo> callUndo;
  size_t callUndoCount = 0;

  // The value callers hold for this handle (never 0 or -1).
  int32_t handleValue = 0;
  // Identity of the main file (device and inode): handles with the same
  // identity are handles on the same file, whatever names they were opened by.
  uint64_t fileDevice = 0;
  uint64_t fileInode = 0;
  // The variable area: foundKey, workKey, workKey2, positionKey (keyBufferSize
  // bytes each), then recordImage, newImage, scratchImage (recordImageSize each).
  std::vector<uint8_t> variableArea;
};

// Gives the handle the header image `header` (read, or put back) and the
// values it keeps from it: the record count, the last automatic number, and
// the size limit when the number of segment files changed.
void Handle_TakeHeader(FileHandle* handle, const std::array<uint8_t, 256>& header);

// Lays out the variable area: the four key value buffers of keySize bytes
// each, then `images` record images of imageSize bytes (recordImage,
// newImage and, with three, scratchImage), all zero; no position yet.
inline void Handle_LayOutBuffers(FileHandle* handle, size_t keySize, size_t imageSize, int images) {
  handle->variableArea.assign(4 * keySize + static_cast<size_t>(images) * imageSize, 0);
  uint8_t* area = handle->variableArea.data();
  handle->foundKey = area;
  handle->workKey = area + keySize;
  handle->workKey2 = area + 2 * keySize;
  handle->positionKey = area + 3 * keySize;
  handle->recordImage = area + 4 * keySize;
  handle->newImage = handle->recordImage + imageSize;
  if (images > 2) handle->scratchImage = handle->newImage + imageSize;
  handle->positionKey[0] = 0xFF;
}
