// keycursor.h - the KeyCursor: where a walk of one key tree stands. Plain data
// only, kept here so that a FileHandle can hold one by value; every operation
// on a cursor, and what its fields mean, is in keyindex/keysearch.h.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kMaxKeyPathLevels = 16;  // levels of a key tree

struct KeyCursor {
  // The selected key (Key_Select).
  int32_t keyNumber = 0;
  int32_t keyValueSize = 0;  // K + 1
  int32_t entrySize = 0;     // K + 5
  int32_t maxEntries = 0;
  bool padSegments = false;
  // The path of the last search or step: the key blocks from the root down
  // and the entry taken in each.
  int32_t pathDepth = 0;
  std::array<int32_t, kMaxKeyPathLevels> pathBlocks{};
  std::array<int32_t, kMaxKeyPathLevels> pathIndexes{};
  // The entry the last search or step ended on.
  int32_t foundAddress = 0;
  int32_t foundBlock = 0;
  int32_t foundIndex = 0;
  uint8_t foundKeyNumber = 0;
};
