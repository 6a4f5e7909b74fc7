// check_support.h - runs the structural checker on an open handle from a
// test and reports every problem it finds as a test failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "check/check.h"
#include "storage/headerlock.h"
#include "support/frame_support.h"

inline void ExpectSound(int32_t handle) {
  CheckReport report;
  ASSERT_EQ(RaisedBy([&] {
              FileHandle* h = Frame_CheckHandle(handle);
              Header_Lock(h);
              report = Check_File(h);
              Header_Unlock(h);
            }),
            0);
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
}
