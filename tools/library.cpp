// library.cpp - the tool's calls into the library: opening and closing,
// positioning and reading records through the exports, and the library's
// errors as the tool reports them.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "admin/clash.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/journal.h"
#include "storage/record.h"
#include "tools/tool.h"

std::string Tool_LibraryError() {
  int32_t number = LQF_geterrno();
  return "error " + std::to_string(number) + " (" + Error_Text(number) + ")";
}

void Tool_FailLibrary(const std::string& what) {
  Tool_Fail(kExitFailure, what + ": " + Tool_LibraryError());
}

void Tool_WithHandle(int32_t handle, const std::string& what,
                     const std::function<void(FileHandle*)>& body) {
  int32_t result = Frame_Entry(Frame_GetContext(), [&]() -> int32_t {
    body(Frame_CheckHandle(handle));
    return 0;
  });
  if (result == -1) Tool_FailLibrary(what);
}

int32_t Tool_Open(const std::string& path, bool readOnly, bool exclusive) {
  return Admin_Open(path, nullptr, 0,
                    (readOnly ? LQF_OPEN_READ_ONLY : 0) | (exclusive ? LQF_OPEN_EXCLUSIVE : 0));
}

void Tool_Close(int32_t handle, const std::string& path) {
  if (LQF_close(handle) != 0) Tool_FailLibrary("closing " + path);
}

FileFacts Tool_Facts(int32_t handle) {
  FileFacts facts;
  Tool_WithHandle(handle, "reading the header", [&](FileHandle* file) {
    facts.indexed = file->blockSize == 0;
    facts.blocked = file->blockDataSize != 0;
    facts.blockSize = file->blockSize;
    facts.keyAreaLength = file->keyAreaLength;
    facts.maxDataLength = file->maxDataLength;
    facts.recordCount = static_cast<uint32_t>(file->recordCount);
    facts.separator = file->separator;
    facts.keys = file->highestKey + 1;
    facts.key0Duplicates = (file->keyFlags[0] & KEY_DUPLICATES) != 0;
  });
  return facts;
}

void Tool_CheckKeyNumber(const FileFacts& facts, int32_t keyNumber, const std::string& path) {
  if (keyNumber < 0 || keyNumber >= facts.keys) {
    Tool_Fail(kExitUsage, "--key " + std::to_string(keyNumber) + ": " + path + " has " +
                              (facts.keys == 1 ? std::string("only key 0")
                                               : "keys 0 to " + std::to_string(facts.keys - 1)));
  }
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
  // bytes it was written with, in the first byte of its stored image.
  size_t dataLength = static_cast<size_t>(got - facts.keyAreaLength);
  int32_t keyLength = 0;
  Tool_WithHandle(handle, "reading a record", [&](FileHandle* file) {
    record.address = file->currentAddress;
    if (file->maxDataLength == 0) {
      // No stored records: the key area came from the position's key value.
      keyLength = std::min<int32_t>(file->positionKey[0], file->keyAreaLength);
      return;
    }
    if (dataLength > static_cast<size_t>(file->maxDataLength)) {
      // The read ended on a continuation piece; read the first piece again.
      Frame_TakeHandle(file);
      int32_t error = Record_Read(file, -file->currentAddress);
      Frame_ReleaseHandle(file);
      if (error != 0) Frame_Raise(error);
    }
    keyLength = file->recordImage[0] & 0x7F;
  });
  if (keyLength > facts.keyAreaLength) keyLength = facts.keyAreaLength;
  record.key.assign(buffer.begin(), buffer.begin() + keyLength);
  record.data.assign(buffer.begin() + facts.keyAreaLength, buffer.begin() + got);
  return 0;
}

bool Tool_PassFailedRecord(int32_t handle, int32_t mode, int32_t lastRead, int32_t& address,
                           Bytes& key) {
  bool passed = false;
  Tool_WithHandle(handle, "stepping past a record", [&](FileHandle* file) {
    ThreadContext* context = Frame_GetContext();
    Key_Select(file, file->currentKey);
    const auto size = static_cast<size_t>(context->keyValueSize);
    // The step reached an entry with a record (its found fields) and read it
    // in vain: its first piece, when the position stayed where it was, or a
    // continuation piece, when the position moved onto the entry. A step that
    // failed before it reached an entry leaves the found fields on the record
    // read last, and nothing to step past.
    if (file->foundKeyNumber != file->currentKey || file->foundAddress == 0 ||
        file->foundKey[0] == 0xFF)
      return;
    const bool onPosition = std::equal(file->foundKey, file->foundKey + size, file->positionKey);
    if (onPosition && mode != READ_CURRENT && file->currentAddress == lastRead) return;
    address = file->foundAddress;
    const size_t length = std::min<size_t>(file->foundKey[0], size - 1);
    key.assign(file->foundKey + 1, file->foundKey + 1 + length);
    file->currentAddress = file->foundAddress;
    file->currentBlock = file->foundBlock;
    file->currentIndex = file->foundIndex;
    std::fill(file->positionKey, file->positionKey + file->keyBufferSize, 0);
    std::copy(file->foundKey, file->foundKey + size, file->positionKey);
    passed = true;
  });
  return passed;
}

bool Tool_Seek(int32_t handle, const Bytes& key, int32_t keyNumber) {
  int32_t result = LQF_seek(handle, key.data(), static_cast<int32_t>(key.size()), keyNumber + 1);
  if (result == 0) return true;
  if (LQF_geterrno() != LQF_ERR_KEY)
    Tool_FailLibrary("seeking on key " + std::to_string(keyNumber));
  // With fixed-width segments the value sought takes the key's full length,
  // its 4-byte suffix (record address or sequence number) zero, so it never
  // equals an entry of a key that has a suffix. The seek then stands on the
  // first greater entry: that entry is the record sought when everything but
  // the suffix is equal. The position key holds the value sought, foundKey
  // the entry.
  bool same = false;
  Tool_WithHandle(handle, "seeking on key " + std::to_string(keyNumber), [&](FileHandle* file) {
    size_t k = static_cast<size_t>(keyNumber);
    bool suffix = keyNumber != 0 || (file->keyFlags[0] & KEY_DUPLICATES);
    int32_t length = file->keyLengths[k];
    if (!(file->fileFlags & FILE_PAD_SEGMENTS) || !suffix || length < 4) return;
    if (file->foundKey[0] != length || file->positionKey[0] != length) return;
    same = std::equal(file->foundKey + 1, file->foundKey + 1 + (length - 4), file->positionKey + 1);
  });
  return same;
}

void Tool_SeekFirst(int32_t handle, int32_t keyNumber) {
  // The empty value sorts before every key value; a seek that finds nothing
  // equal stands on the first greater entry, which READ_CURRENT returns.
  static const uint8_t kNothing = 0;
  if (LQF_seek(handle, &kNothing, 0, keyNumber + 1) == 0) return;
  if (LQF_geterrno() != LQF_ERR_KEY)
    Tool_FailLibrary("seeking on key " + std::to_string(keyNumber));
}

namespace {

// A key value in stored form (length byte first) without the 4-byte suffix
// that alternate keys and key 0 with duplicates carry: entries hold it, and so
// does a value sought with fixed-width segments (zero); a value sought with
// variable-width segments has none.
Bytes WithoutSuffix(const FileHandle* file, int32_t keyNumber, const uint8_t* value, bool entry) {
  const bool suffix = keyNumber != 0 || (file->keyFlags[0] & KEY_DUPLICATES);
  int32_t length = std::min<int32_t>(value[0], file->keyBufferSize - 1);
  if (suffix && (entry || (file->fileFlags & FILE_PAD_SEGMENTS))) length -= 4;
  length = std::max<int32_t>(length, 0);
  return Bytes(value + 1, value + 1 + length);
}

}  // namespace

Bytes Tool_SoughtValue(int32_t handle, int32_t keyNumber) {
  Bytes value;
  // The seek leaves the value it searched for, collated, in the work key.
  Tool_WithHandle(handle, "seeking on key " + std::to_string(keyNumber), [&](FileHandle* file) {
    value = WithoutSuffix(file, keyNumber, file->workKey, false);
  });
  return value;
}

Bytes Tool_EntryValue(int32_t handle, int32_t keyNumber) {
  Bytes value;
  // A read anchors the position on the entry it read.
  Tool_WithHandle(handle, "reading a record", [&](FileHandle* file) {
    value = WithoutSuffix(file, keyNumber, file->positionKey, true);
  });
  return value;
}

std::string Tool_ClashWords(int32_t handle, const Bytes& key, const Bytes& data) {
  std::optional<AdminClash> clash;
  try {
    Tool_WithHandle(handle, "finding the key that clashed",
                    [&](FileHandle* file) { clash = Admin_FindClash(file, key, data); });
  } catch (const ToolFailure&) {
    return "";
  }
  if (!clash) return "";
  Bytes holder = clash->holder;
  while (!holder.empty() && holder.back() == 0) holder.pop_back();
  return ": key " + std::to_string(clash->key) + " value " + Text_Quote(clash->value) +
         " is held by the record with key " + Text_Quote(holder);
}

int32_t Tool_WaitForLocks(int32_t timeout, const std::function<int32_t()>& change) {
  // Busy records (error 23) and headers (error 38) come back at once; the
  // tool waits itself, where a person can see it.
  // (Only the change runs so: plain reads would take record locks.)
  const int32_t setting =
      LQF_CheckLock(CHECK_LOCK_RECORD_FAIL_AT_ONCE | CHECK_LOCK_HEADER_FAIL_AT_ONCE);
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
  return result;
}
