// temp_dir.h - a scratch directory per test, removed with its files at the end.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

struct TempDir {
  std::filesystem::path path;

  TempDir() : path(Os_MakeTemporaryDirectory("lqf-test-")) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path / name).string(); }
};
