// check_support.h - runs library internals inside a header-lock period, the
// structural checker on an open handle from a test, and a look at the order
// of a key tree's internal blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "check/check.h"
#include "frame/bytes.h"
#include "keyindex/keysearch.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/frame_support.h"

// Runs `body` on the FileHandle of `value` inside a header-lock period, in an
// entry frame; returns 0 or the error raised.
template <class Body>
int32_t Locked(int32_t value, Body&& body) {
  return RaisedBy([&] {
    FileHandle* handle = Frame_CheckHandle(value);
    Header_Lock(handle);
    body(handle);
    Header_Unlock(handle);
  });
}

// Every problem the structural checker finds in the open file (a failure
// when the check itself raises).
inline std::vector<std::string> Problems(int32_t value) {
  CheckReport report;
  EXPECT_EQ(Locked(value, [&](FileHandle* handle) { report = Check_File(handle); }), 0);
  return report.problems;
}

// Reports every problem of the open file as a test failure.
inline void ExpectSound(int32_t handle) {
  for (const std::string& problem : Problems(handle)) ADD_FAILURE() << problem;
}

// How far a key tree's internal blocks stray from a plain ascending order,
// which a key whose search continues into the following subtree may leave
// behind: a value inserted at the front of the next subtree, below the bound
// before it, is later split off with a separator below that bound.
struct InternalOrder {
  int blocksOutOfOrder = 0;   // internal blocks whose entries do not ascend
  int entriesAboveBound = 0;  // internal entries above the entry that leads to their block
};

// Adds to `order` what the internal blocks of the subtree at `address` show;
// `bound` is the key of the entry that leads there (null for the root).
inline void InternalOrderWalk(FileHandle* handle, const KeyCursor& cursor, int32_t address,
                              const uint8_t* bound, InternalOrder& order) {
  const int32_t keyLength = cursor.keyValueSize - 1;
  const std::vector<uint8_t> image = Cache_Fetch(handle, address, BLOCK_KEY)->image;
  const int32_t count = image[kKeyBlockCountOffset];
  auto value = [&](int32_t i) {
    return image.data() + kKeyBlockEntries + static_cast<size_t>(i * cursor.entrySize) +
           kKeyEntryLength;
  };
  auto child = [&](int32_t i) {
    return static_cast<int32_t>(Bytes_Get32(value(i) - kKeyEntryLength));
  };
  if (count == 0 || child(0) <= 0) return;  // a leaf
  bool ascending = true;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0 && Key_Compare(value(i - 1), value(i), keyLength) >= 0) ascending = false;
    if (bound != nullptr && Key_Compare(value(i), bound, keyLength) > 0) ++order.entriesAboveBound;
  }
  if (!ascending) ++order.blocksOutOfOrder;
  for (int32_t i = 0; i < count; ++i) InternalOrderWalk(handle, cursor, child(i), value(i), order);
}

// Walks key `key`'s tree of the open file through the cache.
inline InternalOrder InternalOrderOf(int32_t value, int32_t key) {
  InternalOrder order;
  EXPECT_EQ(Locked(value,
                   [&](FileHandle* handle) {
                     KeyCursor cursor;
                     Key_Select(handle, cursor, key);
                     const auto root =
                         static_cast<int32_t>(Bytes_Get32(Key_RootField(handle, cursor)));
                     if (root != 0) InternalOrderWalk(handle, cursor, root, nullptr, order);
                   }),
            0);
  return order;
}
