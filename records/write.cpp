// write.cpp - storing a record: LQF_insert, LQF_update and LQF_write run one
// routine that differs only by its mode. Under the header lock it builds the
// record image, fills automatic-number fields, checks every unique key before
// the file changes at all, stores the record (with continuation pieces for
// data beyond the maximum data length) and brings every key tree up to date.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keysearch.h"
#include "keyindex/keyupdate.h"
#include "keyindex/keyvalue.h"
#include "records/current.h"
#include "records/indexed.h"
#include "records/keyzero.h"
#include "records/protocol.h"
#include "records/records.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "storage/record.h"

namespace {

constexpr int32_t kMayAdd = 0x01;
constexpr int32_t kMayReplace = 0x02;
constexpr uint16_t kAutoNumberFlags = SEG_AUTO_BINARY | SEG_AUTO_DECIMAL | SEG_AUTO_DECIMAL_2;

using KeyValue = std::array<uint8_t, kMaxKeyBuffer>;

std::span<const uint8_t> Image(const uint8_t* image, const FileHandle* handle) {
  return {image, static_cast<size_t>(handle->recordImageSize)};
}

// Builds the selected key's value of a record image.
void Build(FileHandle* handle, const uint8_t* image, KeyValue& value, int32_t address,
           int32_t newRecord) {
  value.fill(0);
  Key_Build(*handle, handle->keyCursor, Image(image, handle), std::span<uint8_t>(value), address,
            newRecord);
}

bool SameValue(const KeyValue& a, const KeyValue& b, int32_t size) {
  return std::memcmp(a.data(), b.data(), static_cast<size_t>(size)) == 0;
}

// The automatic numbers of the record image in newImage (see the header
// comment of keyvalue.h for the segment flags).
struct AutoNumbers {
  FileHandle* handle;
  int32_t mode;
  int32_t dataLength;  // the record's whole data length, kept up to date
  bool numberGiven = false;

  // The data length field of newImage, and the end of its data.
  int32_t PieceLength() const {
    return Bytes_Get16(handle->newImage + handle->layout.keyAreaLength + 1) & RECORD_LENGTH_MASK;
  }

  // Reads a number present in the field; false: the field is not a number.
  bool ReadValue(uint16_t flags, int32_t length, const uint8_t* field, int32_t available,
                 uint32_t& value) const {
    value = 0;
    if (!(flags & (SEG_AUTO_DECIMAL | SEG_AUTO_DECIMAL_2))) {
      if (length != 1 && length != 2 && length != 4) Frame_Raise(LQF_ERR_LENGTH);
      if (available < length) return true;  // fewer bytes than the number: 0
      if (length == 1) value = field[0];
      if (length == 2)
        value = static_cast<uint32_t>(
            static_cast<int32_t>(static_cast<int16_t>(field[0] | (field[1] << 8))));
      if (length == 4)
        value = uint32_t{field[0]} | (uint32_t{field[1]} << 8) | (uint32_t{field[2]} << 16) |
                (uint32_t{field[3]} << 24);
      return true;
    }
    bool digits = false;
    bool ended = false;
    for (int32_t i = 0; i < std::min(length, available); ++i) {
      uint8_t byte = field[i];
      if (byte >= '0' && byte <= '9') {
        if (ended) return false;
        value = value * 10 + static_cast<uint32_t>(byte - '0');
        digits = true;
      } else if (byte == ' ' || byte == 0) {
        if (digits) ended = true;
      } else {
        return false;
      }
    }
    return true;
  }

  void WriteValue(uint16_t flags, int32_t length, uint8_t* field, uint32_t number) const {
    uint32_t last = handle->lastAutoNumber;
    if (!(flags & (SEG_AUTO_DECIMAL | SEG_AUTO_DECIMAL_2))) {
      if ((length == 1 && number > 255) || (length == 2 && number > 65535) ||
          (length == 4 && last == 0xFFFFFFFFu))
        Frame_Raise(LQF_ERR_EOF);
      for (int32_t i = 0; i < length; ++i) field[i] = static_cast<uint8_t>(number >> (8 * i));
      return;
    }
    if (last == 0xFFFFFFFFu && number == 0) Frame_Raise(LQF_ERR_EOF);
    std::array<uint8_t, 10> text{};
    int32_t count = 0;
    do {
      text[static_cast<size_t>(count++)] = static_cast<uint8_t>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    if (count > length) Frame_Raise(LQF_ERR_EOF);
    uint8_t fill = (flags & SEG_AUTO_DECIMAL) ? '0' : ' ';
    std::memset(field, fill, static_cast<size_t>(length));
    for (int32_t i = 0; i < count; ++i) field[length - 1 - i] = text[static_cast<size_t>(i)];
  }

  void Fill() {
    uint8_t* image = handle->newImage;
    std::span<const uint8_t> span = Image(image, handle);
    uint32_t next = handle->lastAutoNumber + 1;
    for (int32_t segment = 0; segment <= handle->layout.autoNumberSegment; ++segment) {
      size_t s = static_cast<size_t>(segment);
      uint16_t flags = handle->layout.segFlags[s];
      if (!(flags & kAutoNumberFlags)) continue;
      int32_t length = handle->layout.segLengths[s] & 0x7F;
      KeyField field = Key_LocateField(*handle, span, segment);
      auto available = static_cast<int32_t>(field.length);
      int32_t need = 0;
      if (available < length) {
        // Only a separated data field can be widened: not one at an offset,
        // not a length-coded one, not the key area or the whole data.
        uint8_t number = handle->layout.segFields[s];
        if (handle->layout.segOffsets[s] != 0 || handle->layout.separator == -1 || number == 0 ||
            number == 255)
          Frame_Raise(LQF_ERR_LENGTH);
        need = length - available;
        if (dataLength + need > handle->maxDataLength) Frame_Raise(LQF_ERR_RECORD_SIZE);
      }
      uint32_t value = 0;
      if (!ReadValue(flags, length, image + field.start, available, value)) {
        numberGiven = true;  // not a number: left as it is
        continue;
      }
      if (value != 0) {
        numberGiven = true;
        if (value > handle->lastAutoNumber) {
          handle->lastAutoNumber = value;
          next = value;
          handle->stateFlags |= HEADER_CHANGED;
        }
        continue;
      }
      if (mode & kMayReplace) Frame_Raise(LQF_ERR_KEY);
      if (need > 0) {
        // Widen the field: everything from its start moves up by `need`.
        int32_t end = handle->layout.keyAreaLength + 3 + PieceLength();
        uint8_t* start = image + field.start;
        std::memmove(start + need, start,
                     static_cast<size_t>(end - static_cast<int32_t>(field.start)));
        std::memset(start, 0, static_cast<size_t>(need));
        Bytes_Put16(image + handle->layout.keyAreaLength + 1,
                    static_cast<uint32_t>(PieceLength() + need));
        dataLength += need;
      }
      WriteValue(flags, length, image + field.start, next);
    }
  }
};

// What one attempt at a write knows as it goes from phase to phase.
struct Write {
  FileHandle* handle;
  KeyCursor& cursor;  // the handle's: the key selected last
  int32_t mode;
  const void* data;
  int32_t dataLength;
  int32_t keyLength;
  const uint8_t* keySource;
  std::vector<uint8_t> keyBytes{};  // the key of the current record (current-record form)
  int32_t valueSize = 0;            // key 0's value size
  bool duplicates = false;
  bool currentForm = false;  // the key length was -1: the current record is replaced
  // The old record, when one is replaced: its address, image and chain. In a
  // file whose records have no data every address is 0: a record found is
  // replaced all the same, its image made from the key 0 entry found.
  bool replacing = false;
  int32_t oldAddress = 0;
  int32_t oldChain = 0;
  std::vector<uint8_t> oldImage{};
  KeyValue v0{};             // the old record's key 0 value in the current-record form
  uint8_t* image = nullptr;  // the new record image (newImage)
  int32_t newSequence = 0;
  bool key0Changed = false;
  int32_t newAddress = 0;
};

void ReadOld(Write& w, int32_t address) {
  FileHandle* handle = w.handle;
  if (int32_t result = StoredRecord_Read(handle, address)) Frame_Raise(result);
  if (handle->maxDataLength == 0)
    KeyZero_KeyOnlyImage(handle, handle->foundKey, handle->recordImage);
  w.replacing = true;
  w.oldAddress = address;
  w.oldChain = handle->continuation;
  w.oldImage.assign(handle->recordImage,
                    handle->recordImage + static_cast<size_t>(handle->recordImageSize));
}

// The current-record form: the current record is the old one, and its key
// the key of the new one.
void TakeCurrentRecord(Write& w) {
  FileHandle* handle = w.handle;
  if (!(w.mode & kMayReplace)) Frame_Raise(LQF_ERR_KEY);
  w.mode = kMayReplace;
  const CurrentRecord current = Current_Find(handle);
  if (current.address == 0) Frame_Raise(LQF_ERR_KEY);
  Key_Select(handle, w.cursor, 0);
  ReadOld(w, current.address);
  w.keyLength = w.oldImage[0] & RECORD_KEY_LENGTH_MASK;
  w.keyBytes.assign(w.oldImage.begin() + 1, w.oldImage.begin() + 1 + handle->layout.keyAreaLength);
  w.keySource = w.keyBytes.data();
  KeyZero_OwnValue(handle, w.oldImage.data(), w.oldAddress, current.KeyZeroEntry(),
                   std::span<uint8_t>(w.v0.data(), w.v0.size()));
}

// The record image: key area, then the first piece of the data.
void BuildImage(Write& w) {
  FileHandle* handle = w.handle;
  const int32_t keyArea = handle->layout.keyAreaLength;
  w.image = handle->newImage;
  std::memset(w.image, 0, static_cast<size_t>(handle->recordImageSize));
  w.image[0] = static_cast<uint8_t>(w.keyLength);
  if (w.keyLength > 0) std::memcpy(w.image + 1, w.keySource, static_cast<size_t>(w.keyLength));
  int32_t firstPiece = std::min(w.dataLength, handle->maxDataLength);
  Bytes_Put16(w.image + keyArea + 1, static_cast<uint32_t>(firstPiece));
  if (firstPiece > 0) std::memcpy(w.image + keyArea + 3, w.data, static_cast<size_t>(firstPiece));
}

// Find the old record by key 0, or learn whether key 0 changed.
void FindOldRecord(Write& w) {
  FileHandle* handle = w.handle;
  w.newSequence = (w.mode & kMayAdd) && w.duplicates ? 1 : 0;
  KeyValue value{};
  Key_Select(handle, w.cursor, 0);
  if (!w.currentForm) {
    Build(handle, w.image, value, 0, w.newSequence);
    if (Key_Search(handle, w.cursor,
                   std::span<const uint8_t>(value.data(), value.size())
                       .first(static_cast<size_t>(w.valueSize)),
                   0) == 0) {
      if (!(w.mode & kMayReplace)) Frame_Raise(LQF_ERR_DUPLICATE);
      ReadOld(w, w.cursor.foundAddress);
    } else if (!(w.mode & kMayAdd)) {
      Frame_Raise(LQF_ERR_KEY);
    }
  } else {
    Build(handle, w.image, value, 0, 0);
    if (w.duplicates)
      KeyZero_TakeOverSuffix(handle, w.image, value.data(), w.oldImage.data(), w.v0.data());
    w.key0Changed = !SameValue(value, w.v0, w.valueSize);
  }
}

// Unique keys, before anything changes.
void CheckUniqueKeys(Write& w) {
  FileHandle* handle = w.handle;
  KeyValue value{};
  for (int32_t k = w.key0Changed ? 0 : 1; k <= handle->layout.highestKey; ++k) {
    if (k == 0 ? w.duplicates : !(handle->layout.keyFlags[static_cast<size_t>(k)] & KEY_UNIQUE))
      continue;
    Key_Select(handle, w.cursor, k);
    Build(handle, w.image, value, 0, 0);
    if (k >= 1 && value[0] == 0) continue;  // an empty value is not indexed
    if (w.replacing) {
      KeyValue old{};
      Build(handle, w.oldImage.data(), old, 0, 0);
      if (SameValue(old, value, w.cursor.keyValueSize)) continue;
    }
    if (k >= 1) value[0] = static_cast<uint8_t>(value[0] - 4);  // without the address suffix
    if (Key_Exists(handle, w.cursor,
                   std::span<const uint8_t>(value.data(),
                                            static_cast<size_t>(w.cursor.keyValueSize))) == 0)
      Frame_Raise(LQF_ERR_DUPLICATE);
  }
}

// Store the record. A new record is refused at the record limit before any
// continuation piece is written.
void StoreRecord(Write& w) {
  FileHandle* handle = w.handle;
  const int32_t maxData = handle->maxDataLength;
  const bool alwaysRestore = w.replacing && (handle->fileFlags2 & FILE2_ALWAYS_LOCK);
  if (!w.replacing && handle->maxRecords != 0 && handle->recordCount >= handle->maxRecords)
    Frame_Raise(LQF_ERR_FULL);
  if (alwaysRestore) {
    // Delete the old record with its pieces and store the new one afresh.
    if (handle->lastPieceAddress != w.oldAddress) ReadOld(w, w.oldAddress);
    handle->continuation = w.oldChain;
    StoredRecord_Delete(handle, w.oldAddress);
    w.oldChain = 0;
  }
  int32_t rest = w.dataLength - maxData;
  if (rest > 0) {
    handle->continuation = (w.replacing && !alwaysRestore) ? w.oldChain : 0;
    StoredRecord_WriteChain(handle, static_cast<const uint8_t*>(w.data) + maxData, rest, 0);
  } else {
    if (w.oldChain != 0) StoredRecord_DeleteChain(handle, w.oldChain);
    handle->continuation = 0;
  }
  if (w.replacing && !alwaysRestore) {
    if (handle->lastPieceAddress != w.oldAddress) {
      int32_t chain = handle->continuation;
      if (int32_t result = StoredRecord_Read(handle, w.oldAddress)) Frame_Raise(result);
      handle->continuation = chain;
    }
    w.newAddress = StoredRecord_Rewrite(handle, w.oldAddress, w.image);
    if (w.newAddress != w.oldAddress && RecLock_IsHeld(handle, w.oldAddress)) {
      RecLock_Keep(handle);
      RecLock_Release(handle, w.oldAddress);
    }
  } else {
    w.newAddress = StoredRecord_Add(handle, w.image, 1);
  }
}

// The key trees; returns the new record's key 0 value, for the position.
KeyValue UpdateKeyTrees(Write& w) {
  FileHandle* handle = w.handle;
  KeyValue position{};
  for (int32_t k = 0; k <= handle->layout.highestKey; ++k) {
    Key_Select(handle, w.cursor, k);
    const auto size = static_cast<size_t>(w.cursor.keyValueSize);
    KeyValue next{};
    Build(handle, w.image, next, w.newAddress, k == 0 ? w.newSequence : 0);
    if (k == 0 && w.currentForm && w.duplicates)
      KeyZero_TakeOverSuffix(handle, w.image, next.data(), w.oldImage.data(), w.v0.data());
    if (k == 0) position = next;
    std::span<const uint8_t> nextSpan(next.data(), size);
    if (w.replacing) {
      if (k == 0 && w.newAddress == w.oldAddress && !w.key0Changed) continue;
      KeyValue old{};
      if (k == 0 && w.currentForm)
        old = w.v0;
      else
        Build(handle, w.oldImage.data(), old, w.oldAddress, 0);
      if (k >= 1 && SameValue(old, next, static_cast<int32_t>(size))) continue;
      if (k == 0 || old[0] != 0) {
        if (Key_Search(handle, w.cursor, std::span<const uint8_t>(old.data(), size), 0) == 0)
          Key_Delete(handle, w.cursor);
      }
    }
    if (k >= 1 && next[0] == 0) continue;  // an empty alternate value is not indexed
    Key_Search(handle, w.cursor, nextSpan, 0);
    Key_Insert(handle, w.cursor, nextSpan, -w.newAddress);
  }
  return position;
}

// One attempt at the write (it may start over: see Records_Write).
int32_t WriteOnce(FileHandle* handle, int32_t mode, const void* data, int32_t dataLength,
                  const void* key, int32_t keyLength) {
  if (handle->kind == HandleKind::View) Frame_Raise(LQF_ERR_FUNCTION);
  if (!handle->writable) Frame_Raise(LQF_ERR_READ_ONLY);
  if (handle->stateFlags & READ_ONLY_OPEN) Frame_Raise(LQF_ERR_WRITE);
  handle->stateFlags |= LOCK_RECORDS;
  const int32_t maxData = handle->maxDataLength;
  // Only the blocked format of a keyed file continues a record in pieces.
  const bool blocked = handle->kind == HandleKind::KeyedBlocked;
  if (dataLength < 0 || (dataLength > maxData && !blocked)) Frame_Raise(LQF_ERR_RECORD_SIZE);
  if (dataLength > 0 && data == nullptr) Frame_Raise(LQF_ERR_LENGTH);
  if (keyLength > handle->layout.keyAreaLength || keyLength < -1) Frame_Raise(LQF_ERR_KEY_SIZE);
  if (handle->kind == HandleKind::Indexed)
    return Indexed_Write(handle, data, dataLength, key, keyLength, (mode & kMayReplace) != 0);

  Header_Lock(handle);
  Key_Select(handle, handle->keyCursor, 0);
  Write w{handle,
          handle->keyCursor,
          mode,
          data,
          dataLength,
          keyLength,
          static_cast<const uint8_t*>(key)};
  w.valueSize = w.cursor.keyValueSize;
  w.duplicates = handle->layout.keyFlags[0] & KEY_DUPLICATES;
  if (w.duplicates && (w.mode & kMayReplace)) w.keyLength = -1;
  w.currentForm = w.keyLength == -1;
  if (w.currentForm) TakeCurrentRecord(w);
  if (w.keyLength > 0 && w.keySource == nullptr) Frame_Raise(LQF_ERR_LENGTH);

  BuildImage(w);
  AutoNumbers numbers{handle, w.mode, w.dataLength};
  if (handle->layout.autoNumberSegment != -1) numbers.Fill();
  w.dataLength = numbers.dataLength;

  FindOldRecord(w);
  CheckUniqueKeys(w);
  StoreRecord(w);
  const KeyValue position = UpdateKeyTrees(w);

  // The position: on the record written, in key 0 order.
  handle->currentKey = 0;
  handle->currentBlock = 0;
  handle->currentIndex = 0;
  handle->currentAddress = w.newAddress;
  Key_Select(handle, handle->keyCursor, 0);
  std::memset(handle->positionKey, 0, static_cast<size_t>(handle->layout.keyBufferSize));
  std::memcpy(handle->positionKey, position.data(), static_cast<size_t>(w.valueSize));

  if (!w.replacing) {
    // Every new record moves the last number on (it also makes the next
    // sequence suffix), unless the record brought its own.
    handle->stateFlags |= HEADER_CHANGED;
    if (!numbers.numberGiven) ++handle->lastAutoNumber;
  }
  RecLock_Release(handle, w.newAddress);
  Header_Unlock(handle);
  return 0;
}

}  // namespace

int32_t Records_Write(FileHandle* handle, int32_t mode, const void* data, int32_t dataLength,
                      const void* key, int32_t keyLength) {
  return Protocol_Restartable(
      handle, [&] { return WriteOnce(handle, mode, data, dataLength, key, keyLength); });
}
