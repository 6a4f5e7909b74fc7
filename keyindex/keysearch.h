// keysearch.h - key blocks and the read-only operations on a key tree:
// selecting a key, searching for a key value, testing whether a value is
// present with or without its suffix, and stepping from the handle's position.
//
// KEY TREES
//
// A keyed file indexes its records under up to 16 keys, numbered 0 to 15.
// Each defined key owns one balanced tree of key blocks kept in the same file
// as the records. The root address of key k is the big-endian 32-bit field at
// header offset 40 + 4*k; 0 means the tree is empty. All leaves are at the
// same depth, and a tree has at most 16 levels.
//
// Every key has a fixed key length K (`keyLengths`): the sum of its segment
// lengths, + 4 for keys 1..15 (the record-address suffix), + 4 for key 0 when
// key 0 allows duplicates (the sequence suffix). A key value is K + 1 bytes:
// a length byte L followed by K bytes, of which the first L are significant.
//
// KEY BLOCK (one block of the file's block size B, type 0xFE)
//
//    OFFSET   SIZE    DESCRIPTION
//       0       1     Block type, 0xFE
//       1       4     The block's own address, big-endian
//       5       1     Entry count n, 0..maxEntries
//       6     n*E     n key entries, E = K + 5, in strictly ascending order
//   6+n*E     rest    Zero
//
//   maxEntries = min(255, (B - 6) / E): the count is one byte.
//
//      |----------------------------------|
//      | 0xFE | own address (4) | n       |   bytes 0..5
//      |----------------------------------|
//      | entry 0                          |   byte 6
//      | entry 1                          |   byte 6 + E
//      | ...                              |
//      | entry n-1                        |   byte 6 + (n-1)*E
//      |----------------------------------|
//      | zero                             |   up to B
//      |----------------------------------|
//
// KEY ENTRY (E = K + 5 bytes)
//
//    OFFSET   SIZE    DESCRIPTION
//       0       4     Pointer, signed 32-bit, big-endian
//       4       1     Length byte L of the key value
//       5       K     Key value bytes
//
//   pointer > 0   internal entry: the address of a child key block; the
//                 entry's key is an upper bound of every key below it (set
//                 exactly by a split, never lowered by a deletion, so a child
//                 may hold nothing as high as its bound)
//   pointer < 0   leaf entry: the record's address, negated
//   pointer = 0   leaf entry without a stored record: the end entry of the
//                 rightmost leaf, or any leaf entry of a key-only file
//
// ORDER OF KEY VALUES
//
//   Two key values compare by their K value bytes as unsigned bytes, the
//   first difference deciding, padding beyond L included; when all K bytes
//   are equal, the smaller length byte is the smaller value.
//
// END ENTRY
//
//   The last entry of every block on the rightmost path from the root down:
//   length byte 0xFF and K bytes 0xFF, above every key value whose length
//   byte is below 255. In an internal block it points to the next block down
//   the rightmost path; in the rightmost leaf its pointer is 0.
//
// KEY CURSOR (frame/keycursor.h)
//
//   Every operation here and in keyindex/keyupdate.h works on a KeyCursor the
//   caller passes: a plain value that says which key is walked, the path of
//   the walk, and the entry it stands on. The handle keeps one (keyCursor) for
//   its own position; a caller that walks on its own (the check, a second
//   scan) keeps another, and may copy one to come back to later.
//
//     keyNumber, keyValueSize (K + 1), entrySize (K + 5), maxEntries,
//     padSegments: the selected key. Set by Key_Select from the handle's key
//     table and file flags, and by nothing else; Key_Build and Key_Collate
//     build the values of this key.
//     pathDepth, pathBlocks[0..pathDepth-1], pathIndexes: the key blocks from
//     the root down and the entry chosen in each (at the leaf level, the
//     entry the walk stands on, or the count when the value goes after every
//     entry). Set by Key_Search and Key_Step; Key_Insert leaves the place of
//     the new entry (above the leaf: of each separator); Key_Delete leaves
//     nothing meaningful. pathDepth 0 is an empty tree.
//     foundAddress (the leaf entry's pointer negated: the record's address,
//     0 for none), foundBlock, foundIndex, foundKeyNumber: the entry the last
//     search or step ended on, with the key it was selected under. Set by
//     Key_Search and Key_Step; a search that runs into the depth limit
//     leaves them as they were. (Of the handle's cursor, the record layer
//     also sets foundAddress: to the record a read in storage order stands
//     on, and to 0 when it deletes a record.) The entry's key value goes to
//     the handle's foundKey buffer, which every cursor of the handle shares.
//
//   A cursor is valid for its tree while the tree is as the cursor's last
//   search or step found it. Any change of the tree invalidates every other
//   cursor of that key: an insertion or deletion through another cursor, or
//   another handle or process changing the file (a new header-lock period,
//   or a cache that was dropped, may mean the tree changed). Key_Step does not
//   rely on the path: it searches again from the handle's position key.
//   Key_Insert and Key_Delete do rely on it. They check that it is still a
//   path of the tree (error 11 otherwise; keyupdate.h, DAMAGED PATHS), but
//   not that it still leads to the value's place: the caller searches with
//   the cursor in the same header-lock period, after the last change, and
//   then changes the tree through it. The found fields keep the last answer.
//
// None of these operations allocates memory or takes a lock. Block fetches
// raise the cache's errors, which end the call. A damaged tree ends the call
// with an error as well, never with an endless walk:
//   11  a block whose entry count is above maxEntries; a block without
//       entries when maxEntries is 4 or more (deletion merges or frees a block
//       that falls below maxEntries / 4, and the root keeps its end entry, so
//       only trees of fewer than 4 entries per block keep emptied leaves); an
//       internal block without entries, or an internal entry with a record
//       pointer, where a step descends; a continued search that comes back
//       to a leaf it has already left (a block with two parents); a step
//       whose search ran into the depth limit; a step that does not end
//       strictly after (forward) or before (backward) the value it started
//       from, which every step of a walk does on a sound tree, so that a walk
//       meets each entry at most once; a step that crosses more empty leaves
//       than the file has blocks
//   20  (from the cache) a child pointer of 0 where a step descends
// A search that would record a seventeenth level returns 3 and leaves the
// handle's found fields as they were.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "frame/keycursor.h"

struct FileHandle;

// Key block layout.
inline constexpr int kKeyBlockCountOffset = 5;           // entry count n
inline constexpr int kKeyBlockEntries = 6;               // first entry
inline constexpr int kKeyEntryLength = 4;                // length byte, after the pointer
inline constexpr int kKeyEntryValue = 5;                 // key value bytes
inline constexpr int kMaxKeyEntries = 255;               // the count is one byte
inline constexpr int kMaxTreeDepth = kMaxKeyPathLevels;  // levels of a key tree
inline constexpr uint8_t KEY_END_LENGTH = 0xFF;          // length byte of the end entry

// Compares two key values (each a length byte followed by K bytes): the K
// bytes as unsigned bytes first, then the length bytes.
inline int Key_Compare(const uint8_t* a, const uint8_t* b, int32_t keyLength) {
  int bytes = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyLength));
  return bytes != 0 ? bytes : static_cast<int>(a[0]) - static_cast<int>(b[0]);
}

// Selects key k (or the handle's currentKey for k = -1) in `cursor`: its
// key fields, nothing else. Raises 6 for a key number outside 0..15; callers
// have checked it against the file's defined keys. Raises 12 when a value of
// the key would not fit in the handle's key buffers (the open refuses such
// tables, so this only guards the copies that rely on it).
void Key_Select(const FileHandle* handle, KeyCursor& cursor, int32_t k);

// The selected key's root address field in the handle's header image.
uint8_t* Key_RootField(FileHandle* handle, const KeyCursor& cursor);

// Searches the selected key's tree for `value` (K + 1 bytes: length byte and
// K bytes; raises 7 when shorter). Returns 0 when an entry equal to the value
// was found, 3 otherwise. The search stands on the first entry not less than
// the value (the end entry when the value is beyond every key), and records
// its path and that entry in the cursor. For keys that carry a suffix, a
// search reaching a leaf that holds nothing as high as the value continues
// into the following subtree, unless the file maintains check bytes (file
// flag 0x40) and mode is not 1.
int32_t Key_Search(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value,
                   int32_t mode);

// 0 when `value` is present in the selected key's tree, as itself or, for a
// key with a suffix, followed by a 4-byte suffix; 3 otherwise. Leaves the
// search result in the cursor.
int32_t Key_Exists(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value);

// Moves n entries from the handle's position (`positionKey`; length byte 0xFF
// for no position) in the selected key's order: forward for n > 0, backward
// for n < 0, the position itself for 0. Returns 0 with the entry in the
// cursor, or 4 when the move leaves the tree or lands on the end entry.
// Raises 11 when the entry found does not lie beyond the position in the
// step's direction (a damaged tree).
int32_t Key_Step(FileHandle* handle, KeyCursor& cursor, int32_t n);
