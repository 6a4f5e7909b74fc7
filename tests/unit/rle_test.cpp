// rle_test.cpp - run-length compression of record data: exact code bytes for
// known inputs, the stored-form fallback, round trips over runs at every code
// limit, and damaged code streams, which must fail with error 30 without
// reading or writing outside their buffers.
#include "storage/rle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "lqfio32.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(size_t count, uint8_t byte) {
  return Bytes(count, byte);
}
Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A record image's length field and data.
Bytes WithLength(const Bytes& data) {
  Bytes image{static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

constexpr uint8_t kGuard = 0xCC;
constexpr size_t kGuardSize = 16;

// Compresses into a destination of exactly n + 3 bytes followed by guard
// bytes, checks that the guard is untouched and that the returned L matches
// the length field, and returns the L field and code bytes.
Bytes Compress(const Bytes& data) {
  const Bytes src = WithLength(data);
  Bytes dst(data.size() + 3 + kGuardSize, kGuard);
  const int32_t length = Rle_Compress(std::span(dst).first(data.size() + 3), src);
  for (size_t i = data.size() + 3; i < dst.size(); ++i) {
    EXPECT_EQ(dst[i], kGuard) << "written past n + 3 at " << i;
  }
  EXPECT_EQ(length, (dst[0] << 8) | dst[1]);
  dst.resize(2 + static_cast<size_t>(length));
  return dst;
}

// Expands a stored L field and code bytes with the given cap; returns the
// output length field and data, after checking the returned length.
Bytes Expand(const Bytes& stored, int32_t cap, size_t room) {
  Bytes dst(2 + room, kGuard);
  const int32_t L = (stored[0] << 8) | stored[1];
  const int32_t length = Rle_Expand(dst, cap, stored, L);
  EXPECT_EQ(length, (dst[0] << 8) | dst[1]);
  dst.resize(2 + static_cast<size_t>(length));
  return dst;
}

// Runs `body` and returns the error number it raised, or -1 if none. As at
// the start of every call, the thread has no current handle.
template <class Body>
int32_t RaisedBy(Body&& body) {
  Frame_GetContext()->currentHandle = nullptr;
  try {
    body();
  } catch (const LqfError& error) {
    return error.number;
  }
  return -1;
}

struct CodeCase {
  const char* name;
  Bytes plain;
  Bytes stored;  // L (2 bytes) and code bytes
};

std::vector<CodeCase> CodeCases() {
  Bytes literal130;  // 0x00 .. 0x81: a literal of 127 bytes, then one of 3
  for (int b = 0; b < 130; ++b) literal130.push_back(static_cast<uint8_t>(b));
  Bytes literalCodes{0x00, 0x86, 0x7F};
  for (int b = 0; b < 127; ++b) literalCodes.push_back(static_cast<uint8_t>(b));
  literalCodes.insert(literalCodes.end(), {0x03, 0x7F, 0x80, 0x81, 0x84, 0xAA});

  return {
      {"empty", {}, {0x00, 0x00}},
      {"abc stored", Text("abc"), {0x00, 0x04, 0xF1, 'a', 'b', 'c'}},
      {"two bytes stored", Text("xx"), {0x00, 0x03, 0xF1, 'x', 'x'}},
      {"nine A then B", Cat({Repeat(9, 0x41), {0x42}}), {0x00, 0x04, 0x89, 0x41, 0x01, 0x42}},
      {"200 zeros then Q", Cat({Repeat(200, 0), {0x51}}), {0x00, 0x04, 0xF0, 0x59, 0x01, 0x51}},
      {"115 sevens", Repeat(115, 7), {0x00, 0x04, 0xEF, 0x07, 0x84, 0x07}},
      {"400 zeros", Repeat(400, 0), {0x00, 0x04, 0xF0, 0xFF, 0xA2, 0x00}},
      {"shortest run", Repeat(3, 'a'), {0x00, 0x02, 0x83, 'a'}},
      {"111 zeros", Repeat(111, 0), {0x00, 0x02, 0xEF, 0x00}},
      {"112 zeros", Repeat(112, 0), {0x00, 0x02, 0xF0, 0x01}},
      {"366 zeros", Repeat(366, 0), {0x00, 0x02, 0xF0, 0xFF}},
      {"367 zeros", Repeat(367, 0), {0x00, 0x04, 0xF0, 0xFF, 0x81, 0x00}},
      {"477 zeros", Repeat(477, 0), {0x00, 0x04, 0xF0, 0xFF, 0xEF, 0x00}},
      {"478 zeros", Repeat(478, 0), {0x00, 0x04, 0xF0, 0xFF, 0xF0, 0x01}},
      {"733 zeros", Repeat(733, 0), {0x00, 0x06, 0xF0, 0xFF, 0xF0, 0xFF, 0x81, 0x00}},
      {"112 sevens", Repeat(112, 7), {0x00, 0x04, 0xEF, 0x07, 0x81, 0x07}},
      {"222 sevens", Repeat(222, 7), {0x00, 0x04, 0xEF, 0x07, 0xEF, 0x07}},
      // Codes exactly as long as the data stay coded; one byte longer falls
      // back to the stored form.
      {"codes equal to n", Cat({Text("a"), Repeat(3, 'b')}), {0x00, 0x04, 0x01, 'a', 0x83, 'b'}},
      {"codes n + 1",
       Cat({Text("ab"), Repeat(3, 'c'), Text("d")}),
       {0x00, 0x07, 0xF1, 'a', 'b', 'c', 'c', 'c', 'd'}},
      {"literal of 127 then run", Cat({literal130, Repeat(4, 0xAA)}), literalCodes},
      // A literal never takes the last two bytes: they end as one-byte literals.
      {"literal stops before the last two bytes",
       Cat({Repeat(10, 'a'), Text("wxyz")}),
       {0x00, 0x09, 0x8A, 'a', 0x02, 'w', 'x', 0x01, 'y', 0x01, 'z'}},
  };
}

TEST(RleCodes, CompressAndExpandGiveExactBytes) {
  for (const CodeCase& c : CodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compress(c.plain), c.stored);
    EXPECT_EQ(Expand(c.stored, static_cast<int32_t>(c.plain.size()), c.plain.size()),
              WithLength(c.plain));
  }
}

TEST(RleCodes, StoredFormWhenCodesAreLonger) {
  // Text without three equal bytes in a row: every code is a literal of at
  // most 127 bytes and the last two bytes are one-byte literals.
  const Bytes text = Text("The quick brown fox jumps over the lazy dog");
  const Bytes stored = Compress(text);
  ASSERT_EQ(stored.size(), text.size() + 3);
  EXPECT_EQ(stored[0], 0x00);
  EXPECT_EQ(stored[1], text.size() + 1);
  EXPECT_EQ(stored[2], 0xF1);
  EXPECT_EQ(Bytes(stored.begin() + 3, stored.end()), text);
  EXPECT_EQ(Expand(stored, static_cast<int32_t>(text.size()), text.size()), WithLength(text));
}

TEST(RleCodes, ExpandAcceptsEmptyCodes) {
  // A literal of 0 bytes and a repeat of 0 copies output nothing.
  const Bytes stored{0x00, 0x05, 0x00, 0x80, 0x41, 0x01, 0x42};
  EXPECT_EQ(Expand(stored, 10, 10), WithLength(Text("B")));
  // L of 0 (or below) gives empty output whatever follows.
  Bytes dst(4, kGuard);
  EXPECT_EQ(Rle_Expand(dst, 10, Bytes{0x00, 0x00, 0xFF}, 0), 0);
  EXPECT_EQ(dst, (Bytes{0x00, 0x00, kGuard, kGuard}));
  EXPECT_EQ(Rle_Expand(dst, 10, Bytes{0x00, 0x00}, -5), 0);
}

TEST(RleCodes, StoredFormIsNotComparedWithCap) {
  // The reader compares the expanded length with the maximum data length
  // itself; the stored form only has to fit the destination.
  const Bytes stored{0x00, 0x06, 0xF1, 1, 2, 3, 4, 5};
  EXPECT_EQ(Expand(stored, 3, 5), WithLength(Bytes{1, 2, 3, 4, 5}));
}

// Runs of zeros and of another byte at every length around the code limits,
// between literal stretches of every length up to past the literal limit.
TEST(RleRoundTrip, RunsAtEveryLimit) {
  const size_t runLengths[] = {1,   2,   3,   4,   110, 111, 112, 113, 221, 222, 223,
                               365, 366, 367, 368, 476, 477, 478, 479, 732, 733, 1000};
  for (uint8_t runByte : {uint8_t{0}, uint8_t{7}}) {
    for (size_t run : runLengths) {
      for (size_t literal : {0, 1, 2, 3, 126, 127, 128, 129}) {
        Bytes lead;
        for (size_t i = 0; i < literal; ++i) lead.push_back(static_cast<uint8_t>(0x20 + i % 90));
        for (const Bytes& plain :
             {Cat({lead, Repeat(run, runByte)}), Cat({Repeat(run, runByte), lead}),
              Cat({lead, Repeat(run, runByte), lead, Repeat(run, 0x55)})}) {
          SCOPED_TRACE(testing::Message()
                       << "run " << run << " of " << int{runByte} << ", literal " << literal);
          const Bytes stored = Compress(plain);
          const size_t L = stored.size() - 2;
          ASSERT_LE(L, plain.size() + 1);
          if (plain.size() > 0 && L == plain.size() + 1) {
            EXPECT_EQ(stored[2], 0xF1);
          }
          ASSERT_EQ(Expand(stored, static_cast<int32_t>(plain.size()), plain.size()),
                    WithLength(plain));
        }
      }
    }
  }
}

TEST(RleRoundTrip, MixedGeneratedData) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 300; ++round) {
    Bytes plain;
    const size_t target = next() % 3000;
    while (plain.size() < target) {
      const uint32_t kind = next() % 4;
      const size_t length = 1 + next() % (kind == 0 ? 500 : 8);
      const uint8_t byte = kind == 0 ? (next() % 2 ? 0 : static_cast<uint8_t>(next())) : 0;
      for (size_t i = 0; i < length; ++i) {
        plain.push_back(kind == 0 ? byte : static_cast<uint8_t>(next() % (kind == 1 ? 3 : 256)));
      }
    }
    SCOPED_TRACE(round);
    const Bytes stored = Compress(plain);
    ASSERT_LE(stored.size(), plain.size() + 3);
    ASSERT_EQ(Expand(stored, static_cast<int32_t>(plain.size()), plain.size()), WithLength(plain));
  }
}

TEST(RleCompress, LengthFieldBeyondBuffersIsError13) {
  const Bytes data = Repeat(20, 'z');
  Bytes dst(23);
  // The length field claims one byte more than the image holds.
  Bytes src = WithLength(data);
  src[1] = 21;
  EXPECT_EQ(RaisedBy([&] { Rle_Compress(dst, src); }), LQF_ERR_RECORD_SIZE);
  // The destination lacks the one byte the stored form may need.
  EXPECT_EQ(RaisedBy([&] { Rle_Compress(std::span(dst).first(22), WithLength(data)); }),
            LQF_ERR_RECORD_SIZE);
}

struct DamagedCase {
  const char* name;
  Bytes codes;  // code bytes without the L field
  int32_t cap;
  size_t room;  // output bytes the destination holds
};

TEST(RleDamaged, EveryDamagedStreamIsError30) {
  const DamagedCase cases[] = {
      {"literal cut short", {0x03, 'a', 'b'}, 100, 100},
      {"literal cut short after a run", {0x83, 'a', 0x02, 'b'}, 100, 100},
      {"repeat without operand", {0x01, 'a', 0x85}, 100, 100},
      {"zero run without operand", {0xF0}, 1000, 1000},
      {"0xF1 after the first code", {0x01, 'a', 0xF1, 'b'}, 100, 100},
      {"0xF2", {0xF2, 0x00}, 100, 100},
      {"0xFF", {0xFF}, 100, 100},
      {"0xFA after codes", {0x82, 'x', 0xFA}, 100, 100},
      {"repeat beyond cap", {0x02, 'a', 'b', 0x83, 'c'}, 4, 100},
      {"literal beyond cap", {0x05, 1, 2, 3, 4, 5}, 4, 100},
      {"zero run beyond cap", {0xF0, 0x00}, 110, 1000},
      {"output beyond destination", {0x85, 'a', 0x85, 'b'}, 100, 9},
      {"stored form beyond destination", {0xF1, 1, 2, 3, 4}, 100, 3},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes src{static_cast<uint8_t>(c.codes.size() >> 8), static_cast<uint8_t>(c.codes.size())};
    src.insert(src.end(), c.codes.begin(), c.codes.end());
    // The destination is followed by guard bytes that must stay untouched;
    // output beyond the cap must not be written either.
    Bytes dst(2 + c.room + kGuardSize, kGuard);
    const int32_t L = static_cast<int32_t>(c.codes.size());
    EXPECT_EQ(RaisedBy([&] { Rle_Expand(std::span(dst).first(2 + c.room), c.cap, src, L); }),
              LQF_ERR_DECOMPRESSION);
    const size_t untouchedFrom = 2 + std::min(c.room, static_cast<size_t>(c.cap));
    for (size_t i = untouchedFrom; i < dst.size(); ++i) {
      ASSERT_EQ(dst[i], kGuard) << "written at " << i;
    }
  }
}

TEST(RleDamaged, CodeLengthBeyondSourceIsError30) {
  // L claims more code bytes than the record holds: nothing past it is read.
  const Bytes src{0x00, 0x10, 0x83, 'a'};
  Bytes dst(100);
  EXPECT_EQ(RaisedBy([&] { Rle_Expand(dst, 100, src, 16); }), LQF_ERR_DECOMPRESSION);
}

TEST(RleDamaged, RaiseSetsThreadError) {
  ThreadContext* context = Frame_GetContext();
  ASSERT_NE(context, nullptr);
  context->lastError = 0;
  Bytes dst(10);
  EXPECT_EQ(RaisedBy([&] {
              Rle_Expand(dst, 8, Bytes{0x00, 0x01, 0xF3}, 1);
            }),
            LQF_ERR_DECOMPRESSION);
  EXPECT_EQ(context->lastError, LQF_ERR_DECOMPRESSION);
}

}  // namespace
