// names.h - turning the name a caller gives to the open into the name that is
// opened and remembered in the handle's path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Longest resolved name, with its terminating zero, that a handle can keep.
inline constexpr size_t kPathBufferSize = 256;

// Windows rules. A name without a drive letter is composed with the current
// directory: a relative name under it; a name with one leading "\" under the
// directory's drive, or under its "\\server\share" when the directory is on a
// network share; a name with "\\" is left alone. A composed name is converted
// to its short form (`shortForm` returns "" when that fails), and the caller's
// name is used unchanged when it cannot be. nullopt: the composed name does
// not fit in the handle's path.
using ShortFormLookup = std::function<std::string(const std::string& fullName)>;
std::optional<std::string> Name_ResolveWindows(std::string_view name,
                                               std::string_view currentDirectory,
                                               const ShortFormLookup& shortForm);

// Short form of a full Windows name: the system's short path name when it
// gives one, otherwise Name_ShortFormByPieces.
std::string Name_ShortForm(const std::string& fullName);
// The short form built piece by piece: a leading drive and backslash kept,
// each directory and the file looked up by a directory search and replaced by
// its short name (its long name when it has none). "" when a piece is not
// found, contains a wildcard ("*" or "?", which a directory search would match
// against other names), or the result does not fit in the handle's path.
std::string Name_ShortFormByPieces(const std::string& fullName);

// The rules of the system the library runs on (Windows rules on Windows, with
// the current directory and Name_ShortForm; POSIX rules elsewhere).
std::optional<std::string> Name_Resolve(const char* name);

// POSIX rules: a relative name is joined to the current directory with "/";
// when the file exists its canonical path (links and ".." resolved) is the
// resolved name, otherwise the caller's name unchanged. nullopt: the name does
// not fit in the handle's path.
std::optional<std::string> Name_ResolvePosix(const char* name);
