// test_main.cpp - the main of the test programs: a run started by a test as a
// child process (support/process.h) runs that child's body; any other run
// runs the tests.
#include <gtest/gtest.h>

#include "support/process.h"

int main(int argc, char** argv) {
  int childStatus = ChildProcess::RunBodyFromCommandLine(argc, argv);
  if (childStatus >= 0) return childStatus;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
