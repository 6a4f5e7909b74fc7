// current.h - the current record, as an update or write with key length -1
// and a removal without a key find it: the record that a READ_CURRENT would
// return at that moment, named by its address. The position fields alone do
// not name it: after LQF_setpos, a seek that missed, or a storage-order read
// that followed a key-order one, the position key and the entry fields belong
// to another record, or to none.
#pragma once

#include <array>
#include <cstdint>

#include "frame/filehandle.h"

struct CurrentRecord {
  int32_t address = 0;  // 0: the handle has no current record
  // In key 0 order: the key 0 entry the position stands on, which points at
  // the record (with its sequence suffix where key 0 allows duplicates).
  bool onKeyZeroEntry = false;
  std::array<uint8_t, kMaxKeyBuffer> keyZeroEntry{};

  const uint8_t* KeyZeroEntry() const { return onKeyZeroEntry ? keyZeroEntry.data() : nullptr; }
};

// The handle's current record. There is none before the first read or seek,
// after a removal, in storage order before a record was reached, and in key
// order where no entry lies at or after the position (it is beyond the last
// one). In key order the key tree is searched for the position, as a read
// does. The position does not change; the current key is left selected.
CurrentRecord Current_Find(FileHandle* handle);
