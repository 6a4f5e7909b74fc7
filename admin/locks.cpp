// locks.cpp - the locks on a keyed file, by holder (admin/locks.h).
#include "admin/locks.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"

namespace {

// No record lies in the header's first 512 bytes: the lock bytes below that
// are the share byte and the header lock.
constexpr uint64_t kLowestAddress = 512;

}  // namespace

bool Admin_Locks(const std::string& path, std::vector<AdminLock>& locks) {
  locks.clear();
  std::vector<OsLockHolder> held;
  if (!Os_LockHolders(path.c_str(), held)) return false;
  std::sort(held.begin(), held.end(), [](const OsLockHolder& a, const OsLockHolder& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.process < b.process;
  });
  for (const OsLockHolder& each : held) {
    AdminLock lock;
    lock.process = each.process;
    lock.program = each.program;
    lock.exclusive = each.exclusive;
    if (each.offset == OS_SHARE_LOCK_OFFSET) {
      lock.kind = each.exclusive ? AdminLockKind::SoleUse : AdminLockKind::Open;
    } else if (each.offset == HEADER_LOCK_OFFSET) {
      lock.kind = AdminLockKind::Header;
    } else if (each.offset >= RECORD_LOCK_BASE + kLowestAddress &&
               each.offset - RECORD_LOCK_BASE <= static_cast<uint64_t>(INT32_MAX)) {
      lock.kind = AdminLockKind::Record;
      lock.address = static_cast<int32_t>(each.offset - RECORD_LOCK_BASE);
    }
    locks.push_back(std::move(lock));
  }
  return true;
}
