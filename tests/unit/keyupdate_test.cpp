// keyupdate_test.cpp - changing key trees: the first entry of an empty tree,
// block splits at the insertion index clamped to a quarter of the capacity
// (3, 10 and 255 entries per block), splits running up to a new root, the
// blocks that ascending and descending inserts leave, deletions that merge
// with the right or the left neighbour, free emptied blocks and collapse the
// root, error 22 for a root without its end entry, random inserts and
// deletes against a std::set, and damaged paths that must be refused before
// anything is written.
//
// Files are built byte by byte by the fixture, changed inside header-lock
// periods (so every change is in the file when the period ends) and checked
// by reading the key blocks back from the file: counts, order, bounds, end
// entries, leaf depth, that every key block of the file is reached exactly
// once, and that the space maps agree with the blocks.
#include "keyindex/keyupdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "lqfio32.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using namespace fixture;

// ---- Files -----------------------------------------------------------------

// Key 0 over the whole key area; the key length and block size give the
// entries per block M = min(255, (B - 6) / (K + 5)).
struct Shape {
  int keyLength;
  int8_t blockSizeCode;
  int maxEntries;
};
constexpr Shape kM3{250, 0, 3};    // 1018 / 255
constexpr Shape kM7{140, 0, 7};    // 1018 / 145
constexpr Shape kM10{96, 0, 10};   // 1018 / 101
constexpr Shape kM255{8, 3, 255};  // 4090 / 13 = 314, capped by the count byte

HeaderLayout HeaderFor(const Shape& shape) {
  HeaderLayout header;
  header.keyAreaLength = static_cast<int16_t>(shape.keyLength);
  header.blockSizeCode = shape.blockSizeCode;
  for (int offset = 0; offset < shape.keyLength; offset += 127)
    header.segments.push_back({.key = 0,
                               .field = 255,
                               .offset = offset,
                               .length = std::min(127, shape.keyLength - offset)});
  return header;
}

// The record of key n (never read: only its negated address is stored).
uint32_t Rec(uint32_t n) {
  return 0x00100000u + n;
}
int32_t LeafPointer(uint32_t n) {
  return static_cast<int32_t>(0u - Rec(n));
}

// The key value of key n: length byte 4, n big-endian, zeros up to K.
Bytes Value(int k, uint32_t n) {
  Bytes value(static_cast<size_t>(k) + 1, 0);
  value[0] = 4;
  Bytes number = Be32(n);
  std::copy(number.begin(), number.end(), value.begin() + 1);
  return value;
}

struct OpenFile {
  TempDir dir;
  std::string path;
  int blockSize;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  explicit OpenFile(const KeyedFileBuilder& builder) : blockSize(builder.blockSize()) {
    path = dir.File("keys.dat");
    builder.write(path);
    value = LQF_open(path.c_str());
    if (value != -1) handle = HandleOf(value);
  }
  ~OpenFile() {
    if (value != -1) LQF_close(value);
  }
  Bytes bytes() const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// Runs `body` inside a header-lock period; returns the error raised, or 0.
template <class Body>
int32_t InPeriod(const OpenFile& file, Body&& body) {
  return RaisedBy([&] {
    FileHandle* h = Frame_CheckHandle(file.value);
    Header_Lock(h);
    body(h);
    Header_Unlock(h);
  });
}

int KeyLengthOf(const FileHandle* h) {
  return h->layout.keyLengths[0];
}

// Searches key n (not present) and inserts it there.
void InsertKey(FileHandle* h, uint32_t n) {
  const Bytes value = Value(KeyLengthOf(h), n);
  Key_Select(h, h->keyCursor, 0);
  EXPECT_EQ(Key_Search(h, h->keyCursor, value, 0), LQF_ERR_KEY)
      << "key " << n << " is already there";
  Key_Insert(h, h->keyCursor, value, LeafPointer(n));
}

// Searches key n (present) and deletes it.
void DeleteKey(FileHandle* h, uint32_t n) {
  const Bytes value = Value(KeyLengthOf(h), n);
  Key_Select(h, h->keyCursor, 0);
  if (Key_Search(h, h->keyCursor, value, 0) != LQF_ERR_OKAY) {
    ADD_FAILURE() << "key " << n << " is not there";
    return;
  }
  Key_Delete(h, h->keyCursor);
}

struct PathLevel {
  int32_t block;
  int32_t index;
  bool operator==(const PathLevel&) const = default;
};
std::vector<PathLevel> CurrentPath(const FileHandle* h) {
  const KeyCursor& cursor = h->keyCursor;
  std::vector<PathLevel> path;
  for (int32_t level = 0; level < cursor.pathDepth && level < 16; ++level)
    path.push_back({cursor.pathBlocks[static_cast<size_t>(level)],
                    cursor.pathIndexes[static_cast<size_t>(level)]});
  return path;
}

// ---- Reading the tree back from the file -----------------------------------

struct Disk {
  Bytes bytes;
  int blockSize;
  int keyLength;

  uint32_t root() const { return Get32(bytes, 40); }
  uint32_t endAddress() const { return Get32(bytes, 32); }
  // The block's image, or null when it lies outside the file.
  const uint8_t* block(uint32_t address) const {
    if (address < 512) return nullptr;
    const BlockPlace place = Block_Place(blockSize, address);
    if (place.segment != 0 || place.slot != 0 ||
        place.offset + static_cast<size_t>(blockSize) > bytes.size())
      return nullptr;
    return bytes.data() + place.offset;
  }
  size_t entrySize() const { return static_cast<size_t>(keyLength) + 5; }
  const uint8_t* entry(uint32_t address, int i) const {
    return block(address) + 6 + static_cast<size_t>(i) * entrySize();
  }
};

Disk ReadDisk(const OpenFile& file, int keyLength) {
  return Disk{file.bytes(), file.blockSize, keyLength};
}

bool IsEnd(const uint8_t* value, int k) {
  return std::all_of(value, value + k + 1, [](uint8_t b) { return b == 0xFF; });
}
// Compares two key values: K bytes, then the length byte.
int Compare(const uint8_t* a, const uint8_t* b, int k) {
  int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(k));
  return bytes != 0 ? bytes : static_cast<int>(a[0]) - static_cast<int>(b[0]);
}
// Whether a value is the value of a test key, which it then names.
std::optional<uint32_t> KeyOf(const uint8_t* value, int k) {
  const uint32_t n = Bytes_Get32(value + 1);
  const Bytes expected = Value(k, n);
  if (!std::equal(expected.begin(), expected.end(), value)) return std::nullopt;
  return n;
}

// Everything a walk of the tree from the root found, and what was wrong.
struct Walk {
  std::vector<uint32_t> keys;                 // leaf keys in order, end entry left out
  std::vector<std::vector<uint32_t>> levels;  // blocks per level, root first, left to right
  std::map<uint32_t, int> counts;             // entries per block
  std::set<uint32_t> blocks;
  int leafLevel = -1;
  std::vector<std::string> problems;
};

void WalkBlock(const Disk& disk, int maxEntries, uint32_t address, int level, const uint8_t* lower,
               const uint8_t* upper, bool rightmost, Walk& walk) {
  const int k = disk.keyLength;
  auto problem = [&](const std::string& text) {
    walk.problems.push_back("block " + std::to_string(address) + ": " + text);
  };
  if (level >= 16) return problem("below 16 levels");
  const uint8_t* image = disk.block(address);
  if (image == nullptr) return problem("outside the file");
  if (!walk.blocks.insert(address).second) return problem("reached twice");
  if (walk.levels.size() <= static_cast<size_t>(level)) walk.levels.resize(level + 1u);
  walk.levels[static_cast<size_t>(level)].push_back(address);
  if (image[0] != kTypeKey) return problem("not a key block");
  if (Bytes_Get32(image + 1) != address) problem("wrong own address");
  const int count = image[5];
  walk.counts[address] = count;
  if (count > maxEntries) return problem("count above M");
  if (count == 0 && maxEntries >= 4) problem("no entries");
  const size_t used = 6 + static_cast<size_t>(count) * disk.entrySize();
  if (!std::all_of(image + used, image + disk.blockSize, [](uint8_t b) { return b == 0; }))
    problem("bytes after the entries are not zero");

  const bool internal = count > 0 && static_cast<int32_t>(Bytes_Get32(disk.entry(address, 0))) > 0;
  if (!internal) {
    if (walk.leafLevel == -1) walk.leafLevel = level;
    if (walk.leafLevel != level) problem("leaf at another depth");
  }
  const uint8_t* below = lower;
  for (int i = 0; i < count; ++i) {
    const uint8_t* entry = disk.entry(address, i);
    const int32_t pointer = static_cast<int32_t>(Bytes_Get32(entry));
    const uint8_t* value = entry + 4;
    const bool end = IsEnd(value, k);
    const std::string at = "entry " + std::to_string(i) + ": ";
    if (end != (rightmost && i == count - 1)) problem(at + "end entry out of place");
    if (i > 0 && Compare(disk.entry(address, i - 1) + 4, value, k) >= 0)
      problem(at + "not ascending");
    if (!end && lower != nullptr && Compare(value, lower, k) <= 0)
      problem(at + "not above the bound before its subtree");
    if (!end && upper != nullptr && Compare(value, upper, k) > 0)
      problem(at + "above its subtree's bound");
    if (internal) {
      if (pointer <= 0) {
        problem(at + "record pointer in an internal block");
        continue;
      }
      WalkBlock(disk, maxEntries, static_cast<uint32_t>(pointer), level + 1, below,
                end ? upper : value, rightmost && i == count - 1, walk);
      below = value;
    } else if (end) {
      if (pointer != 0) problem(at + "end entry of a leaf with a pointer");
    } else {
      const std::optional<uint32_t> n = KeyOf(value, k);
      if (!n || pointer != LeafPointer(*n)) {
        problem(at + "not a test key with its record");
        continue;
      }
      walk.keys.push_back(*n);
    }
  }
}

// Walks key 0's tree of the file and checks it: the walk found no problem,
// its keys are `expected`, every key block of the file belongs to the tree,
// and the space maps agree with the blocks.
Walk CheckTree(const OpenFile& file, const Shape& shape, const std::vector<uint32_t>& expected) {
  const Disk disk = ReadDisk(file, shape.keyLength);
  Walk walk;
  if (disk.root() != 0)
    WalkBlock(disk, shape.maxEntries, disk.root(), 0, nullptr, nullptr, true, walk);
  std::string problems;
  for (const std::string& p : walk.problems) problems += p + "\n";
  EXPECT_TRUE(walk.problems.empty()) << problems;
  EXPECT_EQ(walk.keys, expected);

  std::set<uint32_t> keyBlocks;
  for (uint32_t a = 512; a < disk.endAddress(); a += static_cast<uint32_t>(disk.blockSize)) {
    const uint8_t* image = disk.block(a);
    if (image != nullptr && image[0] == kTypeKey) keyBlocks.insert(a);
  }
  EXPECT_EQ(keyBlocks, walk.blocks) << "key blocks of the file outside the tree, or missing";

  const std::vector<std::string> maps = Map_Disagreements(file.path);
  std::string all;
  for (const std::string& m : maps) all += m + "\n";
  EXPECT_TRUE(maps.empty()) << all;
  return walk;
}

// The keys of the tree in the order Key_Step visits them from no position.
std::vector<uint32_t> StepAll(FileHandle* h, size_t limit) {
  std::fill(h->positionKey, h->positionKey + h->layout.keyBufferSize, 0);
  h->positionKey[0] = 0xFF;
  std::vector<uint32_t> keys;
  const size_t size = static_cast<size_t>(KeyLengthOf(h)) + 1;
  while (keys.size() <= limit) {
    int32_t result = -1;
    const int32_t raised = RaisedBy([&] {
      Key_Select(h, h->keyCursor, 0);
      result = Key_Step(h, h->keyCursor, 1);
    });
    EXPECT_EQ(raised, 0);
    if (raised != 0 || result != LQF_ERR_OKAY) break;
    keys.push_back(Bytes_Get32(h->foundKey + 1));
    std::memcpy(h->positionKey, h->foundKey, size);
  }
  return keys;
}

// ---- Trees described in text -----------------------------------------------
//
// A block is a list of entries: "10" a leaf entry of key 10 (its record
// Rec(10)), "30:A" an internal entry with bound 30 over block A, "END" the
// end entry of the rightmost leaf, "END:C" an internal end entry over C.

struct BlockText {
  std::string name;
  std::string entries;
};

std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// Adds the blocks (children before their parents); the last is key 0's root.
std::map<std::string, uint32_t> BuildTree(KeyedFileBuilder& builder,
                                          const std::vector<BlockText>& blocks) {
  std::map<std::string, uint32_t> addresses;
  for (const BlockText& block : blocks) {
    std::vector<KeyEntry> entries;
    for (const std::string& token : Tokens(block.entries)) {
      const size_t colon = token.find(':');
      const std::string key = token.substr(0, colon);
      const uint32_t child = colon == std::string::npos ? 0 : addresses.at(token.substr(colon + 1));
      if (key == "END") {
        entries.push_back(EndEntry(child));
      } else {
        const uint32_t n = static_cast<uint32_t>(std::stoul(key));
        entries.push_back(child != 0 ? Branch(child, Be32(n)) : Leaf(Rec(n), Be32(n)));
      }
    }
    addresses[block.name] = builder.addKeyBlock(0, entries);
  }
  builder.header().keyRoots[0] = addresses.at(blocks.back().name);
  return addresses;
}

// "from to": the keys from..to, as text.
std::string Range(uint32_t from, uint32_t to) {
  std::string text;
  for (uint32_t n = from; n <= to; ++n) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}

// The tree as text, one line "name = entries" per block, breadth first from
// the root. Blocks not in `names` are named new1, new2 ... in that order.
std::vector<std::string> Describe(const Disk& disk, std::map<uint32_t, std::string> names) {
  std::vector<std::string> lines;
  if (disk.root() == 0) return lines;
  int fresh = 0;
  auto nameOf = [&](uint32_t address) {
    auto found = names.find(address);
    if (found != names.end()) return found->second;
    return names[address] = "new" + std::to_string(++fresh);
  };
  std::vector<uint32_t> queue{disk.root()};
  std::set<uint32_t> seen{disk.root()};
  for (size_t next = 0; next < queue.size() && next < 1000; ++next) {
    const uint32_t address = queue[next];
    std::string line = nameOf(address) + " =";
    const uint8_t* image = disk.block(address);
    if (image == nullptr || image[0] != kTypeKey) {
      lines.push_back(line + " (not a key block)");
      continue;
    }
    for (int i = 0;
         i < image[5] && 6 + (i + 1) * disk.entrySize() <= static_cast<size_t>(disk.blockSize);
         ++i) {
      const uint8_t* entry = disk.entry(address, i);
      const int32_t pointer = static_cast<int32_t>(Bytes_Get32(entry));
      const std::optional<uint32_t> n = KeyOf(entry + 4, disk.keyLength);
      std::string text = IsEnd(entry + 4, disk.keyLength) ? "END" : n ? std::to_string(*n) : "?";
      if (pointer > 0) {
        text += ":" + nameOf(static_cast<uint32_t>(pointer));
        if (seen.insert(static_cast<uint32_t>(pointer)).second)
          queue.push_back(static_cast<uint32_t>(pointer));
      } else if (pointer != 0 && (!n || pointer != LeafPointer(*n))) {
        text += "!record";
      }
      line += " " + text;
    }
    lines.push_back(line);
  }
  return lines;
}

std::map<uint32_t, std::string> NamesOf(const std::map<std::string, uint32_t>& addresses) {
  std::map<uint32_t, std::string> names;
  for (const auto& [name, address] : addresses) names[address] = name;
  return names;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// ---- Insertion ---------------------------------------------------------------

TEST(KeyUpdateTest, FirstInsertCreatesARootLeafEndingInTheEndEntry) {
  KeyedFileBuilder builder(HeaderFor(kM10));
  OpenFile file(builder);
  ASSERT_NE(file.handle, nullptr);
  std::vector<PathLevel> path;
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       InsertKey(h, 40);
                       path = CurrentPath(h);
                     }),
            0);

  const Disk disk = ReadDisk(file, kM10.keyLength);
  ASSERT_NE(disk.root(), 0u);
  EXPECT_EQ(Lines(Describe(disk, {{disk.root(), "root"}})), "root = 40 END\n");
  EXPECT_EQ(path, (std::vector<PathLevel>{{static_cast<int32_t>(disk.root()), 0}}));
  CheckTree(file, kM10, {40});
}

struct SplitCase {
  Shape shape;
  int index;  // insertion index in the full root leaf
  int moved;  // entries moved to the new block
};

TEST(KeyUpdateTest, FullBlockSplitsAtTheInsertionIndexClampedToAQuarter) {
  const SplitCase cases[] = {
      {kM3, 0, 1},     {kM3, 1, 1},     {kM3, 2, 2},       {kM10, 0, 3},      {kM10, 3, 3},
      {kM10, 4, 4},    {kM10, 6, 6},    {kM10, 7, 7},      {kM10, 9, 7},      {kM255, 0, 64},
      {kM255, 64, 64}, {kM255, 65, 65}, {kM255, 190, 190}, {kM255, 191, 191}, {kM255, 254, 191},
  };
  for (const SplitCase& c : cases) {
    const int m = c.shape.maxEntries;
    SCOPED_TRACE("M " + std::to_string(m) + ", index " + std::to_string(c.index));
    // A root leaf of M - 1 keys 10, 20 ... and the end entry: full.
    KeyedFileBuilder builder(HeaderFor(c.shape));
    std::vector<KeyEntry> leaf;
    for (int i = 1; i < m; ++i) leaf.push_back(Leaf(Rec(10u * i), Be32(10u * i)));
    const uint32_t old = builder.addKeyTree(0, {leaf}).root;
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    ASSERT_EQ(RaisedBy([&] { Key_Select(file.handle, file.handle->keyCursor, 0); }), 0);
    ASSERT_EQ(file.handle->keyCursor.maxEntries, m);

    // The new key lands at the index: after the keys below it.
    const uint32_t added = 10u * static_cast<uint32_t>(c.index) + 5;
    std::vector<PathLevel> path;
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         InsertKey(h, added);
                         path = CurrentPath(h);
                       }),
              0);

    // Expected: N holds the keys 10 .. 10*moved, T (at the old address) the
    // rest and the end entry; the new key in N when its index is below moved.
    std::vector<uint32_t> lower, upper;
    for (int i = 1; i < m; ++i) (i <= c.moved ? lower : upper).push_back(10u * i);
    (c.index < c.moved ? lower : upper).push_back(added);
    std::sort(lower.begin(), lower.end());
    std::sort(upper.begin(), upper.end());
    auto text = [](const std::vector<uint32_t>& keys) {
      std::string t;
      for (uint32_t n : keys) t += " " + std::to_string(n);
      return t;
    };
    const Disk disk = ReadDisk(file, c.shape.keyLength);
    const std::string separator = std::to_string(10 * c.moved);
    EXPECT_EQ(Lines(Describe(disk, {{old, "T"}})), "new1 = " + separator +
                                                       ":new2 END:T\nnew2 =" + text(lower) +
                                                       "\nT =" + text(upper) + " END\n");
    const Walk walk = CheckTree(file, c.shape, [&] {
      std::vector<uint32_t> all = lower;
      all.insert(all.end(), upper.begin(), upper.end());
      return all;
    }());
    ASSERT_EQ(walk.levels.size(), 2u);
    // The path: the separator at index 0 of the new root, then the entry.
    const uint32_t n = walk.levels[1][0];
    const bool inLower = c.index < c.moved;
    EXPECT_EQ(path, (std::vector<PathLevel>{{static_cast<int32_t>(disk.root()), 0},
                                            {static_cast<int32_t>(inLower ? n : old),
                                             inLower ? c.index : c.index - c.moved}}));
  }
}

TEST(KeyUpdateTest, SplitsRunUpToANewRoot) {
  // Three entries per block; the root and its last leaf are full.
  KeyedFileBuilder builder(HeaderFor(kM3));
  const auto at = BuildTree(
      builder, {{"A", "5 10"}, {"B", "15 20"}, {"C", "25 30 END"}, {"R", "10:A 20:B END:C"}});
  OpenFile file(builder);
  ASSERT_NE(file.handle, nullptr);
  std::vector<PathLevel> path;
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       InsertKey(h, 27);  // index 1 of C
                       path = CurrentPath(h);
                     }),
            0);

  // C: 1 entry (25) moves out, 27 goes to C's front. R: the separator 25 at
  // index 2 moves 2 entries out; it goes to R's front. A new root over both.
  const Disk disk = ReadDisk(file, kM3.keyLength);
  EXPECT_EQ(Lines(Describe(disk, NamesOf(at))),
            "new1 = 20:new2 END:R\n"
            "new2 = 10:A 20:B\n"
            "R = 25:new3 END:C\n"
            "A = 5 10\n"
            "B = 15 20\n"
            "new3 = 25\n"
            "C = 27 30 END\n");
  CheckTree(file, kM3, {5, 10, 15, 20, 25, 27, 30});
  // Where the entry and the separators went, one level more than before.
  EXPECT_EQ(path, (std::vector<PathLevel>{{static_cast<int32_t>(disk.root()), 0},
                                          {static_cast<int32_t>(at.at("R")), 0},
                                          {static_cast<int32_t>(at.at("C")), 0}}));
}

TEST(KeyUpdateTest, AscendingAndDescendingInsertsLeaveBlocksOfThreeQuarters) {
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    KeyedFileBuilder builder(HeaderFor(kM10));
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         for (uint32_t i = 1; i <= 1000; ++i)
                           InsertKey(h, ascending ? i : 1001 - i);
                       }),
              0);

    std::vector<uint32_t> all(1000);
    for (uint32_t i = 0; i < 1000; ++i) all[i] = i + 1;
    const Walk walk = CheckTree(file, kM10, all);
    ASSERT_GE(walk.levels.size(), 3u);
    // Every block below the root holds 7 entries (M - Q), except the one
    // that kept receiving the inserts: the last of its level when ascending,
    // the first when descending.
    for (size_t level = 1; level < walk.levels.size(); ++level) {
      const std::vector<uint32_t>& blocks = walk.levels[level];
      ASSERT_GE(blocks.size(), 2u);
      for (size_t b = 0; b < blocks.size(); ++b) {
        if (b == (ascending ? blocks.size() - 1 : 0)) continue;
        EXPECT_EQ(walk.counts.at(blocks[b]), 7) << "level " << level << ", block " << b;
      }
    }
    EXPECT_EQ(StepAll(file.handle, 1000), all);
  }
}

// ---- Deletion ----------------------------------------------------------------

struct DeleteCase {
  const char* name;
  Shape shape;
  std::vector<BlockText> before;  // children first, root last
  std::vector<uint32_t> remove;   // keys deleted, in order
  std::string after;              // Describe's lines
  std::vector<std::string> freed;
  int32_t raised;
};

TEST(KeyUpdateTest, DeletionMergesFreesAndCollapsesAsBlocksEmpty) {
  const std::string ten = Range(41, 50);
  const DeleteCase cases[] = {
      {"a leaf of 3 keeps 2 (threshold 2)",
       kM10,
       {{"A", "10 20 30"}, {"B", "40 50 60"}, {"C", "70 80 END"}, {"R", "30:A 60:B END:C"}},
       {20},
       "R = 30:A 60:B END:C\nA = 10 30\nB = 40 50 60\nC = 70 80 END\n",
       {},
       0},
      {"a leaf down to 1 merges into its right neighbour's address",
       kM10,
       {{"A", "10 20 30"}, {"B", "40 50 60"}, {"C", "70 80 END"}, {"R", "30:A 60:B END:C"}},
       {20, 10},
       "R = 60:B END:C\nB = 30 40 50 60\nC = 70 80 END\n",
       {"A"},
       0},
      {"1 and 9 make 10 at the right leaf",
       kM10,
       {{"A", "10 20"}, {"B", Range(31, 39)}, {"C", "70 END"}, {"R", "20:A 39:B END:C"}},
       {20},
       "R = 39:B END:C\nB = 10 " + Range(31, 39) + "\nC = 70 END\n",
       {"A"},
       0},
      {"right neighbour full: merged with the left one at the underfull block's address",
       kM10,
       {{"L", "10 20"}, {"U", "30 40"}, {"F", ten}, {"C", "90 END"}, {"R", "20:L 40:U 50:F END:C"}},
       {30},
       "R = 40:U 50:F END:C\nU = 10 20 40\nF = " + ten + "\nC = 90 END\n",
       {"L"},
       0},
      {"neither neighbour fits: the block stays underfull",
       kM10,
       {{"L", Range(1, 10)},
        {"U", "20 30"},
        {"F", ten},
        {"C", "90 END"},
        {"R", "10:L 30:U 50:F END:C"}},
       {20},
       "R = 10:L 30:U 50:F END:C\nL = " + Range(1, 10) + "\nU = 30\nF = " + ten + "\nC = 90 END\n",
       {},
       0},
      {"last child merges with its left neighbour, keeps the end entry, and the root collapses",
       kM10,
       {{"A", "10 20 30"}, {"C", "40 END"}, {"R", "30:A END:C"}},
       {40},
       "C = 10 20 30 END\n",
       {"A", "R"},
       0},
      {"last child without room in its left neighbour stays",
       kM10,
       {{"A", Range(1, 10)}, {"C", "40 END"}, {"R", "10:A END:C"}},
       {40},
       "R = 10:A END:C\nA = " + Range(1, 10) + "\nC = END\n",
       {},
       0},
      {"an emptied block without neighbours is freed, and the emptying runs up to the root",
       kM10,
       {{"L1", "10"},
        {"P1", "10:L1"},
        {"L2", "20 30"},
        {"L3", "40 END"},
        {"P2", "30:L2 END:L3"},
        {"R", "10:P1 END:P2"}},
       {10},
       "P2 = 30:L2 END:L3\nL2 = 20 30\nL3 = 40 END\n",
       {"L1", "P1", "R"},
       0},
      {"M 255: a leaf of 64 keeps 63",
       kM255,
       {{"A", Range(1, 64)}, {"B", Range(100, 150)}, {"C", "200 END"}, {"R", "64:A 150:B END:C"}},
       {1},
       "R = 64:A 150:B END:C\nA = " + Range(2, 64) + "\nB = " + Range(100, 150) + "\nC = 200 END\n",
       {},
       0},
      {"M 255: a leaf of 63 merges",
       kM255,
       {{"A", Range(1, 63)}, {"B", Range(100, 150)}, {"C", "200 END"}, {"R", "63:A 150:B END:C"}},
       {1},
       "R = 150:B END:C\nB = " + Range(2, 63) + " " + Range(100, 150) + "\nC = 200 END\n",
       {"A"},
       0},
      // A root without its end entry is damage: the deletion fails, and what
      // it changed before it found out is taken back with the period.
      {"a root leaf left with one entry that is not the end entry",
       kM10,
       {{"R", "10 20"}},
       {10},
       "R = 10 20\n",
       {},
       LQF_ERR_NO_EOF},
      {"a root left with one bound after a merge",
       kM10,
       {{"A", "10 30"}, {"B", "40 50 60"}, {"R", "30:A 60:B"}},
       {10},
       "R = 30:A 60:B\nA = 10 30\nB = 40 50 60\n",
       {},
       LQF_ERR_NO_EOF},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(HeaderFor(c.shape));
    const auto at = BuildTree(builder, c.before);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    const int32_t raised = InPeriod(file, [&](FileHandle* h) {
      for (uint32_t n : c.remove) DeleteKey(h, n);
    });
    EXPECT_EQ(raised, c.raised);

    const Disk disk = ReadDisk(file, c.shape.keyLength);
    EXPECT_EQ(Lines(Describe(disk, NamesOf(at))), c.after);
    for (const std::string& name : c.freed) {
      const uint8_t* image = disk.block(at.at(name));
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image[0], kTypeFree) << name << " is not freed";
    }
    if (c.raised != 0) continue;
    // The keys left, in order, in a tree that keeps every invariant.
    std::vector<uint32_t> keys;
    for (const BlockText& block : c.before)
      for (const std::string& token : Tokens(block.entries))
        if (token.find(':') == std::string::npos && token != "END")
          keys.push_back(static_cast<uint32_t>(std::stoul(token)));
    for (uint32_t n : c.remove) keys.erase(std::find(keys.begin(), keys.end(), n));
    std::sort(keys.begin(), keys.end());
    CheckTree(file, c.shape, keys);
  }
}

TEST(KeyUpdateTest, EmptiedInternalBlockMergedLeftKeepsItsKeyRangeReachable) {
  // U, an internal block under a parent that is not on the rightmost path,
  // loses its only child. Merged with its left neighbour L, U's address holds
  // L's entries, whose last bound (20) lies below U's bound (40).
  KeyedFileBuilder builder(HeaderFor(kM10));
  const auto at = BuildTree(builder, {{"A1", "5 10"},
                                      {"A2", "15 20"},
                                      {"B", "40"},
                                      {"C", "60 END"},
                                      {"L", "10:A1 20:A2"},
                                      {"U", "40:B"},
                                      {"Z", "END:C"},
                                      {"Q", "20:L 40:U"},
                                      {"Y", "END:Z"},
                                      {"R", "40:Q END:Y"}});
  OpenFile file(builder);
  ASSERT_NE(file.handle, nullptr);
  ASSERT_EQ(InPeriod(file, [&](FileHandle* h) { DeleteKey(h, 40); }), 0);

  // The last bound of the merged block is raised to 40, so that a key
  // between 20 and 40 still leads down to a leaf.
  EXPECT_EQ(Lines(Describe(ReadDisk(file, kM10.keyLength), NamesOf(at))),
            "Y = 40:U END:Z\n"
            "U = 10:A1 40:A2\n"
            "Z = END:C\n"
            "A1 = 5 10\n"
            "A2 = 15 20\n"
            "C = 60 END\n");
  CheckTree(file, kM10, {5, 10, 15, 20, 60});

  ASSERT_EQ(InPeriod(file, [&](FileHandle* h) { InsertKey(h, 30); }), 0);
  const Walk walk = CheckTree(file, kM10, {5, 10, 15, 20, 30, 60});
  EXPECT_EQ(walk.counts.at(at.at("A2")), 3);
}

TEST(KeyUpdateTest, MergeHandsTheMergedBufferTheRightBlocksAddress) {
  KeyedFileBuilder builder(HeaderFor(kM10));
  const auto at = BuildTree(
      builder, {{"A", "10 30"}, {"B", "40 50 60"}, {"C", "70 80 END"}, {"R", "30:A 60:B END:C"}});
  const int32_t a = static_cast<int32_t>(at.at("A"));
  const int32_t b = static_cast<int32_t>(at.at("B"));
  OpenFile file(builder);
  ASSERT_NE(file.handle, nullptr);
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       Key_Select(h, h->keyCursor, 0);
                       ASSERT_EQ(Key_Search(h, h->keyCursor, Value(kM10.keyLength, 10), 0), 0);
                       CacheBuffer* holdingA = Cache_Peek(h, a);
                       ASSERT_NE(holdingA, nullptr);
                       Key_Delete(h, h->keyCursor);
                       // A's buffer now carries B, with the merged entries.
                       EXPECT_EQ(Cache_Peek(h, b), holdingA);
                       EXPECT_EQ(Bytes_Get32(holdingA->image.data() + 1), static_cast<uint32_t>(b));
                       EXPECT_EQ(holdingA->fileOffset,
                                 static_cast<int32_t>(Block_Place(file.blockSize, b).offset));
                       EXPECT_EQ(holdingA->image[5], 4);
                       EXPECT_EQ(holdingA->dirty, 1);
                       // B's old buffer carries A, freed.
                       CacheBuffer* holdingOld = Cache_Peek(h, a);
                       ASSERT_NE(holdingOld, nullptr);
                       EXPECT_NE(holdingOld, holdingA);
                       EXPECT_EQ(holdingOld->image[0], BLOCK_FREE);
                       EXPECT_EQ(Bytes_Get32(holdingOld->image.data() + 1),
                                 static_cast<uint32_t>(a));
                     }),
            0);
  const Disk disk = ReadDisk(file, kM10.keyLength);
  EXPECT_EQ(Lines(Describe(disk, NamesOf(at))), "R = 60:B END:C\nB = 30 40 50 60\nC = 70 80 END\n");
  CheckTree(file, kM10, {30, 40, 50, 60, 70, 80});
}

TEST(KeyUpdateTest, DeletingTheLastEntryDropsTheRootFromEightEntriesPerBlock) {
  for (const Shape& shape : {kM10, kM7}) {
    const bool dropped = shape.maxEntries >= 8;
    SCOPED_TRACE("M " + std::to_string(shape.maxEntries));
    KeyedFileBuilder builder(HeaderFor(shape));
    const auto at = BuildTree(builder, {{"R", "10 END"}});
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    ASSERT_EQ(InPeriod(file, [&](FileHandle* h) { DeleteKey(h, 10); }), 0);

    Disk disk = ReadDisk(file, shape.keyLength);
    if (dropped) {
      EXPECT_EQ(disk.root(), 0u);
      EXPECT_EQ(disk.block(at.at("R"))[0], kTypeFree);
    } else {
      EXPECT_EQ(Lines(Describe(disk, NamesOf(at))), "R = END\n");
    }
    CheckTree(file, shape, {});

    // A search finds the tree empty, or stands on the end entry.
    FileHandle* h = file.handle;
    int32_t result = -1;
    ASSERT_EQ(RaisedBy([&] {
                Key_Select(h, h->keyCursor, 0);
                result = Key_Search(h, h->keyCursor, Value(shape.keyLength, 10), 0);
              }),
              0);
    EXPECT_EQ(result, LQF_ERR_KEY);
    EXPECT_EQ(h->keyCursor.pathDepth, dropped ? 0 : 1);
    EXPECT_EQ(h->keyCursor.foundAddress, 0);
    EXPECT_EQ(StepAll(h, 10), std::vector<uint32_t>{});

    // The next insertion starts again from there.
    ASSERT_EQ(InPeriod(file, [&](FileHandle* h2) { InsertKey(h2, 20); }), 0);
    disk = ReadDisk(file, shape.keyLength);
    EXPECT_EQ(Lines(Describe(disk, {{disk.root(), "root"}})), "root = 20 END\n");
    CheckTree(file, shape, {20});
  }
}

// ---- Random sequences --------------------------------------------------------

struct RandomCase {
  Shape shape;
  uint32_t keys;  // keys are drawn from 1 .. keys
  int rounds;     // rounds of 100 changes while growing
  size_t levels;  // levels the tree reaches at least
};

TEST(KeyUpdateTest, RandomInsertsAndDeletesKeepTheTreeEqualToASet) {
  const RandomCase cases[] = {
      {kM3, 300, 8, 4}, {kM7, 1500, 20, 3}, {kM10, 3000, 25, 3}, {kM255, 3000, 25, 2}};
  for (const RandomCase& c : cases) {
    SCOPED_TRACE("M " + std::to_string(c.shape.maxEntries));
    KeyedFileBuilder builder(HeaderFor(c.shape));
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    std::mt19937 random(20240611u + static_cast<uint32_t>(c.shape.maxEntries));
    std::set<uint32_t> present;
    std::vector<uint32_t> order;  // the same keys, for drawing one

    auto change = [&](FileHandle* h, bool insert) {
      if (insert && present.size() < c.keys) {
        uint32_t n;
        do n = 1 + static_cast<uint32_t>(random() % c.keys);
        while (present.count(n) != 0);
        InsertKey(h, n);
        present.insert(n);
        order.push_back(n);
      } else if (!order.empty()) {
        const size_t i = random() % order.size();
        const uint32_t n = order[i];
        order[i] = order.back();
        order.pop_back();
        DeleteKey(h, n);
        present.erase(n);
      }
    };
    // Grows with three inserts in four changes, then shrinks with one in
    // four until nothing is left; the tree is checked after every round.
    size_t deepest = 0;
    for (int round = 0; round < c.rounds * 3 && !(round >= c.rounds && present.empty()); ++round) {
      const bool growing = round < c.rounds;
      ASSERT_EQ(InPeriod(file,
                         [&](FileHandle* h) {
                           for (int i = 0; i < 100; ++i)
                             change(h, random() % 4 < (growing ? 3u : 1u));
                         }),
                0)
          << "round " << round;
      SCOPED_TRACE("round " + std::to_string(round));
      const Walk walk =
          CheckTree(file, c.shape, std::vector<uint32_t>(present.begin(), present.end()));
      deepest = std::max(deepest, walk.levels.size());
      if (::testing::Test::HasFailure()) return;
      if (round == c.rounds - 1) {
        EXPECT_EQ(StepAll(file.handle, present.size()),
                  std::vector<uint32_t>(present.begin(), present.end()));
      }
    }
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         while (!order.empty()) change(h, false);
                       }),
              0);
    EXPECT_GE(deepest, c.levels);
    CheckTree(file, c.shape, {});
    // Empty: from 8 entries per block on, the root is gone; below, the root
    // stays with its end entry.
    const Disk disk = ReadDisk(file, c.shape.keyLength);
    EXPECT_EQ(disk.root() == 0, c.shape.maxEntries >= 8);
    EXPECT_EQ(StepAll(file.handle, 10), std::vector<uint32_t>{});
  }
}

// ---- Damaged paths -------------------------------------------------------------

enum class Op { Insert, Delete };

struct DamageCase {
  const char* name;
  Op op;
  // Builds the file; returns the blocks by name.
  std::function<std::map<std::string, uint32_t>(KeyedFileBuilder&)> build;
  // Sets the path inside the period (after a search, or by hand).
  std::function<void(FileHandle*, KeyCursor&, const std::map<std::string, uint32_t>&)> path;
};

std::map<std::string, uint32_t> Usual(KeyedFileBuilder& builder) {
  return BuildTree(
      builder,
      {{"A", "10 20 30"}, {"B", "40 50 60"}, {"C", "70 80 END"}, {"R", "30:A 60:B END:C"}});
}

// A path set by hand: (block name, index) per level.
auto HandPath(std::vector<std::pair<std::string, int32_t>> levels) {
  return [levels](FileHandle*, KeyCursor& cursor, const std::map<std::string, uint32_t>& at) {
    cursor.pathDepth = static_cast<int32_t>(levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      cursor.pathBlocks[i] =
          levels[i].first == "map" ? 512 : static_cast<int32_t>(at.at(levels[i].first));
      cursor.pathIndexes[i] = levels[i].second;
    }
  };
}

TEST(KeyUpdateTest, DamagedPathIsRefusedBeforeAnythingIsWritten) {
  // The root's first entry points back to the root: a search for 10 goes
  // round until it has recorded 16 levels.
  auto loop = [](KeyedFileBuilder& builder) {
    const uint32_t root = builder.reserveBlock();
    const uint32_t leaf = builder.addKeyBlock(0, {Leaf(Rec(30), Be32(30)), EndEntry()});
    builder.setBlock(root, KeyBlock_Image(root, builder.blockSize(), kM10.keyLength,
                                          {Branch(root, Be32(20)), EndEntry(leaf)}));
    builder.header().keyRoots[0] = root;
    return std::map<std::string, uint32_t>{{"R", root}, {"L", leaf}};
  };
  auto searchLoop = [](FileHandle* h, KeyCursor& cursor, const std::map<std::string, uint32_t>&) {
    EXPECT_EQ(Key_Search(h, cursor, Value(kM10.keyLength, 10), 0), LQF_ERR_KEY);
    EXPECT_EQ(cursor.pathDepth, 16);
  };
  // A leaf whose count claims 11 entries.
  auto overfull = [](KeyedFileBuilder& builder) {
    auto at = Usual(builder);
    builder.block(at.at("A"))[5] = 11;
    return at;
  };
  // The root's first entry points to the space map block at 512, which the
  // cache holds (as after any allocation): a fetch that hits it checks no
  // type.
  auto overMap = [](KeyedFileBuilder& builder) {
    const uint32_t leaf = builder.addKeyBlock(0, {Leaf(Rec(30), Be32(30)), EndEntry()});
    builder.header().keyRoots[0] = builder.addKeyBlock(0, {Branch(512, Be32(20)), EndEntry(leaf)});
    return std::map<std::string, uint32_t>{{"R", builder.header().keyRoots[0]}};
  };
  auto mapCached = [](FileHandle* h, KeyCursor& cursor, const std::map<std::string, uint32_t>& at) {
    Cache_Fetch(h, 512, BLOCK_SPACE_MAP);
    HandPath({{"R", 0}, {"map", 0}})(h, cursor, at);
  };

  const DamageCase cases[] = {
      {"insert on a path of 16 levels", Op::Insert, loop, searchLoop},
      {"delete on a path of 16 levels", Op::Delete, loop, searchLoop},
      {"insert into a leaf counting more than M", Op::Insert, overfull,
       HandPath({{"R", 0}, {"A", 1}})},
      {"delete from a leaf counting more than M", Op::Delete, overfull,
       HandPath({{"R", 0}, {"A", 1}})},
      {"insert past the leaf's count", Op::Insert, Usual, HandPath({{"R", 0}, {"A", 4}})},
      {"delete at the leaf's count", Op::Delete, Usual, HandPath({{"R", 0}, {"A", 3}})},
      {"negative index above the leaf", Op::Delete, Usual, HandPath({{"R", -1}, {"A", 0}})},
      {"upper entry pointing to another block", Op::Insert, Usual, HandPath({{"R", 0}, {"B", 0}})},
      {"path starting below the root", Op::Delete, Usual, HandPath({{"A", 0}})},
      {"empty path on a tree that is not empty", Op::Insert, Usual, HandPath({})},
      {"empty path to delete on", Op::Delete, Usual, HandPath({})},
      {"insert into the space map block", Op::Insert, overMap, mapCached},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(HeaderFor(kM10));
    const auto at = c.build(builder);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    const Bytes before = file.bytes();
    const int32_t raised = InPeriod(file, [&](FileHandle* h) {
      Key_Select(h, h->keyCursor, 0);
      c.path(h, h->keyCursor, at);
      if (c.op == Op::Insert)
        Key_Insert(h, h->keyCursor, Value(kM10.keyLength, 15), LeafPointer(15));
      else
        Key_Delete(h, h->keyCursor);
    });
    EXPECT_EQ(raised, LQF_ERR_KEY_ADDRESS);
    EXPECT_TRUE(file.bytes() == before) << "the file changed";
  }
}

}  // namespace
