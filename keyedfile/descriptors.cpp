// descriptors.cpp - the header's key descriptor table: gathering it from the
// header and the second header block, and the one pass that turns it into a
// KeyLayout, with every key's length worked out once and every table the
// handle's key buffers cannot hold refused.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"

namespace {

constexpr int kEntrySize = 4;
constexpr uint16_t kAutoNumberFlags = SEG_AUTO_BINARY | SEG_AUTO_DECIMAL | SEG_AUTO_DECIMAL_2;
// The address suffix of an alternate key, the sequence suffix of duplicates.
constexpr int32_t kSuffixLength = 4;

std::string EntryWords(size_t entry) {
  return "entry " + std::to_string(entry + 1);
}

// The pass over the table's entries: per key, the sum of its segment lengths,
// whether its run of segments has ended (another key's segment came after it)
// and whether it began again; per segment, its extension entries.
struct EntryPass {
  KeyLayout& layout;
  std::vector<std::string>& problems;
  std::array<int32_t, kMaxKeys> segmentSum{};
  std::array<bool, kMaxKeys> runEnded{};
  std::array<bool, kMaxKeys> split{};
  std::array<int32_t, kMaxSegments> extensions{};
  int32_t segment = 0;
  int32_t key = -1;
};

// An extension entry: the flags and null byte of the segment before it.
void TakeExtension(EntryPass& pass, const uint8_t* bytes, size_t entry) {
  if (pass.segment == 0) return;  // no segment before it: ignored
  KeyLayout& layout = pass.layout;
  const auto last = static_cast<size_t>(pass.segment - 1);
  if (++pass.extensions[last] > 1) {
    if (pass.extensions[last] == 2)
      pass.problems.push_back("segment " + std::to_string(last + 1) +
                              " has more than one extension entry (the second is " +
                              EntryWords(entry) + "): a segment has one set of flags");
    return;
  }
  const auto flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[1]);
  const auto k = static_cast<size_t>(pass.key);
  layout.segFlags[last] = flags;
  layout.segNullBytes[last] = bytes[3];
  if (flags & kAutoNumberFlags) layout.autoNumberSegment = pass.segment - 1;
  if (flags & SEG_UNIQUE) layout.keyFlags[k] |= KEY_UNIQUE;
  if (k == 0 && (flags & SEG_DUPLICATES)) {
    if (static_cast<int32_t>(last) == layout.firstSegments[0]) {
      layout.keyFlags[0] |= KEY_DUPLICATES;
    } else {
      pass.problems.push_back("segment " + std::to_string(last + 1) +
                              " of key 0 allows duplicates, which only key 0's first segment "
                              "can say");
    }
  }
}

// A segment entry: the next segment, of the key its low nibble names.
void TakeSegment(EntryPass& pass, const uint8_t* bytes, size_t entry) {
  KeyLayout& layout = pass.layout;
  const int32_t next = bytes[0] & 0x0F;
  const auto k = static_cast<size_t>(next);
  if (next != pass.key) {
    if (pass.key >= 0) pass.runEnded[static_cast<size_t>(pass.key)] = true;
    if (pass.runEnded[k] && !pass.split[k]) {
      pass.split[k] = true;
      pass.problems.push_back("the segments of key " + std::to_string(next) +
                              " do not follow one another: segment " +
                              std::to_string(pass.segment + 1) + " (" + EntryWords(entry) +
                              ") comes after another key's");
    }
    pass.key = next;
  }
  const auto s = static_cast<size_t>(pass.segment);
  layout.segFields[s] = bytes[1];
  layout.segOffsets[s] = static_cast<uint16_t>(((bytes[0] & 0xF0) << 4) | bytes[2]);
  layout.segLengths[s] = bytes[3];
  layout.segFlags[s] = 0;
  layout.segNullBytes[s] = 0;
  if (layout.segmentCounts[k]++ == 0) layout.firstSegments[k] = pass.segment;
  pass.segmentSum[k] += bytes[3] & 0x7F;
  ++pass.segment;
}

// Every key's length K, once: its segments, the address suffix of an
// alternate key, the sequence suffix when key 0 allows duplicates. Each key
// buffer holds 5 bytes more than the longest key's segments: the length
// byte and either suffix, so every key value (K + 1 bytes) fits.
void SetKeyLengths(EntryPass& pass) {
  KeyLayout& layout = pass.layout;
  layout.keyBufferSize = 0;
  for (size_t k = 0; k < kMaxKeys; ++k) {
    if (layout.segmentCounts[k] == 0) continue;
    const bool suffix = k != 0 || (layout.keyFlags[0] & KEY_DUPLICATES);
    const int32_t length = pass.segmentSum[k] + (suffix ? kSuffixLength : 0);
    layout.keyLengths[k] = static_cast<uint8_t>(std::min(length, kKeyLengthLimit));
    if (static_cast<int32_t>(k) > layout.highestKey) continue;  // after a gap: never used
    if (length > kKeyLengthLimit) {
      pass.problems.push_back("key " + std::to_string(k) + " is " + std::to_string(length) +
                              " bytes long" + (suffix ? " with its 4-byte suffix" : "") +
                              "; a key value holds at most " + std::to_string(kKeyLengthLimit) +
                              " bytes (a length byte of 255 marks a key block's end entry)");
    }
    layout.keyBufferSize = std::max(layout.keyBufferSize, 1 + pass.segmentSum[k] + kSuffixLength);
  }
  layout.keyBufferSize = std::min(layout.keyBufferSize, kMaxKeyBuffer);
}

}  // namespace

std::vector<uint8_t> KeyedFile_DescriptorTable(const uint8_t* header, const uint8_t* secondBlock) {
  if (header[HDR_DESCRIPTORS + 3] == 0) {
    // No descriptors: one segment over the key area stands for them.
    return {0x00, 0xFF, 0x00, header[HDR_KEY_AREA_LENGTH + 1], DESC_END};
  }
  std::vector<uint8_t> table(header + HDR_DESCRIPTORS, header + HDR_DESCRIPTORS_END);
  if ((header[HDR_FILE_FLAGS] & FILE_SECOND_BLOCK) && secondBlock != nullptr)
    table.insert(table.end(), secondBlock, secondBlock + kHeaderSize);
  table.push_back(DESC_END);
  return table;
}

std::vector<std::string> KeyedFile_ReadDescriptors(KeyLayout& layout,
                                                   std::span<const uint8_t> table) {
  std::vector<std::string> problems;
  layout.keyLengths.fill(0);
  layout.keyFlags.fill(0);
  layout.segmentCounts.fill(0);
  layout.firstSegments.fill(0);
  layout.autoNumberSegment = -1;

  EntryPass pass{layout, problems};
  for (size_t at = 0; at + kEntrySize <= table.size() && table[at] != DESC_END; at += kEntrySize) {
    const uint8_t* bytes = table.data() + at;
    const size_t entry = at / kEntrySize;
    if (bytes[0] == DESC_EXTENSION) {
      TakeExtension(pass, bytes, entry);
    } else if (pass.segment == kMaxSegments) {
      problems.push_back(EntryWords(entry) + " is a segment beyond the " +
                         std::to_string(kMaxSegments) + " a table holds");
      break;
    } else {
      TakeSegment(pass, bytes, entry);
    }
  }

  int32_t firstUndefined = kMaxKeys;
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (layout.segmentCounts[static_cast<size_t>(k)] == 0) {
      firstUndefined = k;
      break;
    }
  }
  if (firstUndefined == 0) problems.push_back("key 0 has no segment");
  layout.highestKey = std::max(firstUndefined - 1, 0);
  SetKeyLengths(pass);
  return problems;
}

void KeyedFile_ParseDescriptors(KeyLayout& layout, std::span<const uint8_t> table) {
  if (!KeyedFile_ReadDescriptors(layout, table).empty()) Frame_Raise(LQF_ERR_FILE_TYPE);
}
