// rle.cpp - run-length compression of the data part of stored records: the
// encoder used when a record is placed in a data block, and the expander used
// when a compressed record is read into the record image.
#include "storage/rle.h"

#include <algorithm>
#include <cstddef>

#include "frame/frame.h"

namespace {

constexpr uint8_t kStoredForm = 0xF1;
constexpr uint8_t kZeroRun = 0xF0;
constexpr uint8_t kRepeatBase = 0x80;
constexpr size_t kMaxRepeat = 111;     // 0xEF - 0x80: longest run of one repeat code
constexpr size_t kMaxZeroExtra = 255;  // operand of 0xF0: zeros beyond the first 111
constexpr size_t kMaxLiteral = 127;

void PutLength(std::span<uint8_t> dst, size_t length) {
  dst[0] = static_cast<uint8_t>(length >> 8);
  dst[1] = static_cast<uint8_t>(length);
}

// Collects code bytes behind the 2-byte length field of `dst`. Codes that
// would make the code bytes longer than the data are refused: the stored form
// is then shorter, and refusing early keeps every write inside the n + 3
// bytes the caller provides.
struct CodeWriter {
  std::span<uint8_t> codes;  // room for exactly n code bytes
  size_t count = 0;
  bool overflow = false;

  void Emit(uint8_t code, std::span<const uint8_t> operand) {
    if (overflow || count + 1 + operand.size() > codes.size()) {
      overflow = true;
      return;
    }
    codes[count++] = code;
    std::copy(operand.begin(), operand.end(), codes.begin() + static_cast<ptrdiff_t>(count));
    count += operand.size();
  }
  void Emit(uint8_t code, uint8_t operand) { Emit(code, std::span<const uint8_t>(&operand, 1)); }
};

// Emits the codes for a run of k >= 3 bytes equal to b.
void EmitRun(CodeWriter& out, uint8_t b, size_t k) {
  if (k <= kMaxRepeat) {
    out.Emit(static_cast<uint8_t>(kRepeatBase + k), b);
    return;
  }
  if (b == 0) {
    // Each 0xF0 code stands for 111 + m zeros, m up to 255; what is left over
    // (at most 111) becomes a repeat code.
    size_t c = k - kMaxRepeat;
    size_t m = std::min(c, kMaxZeroExtra);
    out.Emit(kZeroRun, static_cast<uint8_t>(m));
    c -= m;
    while (c > kMaxRepeat) {
      c -= kMaxRepeat;
      m = std::min(c, kMaxZeroExtra);
      out.Emit(kZeroRun, static_cast<uint8_t>(m));
      c -= m;
    }
    if (c > 0) out.Emit(static_cast<uint8_t>(kRepeatBase + c), 0);
    return;
  }
  while (k > kMaxRepeat) {
    out.Emit(static_cast<uint8_t>(kRepeatBase + kMaxRepeat), b);
    k -= kMaxRepeat;
  }
  if (k > 0) out.Emit(static_cast<uint8_t>(kRepeatBase + k), b);
}

bool ThreeEqual(std::span<const uint8_t> data, size_t i) {
  return data[i] == data[i + 1] && data[i] == data[i + 2];
}

}  // namespace

int32_t Rle_Compress(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (src.size() < 2) Frame_Raise(LQF_ERR_RECORD_SIZE);
  const size_t n = static_cast<size_t>(((src[0] & 0x7F) << 8) | src[1]);
  if (src.size() - 2 < n || dst.size() < n + 3) Frame_Raise(LQF_ERR_RECORD_SIZE);
  const std::span<const uint8_t> data = src.subspan(2, n);

  CodeWriter out{dst.subspan(2, n)};
  size_t i = 0;
  while (i < n && !out.overflow) {
    if (n - i >= 3 && ThreeEqual(data, i)) {
      const uint8_t b = data[i];
      size_t k = 3;
      while (i + k < n && data[i + k] == b) ++k;
      EmitRun(out, b, k);
      i += k;
    } else {
      // A literal stops before three equal bytes (they become a run) and
      // never takes the last two bytes of the data.
      size_t m = 0;
      while (m < kMaxLiteral && i + m + 2 < n && !ThreeEqual(data, i + m)) ++m;
      if (m == 0) m = 1;
      out.Emit(static_cast<uint8_t>(m), data.subspan(i, m));
      i += m;
    }
  }

  size_t length = out.count;
  if (out.overflow) {
    dst[2] = kStoredForm;
    std::copy(data.begin(), data.end(), dst.begin() + 3);
    length = n + 1;
  }
  PutLength(dst, length);
  return static_cast<int32_t>(length);
}

int32_t Rle_Expand(std::span<uint8_t> dst, int32_t cap, std::span<const uint8_t> src, int32_t L) {
  if (dst.size() < 2) Frame_Raise(LQF_ERR_DECOMPRESSION);
  if (L <= 0) {
    PutLength(dst, 0);
    return 0;
  }
  if (src.size() < 2 || src.size() - 2 < static_cast<size_t>(L)) {
    Frame_Raise(LQF_ERR_DECOMPRESSION);
  }
  const std::span<const uint8_t> codes = src.subspan(2, static_cast<size_t>(L));
  const std::span<uint8_t> output = dst.subspan(2);

  if (codes[0] == kStoredForm) {
    const std::span<const uint8_t> stored = codes.subspan(1);
    if (stored.size() > output.size()) Frame_Raise(LQF_ERR_DECOMPRESSION);
    std::copy(stored.begin(), stored.end(), output.begin());
    PutLength(dst, stored.size());
    return static_cast<int32_t>(stored.size());
  }

  // Coded output is bounded by cap and by the room in dst, whichever is less.
  const size_t limit = std::min(static_cast<size_t>(std::max(cap, 0)), output.size());
  size_t written = 0;
  size_t pos = 0;
  while (pos < codes.size()) {
    const uint8_t c = codes[pos++];
    const size_t operandSize = c < kRepeatBase ? c : 1;
    if (c > kZeroRun || codes.size() - pos < operandSize) Frame_Raise(LQF_ERR_DECOMPRESSION);
    const std::span<const uint8_t> operand = codes.subspan(pos, operandSize);
    pos += operandSize;

    size_t count;
    uint8_t fill = 0;
    if (c < kRepeatBase) {
      count = c;
    } else if (c < kZeroRun) {
      count = c - kRepeatBase;
      fill = operand[0];
    } else {
      count = operand[0] + kMaxRepeat;
    }
    if (count > limit - written) Frame_Raise(LQF_ERR_DECOMPRESSION);
    const auto at = output.begin() + static_cast<ptrdiff_t>(written);
    if (c < kRepeatBase) {
      std::copy(operand.begin(), operand.end(), at);
    } else {
      std::fill_n(at, count, fill);
    }
    written += count;
  }
  PutLength(dst, written);
  return static_cast<int32_t>(written);
}
