// dict.cpp - lqf dict: lists a keyed file's dictionary chain, or appends a
// record to it (admin/maintain.h).
#include <cstdio>
#include <string>

#include "admin/maintain.h"
#include "tools/commands.h"

namespace {

// Whether every byte is printable ASCII, so that the data shows as text.
bool Printable(const Bytes& data) {
  for (uint8_t byte : data) {
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

}  // namespace

void Tool_Dict(const DictOptions& options) {
  if (Admin_IsIndexed(options.path)) {
    Tool_Fail(kExitUsage, options.path + " is an indexed file: it has no dictionary");
  }
  SecretBytes secret;
  if (options.usePassword) secret = Tool_ReadPassword(options.password, "password: ");
  const Bytes& password = secret.bytes;
  const void* bytes = password.empty() ? nullptr : password.data();
  const auto length = static_cast<int32_t>(password.size());
  if (options.add) {
    Bytes data =
        options.hex ? Text_FromHex(options.data, "DATA") : Text_ToBytes(options.data, "DATA");
    const int32_t number = Admin_DictAppend(options.path, bytes, length, data);
    std::printf("appended dictionary record %d with %zu bytes\n", number, data.size());
    return;
  }
  const std::vector<Bytes> records = Admin_DictRead(options.path, bytes, length);
  if (records.empty()) {
    std::printf("%s has no dictionary\n", options.path.c_str());
    return;
  }
  for (size_t n = 0; n < records.size(); ++n) {
    const Bytes& data = records[n];
    std::string shown =
        !options.hex && Printable(data) ? Text_Quote(data) : "hex " + Text_ToHex(data);
    std::printf("record %zu: %zu bytes: %s\n", n, data.size(), shown.c_str());
  }
}
