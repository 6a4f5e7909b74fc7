// files.cpp - the files of a keyed file by name, and copying them.
#include "check/files.h"

#include "check/words.h"
#include "keyedfile/handle.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/journal.h"

namespace {

// One mebibyte (1,048,576 bytes) is the most that one read and write of a copy move, so memory use
// stays the same however large the file is.
constexpr size_t kCopyChunk = 1 << 20;

}  // namespace

std::vector<std::string> Files_Names(const std::string& main, int32_t highest) {
  // The main file takes position 0, so the name of segment s stands at index s.
  std::vector<std::string> names{main};
  for (int32_t s = 1; s <= highest; ++s) names.push_back(Segment_NameOf(main, s));
  return names;
}

std::vector<int32_t> Files_ExistingSegments(const std::string& main) {
  std::vector<int32_t> found;
  // A missing number does not end the search: with segments 1 and 3 present, both are found.
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    if (Os_Exists(Segment_NameOf(main, s).c_str())) found.push_back(s);
  }
  return found;
}

void Files_Remove(const std::string& main) {
  if (Os_Exists(main.c_str())) Os_RemoveFile(main.c_str());
  for (int32_t s : Files_ExistingSegments(main)) Os_RemoveFile(Segment_NameOf(main, s).c_str());
  Files_RemoveJournal(main);
}

void Files_RemoveJournal(const std::string& main) {
  const std::string journal = Journal_PathOf(main);
  // Anything under the journal's name that is not a plain file, a directory for instance, stays
  // untouched.
  if (Os_EntryKind(journal.c_str()) == OsEntry::File) Os_RemoveFile(journal.c_str());
}

std::string Files_Copy(int from, const std::string& name, int like) {
  // Discards the words left by an earlier failed open, so that those taken after the creation
  // belong to it.
  Os_TakeOpenFailure();
  const int to = Os_CreateFile(name.c_str(), like);
  if (to <= 0) return "cannot create " + name + ": " + Os_TakeOpenFailure();
  std::vector<uint8_t> buffer(kCopyChunk);
  std::string why;
  for (int64_t at = 0;;) {
    const int64_t got = Os_ReadAt(from, buffer.data(), buffer.size(), at);
    if (got < 0) {
      why = Check_Words("cannot read the original at offset %lld", static_cast<long long>(at));
      break;
    }
    if (got == 0) break;
    if (Os_WriteAt(to, buffer.data(), static_cast<size_t>(got), at) != got) {
      why = "cannot write " + name;
      break;
    }
    // Advances by what was really read, so a short read leaves no gap; only a read of 0 bytes ends
    // the copy.
    at += got;
  }
  // The sync is tried only after a complete copy, which keeps the first failure's words. The new
  // file is closed either way.
  if (why.empty() && !Os_Sync(to)) why = "cannot write " + name + " to the disk";
  Os_Close(to);
  return why;
}
