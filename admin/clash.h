// clash.h - which unique key a record would clash on, for a duplicate (error
// 26) reported with the key, its value and the record that holds it.
#pragma once

#include <cstdint>
#include <optional>

#include "admin/text.h"

struct FileHandle;

struct AdminClash {
  int32_t key = 0;  // the key number
  Bytes value;      // the record's bytes that the key's segments take, before folding
  Bytes holder;     // the key area of the record that holds the value already
};

// Whether a record with this key area and data would clash with a record of
// the keyed file open on `handle` on a unique key (key 0 without duplicates,
// or a unique alternate key), as an insert checks it: the first such key.
// Runs in a header-lock period of its own (inside the library's call frame,
// Admin_InFrame) and changes nothing. An indexed file never clashes.
std::optional<AdminClash> Admin_FindClash(FileHandle* handle, const Bytes& key, const Bytes& data);
