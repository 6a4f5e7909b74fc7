// backup.cpp - lqf backup: a consistent copy of a file while other programs
// keep working (admin/backup.h).
#include "admin/backup.h"

#include <cstdio>

#include "tools/commands.h"

void Tool_Backup(const BackupOptions& options) {
  Progress_WhileRunning("copying " + options.path,
                        [&] { Admin_Backup(options.path, options.copy, nullptr, 0); });
  std::printf("copied %s to %s\n", options.path.c_str(), options.copy.c_str());
}
