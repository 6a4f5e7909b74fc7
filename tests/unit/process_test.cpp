// process_test.cpp - the test support's child processes: arguments arrive
// unchanged, the conversation orders both sides, a child can be killed
// abruptly, and the environment changes reach the child.
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kAwkwardArguments = {
    "plain", "two words", "", "quote \" inside", "back\\slash\\", "tail\\\\\"", "ümlaut"};

// Sets a variable of this process's environment; "" removes it.
void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  if (*value != '\0')
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

CHILD_BODY(EchoesItsArguments) {
  if (self.Arguments() != kAwkwardArguments) return false;
  self.Tell();
  return self.Hear();
}

CHILD_BODY(WaitsForever) {
  self.Tell();
  while (self.Hear()) {
  }
  return true;  // the parent went away: a plain end, which Kill must not give
}

CHILD_BODY(SeesItsEnvironment) {
  const char* set = std::getenv("LQF_CHILD_SET");
  return set != nullptr && std::string(set) == "yes" && std::getenv("LQF_CHILD_REMOVED") == nullptr;
}

TEST(ChildProcess, ArgumentsArriveUnchangedAndBothSidesTalk) {
  ChildProcess child("EchoesItsArguments", kAwkwardArguments);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Hear());
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST(ChildProcess, AFailingOrUnknownBodyFails) {
  ChildProcess wrongArguments("EchoesItsArguments", {"plain"});
  EXPECT_FALSE(wrongArguments.Hear());
  EXPECT_FALSE(wrongArguments.Succeeded());
  ChildProcess unknown("NoSuchBody");
  EXPECT_FALSE(unknown.Succeeded());
}

TEST(ChildProcess, KillEndsAChildAtOnce) {
  ChildProcess child("WaitsForever");
  ASSERT_TRUE(child.Hear());
  child.Kill();
  EXPECT_FALSE(child.Succeeded());
  EXPECT_NE(child.ExitCode(), 0);
}

TEST(ChildProcess, EnvironmentChangesReachTheChild) {
  ChildOptions options;
  options.environment = {"LQF_CHILD_SET=yes", "LQF_CHILD_REMOVED"};
  SetVariable("LQF_CHILD_REMOVED", "present");
  EXPECT_TRUE(ChildProcess("SeesItsEnvironment", {}, options).Succeeded());
  SetVariable("LQF_CHILD_REMOVED", "");
}

}  // namespace
