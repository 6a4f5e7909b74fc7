// check.cpp - the structural checker of keyed files.
//
// The check runs in passes over the open file, each adding problems in words
// to the report:
//   1. the header and the files: end address against file lengths, segment
//      files, counts, hints, roots of undefined keys;
//   2. blocked format: every block of every segment, read once through the
//      cache: block types, own addresses, the layout of every data block (its
//      used slots are remembered), the space map images;
//   3. every key tree, depth first and in key order, remembering every leaf
//      entry by the record address it names;
//   4. the dictionary chain; fixed format: the free-block chain, blocks that
//      nothing reaches, the deleted-record chain, then every record slot of
//      the grid;
//   5. every stored record read with Record_Read and its key values built
//      with Key_Build, matched against the leaf entries remembered; leaf
//      entries matched by no record; continuation chains;
//   6. blocked format: the space map entries against the block types.
//
// Errors raised by the cache and the record reads end only the step that
// met them: the thread's current handle is cleared while the check runs, so
// that a raise does not end the caller's header-lock period, and every fetch
// and read is wrapped in its own catch.
#include "check/check.h"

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

namespace {

// The highest record address, and the highest file offset a block may reach.
constexpr int64_t kAddressLimit = 0x7FFFFFFF;
// Key blocks of the fixed format lie at multiples of this.
constexpr int64_t kFixedBlockAlign = 512;
// Below this capacity a key deletion may leave an emptied leaf in place.
constexpr int32_t kMinCapacityWithoutEmptyBlocks = 4;

const char* TypeName(uint8_t type) {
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
int32_t Guarded(Body&& body) {
  try {
    body();
    return 0;
  } catch (const LqfError& error) {
    return error.number == 0 ? LQF_ERR_FUNCTION : error.number;
  }
}

// Compares two key values (length byte and K bytes): the K bytes as unsigned
// bytes, then the length bytes.
int CompareValues(const uint8_t* a, const uint8_t* b, int32_t keyLength) {
  int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyLength));
  if (bytes != 0) return bytes;
  return static_cast<int>(a[0]) - static_cast<int>(b[0]);
}

bool IsEndValue(const uint8_t* value, int32_t keyLength) {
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

void Problem(Checker& c, std::string words) {
  if (c.report->problems.size() < kCheckMaxProblems) {
    c.report->problems.push_back(std::move(words));
  } else {
    ++c.omitted;
  }
}

const uint8_t* Header(const Checker& c) {
  return c.handle->headerImage.data();
}

bool KeyDefined(const Checker& c, int32_t key) {
  return c.handle->segmentCounts[key] != 0;
}

// Copies the block at `address` out of the cache (fetched with any type: the
// check looks at the type itself). Returns 0 or the error raised.
int32_t FetchCopy(Checker& c, int32_t address, std::vector<uint8_t>& image) {
  return Guarded([&] {
    CacheBuffer* buffer = Cache_Fetch(c.handle, address, FETCH_ANY);
    image = buffer->image;
  });
}

// Reads the stored record (or piece) at `address` into the handle's record
// image, without a lock. Returns 0, or the error returned or raised.
int32_t ReadRecord(Checker& c, int32_t address) {
  int32_t returned = 0;
  int32_t raised = Guarded([&] { returned = Record_Read(c.handle, -address); });
  return raised != 0 ? raised : returned;
}

// ---- Addresses ---------------------------------------------------------------

int64_t BlockAddressOf(const Checker& c, int32_t segment, int64_t index) {
  return 512 + index * c.blockSize + 256 * static_cast<int64_t>(segment);
}

// Blocked format: the segment and index of a block address among the blocks
// walked; false for anything else (a slot address, a block past the end).
bool BlockPlace(const Checker& c, int64_t address, int32_t& segment, int64_t& index) {
  if (address < 512 || address > kAddressLimit) return false;
  const int64_t x = address - 512;
  if (x % 256 != 0) return false;
  const int64_t r = x % c.blockSize;
  segment = static_cast<int32_t>(r / 256);
  index = (x - r) / c.blockSize;
  return segment <= c.highest && index < c.extents[static_cast<size_t>(segment)];
}

// Whether a key block (or a fixed-format free block) may lie at `address`.
bool IsBlockAddress(const Checker& c, int64_t address) {
  if (c.blocked) {
    int32_t segment = 0;
    int64_t index = 0;
    return BlockPlace(c, address, segment, index);
  }
  return address >= 512 && address % kFixedBlockAlign == 0 && address + c.blockSize <= c.fixedEnd;
}

// Fixed format: the known block overlapping [from, from + length), or -1.
int64_t AreaOverlapping(const Checker& c, int64_t from, int64_t length) {
  auto it = c.areas.lower_bound(from + length);
  while (it != c.areas.begin()) {
    --it;
    if (it->second > from) return it->first;
    if (it->first + c.blockSize <= from) break;  // areas are one block long
  }
  return -1;
}

std::string SegmentWords(int32_t segment) {
  return segment == 0 ? std::string("the main file") : Check_Words("segment file %d", segment);
}

// ---- Pass 1: header and files ---------------------------------------------------

void CheckFilesBlocked(Checker& c) {
  const uint8_t* header = Header(c);
  const int32_t b = c.blockSize;
  int32_t highest = header[HDR_HIGHEST_SEGMENT];
  const int32_t fits = std::min<int32_t>(b / 256 - 1, kMaxSegmentFiles - 1);
  if (highest > fits) {
    Problem(c,
            Check_Words("header: the highest segment %d does not fit an address (at most %d with "
                        "blocks of %d bytes)",
                        highest, fits, b));
    highest = fits;
  }
  c.highest = highest;
  c.extents.assign(static_cast<size_t>(highest) + 1, 0);

  // The end address lies just past the last block of the last segment.
  const int64_t end = c.endAddress;
  int64_t endOffset = -1;
  if (end < 512 + b || (end - 512) % 256 != 0) {
    Problem(c,
            Check_Words("header: the end address 0x%X is not a block address past the first space "
                        "map block",
                        Check_Hex(end)));
  } else {
    const BlockLocation where = Cache_Locate(c.handle, static_cast<int32_t>(end));
    if (where.segment != highest) {
      Problem(c, Check_Words("header: the end address 0x%X lies in segment %d, but header byte 248 "
                             "names segment %d as the last",
                             Check_Hex(end), static_cast<int>(where.segment), highest));
    } else {
      endOffset = where.offset;
    }
  }

  for (int32_t s = 0; s <= highest; ++s) {
    int descriptor = 0;
    if (int32_t error = Guarded([&] { descriptor = Segment_Descriptor(c.handle, s); })) {
      Problem(c, Check_Words("%s (%s): missing or not a segment file: %s", SegmentWords(s).c_str(),
                             Segment_Name(c.handle, s).c_str(), Check_ErrorWords(error).c_str()));
      continue;
    }
    const int64_t length = Os_Length(descriptor);
    if (length < 0) {
      Problem(c, Check_Words("%s: its length cannot be read", SegmentWords(s).c_str()));
      continue;
    }
    int64_t blocks = length >= 512 ? (length - 512) / b : 0;
    if (s == highest && endOffset >= 0) {
      if (length != endOffset) {
        Problem(c,
                Check_Words("%s: its length %lld disagrees with the end address 0x%X (file offset "
                            "%lld)",
                            SegmentWords(s).c_str(), static_cast<long long>(length), Check_Hex(end),
                            static_cast<long long>(endOffset)));
      }
      blocks = std::min(blocks, (endOffset - 512) / b);
    } else if (length < 512 || (length - 512) % b != 0) {
      Problem(c,
              Check_Words("%s: its length %lld is not the header area and whole blocks of %d bytes",
                          SegmentWords(s).c_str(), static_cast<long long>(length), b));
    }
    // Every block must have an address.
    blocks = std::min(blocks, (kAddressLimit - 512 - 256 * s) / b);
    c.extents[static_cast<size_t>(s)] = blocks;
  }

  // A segment file beyond the last one would make the next segment's creation fail.
  const int32_t next = highest + 1;
  if (next <= fits) {
    const std::string name = Segment_Name(c.handle, next);
    int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    if (descriptor > 0) {
      Os_Close(descriptor);
      Problem(c, Check_Words(
                     "segment file %d (%s) exists beyond the highest segment %d named by header "
                     "byte 248",
                     next, name.c_str(), highest));
    }
  }
}

void CheckFilesFixed(Checker& c) {
  const uint8_t* header = Header(c);
  if (header[HDR_HIGHEST_SEGMENT] != 0) {
    Problem(c,
            Check_Words("header: byte 248 names segment %d, but a fixed-format file has no segment "
                        "files",
                        header[HDR_HIGHEST_SEGMENT]));
  }
  const int64_t length = Os_Length(c.handle->fileDescriptor);
  if (length < 0) {
    Problem(c, "the main file: its length cannot be read");
    return;
  }
  if (c.endAddress < 512 || c.endAddress > kFixedEndLimit) {
    Problem(c, Check_Words("header: the end address 0x%X lies outside 512 .. 0x%X",
                           Check_Hex(c.endAddress), kFixedEndLimit));
  } else if (length != c.endAddress) {
    Problem(c, Check_Words("the main file: its length %lld disagrees with the end address 0x%X",
                           static_cast<long long>(length), Check_Hex(c.endAddress)));
  }
  c.fixedEnd = std::clamp<int64_t>(std::min(length, c.endAddress), 0, kFixedEndLimit);
}

void CheckHeader(Checker& c) {
  const uint8_t* header = Header(c);
  const int64_t maxRecords = Bytes_Get32(header + HDR_MAX_RECORDS);
  if (maxRecords != 0 && c.recordCount > maxRecords) {
    Problem(c,
            Check_Words("header: the record count %lld exceeds the maximum record count %lld",
                        static_cast<long long>(c.recordCount), static_cast<long long>(maxRecords)));
  }
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    const uint32_t root = Bytes_Get32(header + HDR_KEY_ROOTS + 4 * k);
    if (root != 0 && !KeyDefined(c, k)) {
      Problem(c, Check_Words("key %d: the header holds the root 0x%X for a key that is not defined",
                             k, Check_Hex(root)));
    }
  }
  if (c.blocked) {
    const struct {
      int offset;
      const char* name;
    } hints[] = {{HDR_DATA_HINT, "data-space hint"}, {HDR_FREE_HINT, "free-block hint"}};
    for (const auto& hint : hints) {
      const uint32_t value = Bytes_Get32(header + hint.offset);
      int32_t segment = 0;
      int64_t index = 0;
      if (value != 0 && (!BlockPlace(c, value, segment, index) || index % (c.blockSize - 6) != 0)) {
        Problem(c, Check_Words(
                       "header: the %s 0x%X is not the address of a space map block of the file",
                       hint.name, Check_Hex(value)));
      }
    }
  }
}

// ---- Pass 2: blocks of the blocked format -------------------------------------------

void CheckDataBlock(Checker& c, int32_t address, const std::vector<uint8_t>& image,
                    BlockState& state) {
  const int32_t area = c.blockSize - 6;  // bytes from block offset 6
  const int32_t k = c.keyAreaLength;
  const int32_t count = image[kDataSlotCount];
  const int32_t free = Bytes_Get16(&image[kDataFreeCount]);
  state.count = count;
  state.free = free;
  state.full = free < c.handle->fillThreshold || count == kDataMaxSlot;

  const int32_t table = 2 + 2 * count;
  int32_t lowest = table + free;  // where the records should begin
  if (lowest > area) {
    Problem(c, Check_Words(
                   "data block 0x%X: its free count F = %d with slot count C = %d gives 2 + 2C + "
                   "F = %d, beyond B - 6 = %d",
                   Check_Hex(address), free, count, lowest, area));
    lowest = table;
  }

  struct Placed {
    int32_t offset;
    int32_t size;
    int32_t slot;
  };
  std::vector<Placed> placed;
  int64_t sizes = 0;
  bool allPlaced = true;
  for (int32_t n = 1; n <= count; ++n) {
    const int32_t offset = static_cast<int16_t>(Bytes_Get16(&image[Record_SlotAt(n)]));
    if (offset == 0) continue;  // an empty slot
    if (offset < 0 || offset > area) {
      Problem(c, Check_Words("data block 0x%X: slot %d has the offset %d, outside the block",
                             Check_Hex(address), n, offset));
      allPlaced = false;
      continue;
    }
    if (offset < lowest) {
      Problem(
          c, Check_Words("data block 0x%X: slot %d has the offset %d, inside the slot table or the "
                         "free gap (records begin at %d)",
                         Check_Hex(address), n, offset, lowest));
    }
    if (offset + k + kRecordFixedPart > area) {
      Problem(c,
              Check_Words("data block 0x%X: slot %d: the record at offset %d runs past the end of "
                          "the block",
                          Check_Hex(address), n, offset));
      allPlaced = false;
      continue;
    }
    const uint8_t* record = &image[static_cast<size_t>(kDataOffsetBase + offset)];
    const uint16_t length = Bytes_Get16(record + k + 1);
    const int32_t data = length & RECORD_LENGTH_MASK;
    const bool continues = (length & RECORD_CONTINUES) != 0;
    const int32_t size = k + kRecordFixedPart + data + (continues ? kNextPieceSize : 0);
    if (offset + size > area) {
      Problem(c,
              Check_Words("data block 0x%X: slot %d: the record at offset %d (%d bytes) runs past "
                          "the end of the block",
                          Check_Hex(address), n, offset, size));
      allPlaced = false;
      continue;
    }
    placed.push_back({offset, size, n});
    sizes += size;
    SlotInfo info;
    info.piece = (record[0] & RECORD_PIECE) != 0;
    if (continues)
      info.next = static_cast<int32_t>(Bytes_Get32(record + k + kRecordFixedPart + data));
    c.slots[address + n] = info;
  }

  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < placed.size(); ++i) {
    const Placed& below = placed[i - 1];
    const Placed& above = placed[i];
    if (below.offset + below.size > above.offset) {
      Problem(c,
              Check_Words("data block 0x%X: the records of slots %d and %d overlap (offsets %d and "
                          "%d)",
                          Check_Hex(address), below.slot, above.slot, below.offset, above.offset));
    }
  }
  if (allPlaced && table + free + sizes != area) {
    Problem(c,
            Check_Words("data block 0x%X: 2 + 2C + F + stored sizes = %lld, not B - 6 = %d (slot "
                        "count C = %d, free count F = %d, stored sizes %lld)",
                        Check_Hex(address), static_cast<long long>(table + free + sizes), area,
                        count, free, static_cast<long long>(sizes)));
  }
  ++c.report->dataBlocks;
  c.report->dataBytesUsed += table + sizes;
  c.report->dataBytesCapacity += area;
}

void WalkBlocks(Checker& c) {
  const int32_t group = c.blockSize - 6;
  std::vector<uint8_t> image;
  c.states.resize(c.extents.size());
  for (int32_t s = 0; s <= c.highest; ++s) {
    const int64_t extent = c.extents[static_cast<size_t>(s)];
    auto& states = c.states[static_cast<size_t>(s)];
    states.assign(static_cast<size_t>(extent), BlockState{});
    for (int64_t i = 0; i < extent; ++i) {
      const int32_t address = static_cast<int32_t>(BlockAddressOf(c, s, i));
      BlockState& state = states[static_cast<size_t>(i)];
      if (int32_t error = FetchCopy(c, address, image)) {
        Problem(c, Check_Words("block 0x%X: cannot be read: %s", Check_Hex(address),
                               Check_ErrorWords(error).c_str()));
        continue;
      }
      state.readable = true;
      state.type = image[0];
      if (Bytes_Get32(&image[1]) != static_cast<uint32_t>(address)) {
        Problem(c, Check_Words("block 0x%X: bytes 1 to 4 hold the address 0x%X", Check_Hex(address),
                               Bytes_Get32(&image[1])));
      }
      const bool groupHead = i % group == 0;
      if (groupHead && state.type != BLOCK_SPACE_MAP) {
        Problem(c,
                Check_Words(
                    "space map group at 0x%X (%s): its first block is a %s (type 0x%02X), not "
                    "a space map block",
                    Check_Hex(address), SegmentWords(s).c_str(), TypeName(state.type), state.type));
      }
      switch (state.type) {
        case BLOCK_SPACE_MAP:
          ++c.report->mapBlocks;
          if (groupHead) {
            c.maps[{s, i / group}].assign(image.begin() + kMapFirstEntry, image.end());
          } else {
            Problem(c,
                    Check_Words("block 0x%X: a space map block that is not the first block of its "
                                "map group",
                                Check_Hex(address)));
          }
          break;
        case BLOCK_DATA:
          CheckDataBlock(c, address, image, state);
          break;
        case BLOCK_KEY:
          ++c.report->keyBlocks;
          break;
        case BLOCK_FREE:
          ++c.report->freeBlocks;
          break;
        case BLOCK_DICTIONARY:
          ++c.report->otherBlocks;
          break;
        default:
          ++c.report->otherBlocks;
          Problem(c, Check_Words("block 0x%X: unknown block type 0x%02X", Check_Hex(address),
                                 state.type));
          break;
      }
    }
  }
}

// ---- Pass 3: key trees ------------------------------------------------------------

struct TreeWalk {
  int32_t key = 0;
  int32_t keyLength = 0;
  int32_t entrySize = 0;
  int32_t maxEntries = 0;
  // The key's searches for an insertion go on into the following subtree when
  // the subtree they chose holds nothing as high as the value: a key with a
  // suffix, in a file that does not maintain check bytes. Its internal blocks
  // need not ascend, and their entries may lie above the entry that leads to
  // their block (check.h); its leaves are held to the same rules as every
  // key's.
  bool continues = false;
  int32_t leafDepth = -1;
  int32_t leafDepthBlock = 0;
  std::vector<uint8_t> lastLeafValue;  // the last entry of the leaf before
  int32_t lastLeaf = 0;
  std::vector<int32_t> path;  // internal blocks from the root down to the current one
  CheckKeyStats* stats = nullptr;
};

void NoteLeafDepth(Checker& c, TreeWalk& w, int32_t address, int32_t depth) {
  if (w.leafDepth < 0) {
    w.leafDepth = depth;
    w.leafDepthBlock = address;
  } else if (depth != w.leafDepth) {
    Problem(
        c, Check_Words("key %d: leaf 0x%X is at depth %d, but leaf 0x%X is at depth %d: leaves at "
                       "different depths",
                       w.key, Check_Hex(address), depth, Check_Hex(w.leafDepthBlock), w.leafDepth));
  }
}

// The least key among the internal entries above a block, and where it stands
// (none above the root).
struct Bound {
  const uint8_t* value = nullptr;
  std::string where;
};

void WalkKeyBlock(Checker& c, TreeWalk& w, int32_t address, int32_t depth, const Bound& bound,
                  const std::string& from, bool rightmost) {
  const int32_t key = w.key;
  if (!IsBlockAddress(c, address)) {
    Problem(c, Check_Words("key %d: %s points at 0x%X, which is not a block of the file", key,
                           from.c_str(), Check_Hex(address)));
    return;
  }
  if (depth >= kMaxTreeDepth) {
    Problem(c,
            Check_Words("key %d: %s leads to block 0x%X at level %d: a tree has at most %d levels",
                        key, from.c_str(), Check_Hex(address), depth + 1, kMaxTreeDepth));
    return;
  }
  if (auto owner = c.owners.find(address); owner != c.owners.end()) {
    if (std::find(w.path.begin(), w.path.end(), address) != w.path.end()) {
      Problem(c, Check_Words("key %d: loop: %s points back at block 0x%X above it", key,
                             from.c_str(), Check_Hex(address)));
    } else {
      Problem(c, Check_Words("key %d: block 0x%X is reached twice: from %s, and before as %s", key,
                             Check_Hex(address), from.c_str(), owner->second.c_str()));
    }
    return;
  }
  c.owners[address] = Check_Words("a block of key %d's tree", key);
  if (!c.blocked) c.areas[address] = int64_t{address} + c.blockSize;

  std::vector<uint8_t> image;
  if (int32_t error = FetchCopy(c, address, image)) {
    Problem(c, Check_Words("key %d: block 0x%X (from %s) cannot be read: %s", key,
                           Check_Hex(address), from.c_str(), Check_ErrorWords(error).c_str()));
    return;
  }
  if (image[0] != BLOCK_KEY) {
    Problem(c,
            Check_Words("key %d: block 0x%X (from %s) is not a key block: it is a %s (type 0x%02X)",
                        key, Check_Hex(address), from.c_str(), TypeName(image[0]), image[0]));
    return;
  }
  if (Bytes_Get32(&image[1]) != static_cast<uint32_t>(address)) {
    Problem(c, Check_Words("key %d: block 0x%X: bytes 1 to 4 hold the address 0x%X", key,
                           Check_Hex(address), Bytes_Get32(&image[1])));
  }
  ++w.stats->blocks;

  const int32_t e = w.entrySize;  // maxEntries entries always fit the block
  const int32_t n = image[kKeyBlockCountOffset];
  if (n > w.maxEntries) {
    // The entries cannot be told from the bytes after them: the block is
    // not walked further (the library refuses it too).
    Problem(c,
            Check_Words("key %d: block 0x%X holds %d entries, more than the %d a block of this key "
                        "holds",
                        key, Check_Hex(address), n, w.maxEntries));
    return;
  }
  w.stats->entries += n;
  const size_t used = static_cast<size_t>(kKeyBlockEntries + n * e);
  if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(used), image.end(),
                  [](uint8_t b) { return b != 0; })) {
    Problem(c, Check_Words("key %d: block 0x%X has non-zero bytes after its %d entries", key,
                           Check_Hex(address), n));
  }
  if (n == 0) {
    if (rightmost) {
      Problem(c,
              Check_Words("key %d: block 0x%X on the rightmost path holds no entries, not even the "
                          "end entry",
                          key, Check_Hex(address)));
    } else if (w.maxEntries >= kMinCapacityWithoutEmptyBlocks) {
      Problem(c, Check_Words("key %d: block 0x%X holds no entries", key, Check_Hex(address)));
    }
    NoteLeafDepth(c, w, address, depth);
    return;
  }

  auto entry = [&](int32_t i) { return &image[static_cast<size_t>(kKeyBlockEntries + i * e)]; };
  auto value = [&](int32_t i) { return entry(i) + kKeyEntryLength; };
  auto pointer = [&](int32_t i) { return static_cast<int32_t>(Bytes_Get32(entry(i))); };

  int32_t children = 0;
  for (int32_t i = 0; i < n; ++i) children += pointer(i) > 0 ? 1 : 0;
  const bool internal = children * 2 > n;
  if (internal && children != n) {
    Problem(c, Check_Words("key %d: internal block 0x%X has %d entries that are not child pointers",
                           key, Check_Hex(address), n - children));
  } else if (!internal && children != 0) {
    Problem(c, Check_Words("key %d: leaf 0x%X has %d entries that point at key blocks", key,
                           Check_Hex(address), children));
  }

  // Leaves, and the internal blocks of a key whose searches do not continue,
  // ascend and lie within the bounds above them.
  const bool bounded = !internal || !w.continues;
  int32_t disorder = 0;
  int32_t firstDisorder = 0;
  for (int32_t i = 1; i < n && bounded; ++i) {
    if (CompareValues(value(i - 1), value(i), w.keyLength) >= 0 && disorder++ == 0)
      firstDisorder = i;
  }
  if (disorder == 1) {
    Problem(c, Check_Words("key %d: block 0x%X: entries %d and %d are out of order", key,
                           Check_Hex(address), firstDisorder - 1, firstDisorder));
  } else if (disorder > 1) {
    Problem(c, Check_Words("key %d: block 0x%X: entries %d and %d are out of order (%d pairs of "
                           "neighbours in all)",
                           key, Check_Hex(address), firstDisorder - 1, firstDisorder, disorder));
  }
  if (bound.value != nullptr && bounded) {
    for (int32_t i = 0; i < n; ++i) {
      if (CompareValues(value(i), bound.value, w.keyLength) > 0) {
        Problem(c,
                Check_Words("key %d: block 0x%X: entry %d is above its bound in %s (the bound lies "
                            "below a key of its subtree)",
                            key, Check_Hex(address), i, bound.where.c_str()));
        break;
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    if (value(i)[0] != KEY_END_LENGTH) continue;
    if (!IsEndValue(value(i), w.keyLength)) {
      Problem(c,
              Check_Words("key %d: block 0x%X: entry %d has the length byte 0xFF but is not an end "
                          "entry (key bytes not all 0xFF)",
                          key, Check_Hex(address), i));
    }
    if (!rightmost) {
      Problem(c, Check_Words("key %d: block 0x%X: entry %d is an end entry off the rightmost path",
                             key, Check_Hex(address), i));
    } else if (i != n - 1) {
      Problem(c,
              Check_Words("key %d: block 0x%X: entry %d is an end entry but not the block's last",
                          key, Check_Hex(address), i));
    }
  }
  if (rightmost && value(n - 1)[0] != KEY_END_LENGTH) {
    Problem(c,
            Check_Words("key %d: block 0x%X on the rightmost path does not end with the end entry",
                        key, Check_Hex(address)));
  }

  if (!internal) {
    NoteLeafDepth(c, w, address, depth);
    if (!w.lastLeafValue.empty() &&
        CompareValues(w.lastLeafValue.data(), value(0), w.keyLength) >= 0) {
      Problem(c,
              Check_Words("key %d: leaf 0x%X begins with a key not above the last key of the leaf "
                          "before it (0x%X): keys out of order between leaves",
                          key, Check_Hex(address), Check_Hex(w.lastLeaf)));
    }
    w.lastLeafValue.assign(value(n - 1), value(n - 1) + 1 + w.keyLength);
    w.lastLeaf = address;
    KeyRefs& refs = c.keys[static_cast<size_t>(key)];
    for (int32_t i = 0; i < n; ++i) {
      const int32_t p = pointer(i);
      if (p > 0) continue;  // reported above
      if (value(i)[0] == KEY_END_LENGTH) {
        if (p != 0 && rightmost && i == n - 1) {
          Problem(c,
                  Check_Words("key %d: the end entry of the rightmost leaf 0x%X points at record "
                              "0x%X instead of 0",
                              key, Check_Hex(address), Check_Hex(-static_cast<int64_t>(p))));
        }
        continue;
      }
      ++w.stats->leafEntries;
      if (p == 0) {
        if (c.maxDataLength > 0) {
          Problem(c, Check_Words("key %d: leaf 0x%X: entry %d holds no record address", key,
                                 Check_Hex(address), i));
        }
        continue;
      }
      const int32_t record = static_cast<int32_t>(0u - static_cast<uint32_t>(p));
      if (c.maxDataLength == 0) {
        Problem(c, Check_Words("key %d: leaf 0x%X: entry %d points at record 0x%X in a file whose "
                               "records have no data part",
                               key, Check_Hex(address), i, Check_Hex(record)));
        continue;
      }
      refs.byAddress[record].push_back(refs.refs.size());
      refs.refs.push_back(
          {std::vector<uint8_t>(value(i), value(i) + 1 + w.keyLength), record, address, i, false});
    }
    return;
  }

  w.path.push_back(address);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = pointer(i);
    if (p <= 0) continue;  // reported above
    const std::string entryWords = Check_Words("block 0x%X entry %d", Check_Hex(address), i);
    const bool tighter =
        bound.value == nullptr || CompareValues(value(i), bound.value, w.keyLength) < 0;
    WalkKeyBlock(c, w, p, depth + 1, tighter ? Bound{value(i), entryWords} : bound, entryWords,
                 rightmost && i == n - 1);
  }
  w.path.pop_back();
}

void WalkKeyTrees(Checker& c) {
  ThreadContext* context = Frame_GetContext();
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (!KeyDefined(c, k)) continue;
    c.report->keys.push_back({});
    CheckKeyStats& stats = c.report->keys.back();
    stats.key = k;
    if (int32_t error = Guarded([&] { Key_Select(c.handle, k); })) {
      Problem(c, Check_Words("key %d: cannot be selected: %s", k, Check_ErrorWords(error).c_str()));
      continue;
    }
    TreeWalk w;
    w.key = k;
    w.keyLength = c.handle->keyLengths[static_cast<size_t>(k)];
    w.entrySize = context->entrySize;
    w.maxEntries = context->maxEntries;
    w.continues = (k != 0 || (c.handle->keyFlags[0] & KEY_DUPLICATES) != 0) &&
                  (c.handle->fileFlags & FILE_CHECK_BYTES) == 0;
    w.stats = &stats;
    stats.keyLength = w.keyLength;
    stats.maxEntries = w.maxEntries;
    if (w.maxEntries < 1) {
      Problem(c, Check_Words("key %d: entries of %d bytes do not fit a block of %d bytes", k,
                             w.entrySize, c.blockSize));
      continue;
    }
    const uint32_t root = Bytes_Get32(Header(c) + HDR_KEY_ROOTS + 4 * k);
    if (root != 0) {
      WalkKeyBlock(c, w, static_cast<int32_t>(root), 0, Bound{}, "the header's root field", true);
    }
    stats.depth = w.leafDepth + 1;
  }
  if (KeyDefined(c, 0) && !c.report->keys.empty() &&
      c.report->keys.front().leafEntries != c.recordCount) {
    Problem(c,
            Check_Words("key 0: its tree holds %lld entries, but the header's record count is %lld",
                        static_cast<long long>(c.report->keys.front().leafEntries),
                        static_cast<long long>(c.recordCount)));
  }
}

// ---- Pass 4: chains and slots of the fixed format -------------------------------

void WalkFreeBlockChain(Checker& c) {
  int64_t block = Bytes_Get32(Header(c) + HDR_FREE_HINT);
  std::string from = "the header";
  std::unordered_set<int64_t> seen;
  std::vector<uint8_t> image;
  while (block != 0) {
    if (!IsBlockAddress(c, block)) {
      Problem(c,
              Check_Words("free-block chain: %s names 0x%X, which is not a block inside the file",
                          from.c_str(), Check_Hex(block)));
      return;
    }
    if (!seen.insert(block).second) {
      Problem(c, Check_Words("free-block chain: loop: %s names block 0x%X again", from.c_str(),
                             Check_Hex(block)));
      return;
    }
    if (auto owner = c.owners.find(static_cast<int32_t>(block)); owner != c.owners.end()) {
      Problem(c, Check_Words("free-block chain: block 0x%X is also %s", Check_Hex(block),
                             owner->second.c_str()));
      return;
    }
    c.owners[static_cast<int32_t>(block)] = "on the free-block chain";
    c.areas[block] = block + c.blockSize;
    if (int32_t error = FetchCopy(c, static_cast<int32_t>(block), image)) {
      Problem(c, Check_Words("free-block chain: block 0x%X cannot be read: %s", Check_Hex(block),
                             Check_ErrorWords(error).c_str()));
      return;
    }
    if (image[0] != BLOCK_FREE) {
      Problem(c, Check_Words("free-block chain: block 0x%X is not free: it is a %s (type 0x%02X)",
                             Check_Hex(block), TypeName(image[0]), image[0]));
      return;
    }
    ++c.report->freeBlocks;
    from = Check_Words("block 0x%X", Check_Hex(block));
    block = Bytes_Get32(&image[kFreeBlockLink]);
  }
}

// The dictionary chain from header offset 243: each record's block a
// dictionary block, each record inside its block, no loop. In the fixed
// format its blocks join the known blocks, so that no record slot is looked
// for inside them.
void WalkDictionary(Checker& c) {
  constexpr int kDictFixedPart = 10;  // forward link, backward link, total length
  int64_t record = Bytes_Get32(Header(c) + HDR_DICTIONARY_LINK);
  std::string from = "the header";
  std::unordered_set<int64_t> seen;
  std::vector<uint8_t> image;
  while (record != 0) {
    const int64_t block = record & ~int64_t{0xFF};
    const int32_t slot = static_cast<int32_t>(record & 0xFF);
    int32_t segment = 0;
    int64_t index = 0;
    const bool inside = c.blocked ? BlockPlace(c, block, segment, index)
                                  : block >= 512 && block + c.blockSize <= c.fixedEnd;
    if (!inside || slot == 0) {
      Problem(c, Check_Words(
                     "dictionary chain: %s names 0x%X, which is not a record address inside the "
                     "file",
                     from.c_str(), Check_Hex(record)));
      return;
    }
    if (!seen.insert(record).second) {
      Problem(c, Check_Words("dictionary chain: loop: %s names the record 0x%X again", from.c_str(),
                             Check_Hex(record)));
      return;
    }
    if (int32_t error = FetchCopy(c, static_cast<int32_t>(block), image)) {
      Problem(c, Check_Words("dictionary chain: block 0x%X cannot be read: %s", Check_Hex(block),
                             Check_ErrorWords(error).c_str()));
      return;
    }
    if (image[0] != BLOCK_DICTIONARY) {
      Problem(c, Check_Words("dictionary chain: %s names 0x%X, whose block is a %s (type 0x%02X)",
                             from.c_str(), Check_Hex(record), TypeName(image[0]), image[0]));
      return;
    }
    c.dictionaryBlocks.insert(block);
    if (!c.blocked && AreaOverlapping(c, block, c.blockSize) != block) {
      c.areas[block] = block + c.blockSize;
    }
    const int32_t area = c.blockSize - 6;
    const int32_t offset = slot <= image[kDataSlotCount]
                               ? static_cast<int16_t>(Bytes_Get16(&image[Record_SlotAt(slot)]))
                               : 0;
    const uint8_t* at = &image[static_cast<size_t>(kDataOffsetBase + std::max(offset, 0))];
    const int32_t total = offset > 0 && offset + kDictFixedPart <= area ? Bytes_Get16(at + 8) : 0;
    if (offset <= 0 || total < kDictFixedPart || offset + total > area) {
      Problem(c, Check_Words(
                     "dictionary chain: the record 0x%X (from %s) does not lie inside its block",
                     Check_Hex(record), from.c_str()));
      return;
    }
    from = Check_Words("the dictionary record 0x%X", Check_Hex(record));
    record = Bytes_Get32(at);
  }
}

// Fixed format: key, free and dictionary blocks that neither a tree nor a
// chain reaches. Every multiple of 512 that no known block covers is tried
// for a block header (its type and own address, which are never
// enciphered), and a block found is confirmed through the cache.
void FindLostBlocks(Checker& c) {
  std::vector<uint8_t> image;
  for (int64_t at = 512; at + c.blockSize <= c.fixedEnd; at += kFixedBlockAlign) {
    if (AreaOverlapping(c, at, c.blockSize) >= 0) continue;
    uint8_t head[kBlockHeaderSize] = {};
    if (Os_ReadAt(c.handle->fileDescriptor, head, kBlockHeaderSize, at) != kBlockHeaderSize) break;
    const bool known = head[0] == BLOCK_KEY || head[0] == BLOCK_FREE || head[0] == BLOCK_DICTIONARY;
    if (!known || Bytes_Get32(head + 1) != at) continue;
    if (FetchCopy(c, static_cast<int32_t>(at), image) != 0) continue;
    Problem(c,
            Check_Words("%s 0x%X is reached from no key tree, free-block chain or dictionary chain",
                        TypeName(image[0]), Check_Hex(at)));
    c.areas[at] = at + c.blockSize;
  }
}

void WalkDeletedChain(Checker& c) {
  int64_t slot = Bytes_Get32(Header(c) + HDR_DATA_HINT);
  std::string from = "the header";
  while (slot != 0) {
    if (slot < 512 || slot + c.imageSize > c.fixedEnd) {
      Problem(c,
              Check_Words("deleted-record chain: %s names 0x%X, which lies outside the record area",
                          from.c_str(), Check_Hex(slot)));
      return;
    }
    if (c.stubs.count(slot) != 0) {
      Problem(c, Check_Words("deleted-record chain: loop: %s names the stub at 0x%X again",
                             from.c_str(), Check_Hex(slot)));
      return;
    }
    if (int64_t block = AreaOverlapping(c, slot, kStubSize); block >= 0) {
      Problem(c, Check_Words("deleted-record chain: %s names 0x%X, which lies inside block 0x%X",
                             from.c_str(), Check_Hex(slot), Check_Hex(block)));
      return;
    }
    uint8_t stub[kStubSize] = {};
    if (Os_ReadAt(c.handle->fileDescriptor, stub, kStubSize, slot) != kStubSize) {
      Problem(
          c, Check_Words("deleted-record chain: the stub at 0x%X cannot be read", Check_Hex(slot)));
      return;
    }
    if (stub[0] != RECORD_DELETED) {
      Problem(c,
              Check_Words("deleted-record chain: %s names 0x%X, which is not a deleted-record stub "
                          "(first byte 0x%02X)",
                          from.c_str(), Check_Hex(slot), stub[0]));
      return;
    }
    const int32_t link = static_cast<int32_t>(Bytes_Get32(stub + 1));
    if (link > 0) {
      Problem(c, Check_Words("deleted-record chain: the stub at 0x%X holds a positive link 0x%X",
                             Check_Hex(slot), Check_Hex(link)));
      return;
    }
    c.stubs.insert(slot);
    ++c.report->deletedSlots;
    from = Check_Words("the stub at 0x%X", Check_Hex(slot));
    slot = -static_cast<int64_t>(link);
  }
}

// ---- Pass 5: stored records against the key trees ---------------------------------

// Key 0 with duplicates carries a sequence suffix that was the last automatic
// number + 1 when the record was added, so it cannot be rebuilt: the value is
// built with two different suffixes to find where the suffix lies, and the
// entry's own 4 bytes are taken there.
void BuildSuffixedKey0(Checker& c, std::span<const uint8_t> record, std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& entry) {
  FileHandle* handle = c.handle;
  const uint32_t saved = handle->lastAutoNumber;
  std::vector<uint8_t> high(value.size());
  handle->lastAutoNumber = 0;  // suffix 00 00 00 01
  Key_Build(*handle, record, value, 0, 1);
  handle->lastAutoNumber = 0xFFFFFFFEu;  // suffix FF FF FF FF
  Key_Build(*handle, record, high, 0, 1);
  handle->lastAutoNumber = saved;
  auto differ = std::mismatch(value.begin() + 1, value.end(), high.begin() + 1);
  if (differ.first == value.end()) return;
  const size_t at = static_cast<size_t>(differ.first - value.begin());
  for (size_t i = at; i < at + 4 && i < value.size() && i < entry.size(); ++i) value[i] = entry[i];
}

// Matches the record in the handle's record image, at `address`, against the
// leaf entries of every key.
void CheckRecordKeys(Checker& c, int32_t address) {
  FileHandle* handle = c.handle;
  const std::span<const uint8_t> record(handle->recordImage,
                                        static_cast<size_t>(handle->recordImageSize));
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (!KeyDefined(c, k)) continue;
    if (Guarded([&] { Key_Select(handle, k); }) != 0) continue;  // reported with the tree
    const int32_t keyLength = handle->keyLengths[static_cast<size_t>(k)];
    std::vector<uint8_t> built(static_cast<size_t>(keyLength) + 1);
    Key_Build(*handle, record, built, address, 0);
    KeyRefs& refs = c.keys[static_cast<size_t>(k)];
    auto found = refs.byAddress.find(address);
    const std::vector<size_t> none;
    const std::vector<size_t>& at = found == refs.byAddress.end() ? none : found->second;

    if (k >= 1 && built[0] == 0) {  // an empty alternate key value: not indexed
      for (size_t i : at) {
        LeafRef& ref = refs.refs[i];
        ref.matched = true;
        Problem(c,
                Check_Words("key %d: record 0x%X is indexed in leaf 0x%X entry %d though its key "
                            "value is empty",
                            k, Check_Hex(address), Check_Hex(ref.block), ref.index));
      }
      continue;
    }
    if (at.empty()) {
      Problem(c, Check_Words("key %d: record 0x%X is not indexed", k, Check_Hex(address)));
      continue;
    }
    if (at.size() > 1) {
      Problem(c,
              Check_Words("key %d: record 0x%X is indexed %zu times (first in leaf 0x%X entry %d)",
                          k, Check_Hex(address), at.size(), Check_Hex(refs.refs[at[0]].block),
                          refs.refs[at[0]].index));
    }
    const bool suffixed = k == 0 && (handle->keyFlags[0] & KEY_DUPLICATES) != 0;
    for (size_t i : at) {
      LeafRef& ref = refs.refs[i];
      ref.matched = true;
      std::vector<uint8_t> expected = built;
      if (suffixed) BuildSuffixedKey0(c, record, expected, ref.value);
      if (expected != ref.value) {
        auto differ = std::mismatch(expected.begin(), expected.end(), ref.value.begin());
        Problem(c,
                Check_Words("key %d: leaf 0x%X entry %d for record 0x%X holds a value that differs "
                            "from the key value built from the record (from byte %d of the value)",
                            k, Check_Hex(ref.block), ref.index, Check_Hex(address),
                            static_cast<int>(differ.first - expected.begin())));
      }
    }
  }
}

// Why a leaf entry's record address names no record.
std::string WhyNoRecord(Checker& c, int32_t address) {
  if (!c.blocked) {
    const int64_t a = address;
    if (a < 512 + c.blockSize || a + c.imageSize > c.fixedEnd)
      return "which lies outside the record area";
    if (c.stubs.count(a) != 0) return "a deleted slot on the deleted-record chain";
    if ((a - 512 - c.blockSize) % c.imageSize != 0)
      return "which is not the start of a record slot";
    if (int64_t block = AreaOverlapping(c, a, c.imageSize); block >= 0)
      return Check_Words("which lies inside block 0x%X", Check_Hex(block));
    return "a slot that holds no readable record";
  }
  if (auto slot = c.slots.find(address); slot != c.slots.end() && slot->second.piece)
    return "a continuation piece, not a record";
  const int32_t block = address & ~0xFF;
  const int32_t n = address & 0xFF;
  int32_t segment = 0;
  int64_t index = 0;
  if (!BlockPlace(c, block, segment, index)) return "which lies outside the file";
  const BlockState& state = c.states[static_cast<size_t>(segment)][static_cast<size_t>(index)];
  if (!state.readable) return Check_Words("whose block 0x%X cannot be read", Check_Hex(block));
  if (state.type != BLOCK_DATA)
    return Check_Words("whose block 0x%X is a %s (type 0x%02X), not a data block", Check_Hex(block),
                       TypeName(state.type), state.type);
  if (n == 0) return "slot 0, which is never used";
  if (n > state.count)
    return Check_Words("slot %d, above the block's slot count %d", n, state.count);
  std::vector<uint8_t> image;
  if (FetchCopy(c, block, image) == 0 && Bytes_Get16(&image[Record_SlotAt(n)]) == 0)
    return Check_Words("an empty slot (slot %d)", n);
  return Check_Words("slot %d, whose record is damaged", n);
}

void WalkFixedSlots(Checker& c) {
  const int64_t r = c.imageSize;
  for (int64_t slot = 512 + c.blockSize; slot + r <= c.fixedEnd; slot += r) {
    if (AreaOverlapping(c, slot, r) >= 0 || c.stubs.count(slot) != 0) continue;
    const int32_t error = ReadRecord(c, static_cast<int32_t>(slot));
    if (error == 0) {
      c.recordsFound.push_back(static_cast<int32_t>(slot));
      CheckRecordKeys(c, static_cast<int32_t>(slot));
    } else if (error == LQF_ERR_KEY_ADDRESS) {
      Problem(
          c, Check_Words("slot 0x%X: a deleted-record stub that is not on the deleted-record chain",
                         Check_Hex(slot)));
    } else {
      Problem(c, Check_Words("slot 0x%X: holds no readable record: %s", Check_Hex(slot),
                             Check_ErrorWords(error).c_str()));
    }
  }
}

// Reads every stored record of the blocked format and matches it against the
// key trees (the fixed format's slots were matched as they were found); then
// reports leaf entries that no record matched, and the record count.
void CheckRecords(Checker& c) {
  if (c.maxDataLength == 0) return;  // records without data are only key entries
  if (c.blocked) {
    std::vector<int32_t> addresses;
    addresses.reserve(c.slots.size());
    for (const auto& [address, info] : c.slots) addresses.push_back(address);
    std::sort(addresses.begin(), addresses.end());
    for (int32_t address : addresses) {
      const bool piece = c.slots[address].piece;
      const int32_t error = ReadRecord(c, address);
      if (piece) {
        ++c.report->continuationPieces;
        if (error != 0) {
          Problem(c, Check_Words("continuation piece 0x%X: cannot be read: %s", Check_Hex(address),
                                 Check_ErrorWords(error).c_str()));
        }
        continue;
      }
      c.recordsFound.push_back(address);
      if (error != 0) {
        Problem(c, Check_Words("record 0x%X: cannot be read: %s", Check_Hex(address),
                               Check_ErrorWords(error).c_str()));
        continue;
      }
      CheckRecordKeys(c, address);
    }
  }
  c.report->records = static_cast<int64_t>(c.recordsFound.size());

  for (int32_t k = 0; k < kMaxKeys; ++k) {
    for (const LeafRef& ref : c.keys[static_cast<size_t>(k)].refs) {
      if (ref.matched) continue;
      Problem(c, Check_Words(
                     "key %d: leaf 0x%X entry %d points at record 0x%X, which does not exist: %s",
                     k, Check_Hex(ref.block), ref.index, Check_Hex(ref.record),
                     WhyNoRecord(c, ref.record).c_str()));
    }
  }
  if (c.report->records != c.recordCount) {
    Problem(c, Check_Words("header: the record count is %lld, but the file holds %lld records",
                           static_cast<long long>(c.recordCount),
                           static_cast<long long>(c.report->records)));
  }
}

// Every record's chain of continuation pieces: each piece reached from one
// record only, each piece named present, no piece left unreached.
void CheckChains(Checker& c) {
  if (!c.blocked) return;
  std::unordered_map<int32_t, int32_t> reachedBy;  // piece -> record
  for (int32_t record : c.recordsFound) {
    int32_t next = c.slots[record].next;
    std::string from = Check_Words("record 0x%X", Check_Hex(record));
    while (next != 0) {
      auto piece = c.slots.find(next);
      if (piece == c.slots.end()) {
        Problem(c,
                Check_Words("record 0x%X: its chain of continuation pieces names 0x%X (from %s), "
                            "which holds no piece: %s",
                            Check_Hex(record), Check_Hex(next), from.c_str(),
                            WhyNoRecord(c, next).c_str()));
        break;
      }
      if (!piece->second.piece) {
        Problem(c,
                Check_Words("record 0x%X: its chain of continuation pieces names 0x%X (from %s), "
                            "which is a record, not a continuation piece",
                            Check_Hex(record), Check_Hex(next), from.c_str()));
        break;
      }
      auto [earlier, first] = reachedBy.emplace(next, record);
      if (!first) {
        if (earlier->second == record) {
          Problem(c,
                  Check_Words("record 0x%X: loop: its chain of continuation pieces comes back to "
                              "piece 0x%X",
                              Check_Hex(record), Check_Hex(next)));
        } else {
          Problem(c,
                  Check_Words("continuation piece 0x%X is reached from two records, 0x%X and 0x%X",
                              Check_Hex(next), Check_Hex(earlier->second), Check_Hex(record)));
        }
        break;
      }
      from = Check_Words("piece 0x%X", Check_Hex(next));
      next = piece->second.next;
    }
  }
  std::vector<int32_t> orphans;
  for (const auto& [address, info] : c.slots) {
    if (info.piece && reachedBy.count(address) == 0) orphans.push_back(address);
  }
  std::sort(orphans.begin(), orphans.end());
  for (int32_t address : orphans) {
    Problem(c, Check_Words("continuation piece 0x%X is reached from no record's chain",
                           Check_Hex(address)));
  }
}

// ---- Pass 6: space maps ------------------------------------------------------------

void CheckSpaceMaps(Checker& c) {
  const int32_t group = c.blockSize - 6;
  for (const auto& [place, entries] : c.maps) {
    const auto [segment, g] = place;
    const int64_t first = g * group;
    const int64_t mapAddress = BlockAddressOf(c, segment, first);
    const int64_t extent = c.extents[static_cast<size_t>(segment)];
    const auto& states = c.states[static_cast<size_t>(segment)];
    for (int32_t e = 0; e < group && e < static_cast<int32_t>(entries.size()); ++e) {
      const uint8_t entry = entries[static_cast<size_t>(e)];
      const int64_t index = first + e;
      const int64_t address = BlockAddressOf(c, segment, index);
      if (index >= extent) {
        if (entry != MAP_FREE) {
          Problem(c, Check_Words(
                         "space map 0x%X: entry %d marks block 0x%X, past the end of %s, as used "
                         "(0x%02X)",
                         Check_Hex(mapAddress), e, Check_Hex(address),
                         SegmentWords(segment).c_str(), entry));
        }
        continue;
      }
      if (e == 0) {
        if (entry != BLOCK_SPACE_MAP) {
          Problem(
              c, Check_Words("space map 0x%X: entry 0 is 0x%02X, not 0xFC for the map block itself",
                             Check_Hex(mapAddress), entry));
        }
        continue;
      }
      const BlockState& state = states[static_cast<size_t>(index)];
      if (!state.readable) continue;  // reported with the block
      if (state.type == BLOCK_DATA) {
        if (entry == MAP_DATA_FULL && !state.full) {
          Problem(c, Check_Words(
                         "space map 0x%X: entry %d marks data block 0x%X full (0x81), but its "
                         "free count F = %d is not below the fill threshold %d and its slot count "
                         "is %d",
                         Check_Hex(mapAddress), e, Check_Hex(address), state.free,
                         static_cast<int>(c.handle->fillThreshold), state.count));
        } else if (entry != MAP_DATA_OPEN && entry != MAP_DATA_FULL) {
          Problem(c, Check_Words(
                         "space map 0x%X: entry %d says %s (0x%02X) for block 0x%X, which is in "
                         "use as a data block (type 0x80)",
                         Check_Hex(mapAddress), e, entry == MAP_FREE ? "free" : "something else",
                         entry, Check_Hex(address)));
        }
      } else if (state.type == BLOCK_FREE) {
        if (entry != MAP_FREE) {
          Problem(
              c, Check_Words("space map 0x%X: entry %d says used (0x%02X) for block 0x%X, which is "
                             "free (type 0x00)",
                             Check_Hex(mapAddress), e, entry, Check_Hex(address)));
        }
      } else if (entry != state.type) {
        Problem(c,
                Check_Words("space map 0x%X: entry %d says %s (0x%02X) for block 0x%X, which is in "
                            "use as a %s (type 0x%02X)",
                            Check_Hex(mapAddress), e, entry == MAP_FREE ? "free" : "something else",
                            entry, Check_Hex(address), TypeName(state.type), state.type));
      }
    }
  }
}

// Blocked format: key blocks that no tree reaches, dictionary blocks that the
// dictionary chain does not reach.
void CheckLostBlocks(Checker& c) {
  for (int32_t s = 0; s <= c.highest; ++s) {
    const auto& states = c.states[static_cast<size_t>(s)];
    for (size_t i = 0; i < states.size(); ++i) {
      if (!states[i].readable) continue;
      const int64_t address = BlockAddressOf(c, s, static_cast<int64_t>(i));
      if (states[i].type == BLOCK_KEY && c.owners.count(static_cast<int32_t>(address)) == 0) {
        Problem(c, Check_Words("key block 0x%X is reached from no key tree", Check_Hex(address)));
      }
      if (states[i].type == BLOCK_DICTIONARY && c.dictionaryBlocks.count(address) == 0) {
        Problem(c, Check_Words("dictionary block 0x%X is reached from no dictionary chain",
                               Check_Hex(address)));
      }
    }
  }
}

void RunCheck(Checker& c) {
  FileHandle* handle = c.handle;
  const uint8_t* header = Header(c);
  c.blockSize = handle->blockSize;
  c.blocked = handle->blockDataSize != 0;
  c.keyAreaLength = handle->keyAreaLength;
  c.maxDataLength = handle->maxDataLength;
  c.imageSize = handle->recordImageSize;
  c.endAddress = Bytes_Get32(header + HDR_END_ADDRESS);
  c.recordCount = Bytes_Get32(header + HDR_RECORD_COUNT);
  c.report->blocked = c.blocked;
  c.report->blockSize = c.blockSize;
  c.report->headerRecordCount = c.recordCount;
  if (c.blockSize < 1024 || c.blockSize % 1024 != 0 || c.imageSize < kStubSize) {
    Problem(
        c, Check_Words("header: a block size of %d bytes and records of %d bytes cannot be checked",
                       static_cast<int>(c.blockSize), static_cast<int>(c.imageSize)));
    return;
  }

  if (c.blocked) {
    CheckFilesBlocked(c);
  } else {
    CheckFilesFixed(c);
  }
  CheckHeader(c);
  if (c.blocked) WalkBlocks(c);
  WalkKeyTrees(c);
  if (c.blocked) {
    WalkDictionary(c);
    CheckLostBlocks(c);
  } else {
    WalkFreeBlockChain(c);
    WalkDictionary(c);
    FindLostBlocks(c);
    WalkDeletedChain(c);
    if (c.maxDataLength > 0) WalkFixedSlots(c);
  }
  CheckRecords(c);
  CheckChains(c);
  if (c.blocked) CheckSpaceMaps(c);
}

// What the check changes for its own reading and puts back at the end: the
// thread's context (current handle, last error, key-search state) and the
// handle's record image with its piece fields and last automatic number.
struct SavedState {
  ThreadContext* context;
  ThreadContext contextCopy;
  FileHandle* handle;
  std::vector<uint8_t> recordImage;
  uint8_t* pieceData;
  int32_t pieceLength;
  int32_t continuation;
  int32_t lastPieceAddress;
  uint32_t lastAutoNumber;

  SavedState(ThreadContext* savedContext, FileHandle* savedHandle)
      : context(savedContext),
        contextCopy(*savedContext),
        handle(savedHandle),
        pieceData(savedHandle->pieceData),
        pieceLength(savedHandle->pieceLength),
        continuation(savedHandle->continuation),
        lastPieceAddress(savedHandle->lastPieceAddress),
        lastAutoNumber(savedHandle->lastAutoNumber) {
    if (handle->recordImage != nullptr && handle->recordImageSize > 0)
      recordImage.assign(handle->recordImage, handle->recordImage + handle->recordImageSize);
    // A raise inside the check must not end the caller's header-lock period.
    context->currentHandle = nullptr;
  }
  ~SavedState() {
    *context = contextCopy;
    if (!recordImage.empty())
      std::copy(recordImage.begin(), recordImage.end(), handle->recordImage);
    handle->pieceData = pieceData;
    handle->pieceLength = pieceLength;
    handle->continuation = continuation;
    handle->lastPieceAddress = lastPieceAddress;
    handle->lastAutoNumber = lastAutoNumber;
  }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;
};

}  // namespace

CheckReport Check_File(FileHandle* handle) {
  CheckReport report;
  if (handle == nullptr || handle->isView != 0 || handle->blockSize == 0) {
    report.problems.push_back("not a keyed file: the handle is a view or an indexed file");
    return report;
  }
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) {
    report.problems.push_back("the check cannot run: no thread context (no memory)");
    return report;
  }
  Checker checker;
  checker.handle = handle;
  checker.report = &report;
  try {
    SavedState saved(context, handle);
    RunCheck(checker);
  } catch (const std::bad_alloc&) {
    Problem(checker, "the check stopped early: no memory left");
  } catch (const LqfError& error) {
    Problem(checker,
            Check_Words("the check stopped early: %s", Check_ErrorWords(error.number).c_str()));
  }
  if (checker.omitted > 0) {
    report.problems.push_back(Check_Words("%zu further problems are not listed", checker.omitted));
  }
  return report;
}

double Check_KeyFill(const CheckKeyStats& key) {
  if (key.blocks == 0 || key.maxEntries == 0) return 0.0;
  return 100.0 * static_cast<double>(key.entries) /
         (static_cast<double>(key.blocks) * static_cast<double>(key.maxEntries));
}

double Check_DataFill(const CheckReport& report) {
  if (report.dataBytesCapacity == 0) return 0.0;
  return 100.0 * static_cast<double>(report.dataBytesUsed) /
         static_cast<double>(report.dataBytesCapacity);
}
