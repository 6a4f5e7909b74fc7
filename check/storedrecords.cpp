// storedrecords.cpp - the structural check: the stored records against the key trees, and
// continuation chains.
#include "check/checker.h"

namespace check_detail {

// ---- Pass 5: stored records against the key trees ---------------------------------

// Key 0 with duplicates carries a sequence suffix that was the last automatic
// number + 1 when the record was added, so it cannot be rebuilt: the value is
// built with two different suffixes to find where the suffix lies, and the
// entry's own 4 bytes are taken there.
void BuildSuffixedKey0(Checker& c, const KeyCursor& cursor, std::span<const uint8_t> record,
                       std::vector<uint8_t>& value, const std::vector<uint8_t>& entry) {
  FileHandle* handle = c.handle;
  // Key_Build takes the suffix from lastAutoNumber + 1, so the two builds below steer it through
  // this field. The handle's real number is put back afterwards, or the check would change the
  // numbering.
  const uint32_t saved = handle->lastAutoNumber;
  std::vector<uint8_t> high(value.size());
  handle->lastAutoNumber = 0;  // suffix 00 00 00 01
  Key_Build(*handle, cursor, record, value, 0, 1);
  handle->lastAutoNumber = 0xFFFFFFFEu;  // suffix FF FF FF FF
  Key_Build(*handle, cursor, record, high, 0, 1);
  handle->lastAutoNumber = saved;
  // Byte 0 stands apart from the key bytes, so the search starts at 1. The suffixes 00 00 00 01
  // and FF FF FF FF differ in all four bytes, so the first difference is the suffix's first byte:
  // if it is found at 9, bytes 9 to 12 are taken from the entry.
  auto differ = std::mismatch(value.begin() + 1, value.end(), high.begin() + 1);
  // No suffix byte showed up in the value; it stays as the first build left it.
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
    // The check's own cursor: the handle's stays where its caller left it.
    KeyCursor cursor;
    if (Guarded([&] { Key_Select(handle, cursor, k); }) != 0) continue;  // reported with the tree
    const int32_t keyLength = handle->layout.keyLengths[static_cast<size_t>(k)];
    // One byte more than the key length: byte 0 comes before the key bytes and is tested below for
    // an empty value.
    std::vector<uint8_t> built(static_cast<size_t>(keyLength) + 1);
    Key_Build(*handle, cursor, record, built, address, 0);
    KeyRefs& refs = c.keys[static_cast<size_t>(k)];
    auto found = refs.byAddress.find(address);
    // A named empty vector, so that the reference below stays valid for the whole pass when no
    // leaf entry names this address.
    const std::vector<size_t> none;
    const std::vector<size_t>& at = found == refs.byAddress.end() ? none : found->second;

    // Key 0 is left out of this case: its entries go through the full comparison whatever byte 0
    // holds.
    if (k >= 1 && built[0] == 0) {  // an empty alternate key value: not indexed
      for (size_t i : at) {
        LeafRef& ref = refs.refs[i];
        // Marked although it is a problem, so that CheckRecords does not report the same entry
        // again as pointing at no record.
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
    // No continue here: each of the surplus entries is still marked and compared below.
    if (at.size() > 1) {
      Problem(c,
              Check_Words("key %d: record 0x%X is indexed %zu times (first in leaf 0x%X entry %d)",
                          k, Check_Hex(address), at.size(), Check_Hex(refs.refs[at[0]].block),
                          refs.refs[at[0]].index));
    }
    const bool suffixed = k == 0 && (handle->layout.keyFlags[0] & KEY_DUPLICATES) != 0;
    for (size_t i : at) {
      LeafRef& ref = refs.refs[i];
      ref.matched = true;
      // A fresh copy for each entry, because BuildSuffixedKey0 writes that entry's own suffix into
      // it. The suffix therefore always agrees where it was found, and only the other bytes can
      // show a difference.
      std::vector<uint8_t> expected = built;
      if (suffixed) BuildSuffixedKey0(c, cursor, record, expected, ref.value);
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
    // Widened to 64 bits so that adding the image size cannot overflow for an address near the top
    // of the 32-bit range.
    const int64_t a = address;
    // Slots start after the first 512 bytes and one block. This test comes first, so the remainder
    // below is never taken of a negative number. With a block size of 1024 and an image size of
    // 100, slots start at 1536 and 1636; address 1600 leaves remainder 64 and is no slot start.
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
  // In the blocked format an address is a block address with the slot number in its low byte:
  // 0x1203 is slot 3 of block 0x1200.
  const int32_t block = address & ~0xFF;
  const int32_t n = address & 0xFF;
  int32_t segment = 0;
  int64_t index = 0;
  // Fills in segment and index, which are valid for the lookup in states only when this succeeds.
  if (!BlockPlace(c, block, segment, index)) return "which lies outside the file";
  const BlockState& state = c.states[static_cast<size_t>(segment)][static_cast<size_t>(index)];
  if (!state.readable) return Check_Words("whose block 0x%X cannot be read", Check_Hex(block));
  if (state.type != BLOCK_DATA)
    return Check_Words("whose block 0x%X is a %s (type 0x%02X), not a data block", Check_Hex(block),
                       TypeName(state.type), state.type);
  if (n == 0) return "slot 0, which is never used";
  if (n > state.count)
    return Check_Words("slot %d, above the block's slot count %d", n, state.count);
  // The block is fetched again to look at its slot table; a zero 16-bit entry there marks an empty
  // slot. The slot number was held to 1 up to the slot count above, before it is used to index the
  // image. If the fetch fails, the general answer below is given.
  std::vector<uint8_t> image;
  if (FetchCopy(c, block, image) == 0 && Bytes_Get16(&image[StoredRecord_SlotAt(n)]) == 0)
    return Check_Words("an empty slot (slot %d)", n);
  return Check_Words("slot %d, whose record is damaged", n);
}

// Steps through the fixed format's record area one image size at a time, skipping slots covered by
// blocks or already known as deleted, and adds each readable record to recordsFound. It has to run
// before CheckRecords, which counts that list and reports the entries left unmatched.
void WalkFixedSlots(Checker& c) {
  const int64_t r = c.imageSize;
  // A slot that would run past fixedEnd is not visited: with slots from 1536, an image size of 100
  // and an end of 1800, the walk reads 1536 and 1636 and stops.
  for (int64_t slot = 512 + c.blockSize; slot + r <= c.fixedEnd; slot += r) {
    if (AreaOverlapping(c, slot, r) >= 0 || c.stubs.count(slot) != 0) continue;
    const int32_t error = ReadRecord(c, static_cast<int32_t>(slot));
    if (error == 0) {
      c.recordsFound.push_back(static_cast<int32_t>(slot));
      // Must follow the successful read directly, since the keys are built from the handle's
      // record image.
      CheckRecordKeys(c, static_cast<int32_t>(slot));
    } else if (error == LQF_ERR_KEY_ADDRESS) {
      // Stubs on the chain were skipped above, so one met here was not reached through it.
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
    // Sorted so that problems are reported in address order, whatever order the map yields.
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
        // A piece has no key entries of its own and does not count as a record; CheckChains deals
        // with its links.
        continue;
      }
      // Added before the error is tested: an unreadable record still counts towards the total and
      // its chain is still followed. Its leaf entries stay unmatched and are reported below with
      // the reason from WhyNoRecord.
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

  // Only now, with every record matched, does an unmarked entry mean that no readable record
  // claimed it.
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
  // Shared by all records' chains, so that it shows both a loop within one chain and a piece
  // claimed by two.
  std::unordered_map<int32_t, int32_t> reachedBy;  // piece -> record
  for (int32_t record : c.recordsFound) {
    int32_t next = c.slots[record].next;
    std::string from = Check_Words("record 0x%X", Check_Hex(record));
    while (next != 0) {
      // Looked up with find, because indexing would add an entry for an address that has none.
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
      // emplace keeps the first owner when the piece is already present. For a chain P, Q, P of
      // one record the third step finds that record itself, a loop; another owner means two chains
      // meet. As each step must add a new piece, the walk always ends.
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
        // The pieces from here on were already followed when this one was first reached.
        break;
      }
      from = Check_Words("piece 0x%X", Check_Hex(next));
      next = piece->second.next;
    }
  }
  std::vector<int32_t> orphans;
  for (const auto& [address, info] : c.slots) {
    // Pieces behind a broken link also end up here, since the walk stopped before reaching them.
    if (info.piece && reachedBy.count(address) == 0) orphans.push_back(address);
  }
  std::sort(orphans.begin(), orphans.end());
  for (int32_t address : orphans) {
    Problem(c, Check_Words("continuation piece 0x%X is reached from no record's chain",
                           Check_Hex(address)));
  }
}

}  // namespace check_detail
