// powerloss.h - a power-loss simulator for tests (POSIX): records the file
// calls of a run in one folder with their bytes, and builds from the record
// the folder as a power loss at any point of the run may have left it.
//
// The recorder is a wrapper around the fault wrapper's file calls
// (support/faults.h): every write, truncation, sync, creation, removal and
// rename of a file in the folder, and every sync of the folder, is noted in
// order, and then made. A sync is noted but not made: the simulated power
// loss, not the disk, decides what it kept.
//
// A crash state keeps, at a cut point (the number of calls made before the
// power went):
//   - the folder as the record began (all of it on the disk);
//   - every write and truncation of a file that a later sync of that file
//     (before the cut) made durable;
//   - each later write whole, not at all, or torn: each of its 512-byte
//     sectors kept or lost; each later truncation made or not;
//   - the names made, removed and renamed before the last sync of the
//     folder; each later one kept or lost.
// The choices follow from a seed: seed 0 keeps everything (as a killed
// process leaves the files), seed 1 loses everything it may, other seeds
// choose at random, the same way every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

using FolderImage = std::map<std::string, std::vector<uint8_t>>;  // file name -> bytes

struct FileCallEvent {
  enum Kind { Write, Truncate, Sync, Create, Remove, Rename, SyncFolder };
  Kind kind = Write;
  OsFileId file;               // Write, Truncate, Sync, Create
  std::string name;            // Create, Remove, Rename (from), SyncFolder: a name in the folder
  std::string to;              // Rename
  int64_t offset = 0;          // Write: where; Truncate: the new length
  std::vector<uint8_t> bytes;  // Write: the bytes written
};

struct FileCallRecord {
  std::string folder;
  FolderImage base;                         // the folder as the record began
  std::map<std::string, OsFileId> baseIds;  // its files' identities
  std::vector<FileCallEvent> events;
};

// Installs the recorder in place of the fault wrapper (the test program's
// own); from then on syncs are only noted. PowerLoss_Uninstall puts the
// fault wrapper back.
void PowerLoss_Install();
void PowerLoss_Uninstall();
// Starts recording the calls on files of `folder` (its regular files as they
// are now are the record's base); PowerLoss_Stop ends it and returns the
// record. Calls on other files pass unrecorded.
void PowerLoss_Start(const std::string& folder);
FileCallRecord PowerLoss_Stop();
// Calls recorded so far (a cut point).
size_t PowerLoss_Position();

// The folder as a power loss after the first `cut` events left it.
FolderImage PowerLoss_CrashState(const FileCallRecord& record, size_t cut, uint64_t seed);
// The regular files of `folder`, by name.
FolderImage PowerLoss_ReadFolder(const std::string& folder);
// Makes `folder` hold exactly the files of `image`: a file that is there
// already is rewritten in place (it keeps its identity), the others are
// made, and files not in the image are removed.
void PowerLoss_WriteFolder(const std::string& folder, const FolderImage& image);
