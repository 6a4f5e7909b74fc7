// check.h - the structural checker of keyed files: proves a file sound or
// names every broken invariant it finds, in words.
//
// Check_File walks an open keyed file through the handle's block cache
// (Cache_Fetch) and the stored-record reader (StoredRecord_Read), under the header
// lock that the caller holds, and reports:
//
//   KEY TREES       block type and own address, entry count within
//                   maxEntries, all leaves at one depth, at most 16 levels,
//                   end entries exactly on the rightmost path, zero bytes
//                   after the entries, no block reached twice (loops, blocks
//                   shared between trees), key 0's entry count equal to the
//                   header's record count; and the order of the keys:
//                     - every leaf strictly ascending;
//                     - the whole leaf sequence of a tree ascending (each
//                       leaf's first key above the last key of the leaf
//                       before it);
//                     - every bound an upper bound of its subtree: every key
//                       in a leaf at most the key of every internal entry
//                       above it.
//                   For keys whose searches for an insertion or a removal
//                   never continue into the following subtree (key 0 without
//                   duplicates; every key of a file that maintains check
//                   bytes, where only lookups continue) internal blocks
//                   ascend strictly as well, and no internal entry lies above
//                   the entry that leads to its block. Keys with a suffix
//                   (alternate keys, key 0 with duplicates) in other files
//                   need neither: a search that finds nothing as high as its
//                   value in the subtree it chose continues into the next
//                   one, so an insertion may put a value below the bound
//                   before its subtree, and a later split of that subtree
//                   inserts its separator right after that bound, below it;
//                   a split of that internal block in turn may move the
//                   higher bound into a block whose own bound is the lower
//                   one.
//   STORED RECORDS  every record indexed exactly once under every key, with
//                   the value Key_Build gives (an alternate key whose value is
//                   empty: not indexed); every leaf entry pointing at a record
//                   that exists.
//   DATA BLOCKS     slot table and records inside the block, records without
//                   overlap, 2 + 2C + F + (stored sizes) = B - 6; every
//                   continuation piece reached from exactly one record's
//                   chain, every piece a chain names present.
//   SPACE MAPS      a map block at the head of every group, entries agreeing
//                   with the block types, 0x81 only for full data blocks,
//                   nothing past the end marked used, key blocks that no tree
//                   reaches.
//   FIXED FORMAT    free-block chain and deleted-record chain inside the file
//                   and without loops; every record slot a record or a stub on
//                   the deleted-record chain.
//   HEADER, FILES   record counts, roots of undefined keys, hints, the end
//                   address against the file length, segment files present as
//                   header byte 248 says (and none beyond).
//
// The check never ends the caller's call: errors raised by the cache or the
// record reads are caught and reported with their number and text, and the
// walk goes on where it can. Every walk is bounded by the file's size and by
// sets of what it has already visited. The caller's header-lock period, the
// handle's key cursor, the thread's last error and the handle's record image are
// left as they were. It allocates what it needs: it is not a hot path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;

// The most problems listed; one more line counts those left out.
inline constexpr size_t kCheckMaxProblems = 10000;

// One key's tree.
struct CheckKeyStats {
  int32_t key = 0;
  int32_t keyLength = 0;    // K
  int32_t maxEntries = 0;   // entries one block holds
  int32_t depth = 0;        // levels; 0 for an empty tree
  int64_t blocks = 0;       // key blocks reached
  int64_t entries = 0;      // entries in them, internal and end entries included
  int64_t leafEntries = 0;  // leaf entries other than the end entry
};

struct CheckReport {
  // Each problem in words: what is wrong and where (block address, key
  // number, record address). Empty for a sound file.
  std::vector<std::string> problems;

  bool blocked = false;  // blocked format (else the fixed format)
  int32_t blockSize = 0;
  int64_t headerRecordCount = 0;  // header offset 14
  int64_t records = 0;            // stored records found (continuation pieces not counted)
  int64_t continuationPieces = 0;
  std::vector<CheckKeyStats> keys;  // the defined keys, key 0 first

  // Blocked format: blocks by kind, and the room their records take.
  int64_t dataBlocks = 0;
  int64_t dataBytesUsed = 0;      // stored sizes and slot entries of all data blocks
  int64_t dataBytesCapacity = 0;  // B - 6 per data block
  int64_t keyBlocks = 0;          // key blocks, reached or not
  int64_t mapBlocks = 0;
  int64_t freeBlocks = 0;   // blocked: type 0 blocks; fixed: the free-block chain
  int64_t otherBlocks = 0;  // dictionary blocks and blocks of unknown types
  // Fixed format: stubs on the deleted-record chain.
  int64_t deletedSlots = 0;
};

// Checks the keyed file open on `handle`, whose header lock the caller holds.
// Never raises; a handle that is not a keyed file gives one problem.
CheckReport Check_File(FileHandle* handle);

// The key descriptor table of the keyed file at `path`, read from its header
// without opening it: every reason the open refuses the table, in words
// ("key descriptor table: ..."). Empty for a usable table, and for a file
// that cannot be read or is no keyed file (the open says why).
std::vector<std::string> Check_DescriptorTable(const std::string& path);

// Fill of a key's blocks: entries / (blocks * maxEntries), in percent.
double Check_KeyFill(const CheckKeyStats& key);
// Fill of the data blocks: dataBytesUsed / dataBytesCapacity, in percent.
double Check_DataFill(const CheckReport& report);
