// keytrees.cpp - the structural check: the key trees.
#include "check/checker.h"

namespace check_detail {

// ---- Pass 3: key trees ------------------------------------------------------------

struct TreeWalk {
  int32_t key = 0;
  int32_t keyLength = 0;
  int32_t entrySize = 0;
  int32_t maxEntries = 0;
  // The key's searches for an insertion go on into the following subtree when
  // the subtree they chose holds nothing as high as the value: a key with a
  // suffix, in a file that does not maintain check bytes. Its internal blocks
  // need not ascend, and their entries may lie above the entry that leads to
  // their block (check.h); its leaves are held to the same rules as every
  // key's.
  bool continues = false;
  int32_t leafDepth = -1;
  int32_t leafDepthBlock = 0;
  std::vector<uint8_t> lastLeafValue;  // the last entry of the leaf before
  int32_t lastLeaf = 0;
  std::vector<int32_t> path;  // internal blocks from the root down to the current one
  CheckKeyStats* stats = nullptr;
};

void NoteLeafDepth(Checker& c, TreeWalk& w, int32_t address, int32_t depth) {
  if (w.leafDepth < 0) {
    w.leafDepth = depth;
    w.leafDepthBlock = address;
  } else if (depth != w.leafDepth) {
    Problem(
        c, Check_Words("key %d: leaf 0x%X is at depth %d, but leaf 0x%X is at depth %d: leaves at "
                       "different depths",
                       w.key, Check_Hex(address), depth, Check_Hex(w.leafDepthBlock), w.leafDepth));
  }
}

// The least key among the internal entries above a block, and where it stands
// (none above the root).
struct Bound {
  const uint8_t* value = nullptr;
  std::string where;
};

// A fetched key block's entries, read from its copy.
struct KeyBlockCopy {
  std::vector<uint8_t> image;
  int32_t entrySize = 0;
  int32_t count = 0;

  const uint8_t* entry(int32_t i) const {
    return &image[static_cast<size_t>(kKeyBlockEntries + i * entrySize)];
  }
  const uint8_t* value(int32_t i) const { return entry(i) + kKeyEntryLength; }
  int32_t pointer(int32_t i) const { return static_cast<int32_t>(Bytes_Get32(entry(i))); }
};

// Takes the block at `address` for the key's tree: a block of the file,
// within the depth limit, reached for the first time. False (reported) when
// the walk must not go there.
bool ClaimKeyBlock(Checker& c, TreeWalk& w, int32_t address, int32_t depth,
                   const std::string& from) {
  const int32_t key = w.key;
  if (!IsBlockAddress(c, address)) {
    Problem(c, Check_Words("key %d: %s points at 0x%X, which is not a block of the file", key,
                           from.c_str(), Check_Hex(address)));
    return false;
  }
  if (depth >= kMaxTreeDepth) {
    Problem(c,
            Check_Words("key %d: %s leads to block 0x%X at level %d: a tree has at most %d levels",
                        key, from.c_str(), Check_Hex(address), depth + 1, kMaxTreeDepth));
    return false;
  }
  if (auto owner = c.owners.find(address); owner != c.owners.end()) {
    if (std::find(w.path.begin(), w.path.end(), address) != w.path.end()) {
      Problem(c, Check_Words("key %d: loop: %s points back at block 0x%X above it", key,
                             from.c_str(), Check_Hex(address)));
    } else {
      Problem(c, Check_Words("key %d: block 0x%X is reached twice: from %s, and before as %s", key,
                             Check_Hex(address), from.c_str(), owner->second.c_str()));
    }
    return false;
  }
  c.owners[address] = Check_Words("a block of key %d's tree", key);
  if (!c.blocked) c.areas[address] = int64_t{address} + c.blockSize;
  return true;
}

// Reads a claimed block: a key block that names itself, whose entry count
// fits and after whose entries every byte is zero. False (reported) when its
// entries cannot be walked.
bool ReadKeyBlock(Checker& c, TreeWalk& w, int32_t address, const std::string& from,
                  KeyBlockCopy& block) {
  const int32_t key = w.key;
  std::vector<uint8_t>& image = block.image;
  if (int32_t error = FetchCopy(c, address, image)) {
    Problem(c, Check_Words("key %d: block 0x%X (from %s) cannot be read: %s", key,
                           Check_Hex(address), from.c_str(), Check_ErrorWords(error).c_str()));
    return false;
  }
  if (image[0] != BLOCK_KEY) {
    Problem(c,
            Check_Words("key %d: block 0x%X (from %s) is not a key block: it is a %s (type 0x%02X)",
                        key, Check_Hex(address), from.c_str(), TypeName(image[0]), image[0]));
    return false;
  }
  if (Bytes_Get32(&image[1]) != static_cast<uint32_t>(address)) {
    Problem(c, Check_Words("key %d: block 0x%X: bytes 1 to 4 hold the address 0x%X", key,
                           Check_Hex(address), Bytes_Get32(&image[1])));
  }
  ++w.stats->blocks;

  block.entrySize = w.entrySize;  // maxEntries entries always fit the block
  const int32_t n = block.count = image[kKeyBlockCountOffset];
  if (n > w.maxEntries) {
    // The entries cannot be told from the bytes after them: the block is
    // not walked further (the library refuses it too).
    Problem(c,
            Check_Words("key %d: block 0x%X holds %d entries, more than the %d a block of this key "
                        "holds",
                        key, Check_Hex(address), n, w.maxEntries));
    return false;
  }
  w.stats->entries += n;
  const size_t used = static_cast<size_t>(kKeyBlockEntries + n * block.entrySize);
  if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(used), image.end(),
                  [](uint8_t b) { return b != 0; })) {
    Problem(c, Check_Words("key %d: block 0x%X has non-zero bytes after its %d entries", key,
                           Check_Hex(address), n));
  }
  return true;
}

// Whether the block is internal (most of its entries are child pointers);
// reports the entries of the other kind.
bool IsInternalBlock(Checker& c, const TreeWalk& w, const KeyBlockCopy& block, int32_t address) {
  const int32_t n = block.count;
  int32_t children = 0;
  for (int32_t i = 0; i < n; ++i) children += block.pointer(i) > 0 ? 1 : 0;
  const bool internal = children * 2 > n;
  if (internal && children != n) {
    Problem(c, Check_Words("key %d: internal block 0x%X has %d entries that are not child pointers",
                           w.key, Check_Hex(address), n - children));
  } else if (!internal && children != 0) {
    Problem(c, Check_Words("key %d: leaf 0x%X has %d entries that point at key blocks", w.key,
                           Check_Hex(address), children));
  }
  return internal;
}

// Leaves, and the internal blocks of a key whose searches do not continue,
// ascend and lie within the bounds above them.
void CheckBlockOrder(Checker& c, const TreeWalk& w, const KeyBlockCopy& block, int32_t address,
                     const Bound& bound) {
  const int32_t n = block.count;
  int32_t disorder = 0;
  int32_t firstDisorder = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (CompareValues(block.value(i - 1), block.value(i), w.keyLength) >= 0 && disorder++ == 0)
      firstDisorder = i;
  }
  if (disorder == 1) {
    Problem(c, Check_Words("key %d: block 0x%X: entries %d and %d are out of order", w.key,
                           Check_Hex(address), firstDisorder - 1, firstDisorder));
  } else if (disorder > 1) {
    Problem(c, Check_Words("key %d: block 0x%X: entries %d and %d are out of order (%d pairs of "
                           "neighbours in all)",
                           w.key, Check_Hex(address), firstDisorder - 1, firstDisorder, disorder));
  }
  if (bound.value == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    if (CompareValues(block.value(i), bound.value, w.keyLength) > 0) {
      Problem(c,
              Check_Words("key %d: block 0x%X: entry %d is above its bound in %s (the bound lies "
                          "below a key of its subtree)",
                          w.key, Check_Hex(address), i, bound.where.c_str()));
      return;
    }
  }
}

// End entries: well formed, and only as the last entry of a block on the
// rightmost path, which must end with one.
void CheckEndEntries(Checker& c, const TreeWalk& w, const KeyBlockCopy& block, int32_t address,
                     bool rightmost) {
  const int32_t key = w.key;
  const int32_t n = block.count;
  for (int32_t i = 0; i < n; ++i) {
    if (block.value(i)[0] != KEY_END_LENGTH) continue;
    if (!IsEndValue(block.value(i), w.keyLength)) {
      Problem(c,
              Check_Words("key %d: block 0x%X: entry %d has the length byte 0xFF but is not an end "
                          "entry (key bytes not all 0xFF)",
                          key, Check_Hex(address), i));
    }
    if (!rightmost) {
      Problem(c, Check_Words("key %d: block 0x%X: entry %d is an end entry off the rightmost path",
                             key, Check_Hex(address), i));
    } else if (i != n - 1) {
      Problem(c,
              Check_Words("key %d: block 0x%X: entry %d is an end entry but not the block's last",
                          key, Check_Hex(address), i));
    }
  }
  if (rightmost && block.value(n - 1)[0] != KEY_END_LENGTH) {
    Problem(c,
            Check_Words("key %d: block 0x%X on the rightmost path does not end with the end entry",
                        key, Check_Hex(address)));
  }
}

// A leaf with entries: its place in the order of the leaves before it, and
// its record entries, remembered for the match against the stored records.
void WalkLeafEntries(Checker& c, TreeWalk& w, const KeyBlockCopy& block, int32_t address,
                     bool rightmost) {
  const int32_t key = w.key;
  const int32_t n = block.count;
  if (!w.lastLeafValue.empty() &&
      CompareValues(w.lastLeafValue.data(), block.value(0), w.keyLength) >= 0) {
    Problem(c, Check_Words("key %d: leaf 0x%X begins with a key not above the last key of the leaf "
                           "before it (0x%X): keys out of order between leaves",
                           key, Check_Hex(address), Check_Hex(w.lastLeaf)));
  }
  w.lastLeafValue.assign(block.value(n - 1), block.value(n - 1) + 1 + w.keyLength);
  w.lastLeaf = address;
  KeyRefs& refs = c.keys[static_cast<size_t>(key)];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = block.pointer(i);
    if (p > 0) continue;  // reported with the kind of the block
    if (block.value(i)[0] == KEY_END_LENGTH) {
      if (p != 0 && rightmost && i == n - 1) {
        Problem(c, Check_Words("key %d: the end entry of the rightmost leaf 0x%X points at record "
                               "0x%X instead of 0",
                               key, Check_Hex(address), Check_Hex(-static_cast<int64_t>(p))));
      }
      continue;
    }
    ++w.stats->leafEntries;
    if (p == 0) {
      if (c.maxDataLength > 0) {
        Problem(c, Check_Words("key %d: leaf 0x%X: entry %d holds no record address", key,
                               Check_Hex(address), i));
      }
      continue;
    }
    const int32_t record = static_cast<int32_t>(0u - static_cast<uint32_t>(p));
    if (c.maxDataLength == 0) {
      Problem(c, Check_Words("key %d: leaf 0x%X: entry %d points at record 0x%X in a file whose "
                             "records have no data part",
                             key, Check_Hex(address), i, Check_Hex(record)));
      continue;
    }
    refs.byAddress[record].push_back(refs.refs.size());
    refs.refs.push_back({std::vector<uint8_t>(block.value(i), block.value(i) + 1 + w.keyLength),
                         record, address, i, false});
  }
}

void WalkKeyBlock(Checker& c, TreeWalk& w, int32_t address, int32_t depth, const Bound& bound,
                  const std::string& from, bool rightmost) {
  if (!ClaimKeyBlock(c, w, address, depth, from)) return;
  KeyBlockCopy block;
  if (!ReadKeyBlock(c, w, address, from, block)) return;
  const int32_t n = block.count;
  if (n == 0) {
    if (rightmost) {
      Problem(c,
              Check_Words("key %d: block 0x%X on the rightmost path holds no entries, not even the "
                          "end entry",
                          w.key, Check_Hex(address)));
    } else if (w.maxEntries >= kMinCapacityWithoutEmptyBlocks) {
      Problem(c, Check_Words("key %d: block 0x%X holds no entries", w.key, Check_Hex(address)));
    }
    NoteLeafDepth(c, w, address, depth);
    return;
  }

  const bool internal = IsInternalBlock(c, w, block, address);
  if (!internal || !w.continues) CheckBlockOrder(c, w, block, address, bound);
  CheckEndEntries(c, w, block, address, rightmost);
  if (!internal) {
    NoteLeafDepth(c, w, address, depth);
    WalkLeafEntries(c, w, block, address, rightmost);
    return;
  }

  w.path.push_back(address);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = block.pointer(i);
    if (p <= 0) continue;  // reported with the kind of the block
    const std::string entryWords = Check_Words("block 0x%X entry %d", Check_Hex(address), i);
    const bool tighter =
        bound.value == nullptr || CompareValues(block.value(i), bound.value, w.keyLength) < 0;
    WalkKeyBlock(c, w, p, depth + 1, tighter ? Bound{block.value(i), entryWords} : bound,
                 entryWords, rightmost && i == n - 1);
  }
  w.path.pop_back();
}

void WalkKeyTrees(Checker& c) {
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (!KeyDefined(c, k)) continue;
    c.report->keys.push_back({});
    CheckKeyStats& stats = c.report->keys.back();
    stats.key = k;
    // The check's own cursor: the handle's stays where its caller left it.
    KeyCursor cursor;
    if (int32_t error = Guarded([&] { Key_Select(c.handle, cursor, k); })) {
      Problem(c, Check_Words("key %d: cannot be selected: %s", k, Check_ErrorWords(error).c_str()));
      continue;
    }
    TreeWalk w;
    w.key = k;
    w.keyLength = c.handle->layout.keyLengths[static_cast<size_t>(k)];
    w.entrySize = cursor.entrySize;
    w.maxEntries = cursor.maxEntries;
    w.continues = (k != 0 || (c.handle->layout.keyFlags[0] & KEY_DUPLICATES) != 0) &&
                  (c.handle->fileFlags & FILE_CHECK_BYTES) == 0;
    w.stats = &stats;
    stats.keyLength = w.keyLength;
    stats.maxEntries = w.maxEntries;
    if (w.maxEntries < 1) {
      Problem(c, Check_Words("key %d: entries of %d bytes do not fit a block of %d bytes", k,
                             w.entrySize, c.blockSize));
      continue;
    }
    const uint32_t root = Bytes_Get32(Header(c) + HDR_KEY_ROOTS + 4 * k);
    if (root != 0) {
      WalkKeyBlock(c, w, static_cast<int32_t>(root), 0, Bound{}, "the header's root field", true);
    }
    stats.depth = w.leafDepth + 1;
  }
  if (KeyDefined(c, 0) && !c.report->keys.empty() &&
      c.report->keys.front().leafEntries != c.recordCount) {
    Problem(c,
            Check_Words("key 0: its tree holds %lld entries, but the header's record count is %lld",
                        static_cast<long long>(c.report->keys.front().leafEntries),
                        static_cast<long long>(c.recordCount)));
  }
}

}  // namespace check_detail
