// create.cpp - making a new, empty file from its layout (layout.cpp), or
// replacing an existing one without ever writing to it.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "admin/failure.h"
#include "admin/layout.h"
#include "keyedfile/handle.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"

namespace {

// Writes the new file's bytes into the file open on `descriptor` and puts
// them on the disk; closes the descriptor. Fails naming `name`.
void WriteNewFile(int descriptor, const Bytes& file, const std::string& name) {
  const int64_t written = Os_WriteAt(descriptor, file.data(), file.size(), 0);
  const bool synced = written == static_cast<int64_t>(file.size()) && Os_Sync(descriptor);
  const int error = errno;
  Os_Close(descriptor);
  if (!synced) {
    Os_RemoveFile(name.c_str());
    Admin_Fail(LQFADMIN_ERR_SYSTEM, "cannot write " + name + ": " + std::strerror(error));
  }
}

// --force: the new file is made beside the old one, with the old file's
// permissions, and renamed over it. The old file is never truncated or
// written: a program that still has it open keeps its own file. A symbolic
// link is replaced by the new file, never followed.
void ReplaceFile(const std::string& path, const Bytes& file, std::vector<std::string>& removed) {
  const OsEntry kind = Os_EntryKind(path.c_str());
  const bool link = kind == OsEntry::Link;
  if (!link && kind != OsEntry::File) {
    Admin_Fail(LQFADMIN_ERR_SYSTEM,
               path + " exists and is not a regular file: --force replaces only files");
  }
  // Held for its sole use until the new file has its name: a program of this
  // library that has it open makes the replacement fail instead of losing its
  // writes to a file that has no name any more.
  int old = 0;
  if (!link) {
    Os_TakeOpenFailure();
    old = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyAll);
    if (old <= 0) {
      Admin_Fail(LQFADMIN_ERR_SYSTEM, "cannot replace " + path +
                                          ": it is open in another program, or cannot be read (" +
                                          Os_TakeOpenFailure() + ")");
    }
  }
  std::string name;
  int descriptor = 0;
  for (int n = 0; n < 100 && descriptor <= 0; ++n) {
    name = path + ".new" + (n == 0 ? std::string() : std::to_string(n));
    descriptor = Os_CreateFile(name.c_str(), old);
  }
  if (descriptor <= 0) {
    const std::string reason = Os_TakeOpenFailure();
    Os_Close(old);
    Admin_Fail(LQFADMIN_ERR_SYSTEM, "cannot create " + name + " beside " + path + ": " + reason);
  }
  WriteNewFile(descriptor, file, name);
  const bool renamed = Os_Rename(name.c_str(), path.c_str());
  const int error = errno;
  Os_Close(old);
  if (!renamed) {
    Os_RemoveFile(name.c_str());
    Admin_Fail(LQFADMIN_ERR_SYSTEM,
               "cannot rename " + name + " to " + path + ": " + std::strerror(error));
  }
  // The old file's segment files would stand in the way of the new file's,
  // and its journal is of no use to the new file.
  for (int32_t s = 1; s < kMaxSegmentFiles; ++s) {
    const std::string segment = Segment_NameOf(path, s);
    if (!Os_Exists(segment.c_str())) continue;
    Os_RemoveFile(segment.c_str());
    removed.push_back(segment);
  }
  const std::string journal = Admin_JournalPath(path);
  if (Os_EntryKind(journal.c_str()) == OsEntry::File) {
    Os_RemoveFile(journal.c_str());
    removed.push_back(journal);
  }
}

}  // namespace

std::vector<std::string> Admin_Create(const CreateOptions& options) {
  const Bytes file = Admin_LayoutFile(options);
  std::vector<std::string> removed;
  if (options.force && Os_Exists(options.path.c_str())) {
    ReplaceFile(options.path, file, removed);
    return removed;
  }
  Os_TakeOpenFailure();
  const int descriptor = Os_CreateFile(options.path.c_str());
  if (descriptor <= 0) {
    const std::string reason = Os_TakeOpenFailure();
    if (Os_Exists(options.path.c_str())) {
      Admin_Fail(LQFADMIN_ERR_EXISTS, options.path + " exists already (--force replaces it)");
    }
    Admin_Fail(LQFADMIN_ERR_SYSTEM, "cannot create " + options.path + ": " + reason);
  }
  WriteNewFile(descriptor, file, options.path);
  return removed;
}
