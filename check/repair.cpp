// repair.cpp - rebuilding a keyed file from its stored records, on a copy
// that replaces the original only when it checks clean (check/repair.h).
#include "check/repair.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "check/files.h"
#include "check/words.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "keyedfile/segments.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyupdate.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "records/dict.h"
#include "records/records.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/record.h"
#include "storage/space.h"

namespace {

constexpr const char* kCopySuffix = ".repair";
constexpr const char* kBackupSuffix = ".bak";

// Runs `body` in a call frame of its own, as an export runs: 0, or the error
// number it raised.
template <class Body>
int32_t Step(Body&& body) {
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) return LQF_ERR_MEMORY;
  const int32_t result = Frame_Entry(context, [&]() -> int32_t {
    body();
    return 0;
  });
  if (result == 0) return 0;
  return context->lastError != 0 ? context->lastError : LQF_ERR_FUNCTION;
}

// A key value of the longest key.
using Value = std::array<uint8_t, 256>;

struct Repair {
  std::string path;
  std::string copy;
  const void* password = nullptr;
  int32_t passwordLength = 0;
  RepairReport* report = nullptr;

  int32_t original = 0;  // the held original's handle value
  int32_t copyValue = 0;
  FileHandle* handle = nullptr;  // the copy, while a step works on it
  int32_t segments = 0;          // the copy's highest segment

  std::vector<int32_t> records;                                  // kept, in storage order
  std::unordered_map<int32_t, std::vector<int32_t>> keptSlots;   // data block -> slots kept
  std::unordered_set<int32_t> keptFixed;                         // fixed format: slots kept
  std::unordered_set<int64_t> dictionaryBlocks;                  // blocks the chain reaches
  std::unordered_map<int32_t, std::vector<uint8_t>> oldKeyZero;  // record -> old key 0 value
};

void Listed(Repair& r, std::vector<std::string>& list, std::string words) {
  if (list.size() < kSalvageMaxListed) {
    list.push_back(std::move(words));
  } else {
    ++r.report->unlisted;
  }
}

void Fix(Repair& r, std::string words) {
  Listed(r, r.report->fixes, std::move(words));
}

// ---- Reading the copy as it was ------------------------------------------------------

// Cuts each file of the copy to its header area and whole blocks, and turns
// every block whose bytes 1 to 4 do not hold its own address into a free
// block (written directly: no cache holds such a block, since no fetch of it
// succeeds).
void WholeBlocks(Repair& r, std::vector<int64_t>& extents) {
  FileHandle* h = r.handle;
  const int32_t b = h->blockSize;
  std::vector<uint8_t> free(static_cast<size_t>(b));
  for (size_t s = 0; s < extents.size(); ++s) {
    const int descriptor = Segment_Descriptor(h, static_cast<int32_t>(s));
    const int64_t length = Os_Length(descriptor);
    const int64_t whole = 512 + extents[s] * b;
    if (length != whole) {
      if (!Os_Truncate(descriptor, whole)) Frame_Raise(LQF_ERR_WRITE);
      Fix(r, Check_Words("%s: its length %lld cut to %lld (the header area and whole blocks)",
                         s == 0 ? "the main file" : Check_Words("segment file %zu", s).c_str(),
                         static_cast<long long>(length), static_cast<long long>(whole)));
    }
    for (int64_t i = 0; i < extents[s]; ++i) {
      const int64_t offset = 512 + i * b;
      const auto address = static_cast<uint32_t>(offset + 256 * static_cast<int64_t>(s));
      uint8_t head[kBlockHeaderSize] = {};
      if (Os_ReadAt(descriptor, head, sizeof head, offset) == kBlockHeaderSize &&
          Bytes_Get32(head + 1) == address)
        continue;
      std::fill(free.begin(), free.end(), 0);
      Bytes_Put32(free.data() + 1, address);
      if (Os_WriteAt(descriptor, free.data(), free.size(), offset) != b) Frame_Raise(LQF_ERR_WRITE);
      Fix(r,
          Check_Words("block 0x%X: bytes 1 to 4 did not hold its own address: made free", address));
    }
  }
}

// Key 0's old leaf entries by record address, when key 0 allows duplicates:
// the sequence suffixes that keep equal keys in their order. The old tree is
// walked defensively (each block once, at most the tree's 16 levels).
void KeepOldKeyZero(Repair& r) {
  FileHandle* h = r.handle;
  if (!(h->layout.keyFlags[0] & KEY_DUPLICATES)) return;
  KeyCursor& cursor = h->keyCursor;
  Key_Select(h, cursor, 0);
  ThreadContext* context = Frame_GetContext();
  const auto valueSize = static_cast<size_t>(cursor.keyValueSize);
  const int32_t entrySize = cursor.entrySize;
  const int32_t maxEntries = cursor.maxEntries;
  std::vector<std::pair<int32_t, int32_t>> stack;  // block, depth
  std::unordered_set<int32_t> seen;
  if (int32_t root = static_cast<int32_t>(Bytes_Get32(h->headerImage.data() + HDR_KEY_ROOTS)))
    stack.emplace_back(root, 0);
  FileHandle* current = context->currentHandle;
  context->currentHandle = nullptr;  // a failed fetch ends only its own step
  while (!stack.empty()) {
    const auto [block, depth] = stack.back();
    stack.pop_back();
    if (depth >= kMaxTreeDepth || !seen.insert(block).second) continue;
    std::vector<uint8_t> image;
    try {
      image = Cache_Fetch(h, block, FETCH_ANY)->image;
    } catch (const LqfError&) {
      continue;
    }
    const int32_t count = image[kKeyBlockCountOffset];
    if (image[0] != BLOCK_KEY || count > maxEntries) continue;
    for (int32_t j = 0; j < count; ++j) {
      const uint8_t* entry = image.data() + kKeyBlockEntries + j * entrySize;
      const auto pointer = static_cast<int32_t>(Bytes_Get32(entry));
      if (pointer > 0) {
        stack.emplace_back(pointer, depth + 1);
      } else if (pointer < 0) {
        r.oldKeyZero[-pointer].assign(entry + kKeyEntryLength, entry + kKeyEntryLength + valueSize);
      }
    }
  }
  context->currentHandle = current;
}

// The dictionary chain from the header: the blocks it reaches are kept; where
// it stops leading to a dictionary record inside its block, the link that
// leads astray becomes 0.
void KeepDictionary(Repair& r, const std::function<bool(int64_t)>& isBlock) {
  FileHandle* h = r.handle;
  const int32_t area = h->blockSize - 6;
  int32_t from = 0;  // the record whose forward link leads on; 0 = the header
  auto record = static_cast<int32_t>(Bytes_Get32(h->headerImage.data() + HDR_DICTIONARY_LINK));
  std::unordered_set<int32_t> seen;
  while (record != 0) {
    const int32_t block = record & ~0xFF;
    const int32_t slot = record & 0xFF;
    bool sound = slot != 0 && isBlock(block) && seen.insert(record).second;
    int32_t next = 0;
    if (sound) {
      const std::vector<uint8_t>& image = Cache_Fetch(h, block, FETCH_ANY)->image;
      const int32_t offset =
          image[0] == BLOCK_DICTIONARY && slot <= image[kDataSlotCount]
              ? static_cast<int16_t>(Bytes_Get16(&image[StoredRecord_SlotAt(slot)]))
              : 0;
      const uint8_t* at = &image[static_cast<size_t>(kDataOffsetBase + std::max(offset, 0))];
      const int32_t total =
          offset > 0 && offset + kDictFixedPart <= area ? Bytes_Get16(at + kDictTotal) : 0;
      sound = offset > 0 && total >= kDictFixedPart && offset + total <= area;
      if (sound) next = static_cast<int32_t>(Bytes_Get32(at + kDictForward));
    }
    if (!sound) {
      if (from == 0) {
        Bytes_Put32(h->headerImage.data() + HDR_DICTIONARY_LINK, 0);
        h->stateFlags |= HEADER_CHANGED;
      } else {
        CacheBuffer* buffer = Cache_Fetch(h, from & ~0xFF, FETCH_ANY);
        const int32_t offset =
            static_cast<int16_t>(Bytes_Get16(&buffer->image[StoredRecord_SlotAt(from & 0xFF)]));
        Cache_WillChange(buffer);
        Bytes_Put32(&buffer->image[static_cast<size_t>(kDataOffsetBase + offset + kDictForward)],
                    0);
      }
      Fix(r, Check_Words(
                 "dictionary chain: the link from %s to 0x%X leads to no dictionary record: "
                 "the chain ends there",
                 from == 0 ? "the header" : Check_Words("record 0x%X", Check_Hex(from)).c_str(),
                 Check_Hex(record)));
      return;
    }
    r.dictionaryBlocks.insert(block);
    from = record;
    record = next;
  }
}

// Walks the records in storage order and remembers those kept.
void FindRecords(Repair& r) {
  r.report->salvage = Salvage_Records(r.handle, [&](const SalvageRecord& found) {
    r.records.push_back(found.address);
    if (r.handle->kind == HandleKind::KeyedFixed) {
      r.keptFixed.insert(found.address);
      return;
    }
    r.keptSlots[found.address & ~0xFF].push_back(found.address & 0xFF);
    for (int32_t piece : found.pieces) r.keptSlots[piece & ~0xFF].push_back(piece & 0xFF);
  });
  const SalvageReport& salvage = r.report->salvage;
  if (!salvage.refused.empty()) Frame_Raise(LQF_ERR_FILE_TYPE);
  for (const std::string& skip : salvage.skipped) Listed(r, r.report->dropped, skip);
  r.report->unlisted += salvage.unlisted;
}

// Every key tree empty, and no hint (blocked format) or chain (fixed format)
// recorded in the header.
void ClearTreesAndHints(FileHandle* h) {
  uint8_t* header = h->headerImage.data();
  std::fill_n(header + HDR_KEY_ROOTS, 4 * kMaxKeys, 0);
  Bytes_Put32(header + HDR_DATA_HINT, 0);
  Bytes_Put32(header + HDR_FREE_HINT, 0);
  h->stateFlags |= HEADER_CHANGED;
}

// ---- Blocked format ------------------------------------------------------------------

// A data block laid out afresh with the given slots of `old`, which the walk
// found readable and clear of each other: slot numbers stay, the records are
// packed from the end of the block in slot order.
std::vector<uint8_t> DataBlockWith(const FileHandle* h, const std::vector<uint8_t>& old,
                                   std::vector<int32_t> slots, bool& full) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const int32_t b = h->blockSize;
  const int32_t k = h->layout.keyAreaLength;
  std::vector<uint8_t> image(static_cast<size_t>(b), 0);
  std::copy_n(old.begin(), kBlockHeaderSize, image.begin());
  const int32_t count = slots.back();
  int32_t top = b - kDataOffsetBase;  // the lowest record so far, from block offset 6
  for (int32_t n : slots) {
    const int32_t offset = static_cast<int16_t>(Bytes_Get16(&old[StoredRecord_SlotAt(n)]));
    const uint8_t* record = &old[static_cast<size_t>(kDataOffsetBase + offset)];
    const uint16_t length = Bytes_Get16(record + k + 1);
    const int32_t size = k + kRecordFixedPart + (length & RECORD_LENGTH_MASK) +
                         ((length & RECORD_CONTINUES) ? kNextPieceSize : 0);
    top -= size;
    std::copy_n(record, size, &image[static_cast<size_t>(kDataOffsetBase + top)]);
    Bytes_Put16(&image[StoredRecord_SlotAt(n)], static_cast<uint32_t>(top));
  }
  const int32_t free = top - (2 + 2 * count);
  image[kDataSlotCount] = static_cast<uint8_t>(count);
  Bytes_Put16(&image[kDataFreeCount], static_cast<uint32_t>(free));
  full = free < h->fillThreshold || count == kDataMaxSlot;
  return image;
}

// Puts `image` into the cached block unless it holds it already.
void Store(CacheBuffer* buffer, const std::vector<uint8_t>& image) {
  if (buffer->image == image) return;
  Cache_WillChange(buffer);
  buffer->image = image;
}

void RebuildBlocked(Repair& r) {
  FileHandle* h = r.handle;
  const int32_t b = h->blockSize;
  const int64_t group = b - 6;
  std::vector<std::string> problems;
  std::vector<int64_t> extents = Salvage_Extents(h, problems);
  for (std::string& problem : problems) Fix(r, std::move(problem));
  if (extents.empty()) Frame_Raise(LQF_ERR_SEGMENT);
  WholeBlocks(r, extents);
  KeepOldKeyZero(r);
  auto addressOf = [&](size_t s, int64_t i) {
    return static_cast<int32_t>(512 + i * b + 256 * static_cast<int64_t>(s));
  };
  KeepDictionary(r, [&](int64_t block) {
    if (block < 512) return false;
    const int64_t x = block - 512;
    const auto s = static_cast<size_t>((x % b) / 256);
    return x % 256 == 0 && s < extents.size() && (x - x % b) / b < extents[s] &&
           ((x - x % b) / b) % group != 0;
  });
  FindRecords(r);

  // Every block but the map blocks, and what each map entry says of it.
  std::vector<std::vector<uint8_t>> entries(extents.size());
  int64_t freed = 0;
  for (size_t s = 0; s < extents.size(); ++s) {
    entries[s].assign(static_cast<size_t>(extents[s]), MAP_FREE);
    for (int64_t i = 0; i < extents[s]; ++i) {
      if (i % group == 0) continue;
      const int32_t address = addressOf(s, i);
      CacheBuffer* buffer = Cache_Fetch(h, address, FETCH_ANY);
      const uint8_t type = buffer->image[0];
      uint8_t& entry = entries[s][static_cast<size_t>(i)];
      auto kept = r.keptSlots.find(address);
      if (type == BLOCK_DATA && kept != r.keptSlots.end()) {
        bool full = false;
        Store(buffer, DataBlockWith(h, buffer->image, kept->second, full));
        entry = full ? MAP_DATA_FULL : MAP_DATA_OPEN;
      } else if (type == BLOCK_DICTIONARY && r.dictionaryBlocks.count(address) != 0) {
        entry = BLOCK_DICTIONARY;
      } else {
        std::vector<uint8_t> image(static_cast<size_t>(b), 0);
        Bytes_Put32(image.data() + 1, static_cast<uint32_t>(address));
        if (type != BLOCK_FREE) ++freed;
        Store(buffer, image);
      }
    }
  }
  if (freed > 0) {
    Fix(r, Check_Words("%lld blocks made free (old key blocks, data blocks without a record kept, "
                       "blocks of no use)",
                       static_cast<long long>(freed)));
  }

  // The header: the end address lies past the last block of the last segment,
  // whose first map block is created when the file has none.
  uint8_t* header = h->headerImage.data();
  const size_t last = extents.size() - 1;
  r.segments = static_cast<int32_t>(last);
  header[HDR_HIGHEST_SEGMENT] = static_cast<uint8_t>(last);
  Bytes_Put32(header + HDR_END_ADDRESS, static_cast<uint32_t>(addressOf(last, extents[last])));
  h->stateFlags |= HEADER_CHANGED;
  if (extents[last] == 0) {
    Cache_Fetch(h, addressOf(last, 0), BLOCK_FREE);  // created at the end address
    extents[last] = 1;
    entries[last].assign(1, MAP_FREE);
  }
  for (size_t s = 0; s < extents.size(); ++s) {
    for (int64_t first = 0; first < extents[s]; first += group) {
      const int32_t address = addressOf(s, first);
      std::vector<uint8_t> image(static_cast<size_t>(b), 0);
      image[0] = BLOCK_SPACE_MAP;
      Bytes_Put32(image.data() + 1, static_cast<uint32_t>(address));
      image[kMapFirstEntry] = BLOCK_SPACE_MAP;
      for (int64_t e = 1; e < group && first + e < extents[s]; ++e)
        image[static_cast<size_t>(kMapFirstEntry + e)] = entries[s][static_cast<size_t>(first + e)];
      Store(Cache_Fetch(h, address, FETCH_ANY), image);
    }
  }
  ClearTreesAndHints(h);
  h->currentDataBlock = 0;
  if (last > 0) h->sizeLimit = Segment_MainLength(h);
}

// ---- Fixed format ----------------------------------------------------------------------

void RebuildFixed(Repair& r) {
  FileHandle* h = r.handle;
  const SalvageFixedLayout layout = Salvage_FixedLayout(h);
  const int64_t length = Os_Length(h->fileDescriptor);
  if (length != layout.end) {
    if (!Os_Truncate(h->fileDescriptor, layout.end)) Frame_Raise(LQF_ERR_WRITE);
    Fix(r,
        Check_Words("the main file: its length %lld cut to %lld, past its last whole slot or block",
                    static_cast<long long>(length), static_cast<long long>(layout.end)));
  }
  KeepOldKeyZero(r);
  KeepDictionary(r, [&](int64_t block) {
    return std::binary_search(layout.blocks.begin(), layout.blocks.end(), block);
  });
  FindRecords(r);

  uint8_t* header = h->headerImage.data();
  Bytes_Put32(header + HDR_END_ADDRESS, static_cast<uint32_t>(layout.end));
  header[HDR_HIGHEST_SEGMENT] = 0;
  ClearTreesAndHints(h);  // the chains start empty
  // From the end down, so that both chains start with the lowest place.
  int64_t freed = 0;
  for (auto block = layout.blocks.rbegin(); block != layout.blocks.rend(); ++block) {
    if (r.dictionaryBlocks.count(*block) != 0) continue;
    CacheBuffer* buffer = Cache_Fetch(h, static_cast<int32_t>(*block), FETCH_ANY);
    if (buffer->image[0] != BLOCK_FREE) ++freed;
    Space_FreeBlock(h, buffer);
  }
  int64_t emptied = 0;
  for (auto slot = layout.slots.rbegin(); slot != layout.slots.rend(); ++slot) {
    if (r.keptFixed.count(static_cast<int32_t>(*slot)) != 0) continue;
    Space_ReleaseRecordSlot(h, static_cast<int32_t>(*slot));
    ++emptied;
  }
  if (freed > 0) {
    Fix(r, Check_Words("%lld blocks put on the free-block chain (old key blocks, blocks of no use)",
                       static_cast<long long>(freed)));
  }
  if (emptied > 0) {
    Fix(r, Check_Words("%lld slots without a record kept (deleted records among them) make up the "
                       "deleted-record chain",
                       static_cast<long long>(emptied)));
  }
}

// ---- Key trees -----------------------------------------------------------------------

// Key 0's value of a record when key 0 allows duplicates: with the sequence
// suffix of its old entry when that entry fits the record and no inserted
// entry has it yet, else with the next new suffix.
void KeyZeroWithSuffix(Repair& r, std::span<const uint8_t> image, int32_t address, Value& value,
                       uint32_t& last) {
  FileHandle* h = r.handle;
  KeyCursor& cursor = h->keyCursor;
  const auto size = static_cast<size_t>(cursor.keyValueSize);
  auto old = r.oldKeyZero.find(address);
  if (old != r.oldKeyZero.end() && old->second.size() == size) {
    Value high{};
    h->lastAutoNumber = 0;  // suffix 00 00 00 01
    Key_Build(*h, cursor, image, std::span<uint8_t>(value.data(), size), 0, 1);
    h->lastAutoNumber = 0xFFFFFFFEu;  // suffix FF FF FF FF
    Key_Build(*h, cursor, image, std::span<uint8_t>(high.data(), size), 0, 1);
    auto differ = std::mismatch(value.begin() + 1, value.begin() + static_cast<ptrdiff_t>(size),
                                high.begin() + 1);
    const auto at = static_cast<size_t>(differ.first - value.begin());
    if (at + 4 <= size) {
      std::copy_n(old->second.begin() + static_cast<ptrdiff_t>(at), 4,
                  value.begin() + static_cast<ptrdiff_t>(at));
      if (std::equal(old->second.begin(), old->second.end(), value.begin()) &&
          Key_Search(h, cursor, std::span<const uint8_t>(value.data(), size), 0) != 0) {
        last = std::max(last, Bytes_Get32(&value[at]));
        return;
      }
    }
  }
  h->lastAutoNumber = last++;
  Key_Build(*h, cursor, image, std::span<uint8_t>(value.data(), size), 0, 1);
}

// Inserts every kept record into every key tree, in storage order; a record
// whose unique key clashes is deleted instead.
void BuildTrees(Repair& r) {
  FileHandle* h = r.handle;
  KeyCursor& cursor = h->keyCursor;
  const bool duplicates = (h->layout.keyFlags[0] & KEY_DUPLICATES) != 0;
  // New sequence suffixes follow the last number handed out and every old
  // suffix kept so far; one that an old suffix kept later meets is replaced
  // by a new one in turn (the search finds it taken).
  uint32_t last = h->lastAutoNumber;
  std::vector<uint8_t> image(static_cast<size_t>(h->recordImageSize));
  std::array<Value, kMaxKeys> values{};
  int64_t kept = 0;
  for (int32_t address : r.records) {
    if (int32_t error = StoredRecord_Read(h, -address)) Frame_Raise(error);
    std::copy_n(h->recordImage, image.size(), image.begin());
    std::string clash;
    for (int32_t k = 0; k <= h->layout.highestKey && clash.empty(); ++k) {
      Key_Select(h, cursor, k);
      const auto size = static_cast<size_t>(cursor.keyValueSize);
      Value& value = values[static_cast<size_t>(k)];
      value.fill(0);
      if (k == 0 && duplicates) {
        KeyZeroWithSuffix(r, image, address, value, last);
        continue;
      }
      Key_Build(*h, cursor, image, std::span<uint8_t>(value.data(), size), k == 0 ? 0 : address, 0);
      if (k == 0) {
        if (Key_Search(h, cursor, std::span<const uint8_t>(value.data(), size), 0) == 0)
          clash =
              Check_Words("its key 0 value is that of record 0x%X", Check_Hex(cursor.foundAddress));
      } else if (value[0] != 0 && (h->layout.keyFlags[static_cast<size_t>(k)] & KEY_UNIQUE)) {
        Value probe = value;
        probe[0] = static_cast<uint8_t>(probe[0] - 4);  // without the address suffix
        std::fill_n(probe.begin() + 1 + probe[0], 4, 0);
        if (Key_Exists(h, cursor, std::span<const uint8_t>(probe.data(), size)) == 0)
          clash = Check_Words("its value of the unique key %d is that of record 0x%X", k,
                              Check_Hex(cursor.foundAddress));
      }
    }
    if (!clash.empty()) {
      if (int32_t error = StoredRecord_Read(h, -address)) Frame_Raise(error);
      StoredRecord_Delete(h, address);
      ++r.report->clashes;
      Listed(r, r.report->dropped,
             Check_Words("record 0x%X: %s: dropped", Check_Hex(address), clash.c_str()));
      continue;
    }
    for (int32_t k = 0; k <= h->layout.highestKey; ++k) {
      Key_Select(h, cursor, k);
      const std::span<const uint8_t> value(values[static_cast<size_t>(k)].data(),
                                           static_cast<size_t>(cursor.keyValueSize));
      if (k >= 1 && value[0] == 0) continue;  // an empty alternate value is not indexed
      Key_Search(h, cursor, value, 0);
      Key_Insert(h, cursor, value, -address);
    }
    ++kept;
  }
  h->lastAutoNumber = last;
  Bytes_Put32(h->headerImage.data() + HDR_RECORD_COUNT, static_cast<uint32_t>(kept));
  h->recordCount = static_cast<int32_t>(kept);
  h->stateFlags |= HEADER_CHANGED;
  r.report->kept = kept;
  r.report->lost = std::max<int64_t>(r.report->salvage.expected - kept, 0);
}

// ---- The whole repair ------------------------------------------------------------------

// Copies the held original's files beside it.
std::string CopyOriginal(Repair& r) {
  std::string why;
  int32_t error = Step([&] {
    FileHandle* original = Frame_CheckHandle(r.original);
    if (!Kind_IsKeyed(original->kind)) {
      why = "it is an indexed file: only keyed files are repaired";
      return;
    }
    if (original->maxDataLength == 0) {
      why =
          "its records have no data part: they are kept only as entries of key 0, so there "
          "are no stored records to rebuild it from";
      return;
    }
    int32_t highest = 0;
    if (original->kind == HandleKind::KeyedBlocked) {
      std::vector<std::string> problems;
      highest = static_cast<int32_t>(Salvage_Extents(original, problems).size()) - 1;
    }
    const std::vector<std::string> names = Files_Names(r.copy, highest);
    for (int32_t s = 0; s <= highest && why.empty(); ++s) {
      const int from =
          s == 0 ? original->fileDescriptor : original->segmentDescriptors[static_cast<size_t>(s)];
      why = Files_Copy(from, names[static_cast<size_t>(s)], original->fileDescriptor);
    }
  });
  if (error != 0) return "reading " + r.path + ": " + Check_ErrorWords(error);
  return why;
}

std::string RebuildCopy(Repair& r) {
  int32_t opened = 0;
  int32_t error = Step([&] {
    opened = Records_Open(r.copy.c_str(), r.password, r.passwordLength, LQF_OPEN_EXCLUSIVE);
  });
  if (error != 0) return "opening the copy " + r.copy + ": " + Check_ErrorWords(error);
  r.copyValue = opened;
  // The copy is new: a repair that stops half-way leaves it to be removed,
  // so its rebuilding keeps no before-images.
  if (FileHandle* copy = Frame_CheckHandle(opened); copy->journal != nullptr)
    copy->journal->enabled = false;
  std::string stage = "rebuilding";
  error = Step([&] {
    r.handle = Frame_CheckHandle(r.copyValue);
    Header_Lock(r.handle);
    if (r.handle->kind == HandleKind::KeyedBlocked) {
      RebuildBlocked(r);
    } else {
      RebuildFixed(r);
    }
    stage = "building the key trees of";
    BuildTrees(r);
    Header_Unlock(r.handle);
  });
  const int32_t closed = Step([&] { Records_Close(Frame_CheckHandle(r.copyValue)); });
  r.handle = nullptr;
  r.copyValue = 0;
  if (error == LQF_ERR_FILE_TYPE && !r.report->salvage.refused.empty())
    return r.report->salvage.refused;
  if (error != 0) return stage + " the copy " + r.copy + ": " + Check_ErrorWords(error);
  if (closed != 0) return "writing the copy " + r.copy + ": " + Check_ErrorWords(closed);
  return {};
}

std::string CheckCopy(Repair& r) {
  int32_t value = 0;
  int32_t error = Step([&] {
    value = Records_Open(r.copy.c_str(), r.password, r.passwordLength, LQF_OPEN_READ_ONLY);
    FileHandle* h = Frame_CheckHandle(value);
    Header_Lock(h);
    r.report->check = Check_File(h);
    Header_Unlock(h);
  });
  if (value != 0) Step([&] { Records_Close(Frame_CheckHandle(value)); });
  if (error != 0) return "checking the copy " + r.copy + ": " + Check_ErrorWords(error);
  if (!r.report->check.problems.empty()) {
    return Check_Words(
        "the rebuilt copy does not check clean (%zu problems; the first: %s); the "
        "original is left as it was",
        r.report->check.problems.size(), r.report->check.problems.front().c_str());
  }
  return {};
}

// A backup name none of whose files exists yet.
std::string BackupName(const std::string& path) {
  for (int n = 0;; ++n) {
    std::string name = path + kBackupSuffix + (n == 0 ? std::string() : std::to_string(n));
    if (!Os_Exists(name.c_str()) && Files_ExistingSegments(name).empty()) return name;
  }
}

std::string Replace(Repair& r) {
  return Repair_Replace(r.path, r.copy, r.segments, r.report->backup);
}

}  // namespace

RepairReport Repair_File(const std::string& path, const void* password, int32_t passwordLength) {
  RepairReport report;
  Repair r;
  r.path = path;
  r.copy = path + kCopySuffix;
  r.password = password;
  r.passwordLength = passwordLength;
  r.report = &report;

  int32_t error = Step([&] {
    r.original = Records_Open(path.c_str(), password, passwordLength,
                              LQF_OPEN_READ_ONLY | LQF_OPEN_EXCLUSIVE);
  });
  if (error != 0) {
    report.failure = "cannot open " + path + " for sole use: " + Check_ErrorWords(error) +
                     (error == LQF_ERR_OPEN ? " (is another program using it?)" : "");
    return report;
  }
  if (Os_Exists(r.copy.c_str()) || !Files_ExistingSegments(r.copy).empty()) {
    Step([&] { Records_Close(Frame_CheckHandle(r.original)); });
    report.failure = r.copy +
                     " (or one of its segment files) exists: an earlier repair may have "
                     "stopped half-way; remove it to repair again";
    return report;
  }
  std::string why = CopyOriginal(r);
  if (why.empty()) why = RebuildCopy(r);
  if (why.empty()) why = CheckCopy(r);
  if (why.empty()) why = Replace(r);
  Step([&] { Records_Close(Frame_CheckHandle(r.original)); });
  if (!why.empty()) {
    Files_Remove(r.copy);
    report.failure = why;
    return report;
  }
  // The copy, now under the original's name, left its journal behind.
  Files_RemoveJournal(r.copy);
  report.replaced = true;
  return report;
}

std::string Repair_Replace(const std::string& path, const std::string& copy, int32_t segments,
                           std::string& backup) {
  backup = BackupName(path);
  std::vector<std::pair<std::string, std::string>> moves;
  moves.emplace_back(path, backup);
  for (int32_t s : Files_ExistingSegments(path))
    moves.emplace_back(Segment_NameOf(path, s), Segment_NameOf(backup, s));
  const std::vector<std::string> copies = Files_Names(copy, segments);
  const std::vector<std::string> targets = Files_Names(path, segments);
  for (size_t i = 0; i < copies.size(); ++i) moves.emplace_back(copies[i], targets[i]);
  for (size_t done = 0; done < moves.size(); ++done) {
    if (Os_Rename(moves[done].first.c_str(), moves[done].second.c_str())) continue;
    const std::string why = "cannot rename " + moves[done].first + " to " + moves[done].second;
    while (done-- > 0) Os_Rename(moves[done].second.c_str(), moves[done].first.c_str());
    backup.clear();
    return why + "; the original is left as it was";
  }
  return {};
}
