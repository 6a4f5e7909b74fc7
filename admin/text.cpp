// text.cpp - record bytes as text and back, numbers and single bytes given as
// text, for the key syntax and the command-line tool.
#include "admin/text.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "admin/failure.h"
#include "keyindex/keyvalue.h"

// Decodes one character per turn: a byte below 0x80 is copied, a two-byte sequence is folded into
// one byte, and all else fails through Admin_FailArgument. No character yields more than one byte,
// so text.size() is enough to reserve.
Bytes Text_ToBytes(std::string_view text, const std::string& what) {
  Bytes bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      bytes.push_back(lead);
      ++i;
      continue;
    }
    // Two-byte sequences C2..C3 xx are U+0080..U+00FF; anything longer is a
    // character that has no byte.
    if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() &&
        (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
      // The lead gives the upper bits and the continuation the low six: C3 A9 becomes (3 << 6) |
      // 0x29 = 0xE9.
      uint32_t code = ((lead & 0x1Fu) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3Fu);
      // Leads C0 and C1 spell ASCII in two bytes (C1 81 would be 0x41), which UTF-8 forbids.
      if (code < 0x80) Admin_FailArgument(what + ": the text is not valid UTF-8");
      if (code > 0xFF) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "U+%04X", code);
        Admin_FailArgument(what + ": character " + shown +
                           " has no byte (characters U+0000 to U+00FF stand for bytes; "
                           "give other bytes in hexadecimal)");
      }
      bytes.push_back(static_cast<uint8_t>(code));
      i += 2;
      continue;
    }
    if ((lead & 0xE0) == 0xE0 && lead < 0xF5) {
      Admin_FailArgument(what +
                         ": the text has a character above U+00FF, which has no byte "
                         "(characters U+0000 to U+00FF stand for bytes; give other bytes "
                         "in hexadecimal)");
    }
    // Left for this message are stray continuation bytes, leads from F5 up, and a two-byte lead
    // whose continuation is absent or malformed.
    Admin_FailArgument(what + ": the text is not valid UTF-8");
  }
  return bytes;
}

std::string Text_FromBytes(const Bytes& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (uint8_t byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // 0x8A becomes C2 8A, which Text_ToBytes turns back into 0x8A.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

uint8_t Text_Byte(std::string_view text, const std::string& what) {
  // The first character decides: "7" is the number 7, not the character's byte 0x37. Empty text
  // takes the character path and fails there, having no byte.
  bool number = !text.empty() && text[0] >= '0' && text[0] <= '9';
  if (!number) {
    Bytes bytes = Text_ToBytes(text, what);
    if (bytes.size() == 1) return bytes[0];
    Admin_FailArgument(what + ": '" + std::string(text) +
                       "' is not one byte (a number such as 124 or 0x7C, or one character)");
  }
  // The range 0 to 255 keeps the cast from losing bits.
  return static_cast<uint8_t>(Text_Number(text, 0, 255, what));
}

std::string Text_ByteName(int byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte & 0xFF);
  return text;
}

int64_t Text_Number(std::string_view text, int64_t low, int64_t high, const std::string& what) {
  std::string_view digits = text;
  int base = 10;
  // A bare "0x" is too short for the prefix, so it is parsed as decimal, stops at the x and fails.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Parsing must use up the whole text: "12a" stops at the a and is refused. A value too large for
  // int64_t also fails here, before the range test.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    Admin_FailArgument(what + ": '" + std::string(text) + "' is not a number");
  }
  if (value < low || value > high) {
    Admin_FailArgument(what + ": " + std::string(text) + " is outside " + std::to_string(low) +
                       ".." + std::to_string(high));
  }
  return value;
}

void Admin_Fold(Bytes& bytes, uint16_t flags) {
  // Folds in place, byte by byte, so the length stays the same.
  for (uint8_t& byte : bytes) byte = Key_Fold(byte, flags);
}
