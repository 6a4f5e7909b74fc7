// backup.cpp - lqf backup: a consistent copy of a file while other programs
// keep working (admin/backup.h).
#include "admin/backup.h"

#include <cstdio>
#include <memory>

#include "tools/cli.h"

// Runs the copy under a progress display and prints one line when it is done. Command_Backup only
// registers the two paths; the function it returns does the work once the command line is parsed.
void Tool_Backup(const BackupOptions& options) {
  Progress_WhileRunning("copying " + options.path,
                        [&] { Admin_Backup(options.path, options.copy, nullptr, 0); });
  std::printf("copied %s to %s\n", options.path.c_str(), options.copy.c_str());
}

CommandRun Command_Backup(CLI::App& command, CompletionValues&) {
  // CLI11 keeps references to these strings and fills them at parsing, after this function has
  // returned; the returned lambda's shared pointer keeps the record alive until then.
  auto backup = std::make_shared<BackupOptions>();
  command.footer(
      "\nThe copy is taken under the file's header lock: other programs read on meanwhile, "
      "and their changes wait until it is done. Segment files are copied beside COPY.");
  command.add_option("FILE", backup->path, "a keyed or indexed file")->required();
  command.add_option("COPY", backup->copy, "the copy, which must not exist")->required();
  return [backup] {
    Tool_Backup(*backup);
    return kExitOk;
  };
}
