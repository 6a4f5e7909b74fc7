// contract.h - conditions the code relies on, checked while it runs in the
// sanitizer, ThreadSanitizer and fuzz builds and compiled away in release.
//
// A contract states what a caller inside the library must have done (the
// owner thread took the handle, the header byte is held before a block
// changes, a period began before its first write). A broken contract is a
// fault of the library, never of the file or of the caller of an export, so
// it is not an error number: the check prints where it failed and aborts, and
// the test or fuzz run that reached it fails. Damaged files and wrong
// arguments keep their error numbers and never reach a contract.
#pragma once

#if defined(LQF_CONTRACTS)

[[noreturn]] void Contract_Failed(const char* condition, const char* file, int line) noexcept;

#define LQF_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : Contract_Failed(#condition, __FILE__, __LINE__))

#else

// The condition is still compiled (it stays valid code) but never evaluated.
#define LQF_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))

#endif
