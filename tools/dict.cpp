// dict.cpp - lqf dict: lists a keyed file's dictionary chain, or appends a
// record to it, through the dictionary functions of records/dict.h inside a
// header-lock period.
#include "records/dict.h"

#include <cstdio>
#include <string>

#include "admin/dictionary.h"
#include "frame/frame.h"
#include "lqfio32.h"
#include "storage/headerlock.h"
#include "tools/commands.h"

namespace {

struct DictEntry {
  int32_t number = 0;
  Bytes data;
};

// Whether every byte is printable ASCII, so that the data shows as text.
bool Printable(const Bytes& data) {
  for (uint8_t byte : data) {
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

int32_t OpenForDict(const DictOptions& options) {
  if (Tool_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: it has no dictionary");
  }
  SecretBytes secret;
  if (options.usePassword) secret = Tool_ReadPassword(options.password, "password: ");
  const Bytes& password = secret.bytes;
  int32_t flags = options.add ? 0 : LQF_OPEN_READ_ONLY;
  int32_t handle = LQF_openEx(options.path.c_str(), password.empty() ? nullptr : password.data(),
                              static_cast<int32_t>(password.size()), flags);
  if (handle == -1 || handle == 0) Tool_FailLibrary("cannot open " + options.path);
  return handle;
}

}  // namespace

void Tool_Dict(const DictOptions& options) {
  if (options.add) {
    Bytes data =
        options.hex ? Text_FromHex(options.data, "DATA") : Text_ToBytes(options.data, "DATA");
    int32_t handle = OpenForDict(options);
    int32_t number = 0;
    Tool_WithHandle(handle, "appending a dictionary record", [&](FileHandle* file) {
      Header_Lock(file);
      number = Dict_Append(file, data.empty() ? nullptr : data.data(),
                           static_cast<int32_t>(data.size()));
      Header_Unlock(file);
    });
    Tool_Close(handle, options.path);
    std::printf("appended dictionary record %d with %zu bytes\n", number, data.size());
    return;
  }
  int32_t handle = OpenForDict(options);
  std::vector<DictEntry> entries;
  Tool_WithHandle(handle, "reading the dictionary", [&](FileHandle* file) {
    Header_Lock(file);
    int32_t count = Dict_Count(file);
    for (int32_t n = 0; n < count; ++n) {
      DictEntry entry;
      entry.number = n;
      int32_t length = Dict_Find(n, nullptr, 0, 0);
      entry.data.resize(static_cast<size_t>(length));
      Dict_Find(n, entry.data.data(), length, 0);
      entries.push_back(std::move(entry));
    }
    Header_Unlock(file);
  });
  Tool_Close(handle, options.path);
  if (entries.empty()) {
    std::printf("%s has no dictionary\n", options.path.c_str());
    return;
  }
  for (const DictEntry& entry : entries) {
    std::string shown = !options.hex && Printable(entry.data) ? Text_Quote(entry.data)
                                                              : "hex " + Text_ToHex(entry.data);
    std::printf("record %d: %zu bytes: %s\n", entry.number, entry.data.size(), shown.c_str());
  }
}
