// create.cpp - lqf create: a new, empty keyed or indexed file, made by the
// administration library (admin/layout.h) from the command line's options.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "tools/commands.h"

void Tool_Create(const CreateOptions& options) {
  std::vector<std::string> removed;
  try {
    removed = Admin_Create(options);
  } catch (ToolFailure& failure) {
    if (failure.number == LQFADMIN_ERR_EXISTS && !Os_IsDirectory(options.path.c_str()))
      failure.message += " (--force replaces it)";
    throw;
  }
  for (const std::string& segment : removed)
    std::printf("removed %s, a segment file of the file replaced\n", segment.c_str());
}
