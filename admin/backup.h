// backup.h - a consistent copy of a keyed or indexed file taken while other
// programs keep working (lqf backup, lqfadmin_backup).
#pragma once

#include <cstdint>
#include <string>

// Copies `path` and its segment files to `copy` (FILE.001 ... beside it),
// which must not exist, under the file's header lock: the copy holds the file
// as it is between two changes, every change before it and none after it. The
// copy needs no journal. Other programs read on meanwhile; their writes wait
// for the header lock (up to their usual wait). A file open elsewhere for
// sole use, or left half changed by a writer (a live journal), is refused.
void Admin_Backup(const std::string& path, const std::string& copy, const void* password,
                  int32_t passwordLength);
