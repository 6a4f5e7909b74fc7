// check_support.h - runs library internals inside a header-lock period, and
// the structural checker on an open handle from a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "storage/headerlock.h"
#include "support/frame_support.h"

// Runs `body` on the FileHandle of `value` inside a header-lock period, in an
// entry frame; returns 0 or the error raised.
template <class Body>
int32_t Locked(int32_t value, Body&& body) {
  return RaisedBy([&] {
    FileHandle* handle = Frame_CheckHandle(value);
    Header_Lock(handle);
    body(handle);
    Header_Unlock(handle);
  });
}

// Every problem the structural checker finds in the open file (a failure
// when the check itself raises).
inline std::vector<std::string> Problems(int32_t value) {
  CheckReport report;
  EXPECT_EQ(Locked(value, [&](FileHandle* handle) { report = Check_File(handle); }), 0);
  return report.problems;
}

// Reports every problem of the open file as a test failure.
inline void ExpectSound(int32_t handle) {
  for (const std::string& problem : Problems(handle)) ADD_FAILURE() << problem;
}
