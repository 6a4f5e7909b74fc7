// keyupdate.h - changing a key tree: inserting an entry, with the split of a
// full block, and deleting one, with the merge of a block that fell below a
// quarter of its capacity. Both work on the path that the last Key_Search left
// in the cursor they are given (keyindex/keysearch.h), under the file header
// lock held by the record operation that calls them.
//
// Symbols: M = maxEntries (entries per block), E = entrySize (K + 5),
// Q = (M + 3) / 4 (M/4 rounded up).
//
// INSERTION AND SPLIT
//
// The entry goes in at the index the search stopped on. A block that already
// holds M entries is split first: the lower m entries, m = the insertion
// index clamped to Q .. M - Q, move to a newly allocated block N; the rest
// stay in T at its old address, moved to its front. The greatest key moved
// (entry m - 1) becomes the separator, an exact bound of N, and is inserted
// one level up, pointing to N, just before T's entry, in the same way (a split
// can run up to the root). The new entry goes to N when its index is below m,
// else to T at index - m.
//
//   M = 10, insertion index x = 5 (Q = 3, so m = 5):
//
//   parent   [ ...  |  k9 -> T  | ... ]        [ ... | k4 -> N | k9 -> T | ... ]
//                         |                                 |         |
//   T        [k0 k1 k2 k3 k4 k5 k6 k7 k8 k9]   N [k0 k1 k2 k3 k4]     |
//                           ^ new            T [new k5 k6 k7 k8 k9 -------]
//
// When T is the root, a new root is allocated holding the end entry, which
// points to T; the separator goes in before it:
//
//   root     [sep -> N | END -> T]
//
// The first entry of an empty tree also gets a new root this way: the root
// leaf [entry | END] whose end entry points to nothing (0).
//
// The end entry (length byte 0xFF, key bytes 0xFF) is the last entry of every
// block on the rightmost path. It sits at index M - 1 of a full block, above
// M - Q, so it never moves to N and stays last in T. Appending in ascending
// order therefore leaves blocks of M - Q entries behind (7 for M = 10), and
// inserting in descending order leaves the old blocks with M - Q.
//
// DELETION AND MERGE
//
// The entry at the path's leaf index is removed. A block U whose count c
// falls below M / 4 (rounded down) is underfull:
//
//   - the root: when c is 1 its entry must be the end entry (else error 22);
//     that entry's child becomes the root (0: the tree is empty) and the old
//     root block is freed. With M below 8 the threshold is at most 1 and a
//     root holding only its end entry stays.
//   - otherwise U merges with its right neighbour R (the child of the next
//     parent entry) when both fit in one block, else with its left neighbour
//     L when both fit; an emptied U without neighbours is freed. Either way
//     one parent entry goes, which may leave the parent underfull in turn.
//
// A merge of left block A with right block B keeps B's address and B's
// parent entry (whose bound covers both), and frees A's address:
//
//   parent   [ ... | a -> A | b -> B | ... ]           [ ... | b -> B | ... ]
//                     |        |                               |
//   A        [a0 a1]  |        |              B  [a0 a1 b0 b1 b2 b3]
//   B        [b0 b1 b2 b3] ----+              A  free
//
// The entries are not copied to B's buffer: B's entries are appended to A's
// in A's cache buffer, and the two buffers then exchange their block
// identities (address, file offset, descriptor and the own address in bytes
// 1 to 4 of the image). The buffer that now carries A's address holds B's
// old image and is freed. Both buffers are marked changed.
//
//   before:  buffer 1 = A [a0 a1 b0 b1 b2 b3]    buffer 2 = B [b0 b1 b2 b3]
//   after:   buffer 1 = B [a0 a1 b0 b1 b2 b3]    buffer 2 = A (freed)
//
// Deletion never changes a bound in a parent: bounds stay upper bounds of
// their subtrees, so the right block keeps its bound after a merge.
//
// One bound is raised. The last entry of an internal block carries the same
// bound as the block's entry in its parent: a split sets both to the same
// key, and deletion removes an internal block's last entry only when it is
// the block's only one. An internal block U emptied that way and merged with
// its left neighbour L (it has no right one) would hold L's entries under
// U's bound, the last of them with L's lower bound; a key 0 value between the
// two would lead into U and find no entry to go down, and the search would
// stop in U as if it were a leaf. So after such a merge the last entry takes
// U's bound, and so does the last entry of each block below it on the way
// down to the leaves (raising keeps every bound an upper bound):
//
//   parent   [ ... | 20 -> L | 40 -> U ]        [ ... | 40 -> U ]
//   L        [10 -> A1 | 20 -> A2]              U  [10 -> A1 | 40 -> A2]
//   U        [40 -> B], B emptied               L  free, B free
//
// DAMAGED PATHS
//
// Neither operation writes on a path it cannot trust. Before the first change
// the whole path is checked, and a check that fails raises 11 ("File error :
// Key header address invalid") with the file unchanged:
//   - a path of 16 levels: the search leaves one when it went round a loop of
//     blocks (and a tree already 16 levels deep has no room for a new root);
//   - a path that does not start at the key's root, or an empty path on a
//     tree that is not empty (a path left over from before the tree changed);
//   - a block on the path that is not a key block (a cache hit is not checked
//     for its type), or whose entry count is above M;
//   - an upper level whose recorded entry does not point to the next level's
//     block, or an index outside the block's entries (for an insertion the
//     leaf index may also be the count: the value goes after every entry).
// Key_Delete also refuses an empty path (no entry to delete). While a
// deletion merges, a neighbour block that is not a key block, holds more than
// M entries, is the underfull block itself or lies on the path above, or a
// neighbour entry that points to no key block, raises 11 as well; the entries
// removed before that stay removed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "keyindex/keysearch.h"
#include "storage/cache.h"

struct CacheBuffer;
struct FileHandle;

// Inserts `value` (keyValueSize bytes: length byte and K bytes; error 7 when
// shorter) with `pointer` into the cursor's key tree at the place the
// cursor's last Key_Search for this value recorded. `pointer` is the entry's pointer as
// stored: the record's address negated for a leaf entry (0 for a key-only
// file). Splits full blocks up to a new root. Afterwards the path records, at
// every level touched, the block and index where the entry (above the leaf:
// the separator) was placed; pathDepth is as before, or one more when a new
// root was created. The found fields are left alone. Errors: 11 for a damaged
// path (above), and those of the cache and of block allocation (24 "File
// full", ...).
void Key_Insert(FileHandle* handle, KeyCursor& cursor, std::span<const uint8_t> value,
                int32_t pointer);

// Deletes the entry at the leaf level of the path the cursor's last
// Key_Search left (which must have found the entry: the key is not checked),
// merging, freeing and collapsing blocks as above. The path is not meaningful
// afterwards.
// Errors: 22 "No EOF marker found in keyed file" when the root is left with
// a single entry that is not the end entry (the entry stays deleted); 11 for
// a damaged path; those of the cache and of freeing blocks.
void Key_Delete(FileHandle* handle, KeyCursor& cursor);

// Shared by insertion and deletion.

// Fetches a key block to change it: refuses (11) a block whose type byte is
// not 0xFE or whose entry count is above maxEntries.
CacheBuffer* Key_FetchForChange(FileHandle* handle, const KeyCursor& cursor, int32_t address);

// Checks the cursor's path as described under DAMAGED PATHS; `deleting`
// selects the rules of Key_Delete. Raises 11 when it does not hold.
void Key_CheckPath(FileHandle* handle, const KeyCursor& cursor, bool deleting);

// Helpers shared by insertion and deletion.

// A key value of the longest key: length byte and 255 bytes.
using KeyValueCopy = std::array<uint8_t, 256>;

// Entry `index` of a cached key block.
inline uint8_t* Key_EntryAt(CacheBuffer* buffer, int32_t index, int32_t entrySize) {
  return buffer->image.data() + kKeyBlockEntries + static_cast<ptrdiff_t>(index) * entrySize;
}
