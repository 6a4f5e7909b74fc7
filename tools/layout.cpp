// layout.cpp - a file's layout as the tool shows and takes it back: the
// options of lqf create as JSON (info --json, the first line of a dump written
// --with-layout, read back by load --create) and as a create command line
// (info --as-create).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/commands.h"

// Writes the options under the member names that Tool_OptionsFromJson looks up, so a renamed
// member has to change in both. An indexed layout ends after the record length. The path is not
// part of a layout; load --create supplies its own.
nlohmann::ordered_json Tool_LayoutJson(const CreateOptions& options) {
  nlohmann::ordered_json json;
  json["kind"] = options.indexed ? "indexed" : "keyed";
  json["magic"] = options.magic;
  json["max_records"] = options.maxRecords;
  if (options.indexed) {
    json["record_length"] = options.recordLength;
    return json;
  }
  json["format"] = options.fixed ? "fixed" : "blocked";
  json["block_size"] = options.blockSize;
  json["key_area"] = options.keyAreaLength;
  // The maximum is written as a number even when the option is unset, so whoever reads the layout
  // back does not have to work out the default.
  json["max_data"] = options.maxDataLength.value_or(Admin_DefaultMaxData(options));
  json["fill_percent"] = options.fillPercent;
  // An unset separator is written as null, which Tool_OptionsFromJson treats like a missing
  // member.
  json["separator"] = options.separator ? nlohmann::ordered_json(*options.separator) : nullptr;
  json["length_coded"] = options.lengthCoded;
  json["fixed_width_keys"] = options.padSegments;
  json["compress"] = options.compressed;
  json["check_bytes"] = options.checkBytes;
  json["always_lock"] = options.alwaysLock;
  json["last_auto_number"] = options.lastAutoNumber;
  std::vector<std::string> keys;
  // The position in this array is the key's number, so the order must be kept.
  for (const KeySpec& key : options.keys) keys.push_back(Admin_KeyText(key));
  json["keys"] = keys;
  return json;
}

namespace {

// Looks up one member of a layout. A missing one gives the fallback, while one that is present
// with the wrong type, null included, fails as a usage error that names the member.
template <typename T>
T Member(const nlohmann::ordered_json& json, const char* name, T otherwise,
         const std::string& where) {
  auto value = json.find(name);
  if (value == json.end()) return otherwise;
  try {
    return value->get<T>();
  } catch (const nlohmann::json::exception&) {
    Tool_Fail(kExitUsage, where + ": the layout's \"" + name + "\" has the wrong type");
  }
}

}  // namespace

// The reverse of Tool_LayoutJson. Missing members fall back to defaults, so a short layout written
// by hand is accepted, and members with other names are not looked at. The path is left for the
// caller to set.
CreateOptions Tool_OptionsFromJson(const nlohmann::ordered_json& json, const std::string& where) {
  if (!json.is_object()) Tool_Fail(kExitUsage, where + ": the layout is a JSON object");
  CreateOptions options;
  const std::string kind = Member<std::string>(json, "kind", "keyed", where);
  if (kind != "keyed" && kind != "indexed")
    Tool_Fail(kExitUsage, where + ": the layout's kind is keyed or indexed");
  options.indexed = kind == "indexed";
  options.magic = Member<std::string>(json, "magic", options.magic, where);
  options.maxRecords = Member<uint32_t>(json, "max_records", 0, where);
  if (options.indexed) {
    options.recordLength = Member<int32_t>(json, "record_length", 0, where);
    return options;
  }
  options.fixed = Member<std::string>(json, "format", "blocked", where) == "fixed";
  options.blockSize = Member<int32_t>(json, "block_size", options.blockSize, where);
  options.keyAreaLength = Member<int32_t>(json, "key_area", options.keyAreaLength, where);
  // A missing maximum leaves the option unset, which is not the same as 0: unset lets
  // Admin_DefaultMaxData choose, as the functions that write a layout do.
  if (json.contains("max_data"))
    options.maxDataLength = Member<int32_t>(json, "max_data", 0, where);
  options.fillPercent = Member<int32_t>(json, "fill_percent", options.fillPercent, where);
  // The test for presence must come first, because the subscript on a constant JSON object
  // requires the member to exist. Missing and null both leave the separator unset.
  if (json.contains("separator") && !json["separator"].is_null())
    options.separator = Member<int32_t>(json, "separator", 0, where);
  options.lengthCoded = Member<bool>(json, "length_coded", false, where);
  options.padSegments = Member<bool>(json, "fixed_width_keys", false, where);
  options.compressed = Member<bool>(json, "compress", false, where);
  options.checkBytes = Member<bool>(json, "check_bytes", false, where);
  options.alwaysLock = Member<bool>(json, "always_lock", false, where);
  options.lastAutoNumber = Member<uint32_t>(json, "last_auto_number", 0, where);
  const auto keys = Member<std::vector<std::string>>(json, "keys", {}, where);
  for (size_t k = 0; k < keys.size(); ++k)
    options.keys.push_back(Admin_ParseKey(keys[k], static_cast<int>(k)));
  return options;
}

namespace {

// A word for a POSIX shell: as it is when it needs no quotes.
std::string ShellWord(const std::string& word) {
  // The list names the characters that need no quoting; any other character gets the word quoted.
  // An empty word is quoted as well, since it would otherwise vanish from the command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-+=.,/:@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quotes, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Collects the command as separate words and quotes them at the end, so the path and the key texts
// go in here as they are.
std::string Tool_CreateCommand(const std::string& path, const CreateOptions& options) {
  std::vector<std::string> words = {"lqf", "create", path};
  // An empty value is not added as a word, which is how options without a value are put in.
  auto add = [&](const std::string& option, const std::string& value = "") {
    words.push_back(option);
    if (!value.empty()) words.push_back(value);
  };
  if (options.indexed) {
    add("--indexed");
    add("--record-length", std::to_string(options.recordLength));
    // The magic is named only when it differs from this text; keyed files are compared with a
    // different one below.
    if (options.magic != "[Tzrind]") add("--magic", options.magic);
  } else {
    if (options.fixed) add("--fixed");
    add("--block-size", std::to_string(options.blockSize));
    add("--key-area", std::to_string(options.keyAreaLength));
    add("--max-data",
        std::to_string(options.maxDataLength.value_or(Admin_DefaultMaxData(options))));
    add("--fill", std::to_string(options.fillPercent));
    if (options.separator) add("--separator", std::to_string(*options.separator));
    if (options.lengthCoded) add("--length-coded");
    if (options.padSegments) add("--fixed-width-keys");
    if (options.compressed) add("--compress");
    if (options.checkBytes) add("--check-bytes");
    if (options.alwaysLock) add("--always-lock");
    if (options.lastAutoNumber != 0)
      add("--last-auto-number", std::to_string(options.lastAutoNumber));
    if (options.magic != "[Tzrkey]") add("--magic", options.magic);
    // The order of the --key options sets the key numbers, so they follow the order of the list.
    for (const KeySpec& key : options.keys) add("--key", Admin_KeyText(key));
  }
  if (options.maxRecords != 0) add("--max-records", std::to_string(options.maxRecords));
  std::string line;
  // Each word is quoted on its own and joined by a space, so a path such as my file stays one
  // argument.
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + ShellWord(word);
  return line;
}
