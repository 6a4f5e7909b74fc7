// descriptors.h - how many descriptors the process has open, for tests that
// check that a failed open closes what it opened.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <io.h>
#else
#include <filesystem>
#endif

inline size_t OpenDescriptorCount() {
  size_t count = 0;
#if defined(_WIN32)
  // The C library's descriptors, which the library opens files through.
  for (int descriptor = 0; descriptor < 2048; ++descriptor)
    if (_get_osfhandle(descriptor) != -1) ++count;
#else
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
#endif
  return count;
}
