// names.cpp - name resolution for the open, with Windows rules (for the
// Windows build, and tested everywhere) and POSIX rules.
#include "keyedfile/names.h"

#include <array>

#include "platform/platform.h"

namespace {

bool Fits(const std::string& name) {
  return name.size() < kPathBufferSize;
}

}  // namespace

std::optional<std::string> Name_ResolveWindows(std::string_view name, std::string_view directory,
                                               const ShortFormLookup& shortForm) {
  bool hasDrive = name.size() >= 2 && name[1] == ':';
  if (directory.size() < 3 || hasDrive || name.starts_with("\\\\")) {
    // Used as the caller gave it.
    std::string unchanged(name);
    if (!Fits(unchanged)) return std::nullopt;
    return unchanged;
  }
  std::string full;
  if (!name.starts_with('\\')) {
    full = std::string(directory);
    if (!full.ends_with('\\')) full += '\\';
  } else if (directory[1] == ':') {
    full = std::string(directory.substr(0, 2));
  } else {
    // A directory on a network share: keep "\\server\share", which ends
    // before the second backslash found from the directory's third character.
    size_t first = directory.find('\\', 2);
    size_t second = first == std::string_view::npos ? first : directory.find('\\', first + 1);
    full = std::string(directory.substr(0, second));
    // The name brings its own leading backslash; the share needs no other.
    while (full.ends_with('\\')) full.pop_back();
  }
  full += name;
  if (!Fits(full)) return std::nullopt;
  std::string shortName = shortForm(full);
  if (!shortName.empty() && Fits(shortName)) return shortName;
  std::string unchanged(name);
  if (!Fits(unchanged)) return std::nullopt;
  return unchanged;
}

std::optional<std::string> Name_Resolve(const char* name) {
  std::string given(name);
  if (given.empty() || !Fits(given))
    return given.empty() ? std::optional<std::string>(given) : std::nullopt;
  std::string full = given;
  if (given.front() != '/') {
    std::array<char, 4096> directory{};
    if (Os_CurrentDirectory(directory.data(), directory.size())) {
      full.assign(directory.data());
      if (!full.ends_with('/')) full += '/';
      full += given;
    }
  }
  std::string canonical = Os_CanonicalPath(full.c_str());
  std::string resolved = canonical.empty() ? given : canonical;
  if (!Fits(resolved)) return std::nullopt;
  return resolved;
}
