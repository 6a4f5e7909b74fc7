// target.cpp - the libFuzzer program of one driver (fuzz/drivers.h), named
// by LQF_FUZZ_DRIVER when it is compiled.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LQF_FUZZ_DRIVER(std::span<const uint8_t>(data, size));
  return 0;
}
