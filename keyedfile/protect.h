// protect.h - protected files: the protection entry in a file's dictionary,
// the password check at open, and the cipher state of enciphered files.
#pragma once

#include <cstdint>

struct FileHandle;

// The protection check of a freshly opened keyed file (linked already):
// true to go on (possibly marked read-only or with a cipher state), false
// when the file is refused.
bool Protect_Check(FileHandle* handle, const void* password, int32_t passwordLength);
