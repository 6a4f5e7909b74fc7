// text.cpp - record bytes as text and back, hexadecimal, numbers, and the
// fields of a record's data.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "tools/tool.h"

// ---- The encoding of record text (--encoding) ------------------------------

namespace {

// Converts between record bytes and the UTF-8 text users type and read, writes bytes as
// hexadecimal or as a quoted display form, and splits and joins record fields. One process-wide
// setting, gEncoding, steers Text_In, Text_Out and Text_Quote, so set it with Text_SetEncoding
// before converting; a later change gives the same bytes another meaning. Hexadecimal and field
// layout do not depend on it. Bad input leaves through Tool_Fail, which throws, so no partial
// result reaches the caller.
TextEncoding gEncoding = TextEncoding::Latin1;

// Code page 1252 at 0x80..0x9F; its five unassigned bytes stand for the C1
// control with the same number, so that every byte has a character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The next character of UTF-8 text at `at`; -1 for bytes that are not UTF-8.
int32_t NextCharacter(std::string_view text, size_t& at) {
  // `at` must be below text.size(). The cast matters where char is signed: a lead byte would
  // otherwise compare as negative.
  const auto lead = static_cast<uint8_t>(text[at++]);
  if (lead < 0x80) return lead;
  // Leads 0x80..0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
  // all of them give -1.
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (more < 0 || lead > 0xF4 || at + static_cast<size_t>(more) > text.size()) return -1;
  // The mask keeps the lead's payload: five, four or three bits for one, two or three bytes to
  // follow. For C3 A9, 0xC3 gives 3, and 3 << 6 | 0x29 is 0xE9.
  int32_t value = lead & (0x3F >> more);
  for (int i = 0; i < more; ++i) {
    const auto next = static_cast<uint8_t>(text[at++]);
    if ((next & 0xC0) != 0x80) return -1;
    value = value << 6 | (next & 0x3F);
  }
  // The least value each length may carry, indexed by `more`. It rejects overlong forms: E0 80 80
  // decodes to 0, below 0x800. The test after it also refuses surrogates and values past U+10FFFF.
  constexpr int32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
  if (value < kLeast[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  return value;
}

void PutCharacter(std::string& text, int32_t c) {
  if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    text.push_back(static_cast<char>(0xC0 | c >> 6));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | c >> 12));
    text.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The byte of character `c` in a single-byte encoding; -1 when it has none.
int ByteOf(int32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  // Only 0x80..0x9F and characters above 0xFF get this far. Latin-1 keeps the former as they are;
  // cp1252 has to search its table, where U+20AC is found at index 0 and gives 0x80.
  if (gEncoding == TextEncoding::Latin1) return c <= 0xFF ? c : -1;
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return 0x80 + i;
  }
  return -1;
}

// A character of the encoding above 0x7F at `at`, added to `text` (`at`
// moved to its last byte); false for a byte to show as \\xNN.
bool QuoteCharacter(const Bytes& bytes, size_t& at, std::string& text) {
  // The caller passes only bytes from 0x80 up, which keeps the table index from going negative.
  if (gEncoding == TextEncoding::Cp1252 && bytes[at] < 0xA0) {
    const char16_t c = kCp1252High[bytes[at] - 0x80];
    if (c < 0xA0) return false;  // unassigned: \xNN
    PutCharacter(text, c);
    return true;
  }
  if (gEncoding != TextEncoding::Utf8) return false;
  // Four bytes are the longest UTF-8 sequence, so the view need not reach further.
  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + at,
                              std::min<size_t>(4, bytes.size() - at));
  size_t used = 0;
  if (NextCharacter(rest, used) < 0) return false;
  text.append(rest.substr(0, used));
  // One less than was used, because the loop in Text_Quote advances `at` once more itself.
  at += used - 1;
  return true;
}

}  // namespace

void Tool_Fail(int exitCode, const std::string& message) {
  // A failure of the tool's own has no number of the libraries': 0.
  throw ToolFailure{exitCode == kExitUsage ? LQFADMIN_ERR_ARGUMENT : 0, message};
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes Text_FromHex(std::string_view text, const std::string& what) {
  Bytes bytes;
  // The first digit of a pair while its second is awaited, -1 between bytes. "4a" stores 4, then
  // pushes 4 * 16 + 10 = 0x4A. A blank is accepted only while this is -1.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) Tool_Fail(kExitUsage, what + ": hexadecimal bytes take two digits each");
      continue;
    }
    int digit = HexDigit(c);
    if (digit < 0) {
      Tool_Fail(kExitUsage, what + ": '" + std::string(1, c) + "' is not a hexadecimal digit");
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) Tool_Fail(kExitUsage, what + ": an odd number of hexadecimal digits");
  return bytes;
}

std::string Text_ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

Bytes Text_FromArgument(std::string_view text, bool hex, const std::string& what) {
  return hex ? Text_FromHex(text, what) : Text_In(text, what);
}

std::string Text_Quote(const Bytes& bytes) {
  std::string text = "\"";
  for (size_t at = 0; at < bytes.size(); ++at) {
    const uint8_t byte = bytes[at];
    // On true the character is already in `text` and `at` stands on its last byte, so nothing more
    // is written for it.
    if (byte >= 0x80 && QuoteCharacter(bytes, at, text)) continue;
    if (byte == '"' || byte == '\\') {
      text.push_back('\\');
      text.push_back(static_cast<char>(byte));
    } else if ((byte >= 0x20 && byte < 0x7F) || byte >= 0xA0) {
      text += Text_FromBytes(Bytes{byte});
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  text.push_back('"');
  return text;
}

std::vector<Bytes> Text_SplitFields(const Bytes& data, int separator) {
  std::vector<Bytes> fields;
  // n separators give n + 1 fields, so empty data is one empty field. A separator of 256 equals no
  // byte and leaves the data whole.
  if (separator >= 0) {
    Bytes field;
    for (uint8_t byte : data) {
      if (byte == separator) {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(byte);
      }
    }
    fields.push_back(field);
    return fields;
  }
  // Length-coded: a code byte, perhaps a length, then the content. A code
  // that claims more than is left keeps what is there.
  size_t i = 0;
  while (i < data.size()) {
    uint8_t code = data[i++];
    size_t length = 0;
    if (code < 0x80) {
      length = code;
    } else if (code == 0xF1) {
      length = i < data.size() ? data[i++] : 0;
    } else if (code == 0xF2) {
      // High byte first: 01 2C is 300. When either length byte is missing the length stays 0, yet
      // `i` still moves by two.
      if (i + 1 < data.size()) length = static_cast<size_t>(data[i] << 8 | data[i + 1]);
      i += 2;
    } else {
      // The remaining codes carry the length in their low three bits, with one added when the high
      // half is 9: 0x93 means 3 + 1 = 4 bytes.
      length = code & 7u;
      if ((code >> 4) == 9) length += 1;
    }
    // A cut-off 0xF2 can leave `i` past the end; without this clamp the iterators below would be
    // out of range.
    if (i > data.size()) i = data.size();
    size_t end = i + length < data.size() ? i + length : data.size();
    fields.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return fields;
}

// Length-coded output uses just three forms: a plain length, 0xF1 or 0xF2. Splitting and rejoining
// therefore keeps the contents but may change code bytes: a four-byte field read under 0x93 is
// written under 0x04.
Bytes Text_JoinFields(const std::vector<Bytes>& fields, int separator) {
  Bytes data;
  for (size_t f = 0; f < fields.size(); ++f) {
    const Bytes& field = fields[f];
    if (separator >= 0) {
      for (uint8_t byte : field) {
        if (byte == separator) {
          Tool_Fail(kExitUsage, "field " + std::to_string(f + 1) +
                                    " contains the file's field separator " +
                                    Text_ByteName(separator));
        }
      }
      if (f > 0) data.push_back(static_cast<uint8_t>(separator));
    } else if (field.size() < 0x80) {
      data.push_back(static_cast<uint8_t>(field.size()));
    } else if (field.size() <= 0xFF) {
      data.push_back(0xF1);
      data.push_back(static_cast<uint8_t>(field.size()));
    } else if (field.size() <= 0xFFFF) {
      // A field of 300 bytes gets F2 01 2C, the order Text_SplitFields reads.
      data.push_back(0xF2);
      data.push_back(static_cast<uint8_t>(field.size() >> 8));
      data.push_back(static_cast<uint8_t>(field.size()));
    } else {
      Tool_Fail(kExitUsage, "field " + std::to_string(f + 1) +
                                " is longer than a length code can say (65535 bytes)");
    }
    data.insert(data.end(), field.begin(), field.end());
  }
  return data;
}

// `thing` is the singular and must not be empty, since its last letter is inspected. Zero takes
// the plural.
std::string Text_Count(int64_t count, const std::string& thing) {
  std::string number = std::to_string(count);
  if (count == 1) return number + " " + thing;
  if (thing.back() == 'y') return number + " " + thing.substr(0, thing.size() - 1) + "ies";
  return number + " " + thing + "s";
}

void Text_SetEncoding(TextEncoding encoding) {
  gEncoding = encoding;
}

std::string Text_EncodingName() {
  switch (gEncoding) {
    case TextEncoding::Utf8:
      return "utf-8";
    case TextEncoding::Cp1252:
      return "cp1252";
    case TextEncoding::Latin1:
      break;
  }
  return "latin-1";
}

Bytes Text_In(std::string_view text, const std::string& what) {
  Bytes bytes;
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const int32_t c = NextCharacter(text, at);
    if (c < 0) Tool_Fail(kExitUsage, what + ": the text is not valid UTF-8");
    // In utf-8 any valid character fits, so the 0 merely skips the failure branch; the bytes are
    // copied from `start` below.
    const int byte = gEncoding == TextEncoding::Utf8 ? 0 : ByteOf(c);
    if (byte < 0) {
      std::string character;
      PutCharacter(character, c);
      Tool_Fail(kExitUsage, what + ": \"" + std::string(text) + "\" has a character (" + character +
                                ") that " + Text_EncodingName() +
                                " cannot hold; choose another with --encoding");
    }
    if (gEncoding == TextEncoding::Utf8) {
      bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                   text.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // With latin-1 the two input bytes C3 A9 become the single byte E9.
      bytes.push_back(static_cast<uint8_t>(byte));
    }
  }
  return bytes;
}

std::string Text_Out(const Bytes& bytes) {
  if (gEncoding == TextEncoding::Latin1) return Text_FromBytes(bytes);
  std::string text;
  if (gEncoding == TextEncoding::Utf8) {
    text.assign(bytes.begin(), bytes.end());
    // Walks the whole text just to validate it; the decoded values are dropped and the bytes
    // returned unchanged.
    for (size_t at = 0; at < text.size();) {
      if (NextCharacter(text, at) < 0) {
        Tool_Fail(kExitFailure, "the bytes " + Text_Quote(bytes) +
                                    " are not utf-8 text; choose another with --encoding");
      }
    }
    return text;
  }
  for (uint8_t byte : bytes) {
    // In cp1252 only 0x80..0x9F need the table: byte 0x80 becomes U+20AC, written as E2 82 AC.
    // Other bytes equal their character's number.
    PutCharacter(text, byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte);
  }
  return text;
}
