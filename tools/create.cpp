// create.cpp - lqf create: a new, empty keyed or indexed file, made by the
// administration library (admin/layout.h) from the command line's options.
#include <cstdio>
#include <string>

#include "tools/commands.h"

void Tool_Create(const CreateOptions& options) {
  for (const std::string& segment : Admin_Create(options))
    std::printf("removed %s, a segment file of the file replaced\n", segment.c_str());
}
