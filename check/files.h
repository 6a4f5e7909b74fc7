// files.h - the files of a keyed file by name: its segment files, and copying
// them byte for byte (a repair's working copy, a backup).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The main file's name and those of its segment files 1 to `highest`.
std::vector<std::string> Files_Names(const std::string& main, int32_t highest);
// Every segment file of `main` that exists, from 1 up to the most a handle
// holds.
std::vector<int32_t> Files_ExistingSegments(const std::string& main);
// Removes `main` and every segment file of it that exists.
void Files_Remove(const std::string& main);
// Removes the journal file of a temporary file (its changes are all in it,
// or the file is gone).
void Files_RemoveJournal(const std::string& main);
// Copies every byte of the file open on `from` into the new file `name`,
// which takes the permissions of the file open on `like`, and puts it on the
// disk. Empty, or why not (a copy that failed half-way is left for the caller
// to remove).
std::string Files_Copy(int from, const std::string& name, int like);
