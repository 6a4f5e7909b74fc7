// protect.cpp - the protection entry's build values, its CRC and its key text
// (records/protectcheck.cpp checks it at open; admin/protection.cpp protects
// and unprotects files).
#include "keyedfile/protect.h"

// The build settings (top-level CMakeLists.txt) arrive as compile definitions.
#if !defined(LQF_PASSWORD_MASK) || !defined(LQF_CRC_SEED)
#error "LQF_PASSWORD_MASK and LQF_CRC_SEED are set by CMakeLists.txt"
#endif
// Protect_BuildValues narrows both settings with casts, which would silently turn a mask of 256
// into 0.
static_assert(LQF_PASSWORD_MASK >= 0 && LQF_PASSWORD_MASK <= 255,
              "LQF_PASSWORD_MASK must be 0..255");
static_assert(LQF_CRC_SEED >= 0 && LQF_CRC_SEED <= 65535, "LQF_CRC_SEED must be 0..65535");

namespace {

constexpr uint16_t kCrcPolynomial = 0xA001;

}  // namespace

const ProtectValues& Protect_BuildValues() {
  static const ProtectValues values{static_cast<uint8_t>(LQF_PASSWORD_MASK),
                                    static_cast<uint16_t>(LQF_CRC_SEED)};
  return values;
}

// The result can be passed back in as crc to continue over further bytes, as Protect_EntryCrc
// does. A length of 0 returns crc unchanged.
uint16_t Protect_Crc16(uint16_t crc, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    // The low bit is tested before the shift: 0x0003 becomes 0x0001 ^ 0xA001 = 0xA000, and the
    // next step gives 0x5000.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ kCrcPolynomial)
                       : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// n must not be negative, since it is converted to size_t as a length.
uint16_t Protect_EntryCrc(const uint8_t* field3, int32_t n, const uint8_t* checkField) {
  const uint8_t count = static_cast<uint8_t>(n);
  uint16_t crc = Protect_Crc16(Protect_BuildValues().crcSeed, &count, 1);
  crc = Protect_Crc16(crc, field3, static_cast<size_t>(n));
  return Protect_Crc16(crc, checkField, kProtectCheckLength);
}

size_t Protect_KeyText(const uint8_t* field3, uint8_t* text) {
  size_t length = 0;
  // The bound keeps the last index read at 9. text needs room for 9 bytes and gets no terminating
  // zero, so callers must use the returned length.
  while (length < kProtectField3Room - 1 && field3[1 + length] != 0) {
    text[length] = field3[1 + length];
    ++length;
  }
  return length;
}
