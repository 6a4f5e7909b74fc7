// reading.cpp - the administration library's answers about a handle of the
// access library: what the exports leave out of a read, a seek and a file's
// header (admin/reading.h).
#include "admin/reading.h"

#include <algorithm>

#include "admin/failure.h"
#include "admin/layout.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyvalue.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "storage/record.h"

namespace {

// Whether key `keyNumber`'s entries carry a 4-byte suffix: alternate keys
// (the record address) and key 0 with duplicates (a sequence number).
bool HasSuffix(const FileHandle& file, int32_t keyNumber) {
  return keyNumber != 0 || (file.layout.keyFlags[0] & KEY_DUPLICATES);
}

// A key value in stored form (length byte first) without its suffix:
// entries hold it, and so does a value sought with fixed-width segments
// (zero); a value sought with variable-width segments has none.
Bytes WithoutSuffix(const FileHandle& file, int32_t keyNumber, const uint8_t* value, bool entry) {
  int32_t length = std::min<int32_t>(value[0], file.layout.keyBufferSize - 1);
  if (HasSuffix(file, keyNumber) && (entry || (file.fileFlags & FILE_PAD_SEGMENTS))) length -= 4;
  length = std::max<int32_t>(length, 0);
  return Bytes(value + 1, value + 1 + length);
}

int JournalOf(JournalState state) {
  switch (state) {
    case JournalState::None:
      return LQFADMIN_JOURNAL_NONE;
    case JournalState::Empty:
      return LQFADMIN_JOURNAL_EMPTY;
    case JournalState::Live:
      return LQFADMIN_JOURNAL_LIVE;
    case JournalState::Foreign:
    case JournalState::Damaged:
    case JournalState::Refused:
      return LQFADMIN_JOURNAL_LIVE;
    case JournalState::Unreadable:
    case JournalState::NotAFile:
      break;
  }
  return LQFADMIN_JOURNAL_UNREADABLE;
}

}  // namespace

lqfadmin_layout Admin_HandleLayout(int32_t handle) {
  lqfadmin_layout layout{};
  Admin_InFrame(handle, "reading the header",
                [&](FileHandle* file) { layout = Admin_Describe(file); });
  return layout;
}

lqfadmin_state Admin_HandleState(int32_t handle, const std::string& path) {
  lqfadmin_state state{};
  Admin_InFrame(handle, "reading the header", [&](FileHandle* file) {
    const uint8_t* header = file->headerImage.data();
    const bool keyed = Kind_IsKeyed(file->kind);
    state.change_counter = keyed ? FileHeader_GetCounter(header) : 0;
    if (keyed) {
      state.end_address = Bytes_Get32(header + HDR_END_ADDRESS);
      state.dictionary_start = Bytes_Get32(header + HDR_DICTIONARY_LINK);
      const bool blocked = file->kind == HandleKind::KeyedBlocked;
      state.fill_threshold = blocked ? file->fillThreshold : 0;
      state.slot_size = blocked ? 0 : file->recordImageSize;
      // The open clears the handle's flag when the check bytes do not match.
      state.check_bytes_match = (file->fileFlags & FILE_CHECK_BYTES) != 0;
      state.key_descriptors = header[HDR_DESCRIPTORS + 3] != 0;
    }
  });
  state.journal = JournalOf(Journal_Probe(path));
  const JournalSettings settings = Journal_Settings();
  state.journal_enabled = settings.enabled;
  state.journal_sync = settings.sync;
  return state;
}

lqfadmin_state Admin_DescribeState(const std::string& path, const void* password,
                                   int32_t passwordLength) {
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  const lqfadmin_state state = Admin_HandleState(handle.value, path);
  handle.Close(path);
  return state;
}

AdminRecordPlace Admin_RecordPlace(int32_t handle, int32_t dataLength) {
  AdminRecordPlace place;
  Admin_InFrame(handle, "reading a record", [&](FileHandle* file) {
    place.address = file->currentAddress;
    if (file->maxDataLength == 0) {
      // No stored records: the key area came from the position's key value.
      place.keyLength = std::min<int32_t>(file->positionKey[0], file->layout.keyAreaLength);
      return;
    }
    if (dataLength > file->maxDataLength) {
      // The read ended on a continuation piece; read the first piece again.
      Frame_TakeHandle(file);
      const int32_t error = StoredRecord_Read(file, -file->currentAddress);
      Frame_ReleaseHandle(file);
      if (error != 0) Frame_Raise(error);
    }
    place.keyLength = file->recordImage[0] & RECORD_KEY_LENGTH_MASK;
  });
  return place;
}

std::optional<AdminPassed> Admin_PassFailedRecord(int32_t handle, int32_t mode, int32_t lastRead) {
  std::optional<AdminPassed> passed;
  Admin_InFrame(handle, "stepping past a record", [&](FileHandle* file) {
    KeyCursor& cursor = file->keyCursor;
    Key_Select(file, cursor, file->currentKey);
    const auto size = static_cast<size_t>(cursor.keyValueSize);
    // The step reached an entry with a record (its found fields) and read it
    // in vain: its first piece, when the position stayed where it was, or a
    // continuation piece, when the position moved onto the entry. A step that
    // failed before it reached an entry leaves the found fields on the record
    // read last, and nothing to step past.
    if (cursor.foundKeyNumber != file->currentKey || cursor.foundAddress == 0 ||
        file->foundKey[0] == 0xFF)
      return;
    const bool onPosition = std::equal(file->foundKey, file->foundKey + size, file->positionKey);
    if (onPosition && mode != READ_CURRENT && file->currentAddress == lastRead) return;
    AdminPassed step;
    step.address = cursor.foundAddress;
    const size_t length = std::min<size_t>(file->foundKey[0], size - 1);
    step.key.assign(file->foundKey + 1, file->foundKey + 1 + length);
    file->currentAddress = cursor.foundAddress;
    file->currentBlock = cursor.foundBlock;
    file->currentIndex = cursor.foundIndex;
    std::fill(file->positionKey, file->positionKey + file->layout.keyBufferSize, 0);
    std::copy(file->foundKey, file->foundKey + size, file->positionKey);
    passed = step;
  });
  return passed;
}

bool Admin_SeekFoundPadded(int32_t handle, int32_t keyNumber) {
  bool same = false;
  // The position key holds the value sought, foundKey the entry.
  Admin_InFrame(handle, "seeking on key " + std::to_string(keyNumber), [&](FileHandle* file) {
    if (keyNumber < 0 || keyNumber > file->layout.highestKey) return;
    const int32_t length = file->layout.keyLengths[static_cast<size_t>(keyNumber)];
    if (!(file->fileFlags & FILE_PAD_SEGMENTS) || !HasSuffix(*file, keyNumber) || length < 4)
      return;
    if (file->foundKey[0] != length || file->positionKey[0] != length) return;
    same = std::equal(file->foundKey + 1, file->foundKey + 1 + (length - 4), file->positionKey + 1);
  });
  return same;
}

Bytes Admin_SoughtValue(int32_t handle, int32_t keyNumber) {
  Bytes value;
  // The seek leaves the value it searched for, collated, in the work key.
  Admin_InFrame(handle, "seeking on key " + std::to_string(keyNumber), [&](FileHandle* file) {
    value = WithoutSuffix(*file, keyNumber, file->workKey, false);
  });
  return value;
}

Bytes Admin_EntryValue(int32_t handle, int32_t keyNumber) {
  Bytes value;
  // A read anchors the position on the entry it read.
  Admin_InFrame(handle, "reading a record", [&](FileHandle* file) {
    value = WithoutSuffix(*file, keyNumber, file->positionKey, true);
  });
  return value;
}

std::optional<AdminClash> Admin_HandleClash(int32_t handle, const Bytes& key, const Bytes& data) {
  std::optional<AdminClash> clash;
  Admin_InFrame(handle, "finding the key that clashed",
                [&](FileHandle* file) { clash = Admin_FindClash(file, key, data); });
  return clash;
}

CheckReport Admin_HandleCheck(int32_t handle, const std::string& path) {
  CheckReport report;
  Admin_InFrame(handle, "checking " + path, [&](FileHandle* file) {
    Header_Lock(file);
    report = Check_File(file);
    Header_Unlock(file);
  });
  return report;
}
