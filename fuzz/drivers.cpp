// drivers.cpp - the fuzz targets' work on one input. Files go into a scratch
// directory of the process, emptied before every input (a write may have
// made segment files beside the main file).
#include "fuzz/drivers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "check/check.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/keyedfile.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/rle.h"

namespace {

constexpr int32_t kNotFound = -1;
// Every seventh record of a walk, the position is saved and put back.
constexpr int kRestoreEvery = 7;
// Room for any record: key area and data of up to 32767 bytes each, and
// continued data as long as a small file can hold.
std::array<uint8_t, 1 << 20> recordBuffer;

// The scratch directory of this process and the file in it.
// It is removed when the process exits normally; it lives as long as the
// process, so that it is still there when the exit removes it.
const std::filesystem::path& ScratchDirectory() {
  static const auto* directory = [] {
    const std::string pattern = Os_MakeTemporaryDirectory("lqf-fuzz");
    if (pattern.empty()) FuzzDrive_Fail("no scratch directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDirectory(), ignored);
    });
    return new std::filesystem::path(pattern);
  }();
  return *directory;
}

std::string WriteScratchFile(std::span<const uint8_t> bytes) {
  const std::filesystem::path& directory = ScratchDirectory();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    std::filesystem::remove(entry.path(), ignored);
  std::filesystem::create_directories(directory, ignored);  // should anyone have removed it
  const std::string path = (directory / "file.dat").string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) FuzzDrive_Fail("cannot write the scratch file");
  return path;
}

// Whether another open could take the header byte of the file now.
bool HeaderByteFree(const std::string& path) {
  const int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  if (descriptor <= 0) return true;  // nothing can be held on a file that cannot be opened
  const bool free = Os_TryLock(descriptor, HEADER_LOCK_OFFSET, 1);
  if (free) Os_Unlock(descriptor, HEADER_LOCK_OFFSET, 1);
  Os_Close(descriptor);
  return free;
}

// Reads one walk may take: one per byte of the files in the scratch
// directory (an indexed file's records may be one byte long; keyed records
// and key entries are longer), so never fewer than the records there.
int64_t WalkBound() {
  int64_t bytes = 16;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchDirectory(), ignored))
    bytes += static_cast<int64_t>(entry.file_size(ignored));
  return bytes;
}

// The calls on one open file, each followed by the check of the header byte.
struct Session {
  std::string path;
  int32_t handle = kNotFound;

  explicit Session(const std::string& file) : path(file) {}

  template <class Call>
  int32_t Do(const char* what, Call&& call) {
    const int32_t result = call();
    if (!HeaderByteFree(path)) FuzzDrive_Fail(std::string(what) + " left the header byte locked");
    return result;
  }

  // A handle that cannot be closed stays open for the life of the process.
  void Close() {
    if (Do("LQF_close", [&] { return LQF_close(handle); }) != 0)
      FuzzDrive_Fail("the handle could not be closed: error " + std::to_string(LQF_geterrno()));
  }

  int32_t Read(int32_t mode) {
    return Do("LQF_read", [&] {
      return LQF_read(handle, recordBuffer.data(), static_cast<int32_t>(recordBuffer.size()), mode);
    });
  }

  // Reads in one direction until a read fails, restoring the saved position
  // now and then.
  void Walk(int32_t mode, bool restore) {
    const int64_t bound = WalkBound();
    for (int64_t n = 1;; ++n) {
      if (n > bound)
        FuzzDrive_Fail("a walk did not end within " + std::to_string(bound) + " reads");
      if (Read(mode) == -1) return;
      if (restore && n % kRestoreEvery == 0) {
        const int32_t position = Do("LQF_getpos", [&] { return LQF_getpos(handle); });
        Do("LQF_setpos", [&] { return LQF_setpos(handle, position); });
      }
    }
  }
};

// Eight digits of `number`, cut to the key area.
std::string DigitKey(uint32_t number, int32_t keyArea) {
  char text[16];
  std::snprintf(text, sizeof text, "%08u", number % 100000000u);
  return std::string(text, static_cast<size_t>(std::clamp(keyArea, 0, 8)));
}

int32_t KeyAreaOf(std::span<const uint8_t> file) {
  if (file.size() < HDR_KEY_AREA_LENGTH + 2) return 8;
  return static_cast<int16_t>(Bytes_Get16(&file[HDR_KEY_AREA_LENGTH]));
}

// Every key both ways (with saved positions restored on the way forward),
// storage order both ways, the dictionary records.
void WalkEverything(Session& s) {
  for (int32_t number = 1; number <= kMaxKeys; ++number) {
    if (s.Do("LQF_seek", [&] { return LQF_seek(s.handle, "", 0, number); }) == -1 &&
        LQF_geterrno() == LQF_ERR_KEY_NUMBER)
      break;
    s.Walk(READ_NEXT, true);
    s.Read(READ_CURRENT);
    s.Walk(READ_PREVIOUS, false);
    const uint8_t high[2] = {0xFF, 0xFF};
    s.Do("LQF_seek", [&] { return LQF_seek(s.handle, high, 1, number); });
    s.Walk(READ_PREVIOUS, true);
  }
  if (s.Do("LQF_seek", [&] { return LQF_seek(s.handle, nullptr, 0, SEEK_PHYSICAL); }) == 0) {
    s.Walk(READ_NEXT, true);
    s.Walk(READ_PREVIOUS, false);
  }
  for (int32_t record = 0; record < 64; ++record) {
    int32_t got = s.Do("LQF_dict", [&] {
      return LQF_dict(s.handle, record, recordBuffer.data(),
                      static_cast<int32_t>(recordBuffer.size()));
    });
    if (got == -1) break;
  }
}

// Runs `body` the way an export does: a raised error ends it.
template <class Body>
int32_t Entered(Body&& body) {
  return Frame_Entry(Frame_GetContext(), [&]() -> int32_t {
    body();
    return 0;
  });
}

}  // namespace

void FuzzDrive_Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz driver: %s\n", what.c_str());
  std::fflush(stderr);
  abort();
}

void FuzzDrive_Open(std::span<const uint8_t> input) {
  Session s(WriteScratchFile(input));
  s.handle = s.Do("LQF_open", [&] { return LQF_open(s.path.c_str()); });
  if (s.handle == -1 || s.handle == 0) return;
  WalkEverything(s);
  // A record with its length only, and one locked and let go again.
  s.Do("LQF_read", [&] { return LQF_read(s.handle, nullptr, 0, READ_CURRENT); });
  s.Read(READ_CURRENT | READ_LOCK);
  s.Read(READ_NEXT | READ_UNLOCK_ALL);
  s.Close();
}

void FuzzDrive_Write(std::span<const uint8_t> input) {
  if (input.size() < kWriteScriptBytes) return;
  const std::span<const uint8_t> script = input.first(kWriteScriptBytes);
  const std::span<const uint8_t> file = input.subspan(kWriteScriptBytes);
  Session s(WriteScratchFile(file));
  s.handle = s.Do("LQF_open", [&] { return LQF_open(s.path.c_str()); });
  if (s.handle == -1 || s.handle == 0) return;
  const int32_t keyArea = KeyAreaOf(file);
  std::vector<uint8_t> data;
  for (size_t op = 0; op + 1 < script.size(); op += 2) {
    const uint8_t kind = script[op];
    const uint8_t argument = script[op + 1];
    const std::string key = DigitKey(argument, keyArea);
    const auto keyLength = static_cast<int32_t>(key.size());
    // Data of up to 31 * 29 bytes: fields of letters between separators.
    data.assign(static_cast<size_t>(kind >> 3) * 29, static_cast<uint8_t>('a' + argument % 26));
    for (size_t i = 7; i < data.size(); i += 11) data[i] = 0x8A;
    const auto length = static_cast<int32_t>(data.size());
    switch (kind & 7) {
      case 0:
        s.Do("LQF_insert",
             [&] { return LQF_insert(s.handle, data.data(), length, key.data(), keyLength); });
        break;
      case 1:
        s.Do("LQF_write",
             [&] { return LQF_write(s.handle, data.data(), length, key.data(), keyLength); });
        break;
      case 2:
        s.Do("LQF_update",
             [&] { return LQF_update(s.handle, data.data(), length, key.data(), keyLength); });
        break;
      case 3:
        s.Do("LQF_remove", [&] { return LQF_remove(s.handle, key.data(), keyLength); });
        break;
      case 4:  // the current record
        s.Do("LQF_remove", [&] { return LQF_remove(s.handle, nullptr, 0); });
        break;
      case 5:  // the current record
        s.Do("LQF_write", [&] { return LQF_write(s.handle, data.data(), length, nullptr, -1); });
        break;
      case 6:
        s.Do("LQF_seek",
             [&] { return LQF_seek(s.handle, key.data(), keyLength, 1 + argument % 3); });
        break;
      default:
        s.Read(argument & 1 ? READ_NEXT : READ_PREVIOUS);
    }
  }
  s.Do("LQF_seek", [&] { return LQF_seek(s.handle, "", 0, 1); });
  s.Walk(READ_NEXT, true);
  s.Close();
}

void FuzzDrive_Check(std::span<const uint8_t> input) {
  const std::string path = WriteScratchFile(input);
  Check_DescriptorTable(path);
  const int32_t handle = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  if (handle == -1 || handle == 0) return;
  Entered([&] {
    FileHandle* file = Frame_CheckHandle(handle);
    Header_Lock(file);
    Check_File(file);
    Header_Unlock(file);
  });
  if (LQF_close(handle) != 0)
    FuzzDrive_Fail("the handle could not be closed: error " + std::to_string(LQF_geterrno()));
}

void FuzzDrive_Record(std::span<const uint8_t> input) {
  constexpr size_t kSettings = 8;
  if (input.size() < kRecordTableBytes + kSettings) return;
  const std::span<const uint8_t> settings = input.subspan(kRecordTableBytes, kSettings);
  // The record image in a buffer of its own size, so that a read past it is
  // caught.
  const std::vector<uint8_t> record(input.begin() + kRecordTableBytes + kSettings, input.end());

  // Record expansion: a stored length field and code bytes, expanded into a
  // buffer of the size the file's images have; then plain data compressed
  // and expanded back.
  const int32_t cap = Bytes_Get16(settings.data()) & 0x7FFF;
  const int32_t codes = record.size() >= 2 ? (Bytes_Get16(record.data()) & 0x7FFF) : 0;
  std::vector<uint8_t> expanded(static_cast<size_t>(cap) + 3);
  Entered([&] { Rle_Expand(expanded, cap, record, codes); });
  if (record.size() >= 2 && record.size() <= 0x7FFF + 2) {
    std::vector<uint8_t> plain(record.size());
    Bytes_Put16(plain.data(), static_cast<uint32_t>(record.size() - 2));
    std::copy(record.begin() + 2, record.end(), plain.begin() + 2);
    std::vector<uint8_t> packed(record.size() + 1);
    std::vector<uint8_t> back(record.size());
    int32_t result = Entered([&] {
      const int32_t length = Rle_Compress(packed, plain);
      const auto n = static_cast<int32_t>(record.size() - 2);
      if (Rle_Expand(back, n, packed, length) != n || back != plain)
        FuzzDrive_Fail("compressed data does not expand to what was compressed");
    });
    if (result != 0) FuzzDrive_Fail("compressing plain data failed");
  }

  // Key building over the keys the table defines, as the open would accept it.
  std::vector<uint8_t> table(input.begin(), input.begin() + kRecordTableBytes);
  table.push_back(DESC_END);
  FileHandle handle;
  if (!KeyedFile_ReadDescriptors(handle.layout, table).empty()) return;
  handle.layout.keyAreaLength = settings[2] & 0x7F;
  handle.layout.separator = settings[3] == 0 ? -1 : settings[3];
  handle.fileFlags = settings[4] & FILE_PAD_SEGMENTS;
  handle.lastAutoNumber = Bytes_Get32(settings.data() + 4);
  handle.blockSize = 1024;
  handle.recordImageSize = static_cast<int32_t>(record.size());
  for (int32_t k = 0; k <= handle.layout.highestKey; ++k) {
    const int32_t segments = handle.layout.segmentCounts[static_cast<size_t>(k)];
    for (int32_t i = 0; i < segments; ++i) {
      const KeyField field =
          Key_LocateField(handle, record, handle.layout.firstSegments[static_cast<size_t>(k)] + i);
      if (field.start > record.size() || field.length > record.size() - field.start)
        FuzzDrive_Fail("a segment's bytes lie outside the record");
    }
    const auto size = static_cast<size_t>(handle.layout.keyLengths[static_cast<size_t>(k)]) + 1;
    for (int32_t newRecord = 0; newRecord <= 1; ++newRecord) {
      std::vector<uint8_t> value(size);
      Entered([&] {
        KeyCursor cursor;
        Key_Select(&handle, cursor, k);
        Key_Build(handle, cursor, record, value, static_cast<int32_t>(Bytes_Get32(settings.data())),
                  newRecord);
        // The caller's form of a value is put into stored form in place.
        value[0] = static_cast<uint8_t>(std::min<size_t>(record.empty() ? 0 : record[0], size - 1));
        Key_Collate(handle, cursor, value);
      });
    }
  }
}

FuzzDriver FuzzDrive_Named(const std::string& name) {
  if (name == "open") return FuzzDrive_Open;
  if (name == "write") return FuzzDrive_Write;
  if (name == "check") return FuzzDrive_Check;
  if (name == "record") return FuzzDrive_Record;
  return nullptr;
}
