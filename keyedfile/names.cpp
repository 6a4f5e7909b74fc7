// names.cpp - name resolution for the open, with Windows rules (for the
// Windows build; the composition is tested everywhere) and POSIX rules.
#include "keyedfile/names.h"

#include <array>

#include "platform/platform.h"

namespace {

// Strictly less than, because the terminating zero needs a byte too: 255 characters fit, 256 do
// not. KeyedFile_BuildHandle copies size() + 1 bytes into the handle's path without a check of its
// own.
bool Fits(const std::string& name) {
  return name.size() < kPathBufferSize;
}

}  // namespace

std::optional<std::string> Name_ResolveWindows(std::string_view name, std::string_view directory,
                                               const ShortFormLookup& shortForm) {
  bool hasDrive = name.size() >= 2 && name[1] == ':';
  // A directory under three characters counts as unknown; the length test must come first, since
  // the code below reads directory[1] and searches from index 2.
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
    // With directory "C:\work", the name "\a.dat" becomes "C:\a.dat".
    full = std::string(directory.substr(0, 2));
  } else {
    // A directory on a network share: keep "\\server\share", which ends
    // before the second backslash found from the directory's third character.
    size_t first = directory.find('\\', 2);
    // For "\\srv\share\dir", first is 5 and second is 11, which keeps "\\srv\share". Without a
    // second backslash the result is npos and substr takes the whole directory.
    size_t second = first == std::string_view::npos ? first : directory.find('\\', first + 1);
    full = std::string(directory.substr(0, second));
    // The name brings its own leading backslash; the share needs no other.
    while (full.ends_with('\\')) full.pop_back();
  }
  full += name;
  if (!Fits(full)) return std::nullopt;
  std::string shortName = shortForm(full);
  // The composed name serves only for this lookup and is never returned itself. An empty or
  // overlong short form falls back to the caller's name.
  if (!shortName.empty() && Fits(shortName)) return shortName;
  std::string unchanged(name);
  if (!Fits(unchanged)) return std::nullopt;
  return unchanged;
}

std::string Name_ShortForm(const std::string& full) {
  if (full.empty()) return {};
  std::string result = Os_ShortPathName(full.c_str(), kPathBufferSize);
  return !result.empty() ? result : Name_ShortFormByPieces(full);
}

std::string Name_ShortFormByPieces(const std::string& full) {
  if (full.empty()) return {};
  std::string result;
  size_t position = 0;
  if (full.size() >= 2 && full[1] == ':') {
    result = full.substr(0, 2);
    position = 2;
  }
  if (position < full.size() && full[position] == '\\') {
    result += '\\';
    ++position;
  }
  auto entryName = [](const std::string& pattern, size_t pieceStart) -> std::string {
    // Only the new piece is searched, as the pieces before it passed this test in earlier rounds.
    if (pattern.find_first_of("*?", pieceStart) != std::string::npos) return {};
    return Os_FindEntryName(pattern.c_str());
  };
  // Each directory is looked up by its original prefix, while its found name goes into result. In
  // "C:\data\a.dat" the first round looks up "C:\data" and moves position from 3 to 8.
  for (size_t slash; (slash = full.find('\\', position)) != std::string::npos;
       position = slash + 1) {
    std::string entry = entryName(full.substr(0, slash), position);
    if (entry.empty()) return {};
    result += entry + '\\';
  }
  if (position < full.size()) {
    size_t pieceStart = result.size();
    // The last piece is looked up below the path built so far, so its start is an offset in
    // result, not in full.
    std::string entry = entryName(result + full.substr(position), pieceStart);
    if (entry.empty()) return {};
    result += entry;
  }
  return Fits(result) ? result : std::string();
}

std::optional<std::string> Name_Resolve(const char* name) {
  if constexpr (OS_WINDOWS_NAMES) {
    // The current directory is read with a limit of 255 characters.
    std::array<char, kPathBufferSize> directory{};
    // An empty directory makes Name_ResolveWindows use the name as given.
    if (!Os_CurrentDirectory(directory.data(), directory.size())) directory[0] = '\0';
    return Name_ResolveWindows(name, directory.data(), &Name_ShortForm);
  }
  return Name_ResolvePosix(name);
}

std::optional<std::string> Name_ResolvePosix(const char* name) {
  std::string given(name);
  // An empty name is passed on as a result, so it is the open that deals with it, not the nullopt
  // path.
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
  // The fallback is the caller's name, not the joined one. A canonical path can be longer than the
  // name given, hence the second length check.
  std::string resolved = canonical.empty() ? given : canonical;
  if (!Fits(resolved)) return std::nullopt;
  return resolved;
}
