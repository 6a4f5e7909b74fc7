// record_test.cpp - reading stored records: both storage formats, records
// without data, continuation pieces, compressed records, record locks, and
// damaged slot tables, length fields and record slots, which must end the
// read with their error number and never reach outside the block or the
// record image.
#include "storage/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/reclock.h"
#include "support/faults.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be16;
using fixture::Be32;
using fixture::Bytes;
using fixture::Cat;
using fixture::KeyedFileBuilder;
using fixture::Repeat;
using fixture::Slot;
using fixture::StoredForm;
using fixture::StoredRecord;
using fixture::Text;

constexpr int K = 8;  // key area length of every file here
constexpr uint8_t kSentinel = 0x5A;

// What a read did: the number it returned and the number it raised.
struct Outcome {
  int32_t returned = 0;
  int32_t raised = 0;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{returned " << o.returned << ", raised " << o.raised << "}";
}
constexpr Outcome kOk{0, 0};
constexpr Outcome Returned(int32_t error) {
  return {error, 0};
}
constexpr Outcome Raised(int32_t error) {
  return {0, error};
}

using ReadFunction = int32_t (*)(FileHandle*, int32_t);

Outcome Read(FileHandle* h, int32_t a, ReadFunction read = StoredRecord_Read) {
  Outcome out;
  out.raised = RaisedBy([&] { out.returned = read(h, a); });
  return out;
}

// An open handle, closed at the end.
struct Opened {
  int32_t value = -1;
  FileHandle* handle = nullptr;
  explicit Opened(const std::string& path) {
    value = LQF_open(path.c_str());
    handle = HandleOf(value);
  }
  ~Opened() {
    if (handle != nullptr) LQF_close(value);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

// A file written from a builder, in a scratch directory of its own.
struct FileOnDisk {
  TempDir dir;
  std::string path;
  explicit FileOnDisk(const KeyedFileBuilder& builder) : path(dir.File("records.dat")) {
    builder.write(path);
  }
};

// Sets the record-lock behaviour for one test and puts the default back.
struct CheckLockSetting {
  explicit CheckLockSetting(int32_t value) { EXPECT_NE(LQF_CheckLock(value), -1); }
  ~CheckLockSetting() { LQF_CheckLock(1); }
};

fixture::HeaderLayout FileHeader(bool blocked, int16_t maxData, bool compressed = false) {
  fixture::HeaderLayout header;
  header.blocked = blocked;
  header.maxDataLength = maxData;
  header.keyAreaLength = K;
  header.compressed = compressed;
  return header;
}

StoredRecord Rec(const std::string& key, Bytes data) {
  return StoredRecord{.keyArea = Text(key), .data = std::move(data)};
}

Bytes ImageOf(const FileHandle* h) {
  return Bytes(h->recordImage, h->recordImage + h->recordImageSize);
}
Bytes PieceOf(const FileHandle* h) {
  return Bytes(h->pieceData, h->pieceData + h->pieceLength);
}

// The record image a read of `record` leaves: the stored record with bit 15
// of its length cleared and without its next address (in a compressed file,
// `record` holds the expanded data), then zeros up to R.
Bytes ImageFor(StoredRecord record, int r) {
  record.next.reset();
  Bytes image = fixture::StoredRecord_Bytes(record, K);
  image.resize(static_cast<size_t>(r), 0);
  return image;
}

// Fills the record image with stale bytes and the image after it with a
// sentinel, so that a read shows what it wrote and anything past R.
void Scribble(FileHandle* h) {
  std::memset(h->recordImage, 0xEE, static_cast<size_t>(h->recordImageSize));
  std::memset(h->newImage, kSentinel, static_cast<size_t>(h->recordImageSize));
}
bool SentinelIntact(const FileHandle* h) {
  for (int32_t i = 0; i < h->recordImageSize; ++i)
    if (h->newImage[i] != kSentinel) return false;
  return true;
}

void ExpectPiece(FileHandle* h, int32_t address, const StoredRecord& plain, int32_t next) {
  EXPECT_EQ(ImageOf(h), ImageFor(plain, h->recordImageSize));
  EXPECT_EQ(h->pieceData, h->recordImage + K + 3);
  EXPECT_EQ(PieceOf(h), plain.data);
  EXPECT_EQ(h->continuation, next);
  EXPECT_EQ(h->lastPieceAddress, address);
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// ---- Both formats ----------------------------------------------------------

TEST(RecordRead, BlockedRecordsFromSeveralBlocks) {
  KeyedFileBuilder b(FileHeader(true, 100));
  const StoredRecord r1 = Rec("A1", Text("hello"));
  const StoredRecord r2 = Rec("B22", Pattern(100, 3));  // exactly M
  const StoredRecord r4 = Rec("", {});                  // empty key area, no data
  const StoredRecord r5 = Rec("E1234567", Text("x"));   // the whole key area
  const uint32_t x = b.addDataBlock({r1, r2, std::nullopt, r4});
  const uint32_t y = b.addDataBlock({r5});
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->recordImageSize, K + 3 + 100 + 4);

  struct Case {
    int32_t address;
    const StoredRecord* record;
  };
  const Case cases[] = {{static_cast<int32_t>(x + 1), &r1},
                        {static_cast<int32_t>(x + 2), &r2},
                        {static_cast<int32_t>(x + 4), &r4},
                        {static_cast<int32_t>(y + 1), &r5}};
  for (const Case& c : cases) {
    for (int32_t sign : {1, -1}) {
      SCOPED_TRACE(testing::Message() << "address " << c.address << " sign " << sign);
      Scribble(h);
      h->continuation = 12345;
      ASSERT_EQ(Read(h, sign * c.address), kOk);
      ExpectPiece(h, c.address, *c.record, 0);
      EXPECT_TRUE(SentinelIntact(h));
    }
  }
}

TEST(RecordRead, FixedRecordSlots) {
  KeyedFileBuilder b(FileHeader(false, 100));
  const int r = b.recordImageSize();
  ASSERT_EQ(r, K + 3 + 100);
  const StoredRecord r0 = Rec("A1", Text("hello"));
  const StoredRecord r1 = Rec("B22", Pattern(100, 9));  // fills its slot exactly
  const StoredRecord r2 = Rec("C", {});
  b.placeRecord(b.fixedSlot(0), r0);
  b.placeRecord(b.fixedSlot(1), r1);
  b.placeRecord(b.fixedSlot(2), r2);
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->recordImageSize, r);

  const std::pair<int, const StoredRecord*> cases[] = {{0, &r0}, {1, &r1}, {2, &r2}};
  for (const auto& [k, record] : cases) {
    const int32_t address = static_cast<int32_t>(b.fixedSlot(k));
    for (int32_t sign : {1, -1}) {
      SCOPED_TRACE(testing::Message() << "slot " << k << " sign " << sign);
      Scribble(h);
      h->continuation = 12345;
      ASSERT_EQ(Read(h, sign * address), kOk);
      ExpectPiece(h, address, *record, 0);
      EXPECT_TRUE(SentinelIntact(h));
    }
  }
}

TEST(RecordRead, FixedRecordOfNearly32767DataBytes) {
  // K + 3 + D overflows a 16-bit sum here; the record is whole and valid.
  constexpr int16_t kMax = 32760;
  KeyedFileBuilder b(FileHeader(false, kMax));
  const StoredRecord record = Rec("LONG", Pattern(kMax, 1));
  b.placeRecord(b.fixedSlot(0), record);
  FileOnDisk file(b);
  Opened o(file.path);
  ASSERT_NE(o.handle, nullptr);
  const int32_t address = static_cast<int32_t>(b.fixedSlot(0));
  ASSERT_EQ(Read(o.handle, -address), kOk);
  ExpectPiece(o.handle, address, record, 0);
}

TEST(RecordRead, NoDataMeansAnEmptyPieceWithoutIo) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "blocked" : "fixed");
    KeyedFileBuilder b(FileHeader(blocked, 0));
    FileOnDisk file(b);
    Opened o(file.path);
    FileHandle* h = o.handle;
    ASSERT_NE(h, nullptr);
    CheckLockSetting locking(2);  // every read would lock, if it got that far
    Scribble(h);
    h->continuation = 777;
    // An address that would fail in either format, and a seek failure armed
    // for the next file access: the read touches neither.
    Fault_Inject(Fault::SeekFailure);
    EXPECT_EQ(Read(h, 512 + 1024), kOk);
    uint8_t probe = 0;
    EXPECT_EQ(Os_ReadAt(h->fileDescriptor, &probe, 1, 0), OS_SEEK_FAILED)
        << "the read did file I/O";
    Fault_Clear();
    EXPECT_EQ(h->pieceLength, 0);
    EXPECT_EQ(h->pieceData, h->recordImage);
    EXPECT_EQ(h->continuation, 0);
    EXPECT_EQ(h->pendingLockLength, 0);
    EXPECT_EQ(ImageOf(h), Bytes(static_cast<size_t>(h->recordImageSize), 0xEE));  // untouched
  }
}

// ---- Continuation pieces and compression ------------------------------------

TEST(RecordRead, ContinuationPiecesFollowedToTheLast) {
  KeyedFileBuilder b(FileHeader(true, 40));
  const uint32_t x = b.nextBlockAddress();
  const uint32_t y = x + 1024;
  // The record in block x, its first piece in block y, the last piece back in x.
  const StoredRecord first{.keyArea = Text("KEY"), .data = Pattern(40, 1), .next = y + 1};
  const StoredRecord middle{
      .keyArea = Text("KEY"), .data = Pattern(40, 2), .next = x + 2, .piece = true};
  const StoredRecord last{.keyArea = Text("KEY"), .data = Pattern(7, 3), .piece = true};
  ASSERT_EQ(b.addDataBlock({first, last}), x);
  ASSERT_EQ(b.addDataBlock({middle}), y);
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);

  Bytes whole;
  ASSERT_EQ(Read(h, static_cast<int32_t>(x + 1)), kOk);
  ExpectPiece(h, static_cast<int32_t>(x + 1), first, static_cast<int32_t>(y + 1));
  EXPECT_EQ(h->recordImage[K + 1] & 0x80, 0);  // bit 15 cleared in the image
  whole = Cat({whole, PieceOf(h)});

  ASSERT_EQ(Read(h, -h->continuation), kOk);
  ExpectPiece(h, static_cast<int32_t>(y + 1), middle, static_cast<int32_t>(x + 2));
  EXPECT_EQ(h->recordImage[0], 0x80 | 3);  // a continuation piece, key length 3
  whole = Cat({whole, PieceOf(h)});

  ASSERT_EQ(Read(h, -h->continuation), kOk);
  ExpectPiece(h, static_cast<int32_t>(x + 2), last, 0);
  whole = Cat({whole, PieceOf(h)});
  EXPECT_EQ(whole, Cat({Pattern(40, 1), Pattern(40, 2), Pattern(7, 3)}));
}

TEST(RecordRead, CompressedRecordsExpand) {
  constexpr int16_t kMax = 300;
  KeyedFileBuilder b(FileHeader(true, kMax, true));
  struct Case {
    const char* name;
    Bytes codes;
    std::optional<uint32_t> next;
    Bytes plain;  // expected data
  };
  const uint32_t elsewhere = 512 + 7 * 1024 + 3;
  const std::vector<Case> cases = {
      {"runs and literals", {0x89, 0x41, 0x01, 0x42}, {}, Cat({Repeat(9, 0x41), Text("B")})},
      {"stored form", StoredForm(Text("abc")), {}, Text("abc")},
      {"zero run", {0xF0, 0x59, 0x01, 0x51}, {}, Cat({Repeat(200, 0), Bytes{0x51}})},
      {"no data", {}, {}, {}},
      {"exactly M", {0xEF, 0x07, 0xEF, 0x07, 0xCE, 0x07}, {}, Repeat(kMax, 0x07)},
      {"continuing", {0x85, 'x'}, elsewhere, Repeat(5, 'x')},
  };
  std::vector<Slot> slots;
  for (const Case& c : cases)
    slots.push_back(StoredRecord{.keyArea = Text("Z"), .data = c.codes, .next = c.next});
  const uint32_t block = b.addDataBlock(slots);
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->recordImageSize, K + 3 + kMax + 4 + 1);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int32_t address = static_cast<int32_t>(block + i + 1);
    Scribble(h);
    ASSERT_EQ(Read(h, address), kOk);
    ExpectPiece(h, address, Rec("Z", c.plain), c.next ? static_cast<int32_t>(*c.next) : 0);
    EXPECT_TRUE(SentinelIntact(h));
  }
}

TEST(RecordRead, DamagedCompressedData) {
  constexpr int16_t kMax = 300;
  KeyedFileBuilder b(FileHeader(true, kMax, true));
  const int r = b.recordImageSize();  // K + 3 + M + 5
  struct Case {
    const char* name;
    Bytes codes;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"0xF1 after the first code", {0x01, 'a', 0xF1, 'b'}, Raised(LQF_ERR_DECOMPRESSION)},
      {"code 0xF2", {0xF2}, Raised(LQF_ERR_DECOMPRESSION)},
      {"code 0xFF after a run", {0x83, 'a', 0xFF}, Raised(LQF_ERR_DECOMPRESSION)},
      {"coded output above M", {0xF0, 0xFF}, Raised(LQF_ERR_DECOMPRESSION)},
      {"literal cut off by the end of the codes", {0x05, 'a', 'b'}, Raised(LQF_ERR_DECOMPRESSION)},
      {"run without its byte", {0x85}, Raised(LQF_ERR_DECOMPRESSION)},
      // The stored form is not held to M by the expansion; the length is.
      {"stored form one byte above M", StoredForm(Pattern(kMax + 1, 0)),
       Returned(LQF_ERR_RECORD_SIZE)},
      {"compressed record larger than R", StoredForm(Pattern(r - K - 3, 0)),
       Raised(LQF_ERR_RECORD_SIZE)},
  };
  std::vector<Slot> slots;
  for (const Case& c : cases) slots.push_back(Rec("Z", c.codes));
  const uint32_t block = b.addDataBlock(slots);
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Scribble(h);
    EXPECT_EQ(Read(h, -static_cast<int32_t>(block + i + 1)), cases[i].expected);
    EXPECT_TRUE(SentinelIntact(h));
  }
}

// ---- Damage ----------------------------------------------------------------

TEST(RecordRead, DamagedDataBlocks) {
  constexpr int B = 1024;
  constexpr int16_t kMax = 100;
  const int r = K + 3 + kMax + 4;
  // Slot 1 ends at the end of the block: offset B - 6 - 16.
  const StoredRecord good = Rec("A1", Text("hello"));
  const int goodOffset = B - 6 - (K + 3 + 5);
  struct Case {
    const char* name;
    std::vector<Slot> slots;             // the data block's records
    std::function<void(Bytes&)> damage;  // applied to the block image
    int slot;                            // record read
    Outcome expected;
  };
  const std::vector<Slot> plain = {good, std::nullopt, Rec("C3", Text("abc"))};
  auto none = [](Bytes&) {};
  auto slotOffset = [](int slot, uint16_t offset) {
    return [=](Bytes& image) {
      fixture::Bytes v = Be16(offset);
      std::copy(v.begin(), v.end(), image.begin() + StoredRecord_SlotAt(slot));
    };
  };
  auto setByte = [](size_t at, uint8_t value) { return [=](Bytes& image) { image[at] = value; }; };
  const size_t goodLength = static_cast<size_t>(6 + goodOffset + K + 1);  // its length field
  const std::vector<Case> cases = {
      {"intact", plain, none, 1, kOk},
      {"slot 0", plain, none, 0, Returned(LQF_ERR_KEY)},
      {"slot above C", plain, none, 4, Returned(LQF_ERR_KEY)},
      {"empty slot (a deleted record)", plain, none, 2, Returned(LQF_ERR_KEY)},
      {"dictionary block", plain, setByte(0, 0xFB), 1, Returned(LQF_ERR_KEY)},
      {"key block", plain, setByte(0, 0xFE), 1, Returned(LQF_ERR_KEY)},
      {"free block", plain, setByte(0, 0x00), 1, Returned(LQF_ERR_KEY)},
      {"slot offset negative", plain, slotOffset(1, 0x8000), 1, Raised(LQF_ERR_OFFSET)},
      {"slot offset 0xFFFF", plain, slotOffset(1, 0xFFFF), 1, Raised(LQF_ERR_OFFSET)},
      {"slot offset beyond B - 6", plain, slotOffset(1, B - 5), 1, Raised(LQF_ERR_OFFSET)},
      {"record starting at the end of the block", plain, slotOffset(1, B - 6), 1,
       Raised(LQF_ERR_OFFSET)},
      {"length field past the block", plain, slotOffset(1, B - 6 - (K + 2)), 1,
       Raised(LQF_ERR_OFFSET)},
      {"data running past the block", plain, setByte(goodLength + 1, 6), 1, Raised(LQF_ERR_OFFSET)},
      {"next address running past the block", plain, setByte(goodLength, 0x80), 1,
       Raised(LQF_ERR_OFFSET)},
      {"key area length above K",
       {StoredRecord{.keyArea = Text("A"), .keyLength = K + 1}},
       none,
       1,
       Returned(LQF_ERR_KEY_SIZE)},
      {"key area length K", {StoredRecord{.keyArea = Text("A"), .keyLength = K}}, none, 1, kOk},
      {"data length above M",
       {Rec("D", Pattern(kMax + 1, 0))},
       none,
       1,
       Returned(LQF_ERR_RECORD_SIZE)},
      {"stored record larger than R",
       {Rec("D", Pattern(r - K - 3 + 1, 0))},
       none,
       1,
       Raised(LQF_ERR_RECORD_SIZE)},
      {"stored record of exactly R",
       {Rec("D", Pattern(r - K - 3, 0))},
       none,
       1,
       Returned(LQF_ERR_RECORD_SIZE)},  // D = M + 4: fits the image, above M
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder b(FileHeader(true, kMax));
    const uint32_t block = b.addDataBlock(c.slots);
    c.damage(b.block(block));
    FileOnDisk file(b);
    Opened o(file.path);
    FileHandle* h = o.handle;
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->recordImageSize, r);
    Scribble(h);
    EXPECT_EQ(Read(h, -static_cast<int32_t>(block + c.slot)), c.expected);
    EXPECT_TRUE(SentinelIntact(h));
  }

  // Addresses that name no data block at all.
  KeyedFileBuilder b(FileHeader(true, kMax));
  const uint32_t key = b.addKeyBlock(0, {fixture::EndEntry()});
  FileOnDisk file(b);
  Opened o(file.path);
  ASSERT_NE(o.handle, nullptr);
  EXPECT_EQ(Read(o.handle, 512 + 1), Returned(LQF_ERR_KEY));  // the space map block
  EXPECT_EQ(Read(o.handle, static_cast<int32_t>(key + 1)), Returned(LQF_ERR_KEY));
  EXPECT_EQ(Read(o.handle, INT32_MIN), Returned(LQF_ERR_KEY));  // -a is a itself: slot 0
}

TEST(RecordRead, DamagedFixedSlots) {
  constexpr int16_t kMax = 100;
  const auto header = FileHeader(false, kMax);
  const int r = K + 3 + kMax;
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&, uint32_t)> build;  // puts the slot at the offset
    Outcome expected;
  };
  auto record = [](StoredRecord rec) {
    return [=](KeyedFileBuilder& b, uint32_t at) { b.placeRecord(at, rec); };
  };
  auto withLength = [](uint16_t length) {
    return [=](KeyedFileBuilder& b, uint32_t at) {
      b.placeRecord(at, Rec("A", Text("abc")));
      b.place(at + K + 1, Be16(length));
    };
  };
  const std::vector<Case> cases = {
      {"intact", record(Rec("A", Text("abc"))), kOk},
      {"deleted-record stub",
       [](KeyedFileBuilder& b, uint32_t at) {
         b.placeRecord(at, Rec("A", Text("abc")));
         b.setDeletedChain({at});
       },
       Returned(LQF_ERR_KEY_ADDRESS)},
      {"key area length above K", record(StoredRecord{.keyArea = Text("A"), .keyLength = K + 1}),
       Returned(LQF_ERR_KEY_SIZE)},
      {"record of exactly R", withLength(kMax), kOk},
      {"record longer than R", withLength(kMax + 1), Returned(LQF_ERR_RECORD_LENGTH)},
      {"length 0x7FFF", withLength(0x7FFF), Returned(LQF_ERR_RECORD_LENGTH)},
      {"negative length, sum negative", withLength(0x8000), Returned(LQF_ERR_RECORD_LENGTH)},
      {"negative length, sum positive", withLength(0xFFFF), Returned(LQF_ERR_RECORD_LENGTH)},
      {"slot cut off by the end of the file",
       [](KeyedFileBuilder& b, uint32_t at) {
         b.place(at, fixture::StoredRecord_Bytes(Rec("A", Text("abc")), K));
       },
       Returned(LQF_ERR_READ)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder b(header);
    const uint32_t at = b.fixedSlot(0);
    c.build(b, at);
    FileOnDisk file(b);
    Opened o(file.path);
    FileHandle* h = o.handle;
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->recordImageSize, r);
    Scribble(h);
    EXPECT_EQ(Read(h, -static_cast<int32_t>(at)), c.expected);
    EXPECT_TRUE(SentinelIntact(h));
  }

  KeyedFileBuilder b(header);
  const uint32_t at = b.fixedSlot(0);
  b.placeRecord(at, Rec("A", Text("abc")));
  FileOnDisk file(b);
  Opened o(file.path);
  FileHandle* h = o.handle;
  ASSERT_NE(h, nullptr);
  // The slot's offset cannot be reached.
  Fault_Inject(Fault::SeekFailure);
  EXPECT_EQ(Read(h, -static_cast<int32_t>(at)), Returned(LQF_ERR_SEEK));
  Fault_Clear();
  // Far past the end of the file; -a of the most negative address is itself.
  EXPECT_EQ(Read(h, INT32_MIN), Returned(LQF_ERR_READ));
  // An image smaller than the key area and length field; the open never
  // makes one, so the handle is altered for the length of this read.
  const int32_t saved = h->recordImageSize;
  h->recordImageSize = K + 2;
  EXPECT_EQ(Read(h, -static_cast<int32_t>(at)), Returned(LQF_ERR_TRUNCATED));
  h->recordImageSize = saved;
  EXPECT_EQ(Read(h, -static_cast<int32_t>(at)), kOk);
}

// Random damage to a data block's slot table, lengths and codes: every read
// ends in a success that describes a piece inside the image, or in one of the
// read's error numbers, and nothing is written past the record image. (The
// sanitizer build also sees any read past the block.)
TEST(RecordRead, RandomlyDamagedBlocksStayInBounds) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    constexpr int16_t kMax = 60;
    KeyedFileBuilder b(FileHeader(true, kMax, compressed));
    auto data = [&](Bytes plain) { return compressed ? StoredForm(plain) : plain; };
    const uint32_t block = b.addDataBlock({
        Rec("A1", data(Text("first"))),
        StoredRecord{.keyArea = Text("B2"), .data = data(Pattern(kMax, 1)), .next = 0x1234},
        std::nullopt,
        Rec("D4", compressed ? Bytes{0x89, 0x41, 0x01, 0x42} : Pattern(20, 4)),
        Rec("E5", data({})),
    });
    FileOnDisk file(b);
    Opened o(file.path);
    FileHandle* h = o.handle;
    ASSERT_NE(h, nullptr);
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(RaisedBy([&] { buffer = Cache_Fetch(h, static_cast<int32_t>(block), FETCH_ANY); }),
              0);
    const Bytes original(buffer->image.begin(), buffer->image.end());
    const int firstRecord = 6 + static_cast<int>(fixture::Get16(original, 6)) + 2 + 2 * 5;

    std::mt19937 random(compressed ? 7 : 3);
    int successes = 0;
    for (int round = 0; round < 3000; ++round) {
      std::copy(original.begin(), original.end(), buffer->image.begin());
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        // Mostly the slot table and the records' first bytes, sometimes anywhere.
        const size_t at = random() % 2
                              ? 5 + random() % 12
                              : (random() % 2 ? firstRecord + random() % (1018 - firstRecord + 6)
                                              : random() % original.size());
        buffer->image[at] = static_cast<uint8_t>(random());
      }
      const int slot = 1 + static_cast<int>(random() % 6);
      Scribble(h);
      const Outcome got = Read(h, -static_cast<int32_t>(block + slot));
      ASSERT_TRUE(SentinelIntact(h)) << "round " << round;
      if (got == kOk) {
        ++successes;
        ASSERT_GE(h->pieceLength, 0);
        ASSERT_LE(h->pieceLength, kMax);
        ASSERT_EQ(h->pieceData, h->recordImage + K + 3);
        const Bytes image = ImageOf(h);
        const size_t end = static_cast<size_t>(K + 3 + h->pieceLength);
        ASSERT_EQ(Bytes(image.begin() + static_cast<std::ptrdiff_t>(end), image.end()),
                  Bytes(image.size() - end, 0))
            << "stale bytes after the piece, round " << round;
        continue;
      }
      const bool expected =
          (got.raised == 0 && (got.returned == LQF_ERR_KEY || got.returned == LQF_ERR_KEY_SIZE ||
                               got.returned == LQF_ERR_RECORD_SIZE)) ||
          (got.returned == 0 &&
           (got.raised == LQF_ERR_OFFSET || got.raised == LQF_ERR_RECORD_SIZE ||
            (compressed && got.raised == LQF_ERR_DECOMPRESSION)));
      ASSERT_TRUE(expected) << "round " << round << ": returned " << got.returned << ", raised "
                            << got.raised;
    }
    std::copy(original.begin(), original.end(), buffer->image.begin());
    EXPECT_GT(successes, 100);  // the damage left many records readable, too
  }
}

// ---- Record locks ----------------------------------------------------------

// A file of each format with two records, and the addresses of both.
struct TwoRecords {
  std::unique_ptr<FileOnDisk> file;
  int32_t first = 0;
  int32_t second = 0;
  int32_t lockLength = 0;  // 1 in the blocked format, R in the fixed format
  explicit TwoRecords(bool blocked) {
    KeyedFileBuilder b(FileHeader(blocked, 50));
    if (blocked) {
      const uint32_t block = b.addDataBlock({Rec("A1", Text("one")), Rec("B2", Text("two"))});
      first = static_cast<int32_t>(block + 1);
      second = static_cast<int32_t>(block + 2);
      lockLength = 1;
    } else {
      b.placeRecord(b.fixedSlot(0), Rec("A1", Text("one")));
      b.placeRecord(b.fixedSlot(1), Rec("B2", Text("two")));
      first = static_cast<int32_t>(b.fixedSlot(0));
      second = static_cast<int32_t>(b.fixedSlot(1));
      lockLength = b.recordImageSize();
    }
    file = std::make_unique<FileOnDisk>(b);
  }
};

TEST(RecordLocks, WhichReadsTakeThePendingLock) {
  struct Case {
    const char* name;
    int32_t checkLock;
    bool lockingCall;  // LOCK_RECORDS set for the call
    int32_t sign;
    bool locks;
  };
  const Case cases[] = {
      {"checkLock 1, plain read", 1, false, 1, false},
      {"checkLock 1, locking read", 1, true, 1, true},
      {"checkLock 2, plain read", 2, false, 1, true},
      {"checkLock 2, locking read, negative address", 2, true, -1, false},
      {"checkLock 4, negative address", 4, false, -1, false},
  };
  for (bool blocked : {true, false}) {
    TwoRecords records(blocked);
    Opened o(records.file->path);
    FileHandle* h = o.handle;
    ASSERT_NE(h, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (blocked ? "blocked, " : "fixed, ") << c.name);
      CheckLockSetting setting(c.checkLock);
      RecLock_DropPending(h);
      if (c.lockingCall)
        h->stateFlags |= LOCK_RECORDS;
      else
        h->stateFlags &= static_cast<uint16_t>(~LOCK_RECORDS);
      ASSERT_EQ(Read(h, c.sign * records.first), kOk);
      EXPECT_EQ(PieceOf(h), Text("one"));
      EXPECT_EQ(h->pendingLockAddress, c.locks ? records.first : 0);
      EXPECT_EQ(h->pendingLockLength, c.locks ? records.lockLength : 0);
      if (c.locks) {
        // Locking the next record gives the first one's lock up.
        ASSERT_EQ(Read(h, records.second), kOk);
        EXPECT_EQ(h->pendingLockAddress, records.second);
        EXPECT_EQ(h->pendingLockLength, records.lockLength);
      }
    }
    RecLock_DropPending(h);
    h->stateFlags &= static_cast<uint16_t>(~LOCK_RECORDS);
  }
}

TEST(RecordLocks, RecordLockedByAnotherHandleFailsAtOnceWithBit2) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "blocked" : "fixed");
    TwoRecords records(blocked);
    Opened holder(records.file->path);
    Opened reader(records.file->path);
    ASSERT_NE(holder.handle, nullptr);
    ASSERT_NE(reader.handle, nullptr);
    CheckLockSetting setting(2);
    ASSERT_EQ(Read(holder.handle, records.first), kOk);
    ASSERT_EQ(holder.handle->pendingLockAddress, records.first);

    LQF_CheckLock(4);
    const auto start = std::chrono::steady_clock::now();
    // The blocked read raises the busy record, the fixed read returns it.
    EXPECT_EQ(Read(reader.handle, records.first),
              blocked ? Raised(LQF_ERR_BUSY) : Returned(LQF_ERR_BUSY));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(reader.handle->pendingLockLength, 0);
    // A negative address never locks: the busy record reads all the same.
    ASSERT_EQ(Read(reader.handle, -records.first), kOk);
    EXPECT_EQ(PieceOf(reader.handle), Text("one"));
    EXPECT_EQ(reader.handle->pendingLockLength, 0);
    // The other record is free to lock.
    ASSERT_EQ(Read(reader.handle, records.second), kOk);
    EXPECT_EQ(reader.handle->pendingLockAddress, records.second);
    // Once the holder gives its lock up the record locks at once.
    RecLock_DropPending(holder.handle);
    EXPECT_EQ(Read(reader.handle, records.first), kOk);
    EXPECT_EQ(reader.handle->pendingLockAddress, records.first);
    RecLock_DropPending(reader.handle);
  }
}

TEST(RecordLocks, LockedRecordIsWaitedFor) {
  TwoRecords records(true);
  Opened holder(records.file->path);
  Opened reader(records.file->path);
  ASSERT_NE(holder.handle, nullptr);
  ASSERT_NE(reader.handle, nullptr);
  CheckLockSetting setting(2);
  ASSERT_EQ(Read(holder.handle, records.first), kOk);

  FileHandle* held = holder.handle;
  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RecLock_DropPending(held);
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome got = Read(reader.handle, records.first);
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_EQ(got, kOk);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(reader.handle->pendingLockAddress, records.first);
  EXPECT_EQ(PieceOf(reader.handle), Text("one"));
  RecLock_DropPending(reader.handle);
}

}  // namespace
