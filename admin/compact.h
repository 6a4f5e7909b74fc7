// compact.h - giving back the space of removed records (lqf compact,
// lqfadmin_compact): a keyed file rebuilt afresh, record by record, in a new
// file of the same layout that takes its place.
#pragma once

#include <cstdint>
#include <string>

struct CompactReport {
  int64_t sizeBefore = 0;  // bytes of the main file and its segment files
  int64_t sizeAfter = 0;
  int64_t records = 0;  // records carried over (all of them)
};

// Compacts the keyed file `path`, as a repair works (check/repair.h):
//
//   1. The file is opened for its sole use and held so until the end: a file
//      that another open uses is refused, and no other program opens it
//      meanwhile.
//   2. A new file FILE.compact of the same layout (automatic number kept) is
//      made beside it, gets its dictionary records, and every record in the
//      order of key 0, through the library's insert: the records are packed
//      into as few blocks as they fill, and the key trees built anew.
//   3. The new file is checked; it must check clean and hold every record the
//      original holds.
//   4. The new file's files take the original's names; the original's files
//      are removed.
//
// On any failure FILE.compact is removed and the original stays as it was.
// Indexed files (no record is ever removed from one) and protected files
// (unprotect first: the new file would not keep the password) are refused.
CompactReport Admin_Compact(const std::string& path);
