// salvage.h - reading every record of a damaged keyed file that can still be
// read, in storage order, without the key trees.
//
// The walk never follows a key tree. It visits the places where stored
// records live:
//
//   BLOCKED FORMAT  every block of every segment file, in address order, up
//                   to the last whole block of each file (segment files past
//                   the one header byte 248 names are read too, while they
//                   exist: a writer stopped while it created one). Every used
//                   slot of every data block is read with StoredRecord_Read; a
//                   record (bit 7 of byte 0 clear) is visited with the data of
//                   its whole chain of continuation pieces.
//   FIXED FORMAT    every slot of the grid of R-byte slots from 512 + B to the
//                   end of the main file, except the slots that overlap a
//                   block (a key, free or dictionary block found by its type
//                   byte and its own address at a multiple of 512). Deleted-
//                   record stubs are passed over.
//
// A chain is followed only through slots that were read as continuation
// pieces, each piece belonging to one record: a chain that names a slot that
// holds no readable piece, that comes back to a piece of its own, or that
// runs into a piece an earlier record's chain has taken is broken, and its
// record is skipped whole. So is a record whose data cannot be read. Pieces
// that no record's chain reaches are skipped too. Every step is bounded by
// the blocks and slots of the file: damage gives a skip with its reason, never
// an endless walk or a read outside a block or image.
//
// The walk runs on an open handle; the caller holds the header lock (or an
// exclusive open). Errors raised by the cache and the record reads are caught
// step by step and reported as skips: the thread's current handle is cleared
// while the walk runs, so that such a raise does not end the caller's
// header-lock period. The handle's record image is left holding whatever was
// read last. Repair (check/repair.h) keeps exactly the records this walk
// visits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct FileHandle;

// The most skips listed in words; the rest are only counted.
inline constexpr size_t kSalvageMaxListed = 1000;

// One record found, as the walk passes it to its visitor.
struct SalvageRecord {
  int32_t address = 0;          // the stored record (its first piece)
  std::vector<int32_t> pieces;  // its continuation pieces, in chain order
  std::vector<uint8_t> image;   // its first piece as StoredRecord_Read leaves it (R bytes)
  std::vector<uint8_t> key;     // the key area's first bytes, as many as it was written with
  std::vector<uint8_t> data;    // the whole data, every piece's in order
};

struct SalvageReport {
  int64_t records = 0;           // records visited
  int64_t skippedRecords = 0;    // records that could not be read whole
  int64_t skippedPieces = 0;     // continuation pieces that no readable record reaches
  int64_t unreadableBlocks = 0;  // blocks that could not be read at all
  int64_t unreadableSlots = 0;   // used slots whose record or piece could not be read
  // The records the header counts (bytes 14..17 as the walk began), and how
  // many of them the walk did not find: 0 when it found as many or more.
  int64_t expected = 0;
  int64_t lost = 0;
  // Each skip in words, with its address and reason; at most
  // kSalvageMaxListed, `unlisted` counts the others.
  std::vector<std::string> skipped;
  size_t unlisted = 0;
  // Something kept the walk from starting (a file whose records have no
  // data part, so live only as key entries); empty otherwise.
  std::string refused;
};

// Called for every record found, in storage order.
using SalvageVisit = std::function<void(const SalvageRecord&)>;

// Walks the keyed file open on `handle` and calls `visit` for every record
// that can be read whole. Never raises; exceptions thrown by `visit` pass
// through.
SalvageReport Salvage_Records(FileHandle* handle, const SalvageVisit& visit);

// Blocked format: the whole blocks of each segment file, segment 0 first,
// counted from the files' lengths. Segment files past header byte 248 that
// exist are included, and `highest` is the last segment counted; a segment
// file that cannot be opened ends the list (its reason goes to `problems`).
// The handle's header byte 248 is left at `highest`.
std::vector<int64_t> Salvage_Extents(FileHandle* handle, std::vector<std::string>& problems);

// Fixed format: the blocks of the main file, each found by its type byte (key,
// free or dictionary) and its own address at a multiple of 512, as the offset
// of its first byte; and the record slots of the grid that lie clear of them.
struct SalvageFixedLayout {
  std::vector<int64_t> blocks;
  std::vector<int64_t> slots;
  int64_t end = 0;  // past the last whole slot or block
};
SalvageFixedLayout Salvage_FixedLayout(FileHandle* handle);
