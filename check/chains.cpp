// chains.cpp - the structural check: the free-block chain, the dictionary chain, lost blocks and
// the deleted-record chain.
#include "check/checker.h"

namespace check_detail {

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
    // This test must come before the owner test: the walk enters its own blocks in c.owners, so a
    // loop would otherwise be reported as a block with two owners.
    if (!seen.insert(block).second) {
      Problem(c, Check_Words("free-block chain: loop: %s names block 0x%X again", from.c_str(),
                             Check_Hex(block)));
      return;
    }
    // RunCheck walks the key trees before this chain, so an owner found here was entered by an
    // earlier step. The walk stops, since the link of a block in other use cannot be trusted as a
    // chain link.
    if (auto owner = c.owners.find(static_cast<int32_t>(block)); owner != c.owners.end()) {
      Problem(c, Check_Words("free-block chain: block 0x%X is also %s", Check_Hex(block),
                             owner->second.c_str()));
      return;
    }
    // The block is claimed before it is read, so even one that proves unreadable or of the wrong
    // type counts as covered and FindLostBlocks does not report it again.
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
    // Only blocks confirmed as free are counted. In the blocked format WalkBlocks does this count
    // instead, and RunCheck never runs both for one file.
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
    // A record address holds the block address with the slot number in its low byte: 0x12403 is
    // slot 3 of the block at 0x12400. Slots count from 1, so a low byte of 0 is rejected below.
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
    // The loop test uses the record address, not the block, because several dictionary records may
    // share one block.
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
    // A second record in the same block finds the area already entered under that block's own
    // address, and it is not entered again.
    if (!c.blocked && AreaOverlapping(c, block, c.blockSize) != block) {
      c.areas[block] = block + c.blockSize;
    }
    const int32_t area = c.blockSize - 6;
    // A slot number beyond the block's slot count gets offset 0, the same as an empty slot, and
    // both fail the test below.
    const int32_t offset =
        slot <= image[kDataSlotCount]
            ? static_cast<int16_t>(Bytes_Get16(&image[StoredRecord_SlotAt(slot)]))
            : 0;
    const uint8_t* at = &image[static_cast<size_t>(kDataOffsetBase + std::max(offset, 0))];
    // The total length is read only if the ten fixed bytes fit; otherwise it stays 0 and fails the
    // minimum below. With B = 1024 the area is 1018, so offset 1008 still fits and 1009 does not.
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
    // This relies on the trees and both chains having entered their blocks in c.areas, so the scan
    // must run after them.
    if (AreaOverlapping(c, at, c.blockSize) >= 0) continue;
    uint8_t head[kBlockHeaderSize] = {};
    if (Os_ReadAt(c.handle->fileDescriptor, head, kBlockHeaderSize, at) != kBlockHeaderSize) break;
    const bool known = head[0] == BLOCK_KEY || head[0] == BLOCK_FREE || head[0] == BLOCK_DICTIONARY;
    // Record data can begin with a byte that looks like a block type, so the four bytes after it
    // must also equal the position being tried.
    if (!known || Bytes_Get32(head + 1) != at) continue;
    // A candidate that cannot be fetched is passed over without a problem, since nothing confirms
    // that it is a block.
    if (FetchCopy(c, static_cast<int32_t>(at), image) != 0) continue;
    Problem(c,
            Check_Words("%s 0x%X is reached from no key tree, free-block chain or dictionary chain",
                        TypeName(image[0]), Check_Hex(at)));
    // Entering the block keeps the scan from trying positions inside it: a block of 1024 bytes
    // found at 512 reaches to 1536, so 1024 is skipped.
    c.areas[at] = at + c.blockSize;
  }
}

// Follows the stubs of deleted records from the header until a zero link, stopping at the first
// problem because the rest of the chain cannot be reached. The block areas must be complete before
// it runs.
void WalkDeletedChain(Checker& c) {
  int64_t slot = Bytes_Get32(Header(c) + HDR_DATA_HINT);
  std::string from = "the header";
  while (slot != 0) {
    // The whole record slot must fit before the end, not just the shorter stub.
    if (slot < 512 || slot + c.imageSize > c.fixedEnd) {
      Problem(c,
              Check_Words("deleted-record chain: %s names 0x%X, which lies outside the record area",
                          from.c_str(), Check_Hex(slot)));
      return;
    }
    // c.stubs serves two ends: it collects the deleted slots and, since each stub is added once
    // confirmed, it shows when the chain returns to one.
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
    // The header holds the first address as it is, but each stub holds the next one negated: a
    // stored -2048 leads to 2048. Zero ends the chain, and a positive value is reported.
    const int32_t link = static_cast<int32_t>(Bytes_Get32(stub + 1));
    if (link > 0) {
      Problem(c, Check_Words("deleted-record chain: the stub at 0x%X holds a positive link 0x%X",
                             Check_Hex(slot), Check_Hex(link)));
      return;
    }
    c.stubs.insert(slot);
    ++c.report->deletedSlots;
    from = Check_Words("the stub at 0x%X", Check_Hex(slot));
    // Widening comes before the negation because the lowest 32-bit value has no positive
    // counterpart in 32 bits; in 64 bits it becomes 2147483648, which the range test can then
    // judge.
    slot = -static_cast<int64_t>(link);
  }
}

}  // namespace check_detail
