// locks.h - who holds a keyed file's locks (lqf locks): the locks other
// programs hold on it, each read as what it means in the file format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class AdminLockKind {
  Open,     // an open that lets others in (the share byte, shared)
  SoleUse,  // an open for sole use (the share byte, exclusive)
  Header,   // the header lock: a change, or a read that keeps others out
  Record,   // a record's lock; `address` says which record
  Other,    // a lock the library does not take
};

struct AdminLock {
  AdminLockKind kind = AdminLockKind::Other;
  int32_t address = 0;  // Record: the record's address
  int64_t process = 0;
  std::string program;
  bool exclusive = false;
};

// Every lock held on the file `path`, in the order of the file's lock bytes.
// False where the system cannot name the holders (Windows).
bool Admin_Locks(const std::string& path, std::vector<AdminLock>& locks);
