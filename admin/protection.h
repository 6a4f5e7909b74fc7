// protection.h - protecting and unprotecting a keyed file: its protection
// entry (keyedfile/protect.h draws it and has the check at open) and the
// conversion of its blocks to another cipher state.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileHandle;

// These run on a keyed file's handle inside a header-lock period the caller
// has taken (as the dictionary writers of admin/dictionary.h, with their errors
// 17, 18, 35, 19) and should be used with the file open on this handle alone
// (an exclusive open): other handles keep the cipher state of their own open.
// A failure part way through leaves the file partly converted.

// Converts every key and data block of the file in place, from the handle's
// cipher state to the one `keyText` gives (empty: none), and gives the
// handle the new state. Blocked format: every block of every segment file;
// fixed format: the blocks of every key tree and of the free-block chain.
// Only blocks of type 0xFE and 0x80 change, and a state is applied only when
// its start is above 0, as the cache does; nothing is converted when the two
// states encipher alike. Changed blocks held in the cache are written first
// (under the old state); the cache is emptied; the change counter advances.
// Before the first block is written every block to convert is found: this
// raises 10 for a block that cannot be read, and in the fixed format 9 for a
// tree or chain that names a place outside the file or a key block whose
// entries overrun it, 11 for a tree block that is not a key block (a block
// reached twice is converted once). Writing raises 19.
void Protection_Recipher(FileHandle* handle, const uint8_t* keyText, size_t keyLength);

// lqf protect: writes the entry (DictEdit_SetProtection), then converts the
// blocks to the cipher of `kind` and `password` (kinds 2 and 3: the key text
// of the new entry; kinds 0 and 1: none). The whole dictionary chain is
// walked first: one that cannot be followed (9 ...) stops it before any
// change. Raises 17 for a kind outside 0..3 and 7 for a password of 0 or more
// than 8 bytes. Returns the entry's record number.
int32_t Protection_Apply(FileHandle* handle, int32_t kind, const void* password, int32_t length);
// lqf unprotect: deciphers every block, then removes every protection entry
// (the chain is walked first, as above). Returns the number of entries
// removed.
int32_t Protection_Remove(FileHandle* handle);
