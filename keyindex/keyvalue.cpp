// keyvalue.cpp - building key values from record images, locating a segment's
// field in a record's data, and putting a caller's key value into stored form.
#include "keyindex/keyvalue.h"

#include <algorithm>

#include "frame/frame.h"

namespace {

constexpr uint8_t kLengthCodeByte = 0xF1;  // content length in the next byte
constexpr uint8_t kLengthCodeWord = 0xF2;  // content length in the next two bytes

// The key a cursor has selected, with its fixed-width flag.
struct SelectedKey {
  int32_t number;
  bool padSegments;
};

SelectedKey CurrentKey(const KeyCursor& cursor) {
  if (cursor.keyNumber < 0 || cursor.keyNumber >= kMaxKeys) Frame_Raise(LQF_ERR_KEY_NUMBER);
  return {cursor.keyNumber, cursor.padSegments};
}

// The data part of a record image, cut short where the image ends.
KeyField DataOf(const FileHandle& handle, std::span<const uint8_t> record) {
  const size_t lengthAt = 1 + static_cast<size_t>(std::max(handle.layout.keyAreaLength, 0));
  if (record.size() < lengthAt + 2) return {record.size(), 0};
  const size_t length =
      static_cast<size_t>(((record[lengthAt] & 0x7F) << 8) | record[lengthAt + 1]);
  const size_t start = lengthAt + 2;
  return {start, std::min(length, record.size() - start)};
}

// Field f (from 1) of separated data: the bytes after the (f - 1)-th
// separator up to the next separator or the end of the data.
KeyField SeparatedField(std::span<const uint8_t> record, KeyField data, int field,
                        uint8_t separator) {
  const auto begin = record.begin() + static_cast<ptrdiff_t>(data.start);
  const auto end = begin + static_cast<ptrdiff_t>(data.length);
  auto from = begin;
  for (int skipped = 1; skipped < field; ++skipped) {
    from = std::find(from, end, separator);
    if (from == end) return {data.start + data.length, 0};
    ++from;
  }
  const auto to = std::find(from, end, separator);
  return {static_cast<size_t>(from - record.begin()), static_cast<size_t>(to - from)};
}

// Field f (from 1) of length-coded data: each field is a length code and its
// content. A code or content cut off by the end of the data keeps only what
// is there.
KeyField LengthCodedField(std::span<const uint8_t> record, KeyField data, int field) {
  size_t pos = data.start;
  const size_t end = data.start + data.length;
  for (int number = 1;; ++number) {
    if (pos >= end) return {end, 0};
    const uint8_t code = record[pos++];
    size_t length;
    if (code < 0x80) {
      length = code;
    } else if (code == kLengthCodeByte) {
      length = pos < end ? record[pos++] : 0;
    } else if (code == kLengthCodeWord) {
      if (end - pos >= 2) {
        length = static_cast<size_t>((record[pos] << 8) | record[pos + 1]);
        pos += 2;
      } else {
        length = 0;
        pos = end;
      }
    } else {
      length = (code & 7u) + ((code >> 4) == 9 ? 1u : 0u);
    }
    length = std::min(length, end - pos);
    if (number == field) return {pos, length};
    pos += length;
  }
}

void Reverse(std::span<uint8_t> bytes) {
  std::reverse(bytes.begin(), bytes.end());
}

}  // namespace

KeyField Key_LocateField(const FileHandle& handle, std::span<const uint8_t> record,
                         int32_t segment) {
  if (segment < 0 || segment >= kMaxSegments) return {record.size(), 0};
  const uint8_t field = handle.layout.segFields[static_cast<size_t>(segment)];
  KeyField bytes;
  if (field == 255) {
    // The key area's content: its length is the image's first byte.
    bytes =
        record.empty() ? KeyField{} : KeyField{1, std::min<size_t>(record[0], record.size() - 1)};
  } else {
    const KeyField data = DataOf(handle, record);
    if (field == 0) {
      bytes = data;
    } else if (handle.layout.separator < 0) {
      bytes = LengthCodedField(record, data, field);
    } else {
      bytes = SeparatedField(record, data, field, static_cast<uint8_t>(handle.layout.separator));
    }
  }
  const size_t offset = handle.layout.segOffsets[static_cast<size_t>(segment)];
  if (offset < bytes.length) return {bytes.start + offset, bytes.length - offset};
  return {bytes.start + bytes.length, 0};
}

KeyField Key_LocateDataField(std::span<const uint8_t> data, int field, int32_t separator) {
  const KeyField all{0, data.size()};
  if (field == 0) return all;
  if (separator < 0) return LengthCodedField(data, all, field);
  return SeparatedField(data, all, field, static_cast<uint8_t>(separator));
}

void Key_Build(const FileHandle& handle, const KeyCursor& cursor, std::span<const uint8_t> record,
               std::span<uint8_t> value, int32_t recordAddress, int32_t newRecord) {
  const SelectedKey key = CurrentKey(cursor);
  const size_t k = static_cast<size_t>(key.number);
  // Everything is written within the key's K + 1 bytes (and within `value`).
  const size_t limit = std::min<size_t>(handle.layout.keyLengths[k] + 1u, value.size());
  const std::span<uint8_t> out = value.first(limit);
  std::fill(out.begin(), out.end(), uint8_t{0});
  auto put = [&](size_t at, uint8_t byte) {
    if (at < out.size()) out[at] = byte;
  };
  auto append = [&](size_t& at, uint32_t number) {
    for (int shift = 24; shift >= 0; shift -= 8) put(at++, static_cast<uint8_t>(number >> shift));
  };
  auto empty = [&] { std::fill(out.begin(), out.end(), uint8_t{0}); };

  const size_t count = handle.layout.segmentCounts[k];
  const size_t first = static_cast<size_t>(std::max(handle.layout.firstSegments[k], 0));
  const bool duplicates = k == 0 && (handle.layout.keyFlags[0] & KEY_DUPLICATES) != 0;
  size_t at = 1;       // output position
  size_t running = 0;  // the length byte to be
  bool nullMark = false;
  for (size_t s = 0; s < count && first + s < kMaxSegments; ++s) {
    const size_t i = first + s;
    const bool last = s + 1 == count;
    const KeyField field = Key_LocateField(handle, record, static_cast<int32_t>(i));
    const std::span<const uint8_t> source = record.subspan(field.start, field.length);
    const size_t length = handle.layout.segLengths[i] & 0x7Fu;
    const uint8_t mask = (handle.layout.segLengths[i] & SEG_DESCENDING) != 0 ? 0xFF : 0x00;
    const uint16_t flags = handle.layout.segFlags[i];
    const size_t n = std::min(length, source.size());
    size_t pad = length - n;
    running += n;

    if (flags == 0) {
      for (size_t j = 0; j < n; ++j) put(at + j, source[j] ^ mask);
    } else {
      nullMark = false;
      bool isNull = true;
      const bool reverse = (flags & (SEG_REVERSE | SEG_AUTO_BINARY)) != 0;
      size_t from = 0;
      for (size_t j = 0; j < n; ++j) {
        const uint8_t byte = Key_Fold(source[from], flags);
        if (byte != handle.layout.segNullBytes[i]) isNull = false;
        // Text ended by a zero byte: staying on that byte makes every
        // following byte of the segment zero too.
        if (!((flags & SEG_ZERO_ENDS) && byte == 0)) ++from;
        put(at + (reverse ? n - 1 - j : j), byte ^ mask);
      }
      if ((flags & SEG_SIGNED) && n > 0 && at < out.size()) out[at] ^= 0x80;
      if ((flags & SEG_NULL_EMPTY) && isNull) {
        empty();
        return;
      }
      if ((flags & SEG_NULL_SINGLE) && isNull) nullMark = true;
    }
    at += n;

    if (newRecord != 0 && last && duplicates) {
      append(at, handle.lastAutoNumber + 1);
      running += 4;
      put(0, static_cast<uint8_t>(running));
    }
    if (key.padSegments) {
      running += pad;
      for (; pad > 0; --pad) put(at++, mask);
    }
    if (last) {
      if (nullMark && count == 1) {
        empty();
        return;
      }
      if (k != 0) {
        append(at, static_cast<uint32_t>(recordAddress));
        running += 4;
      }
      put(0, static_cast<uint8_t>(running));
    }
    // Padding of a segment before the last is counted in L; the last
    // segment's padding (without `padSegments`) comes after the length byte
    // was stored, so it is not.
    running += pad;
    for (; pad > 0; --pad) put(at++, mask);
  }
}

void Key_Collate(const FileHandle& handle, const KeyCursor& cursor, std::span<uint8_t> value) {
  if (value.empty()) return;
  const SelectedKey key = CurrentKey(cursor);
  const size_t k = static_cast<size_t>(key.number);
  std::span<uint8_t> rest = value.subspan(1, std::min<size_t>(value[0], value.size() - 1));

  const size_t count = handle.layout.segmentCounts[k];
  const size_t first = static_cast<size_t>(std::max(handle.layout.firstSegments[k], 0));
  for (size_t s = 0; s < count && first + s < kMaxSegments; ++s) {
    const size_t i = first + s;
    const std::span<uint8_t> bytes =
        rest.first(std::min<size_t>(handle.layout.segLengths[i] & 0x7Fu, rest.size()));
    rest = rest.subspan(bytes.size());
    const uint16_t flags = handle.layout.segFlags[i];

    if (flags & SEG_ZERO_ENDS) {
      auto zero = std::find(bytes.begin(), bytes.end(), uint8_t{0});
      std::fill(zero, bytes.end(), uint8_t{0});
    }
    if (flags & (SEG_REVERSE | SEG_AUTO_BINARY)) Reverse(bytes);
    if ((flags & SEG_SIGNED) && !bytes.empty()) bytes[0] ^= 0x80;
    for (uint8_t& byte : bytes) {
      byte = Key_Fold(byte, flags);
      if (handle.layout.segLengths[i] & SEG_DESCENDING) byte = static_cast<uint8_t>(~byte);
    }
  }
}
