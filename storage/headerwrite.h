// headerwrite.h - writing the header image of a keyed file (the header lock
// and its periods: storage/headerlock.h).
#pragma once

struct FileHandle;

// Advances the change counter once per period and writes the header.
void Header_Touch(FileHandle* handle);
// Writes headerImage when it changed.
void Header_Write(FileHandle* handle);
