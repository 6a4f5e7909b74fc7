// keysearch_test.cpp - the search in key trees of files built byte by byte:
// key selection, searches landing on, between, before and after entries in
// two- and three-level trees, the continuation past a leaf whose bound lies
// above its keys, the test for a value with and without its suffix, steps
// across leaves in both directions, and damaged trees that must end with an
// error instead of a crash or an endless walk.
#include "keyindex/keysearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using namespace fixture;

constexpr int kBlock = 1024;

// A record address for the leaf entry of key letter c (never read: the
// search only reports it).
uint32_t Rec(char c) {
  return Block_Address(kBlock, 40 + static_cast<uint32_t>(c), 0, 1);
}

// A key value of key length k: the length byte, then the bytes padded with
// zeros to k.
Bytes Value(int k, const Bytes& bytes, int length = -1) {
  Bytes value(static_cast<size_t>(k) + 1, 0);
  value[0] = static_cast<uint8_t>(length < 0 ? static_cast<int>(bytes.size()) : length);
  std::copy(bytes.begin(), bytes.end(), value.begin() + 1);
  return value;
}
Bytes EndValue(int k) {
  return Bytes(static_cast<size_t>(k) + 1, 0xFF);
}

// An open keyed file and its handle.
struct OpenFile {
  TempDir dir;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  explicit OpenFile(const KeyedFileBuilder& builder) {
    const std::string path = dir.File("keys.dat");
    builder.write(path);
    value = LQF_open(path.c_str());
    if (value != -1) handle = HandleOf(value);
  }
  ~OpenFile() {
    if (value != -1) LQF_close(value);
  }
};

// A key operation's result, or the error it raised (result -1 then).
struct Outcome {
  int32_t result;
  int32_t raised;
};
template <class Operation>
Outcome RunKeyOp(Operation&& operation) {
  int32_t result = -1;
  int32_t raised = RaisedBy([&] { result = operation(); });
  return {raised != 0 ? -1 : result, raised};
}

Outcome Search(FileHandle* h, int key, const Bytes& value, int mode = 0) {
  return RunKeyOp([&] {
    Key_Select(h, h->keyCursor, key);
    return Key_Search(h, h->keyCursor, value, mode);
  });
}
Outcome Exists(FileHandle* h, int key, const Bytes& value) {
  return RunKeyOp([&] {
    Key_Select(h, h->keyCursor, key);
    return Key_Exists(h, h->keyCursor, value);
  });
}
// Sets the handle's position to `value` (empty: no position) and steps.
Outcome Step(FileHandle* h, int key, const Bytes& position, int32_t n) {
  if (position.empty()) {  // as the open leaves it
    std::fill(h->positionKey, h->positionKey + h->layout.keyBufferSize, 0);
    h->positionKey[0] = 0xFF;
  } else {
    std::copy(position.begin(), position.end(), h->positionKey);
  }
  return RunKeyOp([&] {
    Key_Select(h, h->keyCursor, key);
    return Key_Step(h, h->keyCursor, n);
  });
}
int32_t Select(FileHandle* h, int32_t key) {
  return RaisedBy([&] { Key_Select(h, h->keyCursor, key); });
}

Bytes FoundKey(const FileHandle* h, int k) {
  return Bytes(h->foundKey, h->foundKey + k + 1);
}

struct Path {
  std::vector<int32_t> blocks;
  std::vector<int32_t> indexes;
};
Path PathOf(const KeyCursor& cursor) {
  Path path;
  for (int32_t level = 0; level < cursor.pathDepth; ++level) {
    path.blocks.push_back(cursor.pathBlocks[static_cast<size_t>(level)]);
    path.indexes.push_back(cursor.pathIndexes[static_cast<size_t>(level)]);
  }
  return path;
}
Path CurrentPath(const FileHandle* h) {
  return PathOf(h->keyCursor);
}

// The path from the root to entry `index` of leaf `leaf` of a tree built by
// addKeyTree with `fanOut` children per internal block.
Path TreePath(const KeyedFileBuilder::KeyTree& tree, size_t leaf, int32_t index, size_t fanOut) {
  Path path;
  path.blocks.push_back(static_cast<int32_t>(tree.levels[0][leaf]));
  path.indexes.push_back(index);
  size_t position = leaf;
  for (size_t level = 1; level < tree.levels.size(); ++level) {
    path.blocks.insert(path.blocks.begin(),
                       static_cast<int32_t>(tree.levels[level][position / fanOut]));
    path.indexes.insert(path.indexes.begin(), static_cast<int32_t>(position % fanOut));
    position /= fanOut;
  }
  return path;
}

// Leaves of single-letter keys, each entry pointing at its letter's record.
std::vector<std::vector<KeyEntry>> Leaves(const std::vector<std::string>& leaves) {
  std::vector<std::vector<KeyEntry>> out;
  for (const std::string& letters : leaves) {
    out.emplace_back();
    for (char c : letters) out.back().push_back(Leaf(Rec(c), Text(std::string(1, c))));
  }
  return out;
}

// Key 0 over the 8-byte key area (K = 8, 78 entries per 1024-byte block).
constexpr int kK = 8;

// ---------------------------------------------------------------------------

TEST(KeySearchTest, SelectSetsTheCursorsKeyState) {
  HeaderLayout header;
  header.segments = {{0, 255, 0, 8}, {1, 255, 0, 20}};  // K0 = 8, K1 = 24
  KeyedFileBuilder small(header);
  header.blockSizeCode = 7;  // 8192-byte blocks
  header.fileFlags = kFilePadSegments;
  KeyedFileBuilder large(header);
  OpenFile a(small), b(large);
  ASSERT_NE(a.handle, nullptr);
  ASSERT_NE(b.handle, nullptr);

  ASSERT_EQ(Select(a.handle, 1), 0);
  const KeyCursor& cursorA = a.handle->keyCursor;
  EXPECT_EQ(cursorA.keyNumber, 1);
  EXPECT_EQ(cursorA.keyValueSize, 25);
  EXPECT_EQ(cursorA.entrySize, 29);
  EXPECT_EQ(cursorA.maxEntries, (1024 - 6) / 29);
  EXPECT_EQ(Key_RootField(a.handle, cursorA), &a.handle->headerImage[44]);
  EXPECT_EQ(cursorA.padSegments, false);

  // -1 takes the handle's current key; a count above 255 is capped.
  b.handle->currentKey = 0;
  ASSERT_EQ(Select(b.handle, -1), 0);
  const KeyCursor& cursorB = b.handle->keyCursor;
  EXPECT_EQ(cursorB.keyNumber, 0);
  EXPECT_EQ(cursorB.entrySize, 13);
  EXPECT_EQ(cursorB.maxEntries, 255);  // 8186 / 13 = 629 would not fit the count byte
  EXPECT_EQ(Key_RootField(b.handle, cursorB), &b.handle->headerImage[40]);
  EXPECT_EQ(cursorB.padSegments, true);

  EXPECT_EQ(Select(a.handle, 16), LQF_ERR_KEY_NUMBER);
  // A value shorter than K + 1 bytes is refused rather than read past.
  EXPECT_EQ(Search(a.handle, 1, Bytes(24, 0)).raised, LQF_ERR_LENGTH);
}

TEST(KeySearchTest, EmptyTreeFindsNothingAndStepsNowhere) {
  KeyedFileBuilder builder;
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);
  h->keyCursor.foundAddress = h->keyCursor.foundBlock = h->keyCursor.foundIndex = 77;
  h->foundKey[0] = 9;

  Outcome r = Search(h, 0, Value(kK, Text("m")));
  EXPECT_EQ(r.raised, 0);
  EXPECT_EQ(r.result, LQF_ERR_KEY);
  EXPECT_EQ(h->keyCursor.foundAddress, 0);
  EXPECT_EQ(h->keyCursor.foundBlock, 0);
  EXPECT_EQ(h->keyCursor.foundIndex, 0);
  EXPECT_EQ(h->foundKey[0], 0);
  EXPECT_EQ(h->keyCursor.pathDepth, 0);

  EXPECT_EQ(Step(h, 0, {}, 1).result, LQF_ERR_EOF);
  EXPECT_EQ(Step(h, 0, {}, -1).result, LQF_ERR_EOF);
  EXPECT_EQ(Step(h, 0, Value(kK, Text("m")), 1).result, LQF_ERR_EOF);
}

// A cursor is a value: a search or step changes only the cursor it is given,
// so two walks of one handle keep their own paths and answers, the handle's
// own cursor stays where it was, and a copy keeps the place it was taken at.
TEST(KeySearchTest, CursorsOfOneHandleWalkApart) {
  KeyedFileBuilder three;
  const auto tree = three.addKeyTree(0, Leaves({"bd", "fh", "jl", "np"}), 2);
  OpenFile file(three);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);
  const KeyCursor handleBefore = h->keyCursor;
  const Bytes d = Value(kK, Text("d"));
  const Bytes n = Value(kK, Text("n"));
  KeyCursor first;
  KeyCursor second;
  KeyCursor kept;
  std::vector<int32_t> results;
  ASSERT_EQ(RaisedBy([&] {
              Key_Select(h, first, 0);
              Key_Select(h, second, 0);
              results.push_back(Key_Search(h, first, d, 0));
              results.push_back(Key_Search(h, second, n, 0));
              kept = first;
              std::copy(d.begin(), d.end(), h->positionKey);
              results.push_back(Key_Step(h, first, 1));  // across to the next leaf
            }),
            0);
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0}));

  EXPECT_EQ(first.foundAddress, static_cast<int32_t>(Rec('f')));
  EXPECT_EQ(PathOf(first).blocks, TreePath(tree, 1, 0, 2).blocks);
  EXPECT_EQ(PathOf(first).indexes, TreePath(tree, 1, 0, 2).indexes);
  EXPECT_EQ(kept.foundAddress, static_cast<int32_t>(Rec('d')));
  EXPECT_EQ(PathOf(kept).blocks, TreePath(tree, 0, 1, 2).blocks);
  EXPECT_EQ(PathOf(kept).indexes, TreePath(tree, 0, 1, 2).indexes);
  EXPECT_EQ(second.foundAddress, static_cast<int32_t>(Rec('n')));
  EXPECT_EQ(second.foundBlock, static_cast<int32_t>(tree.levels[0][3]));
  EXPECT_EQ(PathOf(second).indexes, TreePath(tree, 3, 0, 2).indexes);

  EXPECT_EQ(h->keyCursor.pathDepth, handleBefore.pathDepth);
  EXPECT_EQ(h->keyCursor.foundAddress, handleBefore.foundAddress);
  EXPECT_EQ(h->keyCursor.foundBlock, handleBefore.foundBlock);
}

// Searches in a two-level tree (three leaves under the root) and a
// three-level one (two entries per internal block).
struct SearchCase {
  const char* name;
  bool threeLevels;
  Bytes value;
  int32_t result;
  size_t leaf;
  int32_t index;
  char stands;  // letter of the entry stood on; 0 for the end entry
};

TEST(KeySearchTest, SearchStandsOnTheFirstEntryNotLessThanTheValue) {
  KeyedFileBuilder two;
  const auto tree2 = two.addKeyTree(0, Leaves({"bdf", "hjl", "np"}));
  KeyedFileBuilder three;
  const auto tree3 = three.addKeyTree(0, Leaves({"bd", "fh", "jl", "np"}), 2);
  ASSERT_EQ(tree2.levels.size(), 2u);
  ASSERT_EQ(tree3.levels.size(), 3u);
  OpenFile file2(two), file3(three);
  ASSERT_NE(file2.handle, nullptr);
  ASSERT_NE(file3.handle, nullptr);

  const SearchCase cases[] = {
      {"equal", false, Value(kK, Text("d")), 0, 0, 1, 'd'},
      {"equal to a bound", false, Value(kK, Text("f")), 0, 0, 2, 'f'},
      {"between in a leaf", false, Value(kK, Text("e")), 3, 0, 2, 'f'},
      {"between leaves", false, Value(kK, Text("g")), 3, 1, 0, 'h'},
      {"before the start", false, Value(kK, Text("a")), 3, 0, 0, 'b'},
      {"empty value", false, Value(kK, {}), 3, 0, 0, 'b'},
      {"last key", false, Value(kK, Text("p")), 0, 2, 1, 'p'},
      {"past the end", false, Value(kK, Text("q")), 3, 2, 2, 0},
      {"all 0xFF below the end entry", false, Value(kK, Bytes(8, 0xFF), 8), 3, 2, 2, 0},
      {"3 levels: equal", true, Value(kK, Text("l")), 0, 2, 1, 'l'},
      {"3 levels: across subtrees", true, Value(kK, Text("i")), 3, 2, 0, 'j'},
      {"3 levels: inside a subtree", true, Value(kK, Text("e")), 3, 1, 0, 'f'},
      {"3 levels: before the start", true, Value(kK, Text("a")), 3, 0, 0, 'b'},
      {"3 levels: past the end", true, Value(kK, Text("z")), 3, 3, 2, 0},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle* h = c.threeLevels ? file3.handle : file2.handle;
    const auto& tree = c.threeLevels ? tree3 : tree2;
    Outcome r = Search(h, 0, c.value);
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(tree.levels[0][c.leaf]));
    EXPECT_EQ(h->keyCursor.foundIndex, c.index);
    EXPECT_EQ(h->keyCursor.foundKeyNumber, 0);
    if (c.stands != 0) {
      EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec(c.stands)));
      EXPECT_EQ(FoundKey(h, kK), Value(kK, Text(std::string(1, c.stands))));
    } else {
      EXPECT_EQ(h->keyCursor.foundAddress, 0);
      EXPECT_EQ(FoundKey(h, kK), EndValue(kK));
    }
    const Path expected = TreePath(tree, c.leaf, c.index, c.threeLevels ? 2 : 78);
    const Path path = CurrentPath(h);
    EXPECT_EQ(path.blocks, expected.blocks);
    EXPECT_EQ(path.indexes, expected.indexes);
  }
}

TEST(KeySearchTest, KeysDifferingOnlyInTheLengthByteSortByIt) {
  KeyedFileBuilder builder;
  // "ab" with length bytes 2, 3 and 4: the same eight bytes each time.
  const auto tree =
      builder.addKeyTree(0, {{Leaf(Rec('a'), Text("ab"), 2), Leaf(Rec('b'), Text("ab"), 3),
                              Leaf(Rec('c'), Text("ab"), 4), Leaf(Rec('d'), Text("ac"), 2)}});
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);

  struct Case {
    int length;
    int32_t result;
    int32_t index;
  };
  const Case cases[] = {{1, 3, 0}, {2, 0, 0}, {3, 0, 1}, {4, 0, 2}, {5, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length byte " + std::to_string(c.length));
    Outcome r = Search(h, 0, Value(kK, Text("ab"), c.length));
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(h->keyCursor.foundIndex, c.index);
  }
  // Stepping walks them in the same order.
  Outcome r = Step(h, 0, Value(kK, Text("ab"), 2), 1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(FoundKey(h, kK), Value(kK, Text("ab"), 3));
  r = Step(h, 0, Value(kK, Text("ab"), 4), -1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('b')));
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(tree.root));
}

TEST(KeySearchTest, StepFromNoPositionCountsAnEmptyKeyAsTheFirstEntry) {
  // A record with an empty key area has the empty key value (length byte 0,
  // all zero), which is also what a step from no position searches for.
  KeyedFileBuilder builder;
  const auto tree = builder.addKeyTree(0, {{Leaf(Rec('a'), {}, 0), Leaf(Rec('b'), Text("b"))}});
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);

  Outcome r = Step(h, 0, {}, 1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('a')));
  EXPECT_EQ(h->keyCursor.foundIndex, 0);
  EXPECT_EQ(FoundKey(h, kK), Value(kK, {}));
  r = Step(h, 0, {}, 2);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('b')));
  EXPECT_EQ(Step(h, 0, {}, -1).result, LQF_ERR_EOF);
  // From the empty key as a real position, a step of 1 is the next entry.
  r = Step(h, 0, Value(kK, {}), 1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('b')));
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(tree.root));
}

// Steps from a position (empty: none yet) in the same two trees.
struct StepCase {
  const char* name;
  bool threeLevels;
  std::string from;  // the letter of the position's key; "" for none
  int32_t n;
  int32_t result;
  char lands;  // letter of the entry reached (result 0)
  size_t leaf;
  int32_t index;
};

TEST(KeySearchTest, StepMovesAcrossLeavesThroughThePath) {
  KeyedFileBuilder two;
  const auto tree2 = two.addKeyTree(0, Leaves({"bdf", "hjl", "np"}));
  KeyedFileBuilder three;
  const auto tree3 = three.addKeyTree(0, Leaves({"bd", "fh", "jl", "np"}), 2);
  OpenFile file2(two), file3(three);
  ASSERT_NE(file2.handle, nullptr);
  ASSERT_NE(file3.handle, nullptr);

  const StepCase cases[] = {
      {"first entry from no position", false, "", 1, 0, 'b', 0, 0},
      {"0 from no position", false, "", 0, 0, 'b', 0, 0},
      {"3 from no position", false, "", 3, 0, 'f', 0, 2},
      {"4 from no position", false, "", 4, 0, 'h', 1, 0},
      {"position itself", false, "j", 0, 0, 'j', 1, 1},
      {"forward across a leaf", false, "f", 1, 0, 'h', 1, 0},
      {"backward across a leaf", false, "h", -1, 0, 'f', 0, 2},
      {"5 with two more in the leaf", false, "b", 5, 0, 'l', 1, 2},
      {"-5 crossing a leaf", false, "l", -5, 0, 'b', 0, 0},
      {"7 skipping a whole leaf", false, "b", 7, 0, 'p', 2, 1},
      {"-7 skipping a whole leaf", false, "p", -7, 0, 'b', 0, 0},
      {"between entries, forward", false, "e", 1, 0, 'f', 0, 2},
      {"between entries, backward", false, "e", -1, 0, 'd', 0, 1},
      {"between entries, itself", false, "e", 0, 0, 'f', 0, 2},
      {"between leaves, backward", false, "g", -1, 0, 'f', 0, 2},
      {"3 levels: inside a subtree", true, "d", 1, 0, 'f', 1, 0},
      {"3 levels: across subtrees", true, "h", 1, 0, 'j', 2, 0},
      {"3 levels: back across subtrees", true, "j", -1, 0, 'h', 1, 1},
      {"3 levels: 6 forward", true, "b", 6, 0, 'n', 3, 0},
      {"3 levels: 7 backward", true, "p", -7, 0, 'b', 0, 0},
      {"3 levels: first from no position", true, "", 1, 0, 'b', 0, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileHandle* h = c.threeLevels ? file3.handle : file2.handle;
    const auto& tree = c.threeLevels ? tree3 : tree2;
    const Bytes from = c.from.empty() ? Bytes{} : Value(kK, Text(c.from));
    Outcome r = Step(h, 0, from, c.n);
    ASSERT_EQ(r.raised, 0);
    ASSERT_EQ(r.result, c.result);
    EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec(c.lands)));
    EXPECT_EQ(FoundKey(h, kK), Value(kK, Text(std::string(1, c.lands))));
    EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(tree.levels[0][c.leaf]));
    EXPECT_EQ(h->keyCursor.foundIndex, c.index);
    const Path expected = TreePath(tree, c.leaf, c.index, c.threeLevels ? 2 : 78);
    const Path path = CurrentPath(h);
    EXPECT_EQ(path.blocks, expected.blocks);
    EXPECT_EQ(path.indexes, expected.indexes);
  }

  // Leaving the tree: 4.
  FileHandle* h = file2.handle;
  struct Off {
    const char* name;
    std::string from;
    int32_t n;
  };
  const Off offTree[] = {{"-1 from no position", "", -1},
                         {"back from the first entry", "b", -1},
                         {"onto the end entry", "p", 1},
                         {"past the end", "l", 10},
                         {"before the start", "d", -10}};
  for (const Off& c : offTree) {
    SCOPED_TRACE(c.name);
    Outcome r = Step(h, 0, c.from.empty() ? Bytes{} : Value(kK, Text(c.from)), c.n);
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, LQF_ERR_EOF);
  }
  // Onto the end entry, the found fields name it (no record), and foundKey
  // keeps the key the step started from.
  Outcome r = Step(h, 0, Value(kK, Text("p")), 1);
  EXPECT_EQ(r.result, LQF_ERR_EOF);
  EXPECT_EQ(h->keyCursor.foundAddress, 0);
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(tree2.levels[0][2]));
  EXPECT_EQ(h->keyCursor.foundIndex, 2);
  EXPECT_EQ(FoundKey(h, kK), Value(kK, Text("p")));
}

// ---- Continuation past a leaf whose bound lies above its keys --------------

// Key 0: 4 bytes of the key area (with the duplicates flag: + 4, the sequence
// suffix); key 1: the other 4 bytes, + 4 for the record-address suffix.
HeaderLayout SuffixHeader(bool duplicates, bool checkBytes) {
  HeaderLayout header;
  header.segments = {{0, 255, 0, 4}, {1, 255, 4, 4}};
  if (duplicates) header.segments[0].flags = kSegDuplicates;
  header.checkBytes = checkBytes;
  return header;
}

// The stored value of letter c under a key: with a suffix, the 4-byte
// suffix follows the letter.
Bytes Stored(char c, bool suffix) {
  return suffix ? Cat({Text(std::string(1, c)), Be32(Rec(c))}) : Text(std::string(1, c));
}
KeyEntry LeafOf(char c, bool suffix) {
  return Leaf(Rec(c), Stored(c, suffix));
}
KeyEntry BranchOf(uint32_t child, char bound, bool suffix) {
  return Branch(child, Stored(bound, suffix));
}

struct ClimbCase {
  const char* name;
  int key;
  bool duplicates;
  bool checkBytes;
  int mode;
  bool continues;
};

TEST(KeySearchTest, LeafBoundAboveItsKeysContinuesOnlyForSuffixKeys) {
  const ClimbCase cases[] = {
      {"alternate key", 1, false, false, 0, true},
      {"key 0 with duplicates", 0, true, false, 0, true},
      {"key 0 without duplicates", 0, false, false, 0, false},
      {"key 0 without duplicates, mode 1", 0, false, false, 1, false},
      {"alternate key, check bytes, mode 0", 1, false, true, 0, false},
      {"alternate key, check bytes, mode 1", 1, false, true, 1, true},
  };
  for (const ClimbCase& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(SuffixHeader(c.duplicates, c.checkBytes));
    const bool suffix = c.key != 0 || c.duplicates;
    const int k = builder.keyLength(c.key);
    // Leaf A holds b and d under the bound f; leaf B holds h and j.
    const uint32_t a = builder.addKeyBlock(c.key, {LeafOf('b', suffix), LeafOf('d', suffix)});
    const uint32_t b = builder.addKeyBlock(c.key, {LeafOf('h', suffix), LeafOf('j', suffix)});
    const uint32_t last = builder.addKeyBlock(c.key, {LeafOf('n', suffix), EndEntry()});
    const uint32_t root = builder.addKeyBlock(
        c.key, {BranchOf(a, 'f', suffix), BranchOf(b, 'l', suffix), EndEntry(last)});
    builder.header().keyRoots[static_cast<size_t>(c.key)] = root;
    OpenFile file(builder);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    ASSERT_EQ((h->fileFlags & kFileCheckBytes) != 0, c.checkBytes);

    const Bytes e = Value(k, Text("e"));
    Outcome r = Search(h, c.key, e, c.mode);
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, LQF_ERR_KEY);
    const Path path = CurrentPath(h);
    if (c.continues) {
      // On the first entry of the next leaf.
      EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(b));
      EXPECT_EQ(h->keyCursor.foundIndex, 0);
      EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('h')));
      EXPECT_EQ(FoundKey(h, k), Value(k, Stored('h', suffix)));
      EXPECT_EQ(path.blocks,
                (std::vector<int32_t>{static_cast<int32_t>(root), static_cast<int32_t>(b)}));
      EXPECT_EQ(path.indexes, (std::vector<int32_t>{1, 0}));
    } else {
      // At index n of leaf A, with nothing to report.
      EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(a));
      EXPECT_EQ(h->keyCursor.foundIndex, 2);
      EXPECT_EQ(h->keyCursor.foundAddress, 0);
      EXPECT_EQ(FoundKey(h, k), Bytes(static_cast<size_t>(k) + 1, 0));
      EXPECT_EQ(path.blocks,
                (std::vector<int32_t>{static_cast<int32_t>(root), static_cast<int32_t>(a)}));
      EXPECT_EQ(path.indexes, (std::vector<int32_t>{0, 2}));
    }
    // Either way a step from there finds the neighbours.
    r = Step(h, c.key, e, 1);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('h')));
    r = Step(h, c.key, e, -1);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('d')));
  }
}

TEST(KeySearchTest, ContinuationClimbsSeveralLevelsAndLeaves) {
  KeyedFileBuilder builder(SuffixHeader(false, false));
  const int k = builder.keyLength(1);
  // Up two levels: leaf B (d, bound f) is the last child of X.
  {
    const uint32_t a = builder.addKeyBlock(1, {LeafOf('b', true)});
    const uint32_t b = builder.addKeyBlock(1, {LeafOf('d', true)});
    const uint32_t c = builder.addKeyBlock(1, {LeafOf('h', true), LeafOf('n', true)});
    const uint32_t d = builder.addKeyBlock(1, {LeafOf('q', true), EndEntry()});
    const uint32_t x = builder.addKeyBlock(1, {BranchOf(a, 'c', true), BranchOf(b, 'f', true)});
    const uint32_t y = builder.addKeyBlock(1, {BranchOf(c, 'p', true), EndEntry(d)});
    const uint32_t root = builder.addKeyBlock(1, {BranchOf(x, 'm', true), EndEntry(y)});
    builder.header().keyRoots[1] = root;
    OpenFile file(builder);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    Outcome r = Search(h, 1, Value(k, Text("e")));
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, LQF_ERR_KEY);
    EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('h')));
    const Path path = CurrentPath(h);
    EXPECT_EQ(path.blocks,
              (std::vector<int32_t>{static_cast<int32_t>(root), static_cast<int32_t>(y),
                                    static_cast<int32_t>(c)}));
    EXPECT_EQ(path.indexes, (std::vector<int32_t>{1, 0, 0}));
  }
  // Two leaves in a row below the value: A (b, bound f) and B (c, taken in
  // at its front by an earlier continued insertion, bound m).
  {
    KeyedFileBuilder second(SuffixHeader(false, false));
    const uint32_t a = second.addKeyBlock(1, {LeafOf('b', true)});
    const uint32_t b = second.addKeyBlock(1, {LeafOf('c', true)});
    const uint32_t c = second.addKeyBlock(1, {LeafOf('p', true), EndEntry()});
    const uint32_t root =
        second.addKeyBlock(1, {BranchOf(a, 'f', true), BranchOf(b, 'm', true), EndEntry(c)});
    second.header().keyRoots[1] = root;
    OpenFile file(second);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    Outcome r = Search(h, 1, Value(k, Text("e")));
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, LQF_ERR_KEY);
    EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(c));
    EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('p')));
  }
}

TEST(KeySearchTest, ContinuationPastAnInternalBoundAboveLaterLeavesIsNoDamage) {
  // X's bound d lies above nothing X holds below e, so the search continues
  // from X itself; leaf B, taken in at its front by a continued insertion,
  // holds d as well. Only leaves left behind must rise: B's d after X's bound
  // d is no circle.
  KeyedFileBuilder builder(SuffixHeader(false, false));
  const int k = builder.keyLength(1);
  const uint32_t a = builder.addKeyBlock(1, {LeafOf('b', true)});
  const uint32_t b = builder.addKeyBlock(1, {LeafOf('d', true)});
  const uint32_t c = builder.addKeyBlock(1, {LeafOf('q', true), EndEntry()});
  const uint32_t x = builder.addKeyBlock(1, {BranchOf(a, 'd', true)});
  const uint32_t y = builder.addKeyBlock(1, {BranchOf(b, 'p', true), EndEntry(c)});
  builder.header().keyRoots[1] = builder.addKeyBlock(1, {BranchOf(x, 'h', true), EndEntry(y)});
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);
  const Outcome r = Search(h, 1, Value(k, Text("e")));
  ASSERT_EQ(r.raised, 0);
  EXPECT_EQ(r.result, LQF_ERR_KEY);
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(c));
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('q')));
}

TEST(KeySearchTest, ContinuationWithNowhereToGoKeepsThePath) {
  // The root's only entry is the bound f of a leaf holding b and d: nothing
  // follows it.
  KeyedFileBuilder builder(SuffixHeader(false, false));
  const int k = builder.keyLength(1);
  const uint32_t a = builder.addKeyBlock(1, {LeafOf('b', true), LeafOf('d', true)});
  const uint32_t root = builder.addKeyBlock(1, {BranchOf(a, 'f', true)});
  builder.header().keyRoots[1] = root;
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);

  Outcome r = Search(h, 1, Value(k, Text("e")));
  ASSERT_EQ(r.raised, 0);
  EXPECT_EQ(r.result, LQF_ERR_KEY);
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(a));
  EXPECT_EQ(h->keyCursor.foundIndex, 2);
  EXPECT_EQ(h->keyCursor.foundAddress, 0);
  EXPECT_EQ(FoundKey(h, k), Bytes(static_cast<size_t>(k) + 1, 0));
  const Path path = CurrentPath(h);
  EXPECT_EQ(path.blocks,
            (std::vector<int32_t>{static_cast<int32_t>(root), static_cast<int32_t>(a)}));
  EXPECT_EQ(path.indexes, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(Step(h, 1, Value(k, Text("e")), 1).result, LQF_ERR_EOF);
}

// ---- Present with or without the suffix ------------------------------------

TEST(KeySearchTest, ExistsAcceptsAFourByteSuffixOnlyForSuffixKeys) {
  // File 1: key 0 of 8 bytes without duplicates, key 1 of 4 bytes + suffix.
  HeaderLayout header;
  header.segments = {{0, 255, 0, 8}, {1, 255, 0, 4}};
  KeyedFileBuilder plain(header);
  plain.addKeyTree(0, {{Leaf(Rec('a'), Text("ab1234")), Leaf(Rec('c'), Text("ac"))}});
  plain.addKeyTree(1, {{Leaf(Rec('a'), Cat({Text("ab"), Be32(Rec('a'))})),
                        Leaf(Rec('e'), Cat({Text("ab"), Be32(Rec('e'))})),
                        Leaf(Rec('c'), Cat({Text("ac"), Be32(Rec('c'))})),
                        Leaf(Rec('b'), Cat({Text("b"), Be32(Rec('b'))}))}});
  // File 2: key 0 of 4 bytes with duplicates (+ 4, the sequence suffix).
  KeyedFileBuilder duplicates(SuffixHeader(true, false));
  duplicates.addKeyTree(0, {{Leaf(Rec('a'), Cat({Text("ab"), Be32(7)}))}});
  OpenFile file1(plain), file2(duplicates);
  ASSERT_NE(file1.handle, nullptr);
  ASSERT_NE(file2.handle, nullptr);

  struct Case {
    const char* name;
    FileHandle* h;
    int key;
    Bytes value;  // length byte and K bytes
    int32_t result;
    char stands;
  };
  const Case cases[] = {
      {"alternate key, value without its suffix", file1.handle, 1, Value(8, Text("ab")), 0, 'a'},
      {"alternate key, the whole entry", file1.handle, 1,
       Value(8, Cat({Text("ab"), Be32(Rec('e'))})), 0, 'e'},
      {"alternate key, one byte shorter", file1.handle, 1, Value(8, Text("a")), 3, 'a'},
      {"alternate key, absent", file1.handle, 1, Value(8, Text("ad")), 3, 'b'},
      {"alternate key, one letter", file1.handle, 1, Value(8, Text("b")), 0, 'b'},
      {"key 0 without duplicates, prefix", file1.handle, 0, Value(8, Text("ab")), 3, 'a'},
      {"key 0 without duplicates, exact", file1.handle, 0, Value(8, Text("ac")), 0, 'c'},
      {"key 0 with duplicates, without the suffix", file2.handle, 0, Value(8, Text("ab")), 0, 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Exists(c.h, c.key, c.value);
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(c.h->keyCursor.foundAddress, static_cast<int32_t>(Rec(c.stands)));
  }

  // foundKey passed as the value itself: the value is read before the search
  // overwrites it.
  FileHandle* h = file1.handle;
  const Bytes ab = Value(8, Text("ab"));
  std::copy(ab.begin(), ab.end(), h->foundKey);
  Outcome r = RunKeyOp([&] {
    Key_Select(h, h->keyCursor, 1);
    return Key_Exists(h, h->keyCursor, std::span<const uint8_t>(h->foundKey, 9));
  });
  ASSERT_EQ(r.raised, 0);
  EXPECT_EQ(r.result, 0);
}

// ---- Damaged trees ---------------------------------------------------------

TEST(KeySearchTest, SixteenLevelsAreSearchedASeventeenthIsRefused) {
  for (int levels : {16, 17}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    KeyedFileBuilder builder;
    // A chain of single-entry internal blocks above one leaf.
    uint32_t block = builder.addKeyBlock(0, {Leaf(Rec('b'), Text("b")), EndEntry()});
    for (int level = 1; level < levels; ++level) block = builder.addKeyBlock(0, {EndEntry(block)});
    builder.header().keyRoots[0] = block;
    OpenFile file(builder);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    h->keyCursor.foundAddress = h->keyCursor.foundBlock = h->keyCursor.foundIndex = 77;
    Outcome r = Search(h, 0, Value(kK, Text("b")));
    ASSERT_EQ(r.raised, 0);
    if (levels == 16) {
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('b')));
      EXPECT_EQ(h->keyCursor.pathDepth, 16);
    } else {
      EXPECT_EQ(r.result, LQF_ERR_KEY);
      EXPECT_EQ(h->keyCursor.foundAddress, 77);
      EXPECT_EQ(h->keyCursor.foundBlock, 77);
      EXPECT_EQ(h->keyCursor.foundIndex, 77);
    }
  }
}

// The damaged middle entry of a root over three blocks, and what a step
// that descends through it raises.
enum class Middle { PointsToZero, PointsToRecord, EmptyLeaf };
struct MiddleCase {
  const char* name;
  Middle middle;
  int32_t raised;
};

TEST(KeySearchTest, DamagedTreesEndWithAnError) {
  const int maxEntries = (kBlock - 6) / (kK + 5);  // 78

  // A leaf whose count claims more entries than a block holds.
  {
    SCOPED_TRACE("entry count above maxEntries");
    KeyedFileBuilder builder;
    const auto tree = builder.addKeyTree(0, Leaves({"bdf", "hjl", "np"}));
    builder.block(tree.levels[0][1])[5] = static_cast<uint8_t>(maxEntries + 1);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_EQ(Search(file.handle, 0, Value(kK, Text("j"))).raised, LQF_ERR_KEY_ADDRESS);
    EXPECT_EQ(Step(file.handle, 0, Value(kK, Text("f")), 1).raised, LQF_ERR_KEY_ADDRESS);
    EXPECT_EQ(Step(file.handle, 0, Value(kK, Text("n")), -1).raised, LQF_ERR_KEY_ADDRESS);
    // The other leaves still serve.
    EXPECT_EQ(Search(file.handle, 0, Value(kK, Text("d"))).result, 0);
  }
  // The root's first entry points back to the root.
  {
    SCOPED_TRACE("child pointer looping back to the root");
    KeyedFileBuilder builder;
    const uint32_t root = builder.reserveBlock();
    const uint32_t leaf = builder.addKeyBlock(0, {Leaf(Rec('h'), Text("h")), EndEntry()});
    builder.setBlock(root,
                     KeyBlock_Image(root, kBlock, kK, {Branch(root, Text("f")), EndEntry(leaf)}));
    builder.header().keyRoots[0] = root;
    OpenFile file(builder);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    h->keyCursor.foundAddress = h->keyCursor.foundBlock = h->keyCursor.foundIndex = 77;
    Outcome r = Search(h, 0, Value(kK, Text("b")));
    ASSERT_EQ(r.raised, 0);
    EXPECT_EQ(r.result, LQF_ERR_KEY);
    EXPECT_EQ(h->keyCursor.foundAddress, 77);
    EXPECT_EQ(h->keyCursor.foundBlock, 77);
    EXPECT_EQ(h->keyCursor.foundIndex, 77);
    EXPECT_EQ(Step(h, 0, Value(kK, Text("b")), 1).raised, LQF_ERR_KEY_ADDRESS);
    EXPECT_EQ(Step(h, 0, {}, 1).raised, LQF_ERR_KEY_ADDRESS);
    // The part of the tree that does not loop is still found.
    EXPECT_EQ(Search(h, 0, Value(kK, Text("h"))).result, 0);
  }

  // Trees of one root over three blocks, the middle one damaged in turn.
  const MiddleCase middles[] = {
      {"internal entry pointing to address 0", Middle::PointsToZero, LQF_ERR_BAD_ADDRESS},
      {"internal entry pointing to a record", Middle::PointsToRecord, LQF_ERR_KEY_ADDRESS},
      {"empty leaf", Middle::EmptyLeaf, LQF_ERR_KEY_ADDRESS},
  };
  for (const MiddleCase& c : middles) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder;
    const uint32_t first =
        builder.addKeyBlock(0, {Leaf(Rec('b'), Text("b")), Leaf(Rec('d'), Text("d"))});
    const uint32_t empty = builder.addKeyBlock(0, {});
    const uint32_t last = builder.addKeyBlock(0, {Leaf(Rec('n'), Text("n")), EndEntry()});
    KeyEntry middle = Branch(empty, Text("h"));
    if (c.middle == Middle::PointsToZero) middle = Branch(0, Text("h"));
    if (c.middle == Middle::PointsToRecord) middle = Leaf(Rec('h'), Text("h"));
    builder.header().keyRoots[0] =
        builder.addKeyBlock(0, {Branch(first, Text("d")), middle, EndEntry(last)});
    OpenFile file(builder);
    FileHandle* h = file.handle;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Step(h, 0, Value(kK, Text("d")), 1).raised, c.raised);
    EXPECT_EQ(Step(h, 0, Value(kK, Text("n")), -1).raised, c.raised);
  }

  // Two root entries lead to the same leaf: a continued search would come
  // back to the leaf it has just left.
  {
    SCOPED_TRACE("leaf with two parents");
    KeyedFileBuilder builder(SuffixHeader(false, false));
    const int k = builder.keyLength(1);
    const uint32_t a = builder.addKeyBlock(1, {LeafOf('b', true), LeafOf('d', true)});
    const uint32_t last = builder.addKeyBlock(1, {LeafOf('p', true), EndEntry()});
    builder.header().keyRoots[1] =
        builder.addKeyBlock(1, {BranchOf(a, 'f', true), BranchOf(a, 'm', true), EndEntry(last)});
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_EQ(Search(file.handle, 1, Value(k, Text("e"))).raised, LQF_ERR_KEY_ADDRESS);
  }
  // The same sharing repeated over fourteen levels would make a continued
  // search visit the one leaf 64^13 times; it ends at the second visit.
  {
    SCOPED_TRACE("shared blocks on every level");
    KeyedFileBuilder builder(SuffixHeader(false, false));
    const int k = builder.keyLength(1);
    uint32_t below = builder.addKeyBlock(1, {LeafOf('b', true)});
    for (int level = 1; level < 14; ++level) {
      std::vector<KeyEntry> entries;
      for (int e = 0; e < 64; ++e) entries.push_back(BranchOf(below, 'f', true));
      for (int e = 0; e < 64; ++e)
        entries[static_cast<size_t>(e)].value.push_back(
            static_cast<uint8_t>(e));  // distinct bounds, ascending
      below = builder.addKeyBlock(1, entries);
    }
    builder.header().keyRoots[1] = below;
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_EQ(Search(file.handle, 1, Value(k, Text("e"))).raised, LQF_ERR_KEY_ADDRESS);
  }
}

TEST(KeySearchTest, EmptyLeafIsPassedOverWhenBlocksHoldFewerThanFourEntries) {
  // A 250-byte key: three entries per block, so a deletion may leave an
  // emptied leaf in its place.
  HeaderLayout header;
  header.keyAreaLength = 250;
  header.segments = {{0, 255, 0, 125}, {0, 255, 125, 125}};
  KeyedFileBuilder builder(header);
  const int k = builder.keyLength(0);
  ASSERT_EQ(k, 250);
  const uint32_t first =
      builder.addKeyBlock(0, {Leaf(Rec('b'), Text("b")), Leaf(Rec('d'), Text("d"))});
  const uint32_t empty = builder.addKeyBlock(0, {});
  const uint32_t last = builder.addKeyBlock(0, {Leaf(Rec('n'), Text("n")), EndEntry()});
  builder.header().keyRoots[0] =
      builder.addKeyBlock(0, {Branch(first, Text("d")), Branch(empty, Text("h")), EndEntry(last)});
  OpenFile file(builder);
  FileHandle* h = file.handle;
  ASSERT_NE(h, nullptr);

  Outcome r = Search(h, 0, Value(k, Text("g")));
  ASSERT_EQ(r.raised, 0);
  EXPECT_EQ(r.result, LQF_ERR_KEY);
  EXPECT_EQ(h->keyCursor.foundBlock, static_cast<int32_t>(empty));
  EXPECT_EQ(h->keyCursor.foundIndex, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, 0);

  r = Step(h, 0, Value(k, Text("d")), 1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('n')));
  r = Step(h, 0, Value(k, Text("n")), -1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('d')));
  r = Step(h, 0, Value(k, Text("g")), 1);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(h->keyCursor.foundAddress, static_cast<int32_t>(Rec('n')));
}

}  // namespace
