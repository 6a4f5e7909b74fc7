// protectcheck.h - the protection check of an open and the field lookup over
// the dictionary it makes (the entry and its kinds: keyedfile/protect.h).
#pragma once

#include <cstdint>

struct FileHandle;

// The protection check of a freshly opened keyed file (linked already, the
// thread's current handle): true to go on (possibly marked read-only, or with
// a cipher state), false when the file is refused (the open then closes the
// handle and fails with 31). A file whose dictionary link is 0 is passed at
// once; otherwise the check runs in a header-lock period of its own. A
// dictionary that cannot be followed up to a protection entry (a chain that
// breaks off or loops, 9; a block that is not a dictionary block or cannot be
// read) has no entry to find, as the quiet dictionary walk reports it: the
// file opens as unprotected, so that a damaged file can still be opened and
// checked. (This is no weaker than the protection itself: whoever can damage
// the chain can clear the header's link.) A header lock that cannot be had
// (38) or no memory for the cipher tables (8) is raised (std::bad_alloc for
// the tables), the header-lock period ended already; the open then closes
// the handle. The thread's lastError is left as it was when the file opens.
bool ProtectCheck_AtOpen(FileHandle* handle, const void* password, int32_t passwordLength);

// The field lookup: field `field` of the first "EXT" record among dictionary
// records 1, 2, 3 ... of the thread's current handle (header lock held by the
// caller). Copies min(field length, size) bytes into `buffer` and returns the
// field's length; -2 when the field is longer than the buffer (which then
// holds its first bytes); -1 when no further dictionary record can be reached
// (the walk's 3, or its 9 for a chain that breaks off or loops, left in the
// thread's lastError). An "EXT" record with fewer fields than `field`
// answers 0 (the field is missing; nothing copied), and a field whose length
// byte runs past the record's end answers that length with the bytes the
// record holds. A dictionary block the cache refuses raises (storage/cache.h).
int32_t ProtectCheck_FindField(int32_t field, uint8_t* buffer, int32_t size);
