// recover.cpp - lqf recover: puts back a change that a writer left half done,
// by opening the file for writing as any writer would (admin/maintain.h).
#include <cstdio>
#include <memory>
#include <string>

#include "admin/maintain.h"
#include "tools/cli.h"

void Tool_Recover(const RecoverOptions& options) {
  const bool live = Admin_Recover(options.path, options.force);
  std::printf("%s: %s\n", options.path.c_str(),
              live ? "put back as it was before the change its writer left half done"
                   : "no change left half done");
}

CommandRun Command_Recover(CLI::App& command, CompletionValues&) {
  auto recover = std::make_shared<RecoverOptions>();
  command.add_option("FILE", recover->path, "a keyed or indexed file")->required();
  command.add_flag(
      "--force", recover->force,
      "also put back a live journal that names another file: right only when FILE and its "
      "journal were copied, moved or restored from a backup together, both from the same moment; "
      "wrong when FILE is another file that took the name (remove the journal then). The journal "
      "must still fit FILE (its header, lengths and before-images), or nothing is written");
  return [recover] {
    Tool_Recover(*recover);
    return kExitOk;
  };
}
