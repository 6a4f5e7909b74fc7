// test_main.cpp - the main of the test programs: a run started by a test as a
// child process (support/process.h) runs that child's body; any other run
// runs the tests.
#include <gtest/gtest.h>

#include "support/faults.h"
#include "support/process.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>

namespace {
// A crash ends the program at once with the exception's code (no debugger,
// no dialog), so that the test run sees it fail.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "crash: exception 0x%08lx at %p\n",
               static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode),
               exception->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace
#endif

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime of GCC up to 13 hooks __tls_get_addr and takes a
// dynamic thread-local block that happens to start 16 bytes past a page
// boundary for a header of old C libraries; the leak check at exit then reads
// through it and dies ("Tracer caught signal 11") after every test passed.
// Tests that load a second copy of the library give it dynamic thread-local
// blocks, so the hook is off for the test program and its children.
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&ReportCrash);
#endif
  // Every file call of the library goes through the fault wrapper, which
  // passes it on untouched until a test injects a fault.
  Fault_Install();
  int childStatus = ChildProcess::RunBodyFromCommandLine(argc, argv);
  if (childStatus >= 0) return childStatus;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
