// library.cpp - the tool's calls into the libraries: opening and closing,
// positioning and reading records through the exports (what they leave out
// from the administration library, admin/reading.h), and the libraries'
// errors as the tool reports them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "admin/firstpiece.h"
#include "admin/reading.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "tools/commands.h"

std::string Tool_LibraryError() {
  return Admin_ErrorWords(LQF_geterrno());
}

void Tool_FailLibrary(const std::string& what) {
  Tool_Fail(kExitFailure, what + ": " + Tool_LibraryError());
}

int32_t Tool_Open(const std::string& path, bool readOnly, bool exclusive) {
  return Admin_Open(path, nullptr, 0,
                    (readOnly ? LQF_OPEN_READ_ONLY : 0) | (exclusive ? LQF_OPEN_EXCLUSIVE : 0));
}

void Tool_Close(int32_t handle, const std::string& path) {
  if (LQF_close(handle) != 0) Tool_FailLibrary("closing " + path);
}

FileFacts Tool_Facts(int32_t handle) {
  const lqfadmin_layout layout = Admin_HandleLayout(handle);
  FileFacts facts;
  facts.indexed = layout.kind == LQFADMIN_INDEXED;
  facts.blocked = layout.blocked != 0;
  facts.blockSize = layout.block_size;
  facts.keyAreaLength = layout.key_area;
  // An indexed file's record is its data, in one piece.
  facts.maxDataLength = facts.indexed ? layout.record_length : layout.max_data;
  facts.recordCount = layout.record_count;
  facts.separator = layout.separator;
  facts.keys = layout.key_count;
  facts.key0Duplicates = layout.keys[0].duplicates != 0;
  return facts;
}

void Tool_CheckKeyNumber(const FileFacts& facts, int32_t keyNumber, const std::string& path) {
  if (keyNumber < 0 || keyNumber >= facts.keys) {
    Tool_Fail(kExitUsage, "--key " + std::to_string(keyNumber) + ": " + path + " has " +
                              (facts.keys == 1 ? std::string("only key 0")
                                               : "keys 0 to " + std::to_string(facts.keys - 1)));
  }
}

void Tool_CheckKeyLength(int32_t handle, const Bytes& key, int32_t keyNumber,
                         const std::string& path) {
  const lqfadmin_layout layout = Admin_HandleLayout(handle);
  int32_t limit = layout.key_area;
  std::string holder = "the key area of " + path;
  if (keyNumber >= 0 && keyNumber < layout.key_count) {
    // A stored value of an alternate key, or of key 0 with duplicates, ends
    // in a 4-byte suffix that no caller's key has.
    const lqfadmin_key& described = layout.keys[keyNumber];
    limit = described.length - (keyNumber != 0 || described.duplicates ? 4 : 0);
    // Key 0 over the whole key area: the words of a record being stored.
    if (keyNumber != 0 || limit != layout.key_area)
      holder = "key " + std::to_string(keyNumber) + " of " + path;
  }
  if (static_cast<int32_t>(key.size()) <= limit) return;
  LQF_close(handle);
  Tool_Fail(kExitUsage, "the key is " + std::to_string(key.size()) + " bytes; " + holder +
                            " holds " + std::to_string(limit));
}

namespace {
constexpr uint64_t kPieceWarningsNamed = 5;
}

PieceWarnings Tool_PieceWarnings(int32_t handle) {
  PieceWarnings warnings;
  warnings.layout = Admin_HandleLayout(handle);
  return warnings;
}

void Tool_WarnPastFirstPiece(PieceWarnings& warnings, const Record& record,
                             const std::string& where) {
  const uint32_t keys = Admin_KeysPastFirstPiece(warnings.layout, record.data);
  if (keys == 0) return;
  if (++warnings.records > kPieceWarningsNamed) return;
  std::fprintf(stderr, "lqf: warning: %sthe record with key %s has %zu data bytes: %s\n",
               where.c_str(), Text_Quote(record.key).c_str(), record.data.size(),
               Admin_PastFirstPieceWords(warnings.layout, keys).c_str());
}

void Tool_FinishPieceWarnings(const PieceWarnings& warnings) {
  if (warnings.records <= kPieceWarningsNamed) return;
  std::fprintf(stderr,
               "lqf: warning: %llu records in all have keys that take data past their first "
               "piece (the first %llu are named above)\n",
               static_cast<unsigned long long>(warnings.records),
               static_cast<unsigned long long>(kPieceWarningsNamed));
}

bool Tool_Read(int32_t handle, const FileFacts& facts, int32_t mode, Record& record) {
  int32_t error = Tool_TryRead(handle, facts, mode, record);
  if (error == 0) return true;
  if (error == LQF_ERR_EOF) return false;
  Tool_FailLibrary("reading a record");
}

int32_t Tool_TryRead(int32_t handle, const FileFacts& facts, int32_t mode, Record& record) {
  static Bytes buffer;
  size_t room = static_cast<size_t>(facts.keyAreaLength + facts.maxDataLength) + 64;
  if (buffer.size() < room) buffer.resize(room);
  int32_t got = LQF_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), mode);
  if (got == -2) {
    // Longer than the buffer (data in continuation pieces): ask for the whole
    // length and read the same record again.
    int32_t total = LQF_read(handle, nullptr, 0, READ_CURRENT);
    if (total < 0) return LQF_geterrno();
    buffer.resize(static_cast<size_t>(total));
    got = LQF_read(handle, buffer.data(), total, READ_CURRENT);
  }
  if (got == -1) return LQF_geterrno() == 0 ? LQF_ERR_FUNCTION : LQF_geterrno();
  if (got < facts.keyAreaLength) Tool_Fail(kExitFailure, "reading a record: it came back short");
  // The read returns the whole key area; the record keeps how many of its
  // bytes it was written with.
  const int32_t dataLength = got - facts.keyAreaLength;
  const AdminRecordPlace place = Admin_RecordPlace(handle, dataLength);
  record.address = place.address;
  const int32_t keyLength = std::min(place.keyLength, facts.keyAreaLength);
  record.key.assign(buffer.begin(), buffer.begin() + keyLength);
  record.data.assign(buffer.begin() + facts.keyAreaLength, buffer.begin() + got);
  return 0;
}

bool Tool_PassFailedRecord(int32_t handle, int32_t mode, int32_t lastRead, int32_t& address,
                           Bytes& key) {
  const std::optional<AdminPassed> passed = Admin_PassFailedRecord(handle, mode, lastRead);
  if (!passed) return false;
  address = passed->address;
  key = passed->key;
  return true;
}

bool Tool_Seek(int32_t handle, const Bytes& key, int32_t keyNumber) {
  int32_t result = LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), keyNumber + 1);
  if (result == 0) return true;
  if (LQF_geterrno() != LQF_ERR_KEY)
    Tool_FailLibrary("seeking on key " + std::to_string(keyNumber));
  // With fixed-width segments the entry sought is found equal but for its
  // suffix.
  return Admin_SeekFoundPadded(handle, keyNumber);
}

void Tool_SeekFirst(int32_t handle, int32_t keyNumber) {
  // The empty value sorts before every key value; a seek that finds nothing
  // equal stands on the first greater entry, which READ_CURRENT returns.
  static const uint8_t kNothing = 0;
  if (LQF_seek(handle, &kNothing, 0, keyNumber + 1) == 0) return;
  if (LQF_geterrno() != LQF_ERR_KEY)
    Tool_FailLibrary("seeking on key " + std::to_string(keyNumber));
}

Bytes Tool_SoughtValue(int32_t handle, int32_t keyNumber) {
  return Admin_SoughtValue(handle, keyNumber);
}

Bytes Tool_EntryValue(int32_t handle, int32_t keyNumber) {
  return Admin_EntryValue(handle, keyNumber);
}

std::string Tool_ClashWords(int32_t handle, const Bytes& key, const Bytes& data) {
  std::optional<AdminClash> clash;
  try {
    clash = Admin_HandleClash(handle, key, data);
  } catch (const ToolFailure&) {
    return "";
  }
  if (!clash) return "";
  Bytes holder = clash->holder;
  while (!holder.empty() && holder.back() == 0) holder.pop_back();
  return ": key " + std::to_string(clash->key) + " value " + Text_Quote(clash->value) +
         " is held by the record with key " + Text_Quote(holder);
}

int32_t Tool_WaitForLocks(const std::string& path, int32_t timeout,
                          const std::function<int32_t()>& change) {
  // Busy records (error 23) and headers (error 38) come back at once; the
  // tool waits itself, where a person can see it.
  // (Only the change runs so: plain reads would take record locks.)
  const int32_t setting =
      LQF_CheckLock(LQF_CHECK_LOCK_RECORD_AT_ONCE | LQF_CHECK_LOCK_HEADER_AT_ONCE);
  if (setting < 0) return change();
  const auto start = std::chrono::steady_clock::now();
  Progress progress;
  bool shown = false;
  int32_t result = 0;
  for (;;) {
    result = change();
    const int32_t error = result == 0 ? 0 : LQF_geterrno();
    if (error != LQF_ERR_BUSY && error != LQF_ERR_HEADER_BUSY) break;
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout)) break;
    if (!shown) {
      shown = true;
      Progress_Start(progress, "waiting for a lock another program holds (--timeout)",
                     static_cast<uint64_t>(timeout), "seconds");
    }
    Progress_Update(progress, static_cast<uint64_t>(waited));
    Os_Sleep(100);
  }
  Progress_Finish(progress);
  LQF_CheckLock(setting);  // a successful call leaves the last error as it is
  const int32_t error = result == 0 ? 0 : LQF_geterrno();
  if (error == LQF_ERR_BUSY || error == LQF_ERR_HEADER_BUSY) {
    const std::string holders = Tool_LockHolderWords(path, error == LQF_ERR_HEADER_BUSY);
    if (!holders.empty())
      std::fprintf(stderr, "lqf: gave up waiting after %d seconds (--timeout): %s\n", timeout,
                   holders.c_str());
  }
  return result;
}
