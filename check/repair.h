// repair.h - rebuilding a damaged keyed file from its stored records: every
// key tree, the space maps (blocked format) or the free-block and deleted-
// record chains (fixed format), and the header's counts, as an index-rebuild
// tool of an indexed-sequential file system does.
//
// Repair_File works on a copy and never changes the original in place:
//
//   1. The original is opened for sole use (an exclusive open, read-only) and
//      held so until the end: no other program opens it meanwhile.
//   2. The main file and its segment files (through link files, when segments
//      are linked) are copied beside it, as FILE.repair and FILE.repair.001
//      ..., each with the original main file's permissions.
//   3. The copy is opened exclusively and rebuilt:
//        - partial blocks at the end of a file are cut off, and every block
//          whose bytes 1 to 4 do not hold its own address becomes free;
//        - the records are found by the storage-order walk of
//          check/salvage.h: exactly the records it visits are kept, with
//          their continuation pieces; every other used slot is emptied;
//        - blocked format: every data block is laid out afresh with the slots
//          it keeps (slot numbers, and so record addresses, stay), a data
//          block that keeps nothing and every key block become free, a
//          dictionary block stays when the dictionary chain reaches it, and
//          every space map is written from the blocks' states; fixed format:
//          every key block and every block no chain needs goes on a new
//          free-block chain, and every slot without a kept record on a new
//          deleted-record chain;
//        - the dictionary chain is followed from the header and cut where it
//          stops leading to a dictionary record;
//        - the header gets the key roots 0, the record count, hints 0, the end
//          address and the highest segment the files show;
//        - the key trees are built by the library's own insertion
//          (Key_Search, Key_Insert), record by record in storage order, as
//          the insertion of each record would build them. A record whose
//          value of key 0 (without duplicates) or of a unique alternate key
//          equals a value already inserted is dropped, with the record it
//          clashes with named. With duplicates on key 0, each record keeps
//          the sequence suffix its old key 0 entry had, where the old tree
//          still holds one that fits, so that equal keys keep their order;
//          the others get new ones.
//   4. The copy is closed and checked (check/check.h). Only a copy that
//      checks clean replaces the original: the original and its segment
//      files are renamed to FILE.bak (FILE.bak.001 ...; FILE.bak1 when that
//      name is taken, and so on), and the copy's files take their names.
//      Otherwise the copy is removed and the original stays as it was.
//
// A file whose records have no data part keeps them only as key entries, so
// there is nothing to rebuild from: repair refuses it, as it refuses indexed
// files and files it cannot open (a header the open does not accept).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/salvage.h"

struct RepairReport {
  bool replaced = false;  // the original now holds the repaired file
  std::string failure;    // why not, in words; empty when replaced
  std::string backup;     // the original's new name

  int64_t kept = 0;     // records kept
  int64_t clashes = 0;  // records dropped for a unique key clash
  // The records the header counted (salvage.expected) that the repaired file
  // does not hold: not found, or dropped for a clash. 0 when it holds as many.
  int64_t lost = 0;
  std::vector<std::string> dropped;  // what was dropped and why (at most kSalvageMaxListed)
  std::vector<std::string> fixes;    // what else was changed, in words (as many)
  size_t unlisted = 0;               // drops and fixes left out of the lists
  SalvageReport salvage;             // what the storage-order walk skipped
  CheckReport check;                 // the check of the repaired copy
};

// Repairs the keyed file `path` as above. `password` (`passwordLength`
// bytes) opens a protected file; null for none. Never raises.
RepairReport Repair_File(const std::string& path, const void* password, int32_t passwordLength);

// Puts the rebuilt `copy` (its main file and segment files 1 to `segments`)
// in the place of `path`: the original's files are renamed to a backup name
// none of whose files exists (`backup`: FILE.bak, FILE.bak1, ...), the
// copy's take the original's names. Each rename done is undone when a later
// one fails. Empty, or why not (the original is then as it was and `backup`
// empty).
std::string Repair_Replace(const std::string& path, const std::string& copy, int32_t segments,
                           std::string& backup);
