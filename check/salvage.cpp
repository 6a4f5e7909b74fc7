// salvage.cpp - the storage-order walk over the records of a damaged keyed
// file (check/salvage.h).
//
// Two passes. The first reads every used slot once and remembers, per slot
// address, whether it holds a record or a continuation piece and which piece
// follows; the second takes the records in storage order, follows each chain
// through what the first pass remembered, and reads the record and its pieces
// again to hand them to the visitor. Only the slot table is held in memory,
// never the file's data.
#include "check/salvage.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "check/words.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/record.h"

namespace {

// The highest record address, and the highest file offset a block may reach.
constexpr int64_t kAddressLimit = 0x7FFFFFFF;
// Fixed-format blocks lie at multiples of this.
constexpr int64_t kFixedBlockAlign = 512;

// Reads the stored record or piece at `address` without a lock: 0, or the
// error returned or raised.
int32_t ReadSlot(FileHandle* handle, int32_t address) {
  int32_t returned = 0;
  int32_t raised = Check_Guarded([&] { returned = StoredRecord_Read(handle, -address); });
  return raised != 0 ? raised : returned;
}

// What the first pass learned of a used slot that could be read.
struct Slot {
  bool piece = false;  // a continuation piece
  int32_t next = 0;    // the next piece's address, 0 = none
};

struct Walk {
  FileHandle* handle = nullptr;
  SalvageReport* report = nullptr;
  std::unordered_map<int32_t, Slot> slots;
  std::vector<int32_t> records;  // in storage order
};

void Skip(Walk& w, std::string words) {
  if (w.report->skipped.size() < kSalvageMaxListed) {
    w.report->skipped.push_back(std::move(words));
  } else {
    ++w.report->unlisted;
  }
}

// Notes the slot just read into the record image.
void Remember(Walk& w, int32_t address) {
  Slot slot;
  slot.piece = (w.handle->recordImage[0] & RECORD_PIECE) != 0;
  slot.next = w.handle->continuation;
  w.slots[address] = slot;
  if (!slot.piece) w.records.push_back(address);
}

// The used slots of a data block. A slot is read only when its record lies
// above the slot table and clear of the records of the slots before it, so
// that the records kept from one block always fit in it again.
void ReadDataBlock(Walk& w, int32_t address, const std::vector<uint8_t>& image) {
  const int32_t count = image[kDataSlotCount];
  const int32_t table = 2 + 2 * count;
  const int32_t k = w.handle->layout.keyAreaLength;
  std::vector<std::pair<int32_t, int32_t>> taken;  // [first, last) of the records read
  for (int32_t n = 1; n <= count; ++n) {
    const int32_t offset = static_cast<int16_t>(Bytes_Get16(&image[StoredRecord_SlotAt(n)]));
    if (offset == 0) continue;  // an empty slot
    const int32_t slot = address + n;
    std::string why;
    if (int32_t error = ReadSlot(w.handle, slot)) {
      why = Check_Words("cannot be read: %s", Check_ErrorWords(error).c_str());
    } else if (offset < table) {
      why = Check_Words("its record at offset %d lies inside the slot table", offset);
    } else {
      // The read has checked that the stored record lies inside the block.
      const uint16_t length =
          Bytes_Get16(&image[static_cast<size_t>(kDataOffsetBase + offset + k + 1)]);
      const int32_t end = offset + k + kRecordFixedPart + (length & RECORD_LENGTH_MASK) +
                          ((length & RECORD_CONTINUES) ? kNextPieceSize : 0);
      for (const auto& [first, last] : taken) {
        if (offset < last && first < end) {
          why = Check_Words("its record at offset %d overlaps another slot's record", offset);
          break;
        }
      }
      if (why.empty()) taken.emplace_back(offset, end);
    }
    if (!why.empty()) {
      ++w.report->unreadableSlots;
      Skip(w, Check_Words("slot 0x%X (slot %d of data block 0x%X): %s", Check_Hex(slot), n,
                          Check_Hex(address), why.c_str()));
      continue;
    }
    Remember(w, slot);
  }
}

void FirstPassBlocked(Walk& w) {
  FileHandle* handle = w.handle;
  std::vector<std::string> problems;
  const uint8_t highestBefore = handle->headerImage[HDR_HIGHEST_SEGMENT];
  const std::vector<int64_t> extents = Salvage_Extents(handle, problems);
  for (std::string& problem : problems) Skip(w, std::move(problem));
  std::vector<uint8_t> image;
  for (size_t s = 0; s < extents.size(); ++s) {
    for (int64_t i = 0; i < extents[s]; ++i) {
      const auto address = static_cast<int32_t>(512 + i * handle->blockSize + 256 * s);
      const int32_t error =
          Check_Guarded([&] { image = Cache_Fetch(handle, address, FETCH_ANY)->image; });
      if (error != 0) {
        ++w.report->unreadableBlocks;
        Skip(w, Check_Words("block 0x%X: cannot be read: %s", Check_Hex(address),
                            Check_ErrorWords(error).c_str()));
        continue;
      }
      if (image[0] == BLOCK_DATA) ReadDataBlock(w, address, image);
    }
  }
  handle->headerImage[HDR_HIGHEST_SEGMENT] = highestBefore;
}

void FirstPassFixed(Walk& w) {
  for (int64_t slot : Salvage_FixedLayout(w.handle).slots) {
    const auto address = static_cast<int32_t>(slot);
    const int32_t error = ReadSlot(w.handle, address);
    if (error == LQF_ERR_KEY_ADDRESS) continue;  // a deleted-record stub
    if (error != 0) {
      ++w.report->unreadableSlots;
      Skip(w, Check_Words("slot 0x%X: holds no readable record: %s", Check_Hex(address),
                          Check_ErrorWords(error).c_str()));
      continue;
    }
    Remember(w, address);
  }
}

// The chain of `record` through the remembered slots; empty `why` when whole.
std::vector<int32_t> FollowChain(Walk& w, int32_t record,
                                 const std::unordered_map<int32_t, int32_t>& taken,
                                 std::string& why) {
  std::vector<int32_t> pieces;
  std::unordered_set<int32_t> own;
  int32_t from = record;
  int32_t next = w.slots.at(record).next;
  while (next != 0) {
    auto slot = w.slots.find(next);
    if (slot == w.slots.end()) {
      why = Check_Words(
          "its chain names 0x%X (from 0x%X), which holds no readable continuation piece",
          Check_Hex(next), Check_Hex(from));
    } else if (!slot->second.piece) {
      why = Check_Words(
          "its chain names 0x%X (from 0x%X), which is a record, not a continuation piece",
          Check_Hex(next), Check_Hex(from));
    } else if (own.count(next) != 0) {
      why = Check_Words("its chain loops back to piece 0x%X", Check_Hex(next));
    } else if (auto owner = taken.find(next); owner != taken.end()) {
      why = Check_Words("its chain runs into piece 0x%X, which belongs to record 0x%X",
                        Check_Hex(next), Check_Hex(owner->second));
    }
    if (!why.empty()) return {};
    own.insert(next);
    pieces.push_back(next);
    from = next;
    next = slot->second.next;
  }
  return pieces;
}

// Reads the record and its pieces into `found`; 0 or the error of the read
// that failed.
int32_t ReadWhole(Walk& w, SalvageRecord& found) {
  FileHandle* handle = w.handle;
  const auto k = static_cast<size_t>(handle->layout.keyAreaLength);
  if (int32_t error = ReadSlot(handle, found.address)) return error;
  const uint8_t* image = handle->recordImage;
  found.image.assign(image, image + handle->recordImageSize);
  const size_t keyLength = std::min<size_t>(image[0] & RECORD_KEY_LENGTH_MASK, k);
  found.key.assign(image + 1, image + 1 + keyLength);
  found.data.assign(handle->pieceData, handle->pieceData + handle->pieceLength);
  for (int32_t piece : found.pieces) {
    if (int32_t error = ReadSlot(handle, piece)) return error;
    found.data.insert(found.data.end(), handle->pieceData, handle->pieceData + handle->pieceLength);
  }
  return 0;
}

void SecondPass(Walk& w, const SalvageVisit& visit) {
  std::unordered_map<int32_t, int32_t> taken;  // piece -> its record
  SalvageRecord found;
  for (int32_t record : w.records) {
    std::string why;
    found.address = record;
    found.pieces = FollowChain(w, record, taken, why);
    if (why.empty()) {
      if (int32_t error = ReadWhole(w, found)) {
        why = Check_Words("it cannot be read again: %s", Check_ErrorWords(error).c_str());
      }
    }
    if (!why.empty()) {
      ++w.report->skippedRecords;
      Skip(w, Check_Words("record 0x%X: %s", Check_Hex(record), why.c_str()));
      continue;
    }
    for (int32_t piece : found.pieces) taken[piece] = record;
    ++w.report->records;
    visit(found);
  }
  std::vector<int32_t> orphans;
  for (const auto& [address, slot] : w.slots) {
    if (slot.piece && taken.count(address) == 0) orphans.push_back(address);
  }
  std::sort(orphans.begin(), orphans.end());
  for (int32_t piece : orphans) {
    ++w.report->skippedPieces;
    Skip(w, Check_Words("continuation piece 0x%X: no readable record's chain reaches it",
                        Check_Hex(piece)));
  }
}

// Clears the thread's current handle for the walk and puts it back.
struct CurrentHandleCleared {
  ThreadContext* context;
  FileHandle* saved;
  explicit CurrentHandleCleared(ThreadContext* c) : context(c), saved(c->currentHandle) {
    context->currentHandle = nullptr;
  }
  ~CurrentHandleCleared() { context->currentHandle = saved; }
  CurrentHandleCleared(const CurrentHandleCleared&) = delete;
  CurrentHandleCleared& operator=(const CurrentHandleCleared&) = delete;
};

}  // namespace

std::vector<int64_t> Salvage_Extents(FileHandle* handle, std::vector<std::string>& problems) {
  const int32_t b = handle->blockSize;
  const int32_t named = handle->headerImage[HDR_HIGHEST_SEGMENT];
  const int32_t fits = std::min<int32_t>(b / 256 - 1, kMaxSegmentFiles - 1);
  std::vector<int64_t> extents;
  for (int32_t s = 0; s <= fits; ++s) {
    if (s > named) {
      if (!Os_Exists(Segment_Name(handle, s).c_str())) break;
      handle->headerImage[HDR_HIGHEST_SEGMENT] = static_cast<uint8_t>(s);
    }
    int descriptor = 0;
    if (int32_t error = Check_Guarded([&] { descriptor = Segment_Descriptor(handle, s); })) {
      problems.push_back(
          Check_Words("segment file %d (%s): cannot be opened as a segment file: %s; it "
                      "and the segment files after it are not read",
                      s, Segment_Name(handle, s).c_str(), Check_ErrorWords(error).c_str()));
      break;
    }
    const int64_t length = Os_Length(descriptor);
    int64_t blocks = length >= 512 ? (length - 512) / b : 0;
    blocks = std::min(blocks, (kAddressLimit - 512 - 256 * int64_t{s}) / b);
    extents.push_back(blocks);
  }
  handle->headerImage[HDR_HIGHEST_SEGMENT] =
      static_cast<uint8_t>(extents.empty() ? 0 : extents.size() - 1);
  return extents;
}

SalvageFixedLayout Salvage_FixedLayout(FileHandle* handle) {
  SalvageFixedLayout layout;
  const int64_t b = handle->blockSize;
  const int64_t r = handle->recordImageSize;
  const int64_t length = std::min<int64_t>(Os_Length(handle->fileDescriptor), kAddressLimit);
  for (int64_t at = 512; at + b <= length; at += kFixedBlockAlign) {
    if (!layout.blocks.empty() && at < layout.blocks.back() + b) continue;
    uint8_t head[kBlockHeaderSize] = {};
    if (Os_ReadAt(handle->fileDescriptor, head, kBlockHeaderSize, at) != kBlockHeaderSize) break;
    const bool known = head[0] == BLOCK_KEY || head[0] == BLOCK_FREE || head[0] == BLOCK_DICTIONARY;
    if (known && Bytes_Get32(head + 1) == static_cast<uint32_t>(at)) layout.blocks.push_back(at);
  }
  layout.end = layout.blocks.empty() ? 512 : layout.blocks.back() + b;
  size_t nextBlock = 0;
  for (int64_t slot = 512 + b; r > 0 && slot + r <= length; slot += r) {
    while (nextBlock < layout.blocks.size() && layout.blocks[nextBlock] + b <= slot) ++nextBlock;
    if (nextBlock < layout.blocks.size() && layout.blocks[nextBlock] < slot + r) continue;
    layout.slots.push_back(slot);
    layout.end = std::max(layout.end, slot + r);
  }
  return layout;
}

SalvageReport Salvage_Records(FileHandle* handle, const SalvageVisit& visit) {
  SalvageReport report;
  if (handle == nullptr || !Kind_IsKeyed(handle->kind)) {
    report.refused = "not a keyed file";
    return report;
  }
  if (handle->maxDataLength == 0) {
    report.refused =
        "its records have no data part: they are kept only as entries of key 0, not as stored "
        "records";
    return report;
  }
  ThreadContext* context = Frame_GetContext();
  if (context == nullptr) {
    report.refused = "no memory for the thread's context";
    return report;
  }
  CurrentHandleCleared cleared(context);
  report.expected = Bytes_Get32(handle->headerImage.data() + HDR_RECORD_COUNT);
  Walk walk;
  walk.handle = handle;
  walk.report = &report;
  if (handle->kind == HandleKind::KeyedBlocked) {
    FirstPassBlocked(walk);
  } else {
    FirstPassFixed(walk);
  }
  SecondPass(walk, visit);
  report.lost = std::max<int64_t>(report.expected - report.records, 0);
  return report;
}
