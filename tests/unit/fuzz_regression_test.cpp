// fuzz_regression_test.cpp - every committed fuzz finding (fuzz/regressions/
// TARGET/) run through its target's driver again, and the damaged regression
// files through the open and check drivers: each in a process of its own
// with a time limit, so that a crash, a sanitizer report (in the sanitizer
// build), a hang or a broken promise of the driver (fuzz/drivers.h) fails the
// test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/drivers.h"
#include "platform/platform.h"
#include "support/bounded.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

// A driver runs many calls on one input.
constexpr int kInputSeconds = 20;

std::vector<std::string> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
      files.push_back(entry.path().string());
  return files;
}

void RunDriver(const std::string& target, const std::string& file) {
  SCOPED_TRACE(target + ": " + file);
  FuzzDriver driver = FuzzDrive_Named(target);
  ASSERT_NE(driver, nullptr);
  const std::vector<uint8_t> input = ReadFileBytes(file);
  // The driver's scratch directory goes inside this one, which the test
  // removes (the child ends without the driver's own clean-up). On Windows
  // the driver runs in the test program, and cleans up at its exit.
  TempDir scratch;
  bounded::RunInChild([&](bounded::Session& session) {
    Os_SetEnvironment("TMPDIR", scratch.path.string().c_str());
    session.WithLimits("the " + target + " driver", kInputSeconds, [&] {
      driver(input);
      return 0;
    });
  });
}

TEST(FuzzRegression, CommittedFindingsRunClean) {
  int inputs = 0;
  for (const char* target : {"open", "write", "check", "record"}) {
    for (const std::string& file :
         FilesIn(std::filesystem::path(LQF_FUZZ_REGRESSIONS_DIR) / target)) {
      RunDriver(target, file);
      ++inputs;
    }
  }
  RecordProperty("inputs", inputs);
}

TEST(FuzzRegression, DamagedFilesRunCleanThroughTheOpenAndCheckDrivers) {
  const std::vector<std::string> files =
      FilesIn(std::filesystem::path(LQF_TEST_DATA_DIR) / "damaged");
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    if (file.ends_with(".md")) continue;
    RunDriver("open", file);
    RunDriver("check", file);
  }
}

}  // namespace
