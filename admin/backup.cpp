// backup.cpp - a consistent copy of a file while other programs keep working:
// its files are copied under the file's header lock, so that no change is in
// flight (a change happens only inside a header-lock period, and every period
// has written its blocks and header, and emptied the journal, when it gives
// the lock back). Readers go on meanwhile; writers wait for the copy's end.
#include "admin/backup.h"

#include "admin/failure.h"
#include "check/files.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/headerlock.h"

void Admin_Backup(const std::string& path, const std::string& copy, const void* password,
                  int32_t passwordLength) {
  if (Os_Exists(copy.c_str()) || !Files_ExistingSegments(copy).empty()) {
    Admin_Fail(LQFADMIN_ERR_EXISTS, copy + " (or one of its segment files) exists already");
  }
  // Read-only: a backup never writes the original. A file a writer left half
  // changed is refused (lqf recover puts it back first).
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  std::string why;
  try {
    Admin_InFrame(handle.value, "backing up " + path, [&](FileHandle* file) {
      Header_Lock(file);
      // Blocks of the blocked format may lie in segment files; the header,
      // read afresh under the lock, names the highest.
      const int32_t highest =
          file->kind == HandleKind::KeyedBlocked ? file->headerImage[HDR_HIGHEST_SEGMENT] : 0;
      const std::vector<std::string> names = Files_Names(copy, highest);
      for (int32_t s = 0; s <= highest && why.empty(); ++s) {
        const int from = s == 0 ? file->fileDescriptor : Segment_Descriptor(file, s);
        why = Files_Copy(from, names[static_cast<size_t>(s)], file->fileDescriptor);
      }
      Header_Unlock(file);
    });
  } catch (const AdminError&) {
    Files_Remove(copy);
    throw;
  }
  handle.Close(path);
  if (!why.empty()) {
    Files_Remove(copy);
    Admin_Fail(LQFADMIN_ERR_SYSTEM, "backing up " + path + ": " + why);
  }
}
