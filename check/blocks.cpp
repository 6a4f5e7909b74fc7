// blocks.cpp - the structural check: every block of the blocked format.
#include "check/checker.h"

namespace check_detail {

// ---- Pass 2: blocks of the blocked format -------------------------------------------

void CheckDataBlock(Checker& c, int32_t address, const std::vector<uint8_t>& image,
                    BlockState& state) {
  const int32_t area = c.blockSize - 6;  // bytes from block offset 6
  // The slot count is one byte, so it is at most 255, and a slot number added to the block address
  // changes only the low byte.
  const int32_t k = c.keyAreaLength;
  const int32_t count = image[kDataSlotCount];
  const int32_t free = Bytes_Get16(&image[kDataFreeCount]);
  state.count = count;
  state.free = free;
  state.full = free < c.handle->fillThreshold || count == kDataMaxSlot;

  const int32_t table = 2 + 2 * count;
  // Offsets run over the B - 6 bytes after the first six: slot table, free gap, then records. With
  // B = 1024, C = 3 and F = 100 the table takes 8 bytes, records begin at 108 and may fill up to
  // 1018.
  int32_t lowest = table + free;  // where the records should begin
  if (lowest > area) {
    Problem(c, Check_Words(
                   "data block 0x%X: its free count F = %d with slot count C = %d gives 2 + 2C + "
                   "F = %d, beyond B - 6 = %d",
                   Check_Hex(address), free, count, lowest, area));
    // With an impossible free count only the end of the slot table is still a usable lower bound,
    // so the slots are checked against that instead of each being reported.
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
    // The sign cast turns stored values from 0x8000 up into negative offsets, which the range test
    // below rejects; 0xFFFE becomes -2.
    const int32_t offset = static_cast<int16_t>(Bytes_Get16(&image[StoredRecord_SlotAt(n)]));
    if (offset == 0) continue;  // an empty slot
    if (offset < 0 || offset > area) {
      Problem(c, Check_Words("data block 0x%X: slot %d has the offset %d, outside the block",
                             Check_Hex(address), n, offset));
      allPlaced = false;
      continue;
    }
    // This problem does not skip the slot: the record may still lie inside the block, so it is
    // measured and takes part in the overlap and size sums.
    if (offset < lowest) {
      Problem(
          c, Check_Words("data block 0x%X: slot %d has the offset %d, inside the slot table or the "
                         "free gap (records begin at %d)",
                         Check_Hex(address), n, offset, lowest));
    }
    // The key area and the fixed part must fit before the length word behind the key area is read.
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
    // The length word carries flag bits as well as the data length, hence the mask. A record that
    // continues also stores the address of its next piece after its data, and those bytes count
    // towards its size.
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
    // The key is the record address, block address plus slot number. Only records that lie wholly
    // inside the block are entered, so a slot rejected above is missing from c.slots.
    c.slots[address + n] = info;
  }

  // Once sorted by offset, comparing neighbours is enough: if any two records overlap, at least
  // one neighbouring pair does too. Two slots with the same offset also show up here.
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
  // Table, free gap and records must fill the area exactly: 8 + 100 + 910 = 1018 in a block of
  // 1024. A slot left out above would make the sum meaningless, so the test is then skipped.
  if (allPlaced && table + free + sizes != area) {
    Problem(c,
            Check_Words("data block 0x%X: 2 + 2C + F + stored sizes = %lld, not B - 6 = %d (slot "
                        "count C = %d, free count F = %d, stored sizes %lld)",
                        Check_Hex(address), static_cast<long long>(table + free + sizes), area,
                        count, free, static_cast<long long>(sizes)));
  }
  ++c.report->dataBlocks;
  // The free gap is not counted as used. Check_DataFill divides these two totals, so the slot
  // table counts as filled space.
  c.report->dataBytesUsed += table + sizes;
  c.report->dataBytesCapacity += area;
}

// Reads every block of every segment once and leaves c.states, c.slots and c.maps for later
// passes. The extents and the highest segment number must be set before it runs.
void WalkBlocks(Checker& c) {
  // A space map group spans B - 6 blocks, the first being its map. With B = 1024 the maps are
  // expected at block indexes 0, 1018, 2036 and so on within each segment.
  const int32_t group = c.blockSize - 6;
  std::vector<uint8_t> image;
  c.states.resize(c.extents.size());
  for (int32_t s = 0; s <= c.highest; ++s) {
    const int64_t extent = c.extents[static_cast<size_t>(s)];
    auto& states = c.states[static_cast<size_t>(s)];
    // Every block gets a default state first, so one that cannot be fetched still has an entry at
    // its index.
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
      // A wrong own address is reported, but the block is still judged by its type, so its counts
      // and slots are not lost.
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
            // The entries are copied because the image buffer is reused for the next block. The
            // key is segment and group number; a group whose head has another type gets no entry.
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
        // Key blocks are only counted here; RunCheck has the key trees walked after this pass.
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

}  // namespace check_detail
