// columns.cpp - the names of a file's fields, kept in its dictionary.
//
// lqf load and lqf create keep the names they were given (--key-column,
// --fields) in a dictionary record of the tool's own, so that dump and get
// name the columns without being told again. The record is a sequence of
// fields, each a length byte and that many bytes, like the other dictionary
// records:
//
//      [10]["lqf.fields"] [n][key's name] [n][field 1's name] [n][field 2's name] ...
//
// It is never record 0 (an empty record 0 goes first in a file without
// dictionary), and its first field is not "EXT": the open's protection check,
// which looks for "EXT" from record 1 on, passes over it, as every reader that
// looks for its own first field does.
#include <cstdio>
#include <string>

#include "admin/maintain.h"
#include "lqfio32.h"
#include "tools/commands.h"

namespace {

constexpr std::string_view kColumnsName = "lqf.fields";
constexpr size_t kMostNameBytes = 255;  // a length byte's reach

void PutField(Bytes& data, const Bytes& field) {
  data.push_back(static_cast<uint8_t>(field.size()));
  data.insert(data.end(), field.begin(), field.end());
}

// The fields of a dictionary record; none when a length byte claims more
// than is left.
std::vector<Bytes> DictFields(const Bytes& data) {
  std::vector<Bytes> fields;
  for (size_t at = 0; at < data.size();) {
    const size_t length = data[at++];
    if (length > data.size() - at) return {};
    fields.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return fields;
}

// Dictionary record n of the open file; nullopt at the end of the chain (or
// with no dictionary), and when it cannot be read (said on standard error).
std::optional<Bytes> DictRecord(int32_t handle, int32_t n) {
  Bytes data(256);
  int32_t length = LQF_dict(handle, n, data.data(), static_cast<int32_t>(data.size()));
  if (length > static_cast<int32_t>(data.size())) {
    data.resize(static_cast<size_t>(length));
    length = LQF_dict(handle, n, data.data(), length);
  }
  if (length < 0) {
    if (LQF_geterrno() != LQF_ERR_KEY) {
      std::fprintf(stderr, "lqf: the field names cannot be read (dictionary record %d: %s)\n", n,
                   Tool_LibraryError().c_str());
    }
    return std::nullopt;
  }
  data.resize(static_cast<size_t>(length));
  return data;
}

}  // namespace

Bytes Tool_ColumnsRecord(const RecordColumns& columns) {
  Bytes data;
  PutField(data, Bytes(kColumnsName.begin(), kColumnsName.end()));
  std::vector<std::string> names{columns.key};
  names.insert(names.end(), columns.fields.begin(), columns.fields.end());
  for (const std::string& name : names) {
    Bytes bytes = Text_ToBytes(name, "the field name \"" + name + "\"");
    if (bytes.size() > kMostNameBytes) {
      Tool_Fail(kExitUsage, "the field name \"" + name + "\" is longer than 255 bytes");
    }
    PutField(data, bytes);
  }
  return data;
}

std::optional<RecordColumns> Tool_StoredColumns(int32_t handle) {
  for (int32_t n = 1;; ++n) {
    std::optional<Bytes> data = DictRecord(handle, n);
    if (!data) return std::nullopt;
    std::vector<Bytes> fields = DictFields(*data);
    if (fields.size() < 2 || fields[0] != Bytes(kColumnsName.begin(), kColumnsName.end())) continue;
    RecordColumns columns;
    columns.key = Text_FromBytes(fields[1]);
    for (size_t f = 2; f < fields.size(); ++f) columns.fields.push_back(Text_FromBytes(fields[f]));
    return columns;
  }
}

void Tool_KeepColumns(const std::string& path, const RecordColumns& columns) {
  Admin_DictPutNamed(path, Tool_ColumnsRecord(columns));
}

RecordColumns Tool_ColumnsFor(int32_t handle, const RecordColumns& given, RecordFormat format) {
  if (!given.fields.empty()) return given;
  if (format != RecordFormat::Csv && format != RecordFormat::Text) return given;
  std::optional<RecordColumns> stored = Tool_StoredColumns(handle);
  if (!stored) return given;
  if (given.key != RecordColumns{}.key) stored->key = given.key;
  return *stored;
}
