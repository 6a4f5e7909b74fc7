// spacemaps.cpp - the structural check: the space maps, and blocks nothing reaches.
#include "check/checker.h"

namespace check_detail {

// ---- Pass 6: space maps ------------------------------------------------------------

void CheckSpaceMaps(Checker& c) {
  // One map block holds blockSize - 6 entries, one per block, so map g speaks for the block
  // indexes from g * group on. With 1024-byte blocks group is 1018, and map 2 starts at index
  // 2036.
  const int32_t group = c.blockSize - 6;
  for (const auto& [place, entries] : c.maps) {
    const auto [segment, g] = place;
    const int64_t first = g * group;
    const int64_t mapAddress = BlockAddressOf(c, segment, first);
    const int64_t extent = c.extents[static_cast<size_t>(segment)];
    const auto& states = c.states[static_cast<size_t>(segment)];
    // The second bound matters when fewer entries were stored for a map than a full group: the
    // loop then ends early and the remaining blocks are not compared.
    for (int32_t e = 0; e < group && e < static_cast<int32_t>(entries.size()); ++e) {
      const uint8_t entry = entries[static_cast<size_t>(e)];
      const int64_t index = first + e;
      const int64_t address = BlockAddressOf(c, segment, index);
      // Entries past the segment's last whole block may only say free. The continue below also
      // keeps such an index from reaching the lookup in states.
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
      // The first block of each group is the map block itself, so its entry has a fixed value and
      // is not compared with a block state.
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
        // The comparison is one-sided: full on a block that still has room is reported, while open
        // on a full block passes both tests.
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
        // For the remaining types the map entry repeats the block's own type byte, so a plain
        // comparison is enough.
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
      // Without a readable image the type proves nothing, so the block is counted neither as lost
      // nor as reached.
      if (!states[i].readable) continue;
      const int64_t address = BlockAddressOf(c, s, static_cast<int64_t>(i));
      // The key trees must have been walked before this, since c.owners has to hold the blocks
      // they reach; run earlier, it would report every readable key block as lost.
      if (states[i].type == BLOCK_KEY && c.owners.count(static_cast<int32_t>(address)) == 0) {
        Problem(c, Check_Words("key block 0x%X is reached from no key tree", Check_Hex(address)));
      }
      // This depends in the same way on c.dictionaryBlocks being filled from the dictionary chain
      // first.
      if (states[i].type == BLOCK_DICTIONARY && c.dictionaryBlocks.count(address) == 0) {
        Problem(c, Check_Words("dictionary block 0x%X is reached from no dictionary chain",
                               Check_Hex(address)));
      }
    }
  }
}

}  // namespace check_detail
