// indexed.cpp - the tool on indexed files: fixed-length records addressed by
// their number, behind a 256-byte header (records/indexed.h draws the file).
//
// create writes the header padded to 512 bytes; info shows the layout the
// administration library reads; get, put and dump go through the exports,
// whose key for such a file is the record number as decimal digits and whose
// read returns 8 digits, then the record. load is the keyed files' own
// (dump.cpp): an insert of an indexed file appends the record whose number
// is the count.
#include <cstdio>
#include <string>

#include "admin/reading.h"
#include "lqfio32.h"
#include "tools/commands.h"

namespace {

constexpr int kDigits = 8;

// The record number of a key given on the command line.
Bytes NumberKey(const std::string& text) {
  Bytes key(text.begin(), text.end());
  if (!Tool_IsRecordNumber(key)) Tool_Fail(kExitUsage, "KEY: " + std::string(kRecordNumberKey));
  return key;
}

// LQF_read of an indexed file into a record: the 8 digits as its key.
bool ReadIndexed(int32_t handle, int32_t recordLength, int32_t mode, Record& record) {
  Bytes buffer(static_cast<size_t>(kDigits + recordLength));
  int32_t got = LQF_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), mode);
  if (got == -1) {
    if (LQF_geterrno() == LQF_ERR_EOF) return false;
    Tool_FailLibrary("reading a record");
  }
  if (got < kDigits) Tool_Fail(kExitFailure, "reading a record: it came back short");
  record.key.assign(buffer.begin(), buffer.begin() + kDigits);
  record.data.assign(buffer.begin() + kDigits, buffer.begin() + got);
  return true;
}

}  // namespace

bool Tool_IsRecordNumber(const Bytes& key) {
  if (key.empty() || key.size() > static_cast<size_t>(kDigits)) return false;
  for (uint8_t byte : key) {
    if (byte < '0' || byte > '9') return false;
  }
  return true;
}

void Tool_IndexedInfo(const InfoOptions& options) {
  const lqfadmin_layout layout = Admin_DescribeFile(options.path, nullptr, 0);
  const uint32_t limit = layout.max_records;
  auto line = [](const char* name, const std::string& value) {
    std::printf("%-17s %s\n", name, value.c_str());
  };
  line("file", options.path);
  line("magic", std::string(layout.magic, 8));
  line("format", "indexed: fixed-length records addressed by their number");
  line("record length", std::to_string(layout.record_length) + " bytes");
  line("records", std::to_string(layout.record_count) +
                      (limit == 0 ? " (no limit)" : " (at most " + std::to_string(limit) + ")"));
}

void Tool_IndexedPut(const PutOptions& options) {
  if (!options.fields.empty()) Tool_Fail(kExitUsage, "an indexed file's records have no fields");
  if (options.mode == PutOptions::Mode::Update) {
    // The library's update of an indexed file appends at the count as well.
    Tool_Fail(kExitUsage,
              "--update does not apply to an indexed file (put replaces or appends; "
              "--insert only appends)");
  }
  Bytes key = NumberKey(options.key);
  Bytes data;
  if (options.data) {
    data = options.hex ? Text_FromHex(*options.data, "DATA") : Text_In(*options.data, "DATA");
  }
  const int32_t recordLength = Admin_DescribeFile(options.path, nullptr, 0).record_length;
  if (static_cast<int32_t>(data.size()) > recordLength) {
    Tool_Fail(kExitUsage, "the data is " + std::to_string(data.size()) + " bytes; records of " +
                              options.path + " are " + std::to_string(recordLength) + " bytes");
  }
  int32_t handle = Tool_Open(options.path, false);
  // A write replaces a record or appends one; an insert only appends.
  auto store = options.mode == PutOptions::Mode::Insert ? LQF_insert : LQF_write;
  int32_t result =
      store(handle, data.empty() ? nullptr : data.data(), static_cast<int32_t>(data.size()),
            key.data(), static_cast<int32_t>(key.size()));
  if (result != 0) {
    std::string error = Tool_LibraryError();
    LQF_close(handle);
    Tool_Fail(kExitFailure, "storing record " + options.key + ": " + error);
  }
  Tool_Close(handle, options.path);
  std::printf("stored record %s with %zu data bytes\n", options.key.c_str(), data.size());
}

int Tool_IndexedGet(const GetOptions& options) {
  if (options.keyNumber != 0) Tool_Fail(kExitUsage, "an indexed file has key 0 only");
  Bytes key = NumberKey(options.key);
  int32_t handle = Tool_Open(options.path, true);
  const int32_t recordLength = Admin_HandleLayout(handle).record_length;
  if (LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), 1) != 0) {
    std::string error = Tool_LibraryError();
    LQF_close(handle);
    Tool_Fail(kExitFailure, "seeking record " + options.key + ": " + error);
  }
  Record record;
  bool found = ReadIndexed(handle, recordLength, READ_CURRENT, record);
  Tool_Close(handle, options.path);
  if (!found) {
    std::fprintf(stderr, "lqf: no record %s\n", options.key.c_str());
    return kExitFailure;
  }
  ToolOutput output;
  if (options.format == RecordFormat::Csv) Tool_Write(output, Format_CsvHeader());
  Tool_Write(output, Format_RecordLine(record, options.format, kNoFieldSeparator, 1));
  Tool_FinishOutput(output);
  return kExitOk;
}

void Tool_IndexedDump(const DumpOptions& options) {
  if (options.keyNumber != 0) Tool_Fail(kExitUsage, "an indexed file has key 0 only");
  ToolOutput output;
  Tool_OpenOutput(output, options.output);
  int32_t handle = Tool_Open(options.path, true);
  const lqfadmin_layout layout = Admin_HandleLayout(handle);
  const int32_t recordLength = layout.record_length;
  const uint32_t count = layout.record_count;
  if (options.format == RecordFormat::Csv) Tool_Write(output, Format_CsvHeader());
  Record record;
  std::string first = options.reverse && count > 0 ? std::to_string(count - 1) : "0";
  bool any = count > 0;
  if (any && LQF_seek(handle, first.data(), static_cast<int32_t>(first.size()), 1) != 0) {
    Tool_FailLibrary("seeking record " + first);
  }
  int32_t mode = READ_CURRENT;
  uint64_t number = 0;
  while (any && ReadIndexed(handle, recordLength, mode, record)) {
    Tool_Write(output, Format_RecordLine(record, options.format, kNoFieldSeparator, ++number));
    mode = options.reverse ? READ_PREVIOUS : READ_NEXT;
  }
  Tool_Close(handle, options.path);
  Tool_FinishOutput(output);
  if (options.output != "-") {
    std::printf("%llu records written to %s\n", static_cast<unsigned long long>(number),
                options.output.c_str());
  }
}
