// checker.h - what the passes of the structural check share: the Checker with
// what the passes learn, the helpers they read the file with, and the passes
// themselves (check/check.cpp runs them in order; check.cpp says what each
// pass looks at).
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "check/check.h"
#include "check/words.h"
#include "frame/bytes.h"
#include "frame/errors.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/record.h"
#include "storage/space.h"

namespace check_detail {

// The highest record address, and the highest file offset a block may reach.
inline constexpr int64_t kAddressLimit = 0x7FFFFFFF;
// Key blocks of the fixed format lie at multiples of this.
inline constexpr int64_t kFixedBlockAlign = 512;
// Below this capacity a key deletion may leave an emptied leaf in place.
inline constexpr int32_t kMinCapacityWithoutEmptyBlocks = 4;

inline const char* TypeName(uint8_t type) {
  switch (type) {
    case BLOCK_FREE:
      return "free block";
    case BLOCK_DATA:
      return "data block";
    case BLOCK_DICTIONARY:
      return "dictionary block";
    case BLOCK_SPACE_MAP:
      return "space map block";
    case BLOCK_KEY:
      return "key block";
    default:
      return "block of an unknown type";
  }
}

// Runs one step that may raise; returns 0, or the error number it raised.
template <class Body>
inline int32_t Guarded(Body&& body) {
  try {
    body();
    return 0;
  } catch (const LqfError& error) {
    return error.number == 0 ? LQF_ERR_FUNCTION : error.number;
  }
}

// Compares two key values (length byte and K bytes): the K bytes as unsigned
// bytes, then the length bytes.
inline int CompareValues(const uint8_t* a, const uint8_t* b, int32_t keyLength) {
  int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyLength));
  if (bytes != 0) return bytes;
  return static_cast<int>(a[0]) - static_cast<int>(b[0]);
}

inline bool IsEndValue(const uint8_t* value, int32_t keyLength) {
  return std::all_of(value, value + 1 + keyLength, [](uint8_t b) { return b == 0xFF; });
}

// What the block walk learned of one block of the blocked format.
struct BlockState {
  bool readable = false;
  uint8_t type = 0;
  bool full = false;  // data block: F below the fill threshold, or C = 255
  int32_t count = 0;  // data block: C
  int32_t free = 0;   // data block: F
};

// A used slot of a data block.
struct SlotInfo {
  bool piece = false;  // bit 7 of byte 0: a continuation piece
  int32_t next = 0;    // the next piece's address; 0 = none
};

// A leaf entry with a record pointer.
struct LeafRef {
  std::vector<uint8_t> value;  // length byte and K bytes
  int32_t record = 0;          // the record address it names
  int32_t block = 0;
  int32_t index = 0;
  bool matched = false;
};

struct KeyRefs {
  std::vector<LeafRef> refs;  // in key order
  std::unordered_map<int32_t, std::vector<size_t>> byAddress;
};

struct Checker {
  FileHandle* handle = nullptr;
  CheckReport* report = nullptr;
  size_t omitted = 0;

  int32_t blockSize = 0;
  int32_t keyAreaLength = 0;
  int32_t maxDataLength = 0;
  int32_t imageSize = 0;  // R
  bool blocked = false;
  int64_t endAddress = 0;
  int64_t recordCount = 0;

  // Blocked format: segments walked (0 .. highest) and their blocks.
  int32_t highest = 0;
  std::vector<int64_t> extents;  // blocks per segment
  std::vector<std::vector<BlockState>> states;
  std::map<std::pair<int32_t, int64_t>, std::vector<uint8_t>> maps;  // (segment, group) -> entries
  std::unordered_map<int32_t, SlotInfo> slots;
  // Fixed format: the bytes of the main file walked (up to the end address).
  int64_t fixedEnd = 0;
  std::map<int64_t, int64_t> areas;   // blocks: first byte -> one past the last
  std::unordered_set<int64_t> stubs;  // slots on the deleted-record chain

  // Key blocks (and fixed-format free blocks) reached, with what reached them.
  std::unordered_map<int32_t, std::string> owners;
  std::array<KeyRefs, kMaxKeys> keys;
  std::vector<int32_t> recordsFound;
  std::unordered_set<int64_t> dictionaryBlocks;  // blocks the dictionary chain reaches
};

inline void Problem(Checker& c, std::string words) {
  if (c.report->problems.size() < kCheckMaxProblems) {
    c.report->problems.push_back(std::move(words));
  } else {
    ++c.omitted;
  }
}

inline const uint8_t* Header(const Checker& c) {
  return c.handle->headerImage.data();
}

inline bool KeyDefined(const Checker& c, int32_t key) {
  return c.handle->layout.segmentCounts[key] != 0;
}

// Copies the block at `address` out of the cache (fetched with any type: the
// check looks at the type itself). Returns 0 or the error raised.
inline int32_t FetchCopy(Checker& c, int32_t address, std::vector<uint8_t>& image) {
  return Guarded([&] {
    CacheBuffer* buffer = Cache_Fetch(c.handle, address, FETCH_ANY);
    image = buffer->image;
  });
}

// Reads the stored record (or piece) at `address` into the handle's record
// image, without a lock. Returns 0, or the error returned or raised.
inline int32_t ReadRecord(Checker& c, int32_t address) {
  int32_t returned = 0;
  int32_t raised = Guarded([&] { returned = StoredRecord_Read(c.handle, -address); });
  return raised != 0 ? raised : returned;
}

// ---- Addresses ---------------------------------------------------------------

inline int64_t BlockAddressOf(const Checker& c, int32_t segment, int64_t index) {
  return 512 + index * c.blockSize + 256 * static_cast<int64_t>(segment);
}

// Blocked format: the segment and index of a block address among the blocks
// walked; false for anything else (a slot address, a block past the end).
inline bool BlockPlace(const Checker& c, int64_t address, int32_t& segment, int64_t& index) {
  if (address < 512 || address > kAddressLimit) return false;
  const int64_t x = address - 512;
  if (x % 256 != 0) return false;
  const int64_t r = x % c.blockSize;
  segment = static_cast<int32_t>(r / 256);
  index = (x - r) / c.blockSize;
  return segment <= c.highest && index < c.extents[static_cast<size_t>(segment)];
}

// Whether a key block (or a fixed-format free block) may lie at `address`.
inline bool IsBlockAddress(const Checker& c, int64_t address) {
  if (c.blocked) {
    int32_t segment = 0;
    int64_t index = 0;
    return BlockPlace(c, address, segment, index);
  }
  return address >= 512 && address % kFixedBlockAlign == 0 && address + c.blockSize <= c.fixedEnd;
}

// Fixed format: the known block overlapping [from, from + length), or -1.
inline int64_t AreaOverlapping(const Checker& c, int64_t from, int64_t length) {
  auto it = c.areas.lower_bound(from + length);
  while (it != c.areas.begin()) {
    --it;
    if (it->second > from) return it->first;
    if (it->first + c.blockSize <= from) break;  // areas are one block long
  }
  return -1;
}

inline std::string SegmentWords(int32_t segment) {
  return segment == 0 ? std::string("the main file") : Check_Words("segment file %d", segment);
}

// ---- The passes ---------------------------------------------------------------

// check/files.cpp: the header and the files.
void CheckFilesBlocked(Checker& c);
void CheckFilesFixed(Checker& c);
void CheckHeader(Checker& c);
// check/blocks.cpp: every block of the blocked format.
void WalkBlocks(Checker& c);
// check/keytrees.cpp: the key trees.
void WalkKeyTrees(Checker& c);
// check/chains.cpp: the free-block chain, the dictionary chain, lost blocks and the deleted-record
// chain.
void WalkFreeBlockChain(Checker& c);
void WalkDictionary(Checker& c);
void FindLostBlocks(Checker& c);
void WalkDeletedChain(Checker& c);
// check/storedrecords.cpp: the stored records against the key trees, and continuation chains.
void WalkFixedSlots(Checker& c);
void CheckRecords(Checker& c);
void CheckChains(Checker& c);
// check/spacemaps.cpp: the space maps, and blocks nothing reaches.
void CheckSpaceMaps(Checker& c);
void CheckLostBlocks(Checker& c);

}  // namespace check_detail
