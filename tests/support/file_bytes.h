// file_bytes.h - the bytes of a file as they are on disk, for tests that look
// at what the library wrote.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

// `length` bytes from `offset` (fewer at the end of the file); by default the
// whole file.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path, size_t offset = 0,
                                          size_t length = std::numeric_limits<size_t>::max()) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  auto size = static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (offset >= size) return {};
  length = std::min(length, size - offset);
  std::vector<uint8_t> bytes(length);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}
