// descriptors.cpp - the key descriptor table of a keyed file, judged from its
// header bytes before any open: the open refuses a table the handle's key
// buffers cannot hold, so the checker reads it itself to say why.
#include <array>
#include <string>
#include <vector>

#include "check/check.h"
#include "frame/keylayout.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "platform/platform.h"

std::vector<std::string> Check_DescriptorTable(const std::string& path) {
  std::vector<std::string> problems;
  const int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  if (descriptor <= 0) return problems;
  std::array<uint8_t, kHeaderAreaSize> area{};
  const int64_t got = Os_ReadAt(descriptor, area.data(), area.size(), 0);
  Os_Close(descriptor);
  if (got < kHeaderSize || FileHeader_Kind(area.data()) != HeaderKind::Keyed) return problems;
  // A second header block cut short is read as far as it goes; the rest of
  // the table is then empty.
  const std::vector<uint8_t> table =
      KeyedFile_DescriptorTable(area.data(), area.data() + kHeaderSize);
  KeyLayout layout;
  for (const std::string& problem : KeyedFile_ReadDescriptors(layout, table))
    problems.push_back("key descriptor table: " + problem);
  return problems;
}
