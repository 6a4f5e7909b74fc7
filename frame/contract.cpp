// contract.cpp - the report of a broken contract (contract.h).
#include "contract.h"

#if defined(LQF_CONTRACTS)

#include <cstdio>
#include <cstdlib>

void Contract_Failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "LQFIO32: contract broken at %s:%d: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

#endif
