// text.cpp - record bytes as text and back, hexadecimal, numbers, and the
// fields of a record's data.
#include <charconv>
#include <cstdio>
#include <string>

#include "tools/tool.h"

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
  return hex ? Text_FromHex(text, what) : Text_ToBytes(text, what);
}

std::string Text_Quote(const Bytes& bytes) {
  std::string text = "\"";
  for (uint8_t byte : bytes) {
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
      if (i + 1 < data.size()) length = static_cast<size_t>(data[i] << 8 | data[i + 1]);
      i += 2;
    } else {
      length = code & 7u;
      if ((code >> 4) == 9) length += 1;
    }
    if (i > data.size()) i = data.size();
    size_t end = i + length < data.size() ? i + length : data.size();
    fields.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return fields;
}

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

std::string Text_Count(int64_t count, const std::string& thing) {
  std::string number = std::to_string(count);
  if (count == 1) return number + " " + thing;
  if (thing.back() == 'y') return number + " " + thing.substr(0, thing.size() - 1) + "ies";
  return number + " " + thing + "s";
}
