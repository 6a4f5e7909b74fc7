// recordwrite_test.cpp - writing stored records: adding, rewriting and
// deleting in data blocks and in fixed-format slots, continuation chains that
// shrink and grow, compressed records, and damaged slot tables and chains.
//
// Every file is built byte by byte by the fixture and every change is made
// inside a header-lock period, so that it is in the file when the period
// ends. The results are checked in two independent ways: each record is read
// back, piece by piece, through a handle opened afresh (so that nothing comes
// from the writing handle's cache), and the data blocks on disk are taken
// apart here: slot table, free count F, records packed without gaps up to the
// end of the block, 2 + 2C + F + (stored sizes) = B - 6, a zero free gap, and
// a space map entry that says whether the block takes new records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/record.h"
#include "support/faults.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be16;
using fixture::Be32;
using fixture::Bytes;
using fixture::Cat;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;
using fixture::Repeat;
using fixture::Slot;
using fixture::StoredRecord;
using fixture::Text;

constexpr int B = 1024;
constexpr int K = 8;  // key area length of every file here

HeaderLayout Layout(int16_t maxData, bool compressed = false, int8_t fillPercent = 0) {
  HeaderLayout layout;
  layout.maxDataLength = maxData;
  layout.keyAreaLength = K;
  layout.compressed = compressed;
  layout.fillPercent = fillPercent;
  return layout;
}

StoredRecord Rec(const std::string& key, Bytes data) {
  return StoredRecord{.keyArea = Text(key), .data = std::move(data)};
}

// Bytes without three equal ones in a row: they do not compress.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

int32_t Addr(uint32_t address) {
  return static_cast<int32_t>(address);
}

// ---- The file and its header-lock periods ---------------------------------

struct OpenFile {
  TempDir dir;
  std::string path;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  explicit OpenFile(const KeyedFileBuilder& builder) {
    path = dir.File("records.dat");
    builder.write(path);
    value = LQF_open(path.c_str());
    handle = HandleOf(value);
  }
  ~OpenFile() {
    if (handle != nullptr) LQF_close(value);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Runs `body` inside a header-lock period; returns the error it raised, or 0.
// The period's changes are in the file when it returns.
template <class Body>
int32_t InPeriod(const OpenFile& file, Body&& body) {
  return RaisedBy([&] {
    FileHandle* h = Frame_CheckHandle(file.value);
    Header_Lock(h);
    body(h);
    Header_Unlock(h);
  });
}

// ---- Storing records as the write does ------------------------------------

// newImage for a record: key length byte, key area, the length and bytes of
// the data's first piece (at most M), zeros up to R.
void BuildImage(FileHandle* h, const Bytes& key, const Bytes& data) {
  std::fill_n(h->newImage, h->recordImageSize, uint8_t{0});
  h->newImage[0] = static_cast<uint8_t>(key.size());
  std::copy(key.begin(), key.end(), h->newImage + 1);
  const size_t first = std::min(data.size(), static_cast<size_t>(h->maxDataLength));
  Bytes_Put16(h->newImage + K + 1, static_cast<uint32_t>(first));
  std::copy_n(data.begin(), first, h->newImage + K + 3);
}

int32_t Rest(const FileHandle* h, const Bytes& data) {
  return static_cast<int32_t>(data.size()) - h->maxDataLength;
}

// A new record: its pieces first, then the record naming the first of them.
int32_t StoreNew(FileHandle* h, const Bytes& key, const Bytes& data) {
  BuildImage(h, key, data);
  h->continuation = 0;
  if (Rest(h, data) > 0)
    StoredRecord_WriteChain(h, data.data() + h->maxDataLength, Rest(h, data), 0);
  return StoredRecord_Add(h, h->newImage, true);
}

// A replacement: the old record's chain (continuation after reading it) is
// rewritten or deleted, then the record itself.
int32_t Replace(FileHandle* h, int32_t a, const Bytes& key, const Bytes& data) {
  if (const int32_t error = StoredRecord_Read(h, a)) Frame_Raise(error);
  BuildImage(h, key, data);
  if (Rest(h, data) > 0) {
    StoredRecord_WriteChain(h, data.data() + h->maxDataLength, Rest(h, data), 0);
  } else {
    StoredRecord_DeleteChain(h, h->continuation);
  }
  return StoredRecord_Rewrite(h, a, h->newImage);
}

// Deletes a record as the remove does: read, then delete with its pieces.
void Remove(FileHandle* h, int32_t a) {
  if (const int32_t error = StoredRecord_Read(h, a)) Frame_Raise(error);
  StoredRecord_Delete(h, a);
}

// ---- Reading back through a handle of its own ------------------------------

struct Whole {
  int32_t error = 0;  // returned or raised by a read; -2: the chain never ended
  Bytes head;         // byte 0 and the key area of the record
  Bytes data;         // all pieces' data in order
  std::vector<int32_t> pieces;
  std::vector<int32_t> pieceLengths;
  bool piecesCarryKey = true;  // every piece: bit 7 and the record's key area
};

Whole ReadBack(const std::string& path, int32_t a) {
  Whole w;
  const int32_t value = LQF_open(path.c_str());
  FileHandle* h = HandleOf(value);
  if (h == nullptr) {
    w.error = -1;
    return w;
  }
  const int32_t raised = RaisedBy([&] {
    int32_t at = a;
    for (int guard = 0; at != 0 && guard < 1000; ++guard) {
      if (const int32_t error = StoredRecord_Read(h, -at)) {
        w.error = error;
        return;
      }
      const Bytes head(h->recordImage, h->recordImage + K + 1);
      if (at == a) {
        w.head = head;
      } else {
        w.pieces.push_back(at);
        w.pieceLengths.push_back(h->pieceLength);
        if (head[0] != (w.head[0] | 0x80) ||
            !std::equal(head.begin() + 1, head.end(), w.head.begin() + 1))
          w.piecesCarryKey = false;
      }
      w.data.insert(w.data.end(), h->pieceData, h->pieceData + h->pieceLength);
      at = h->continuation;
    }
    if (at != 0) w.error = -2;
  });
  if (raised != 0) w.error = raised;
  LQF_close(value);
  return w;
}

Bytes HeadOf(const std::string& key) {
  Bytes head = Cat({Bytes{static_cast<uint8_t>(key.size())}, Text(key)});
  head.resize(K + 1, 0);
  return head;
}

void ExpectRecord(const std::string& path, int32_t a, const std::string& key, const Bytes& data) {
  const Whole w = ReadBack(path, a);
  ASSERT_EQ(w.error, 0) << "record " << a;
  EXPECT_EQ(w.head, HeadOf(key)) << "record " << a;
  EXPECT_EQ(w.data, data) << "record " << a;
  EXPECT_TRUE(w.piecesCarryKey) << "record " << a;
}

// ---- The file on disk ------------------------------------------------------

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes BlockOnDisk(const std::string& path, uint32_t address, int blockSize = B) {
  const Bytes file = FileBytes(path);
  if (file.size() < address + static_cast<size_t>(blockSize)) return {};
  return Bytes(file.begin() + address, file.begin() + address + blockSize);
}

uint32_t HeaderWord(const std::string& path, size_t offset) {
  return fixture::Get32(FileBytes(path), offset);
}

// A data block taken apart: its slot table, and every way in which it breaks
// the layout.
struct BlockView {
  int count = 0;  // C
  int free = 0;   // F
  std::vector<int> offsets;
  std::vector<std::string> problems;

  int Offset(int slot) const { return offsets.at(static_cast<size_t>(slot - 1)); }
  int Lowest() const { return 2 + 2 * count + free; }
};

BlockView ViewBlock(const Bytes& image) {
  BlockView v;
  auto say = [&](const std::string& what) { v.problems.push_back(what); };
  if (image.size() < 8 || image[0] != 0x80) {
    say("not a data block");
    return v;
  }
  const int room = static_cast<int>(image.size()) - 6;
  v.count = image[5];
  v.free = fixture::Get16(image, 6);
  const int lowest = v.Lowest();
  if (lowest > room) {
    say("slot table and gap larger than the block");
    return v;
  }
  if (v.count == 0) say("a data block without records");
  std::vector<std::pair<int, int>> extents;  // offset, stored size
  for (int n = 1; n <= v.count; ++n) {
    const int offset = static_cast<int16_t>(fixture::Get16(image, 6 + 2 * static_cast<size_t>(n)));
    v.offsets.push_back(offset);
    if (offset == 0) {
      if (n == v.count) say("slot C is empty");
      continue;
    }
    if (offset < lowest || offset + K + 3 > room) {
      say("slot " + std::to_string(n) + " offset " + std::to_string(offset) + " out of place");
      continue;
    }
    const uint16_t length = fixture::Get16(image, 6 + static_cast<size_t>(offset + K + 1));
    const int size = K + 3 + (length & 0x7FFF) + ((length & 0x8000) ? 4 : 0);
    if (offset + size > room) say("slot " + std::to_string(n) + " runs past the block");
    extents.emplace_back(offset, size);
  }
  std::sort(extents.begin(), extents.end());
  int at = lowest;
  int stored = 0;
  for (const auto& [offset, size] : extents) {
    if (offset != at) say("records not packed at " + std::to_string(at));
    at = offset + size;
    stored += size;
  }
  if (at != room) say("records end at " + std::to_string(at));
  if (2 + 2 * v.count + v.free + stored != room) say("2 + 2C + F + stored sizes != B - 6");
  for (int i = 6 + 2 + 2 * v.count; i < 6 + lowest; ++i) {
    if (image[static_cast<size_t>(i)] != 0) {
      say("free gap not zero at block offset " + std::to_string(i));
      break;
    }
  }
  return v;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The space map entry of a block of the first map group.
uint8_t MapEntry(const std::string& path, uint32_t address, int blockSize = B) {
  return FileBytes(path).at(512 + 6 + (address - 512) / static_cast<uint32_t>(blockSize));
}

// Checks the data block at `address` and its map entry: open (0x80) exactly
// while C < 255 and F >= the fill threshold.
BlockView ExpectSoundBlock(const std::string& path, uint32_t address, int threshold = 0,
                           int blockSize = B) {
  const BlockView v = ViewBlock(BlockOnDisk(path, address, blockSize));
  EXPECT_TRUE(v.problems.empty()) << "block " << address << ":\n" << Join(v.problems);
  const uint8_t open = v.count < 255 && v.free >= threshold ? 0x80 : 0x81;
  EXPECT_EQ(MapEntry(path, address, blockSize), open) << "block " << address;
  return v;
}

// The data blocks of a file (main file, first map group).
std::vector<uint32_t> DataBlocks(const std::string& path, int blockSize = B) {
  const Bytes file = FileBytes(path);
  std::vector<uint32_t> blocks;
  for (size_t at = 512; at + static_cast<size_t>(blockSize) <= file.size(); at += blockSize)
    if (file[at] == 0x80) blocks.push_back(static_cast<uint32_t>(at));
  return blocks;
}

// Every live record slot of the file's data blocks.
std::vector<int32_t> LiveRecords(const std::string& path, int blockSize = B) {
  std::vector<int32_t> live;
  for (uint32_t block : DataBlocks(path, blockSize)) {
    const BlockView v = ViewBlock(BlockOnDisk(path, block, blockSize));
    for (int n = 1; n <= v.count; ++n)
      if (v.Offset(n) != 0) live.push_back(Addr(block) + n);
  }
  return live;
}

void ExpectSoundFile(const std::string& path, int threshold = 0, int blockSize = B) {
  for (uint32_t block : DataBlocks(path, blockSize))
    ExpectSoundBlock(path, block, threshold, blockSize);
  const std::vector<std::string> problems = fixture::Map_Disagreements(path);
  EXPECT_TRUE(problems.empty()) << Join(problems);
}

// The stored bytes of the record in `slot` of a block image.
Bytes StoredBytes(const Bytes& block, int slot) {
  const BlockView v = ViewBlock(block);
  const size_t at = 6 + static_cast<size_t>(v.Offset(slot));
  const uint16_t length = fixture::Get16(block, at + K + 1);
  const size_t size = K + 3 + (length & 0x7FFF) + ((length & 0x8000) ? 4 : 0);
  return Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
               block.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// ---- Adding ----------------------------------------------------------------

TEST(RecordWriteBlocked, AddTakesTheLowestEmptySlotThenANewOne) {
  constexpr int16_t M = 100;
  KeyedFileBuilder b(Layout(M));
  b.header().recordCount = 2;
  const StoredRecord a = Rec("A", Pattern(30, 1));
  const StoredRecord c = Rec("C", Pattern(50, 2));
  const uint32_t x = b.addDataBlock({a, std::nullopt, c});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const BlockView before = ViewBlock(BlockOnDisk(f.path, x));

  const Bytes d1 = Pattern(20, 3), d2 = Pattern(M, 4);
  int32_t first = 0, second = 0;
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       first = StoreNew(h, Text("N1"), d1);
                       second = StoreNew(h, Text("N2"), d2);
                     }),
            0);
  EXPECT_EQ(first, Addr(x) + 2);   // the empty slot
  EXPECT_EQ(second, Addr(x) + 4);  // a new slot
  const BlockView after = ExpectSoundBlock(f.path, x);
  const int size1 = K + 3 + 20, size2 = K + 3 + M;
  EXPECT_EQ(after.count, 4);
  EXPECT_EQ(after.free, before.free - size1 - size2 - 2);
  EXPECT_EQ(after.Offset(2), before.Lowest() - size1);  // the top of the gap
  EXPECT_EQ(after.Offset(4), after.Lowest());
  EXPECT_EQ(after.Offset(1), before.Offset(1));
  EXPECT_EQ(after.Offset(3), before.Offset(3));
  ExpectRecord(f.path, Addr(x) + 1, "A", a.data);
  ExpectRecord(f.path, first, "N1", d1);
  ExpectRecord(f.path, Addr(x) + 3, "C", c.data);
  ExpectRecord(f.path, second, "N2", d2);
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 4u);
  EXPECT_EQ(f.handle->recordCount, 4);

  // A piece is not counted.
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       BuildImage(h, Text("P"), Pattern(5, 5));
                       h->continuation = 0;
                       StoredRecord_Add(h, h->newImage, false);
                     }),
            0);
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 4u);
  ExpectSoundFile(f.path);
}

TEST(RecordWriteBlocked, FirstRecordOfAFileGetsANewDataBlock) {
  KeyedFileBuilder b(Layout(100));
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const Bytes data = Pattern(60, 9);
  int32_t a = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { a = StoreNew(h, Text("FIRST"), data); }), 0);
  EXPECT_EQ(a, 512 + B + 1);
  const BlockView v = ExpectSoundBlock(f.path, 512 + B);
  EXPECT_EQ(v.count, 1);
  EXPECT_EQ(v.free, B - 8 - 2 - (K + 3 + 60));
  EXPECT_EQ(f.handle->currentDataBlock, 512 + B);
  ExpectRecord(f.path, a, "FIRST", data);
  EXPECT_EQ(HeaderWord(f.path, HDR_END_ADDRESS), 512u + 2 * B);
  ExpectSoundFile(f.path);
}

TEST(RecordWrite, FilesWhoseRecordsHaveNoDataStoreNothing) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "blocked" : "fixed");
    KeyedFileBuilder b(Layout(0));
    b.header().blocked = blocked;
    b.header().recordCount = 5;
    OpenFile f(b);
    ASSERT_NE(f.handle, nullptr);
    const Bytes before = FileBytes(f.path);
    const int32_t somewhere = 512 + B + 1;

    int32_t added = -1, rewritten = -1;
    ASSERT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         BuildImage(h, Text("KEY"), {});
                         h->continuation = 0;
                         added = StoredRecord_Add(h, h->newImage, true);
                         rewritten = StoredRecord_Rewrite(h, somewhere, h->newImage);
                         StoredRecord_WriteChain(h, nullptr, 0, 0);
                         EXPECT_EQ(h->continuation, 0);
                       }),
              0);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(rewritten, 0);
    Bytes after = FileBytes(f.path);
    EXPECT_EQ(fixture::Get32(after, HDR_RECORD_COUNT), 6u);
    EXPECT_EQ(Bytes(after.begin() + 256, after.end()), Bytes(before.begin() + 256, before.end()));
    EXPECT_EQ(fixture::Get32(after, HDR_END_ADDRESS), fixture::Get32(before, HDR_END_ADDRESS));

    ASSERT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         StoredRecord_Delete(h, somewhere);
                         StoredRecord_Delete(h, somewhere);
                       }),
              0);
    after = FileBytes(f.path);
    EXPECT_EQ(fixture::Get32(after, HDR_RECORD_COUNT), 4u);
    EXPECT_EQ(f.handle->recordCount, 4);
    EXPECT_EQ(Bytes(after.begin() + 256, after.end()), Bytes(before.begin() + 256, before.end()));

    // Data beyond the first piece has nowhere to go: refused, not looped on.
    const Bytes data = Pattern(10, 1);
    EXPECT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         h->continuation = 0;
                         StoredRecord_WriteChain(h, data.data(), 10, 0);
                       }),
              LQF_ERR_RECORD_SIZE);
  }
}

// ---- Rewriting -------------------------------------------------------------

TEST(RecordWriteBlocked, RewriteKeepsTheAddressWhileTheRecordFitsItsBlock) {
  // Slots 1 to 4 hold A, B, C and a filler D that leaves F = 20; B is
  // rewritten. A lies above B, C and D below it.
  constexpr int16_t M = 900;
  constexpr int kFree = 20;
  const int fillerData =
      B - 6 - (2 + 2 * 4) - (K + 3 + 30) - (K + 3 + 40) - (K + 3 + 50) - (K + 3) - kFree;
  const StoredRecord a = Rec("A", Pattern(30, 1));
  const StoredRecord bRec = Rec("B", Pattern(40, 2));
  const StoredRecord c = Rec("C", Pattern(50, 3));
  const StoredRecord d = Rec("D", Pattern(static_cast<size_t>(fillerData), 4));
  const int oldTotal = K + 3 + 40;

  struct Case {
    const char* name;
    size_t length;
    bool moves;
  };
  const Case cases[] = {
      {"same size", 40, false},
      {"shorter", 5, false},
      {"no data", 0, false},
      {"longer by exactly F", 40 + kFree, false},
      {"longer by F + 1", 41 + kFree, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyedFileBuilder builder(Layout(M));
    const uint32_t x = builder.addDataBlock({a, bRec, c, d});
    OpenFile f(builder);
    ASSERT_NE(f.handle, nullptr);
    const Bytes imageBefore = BlockOnDisk(f.path, x);
    const BlockView before = ViewBlock(imageBefore);
    ASSERT_EQ(before.free, kFree);

    const Bytes data = Pattern(tc.length, 77);
    int32_t result = 0;
    ASSERT_EQ(
        InPeriod(f, [&](FileHandle* h) { result = Replace(h, Addr(x) + 2, Text("B2"), data); }), 0);
    const BlockView after = ExpectSoundBlock(f.path, x);
    ExpectRecord(f.path, Addr(x) + 1, "A", a.data);
    ExpectRecord(f.path, Addr(x) + 3, "C", c.data);
    ExpectRecord(f.path, Addr(x) + 4, "D", d.data);
    ExpectRecord(f.path, result, "B2", data);
    EXPECT_EQ(after.Offset(1), before.Offset(1));  // A, above B, stays
    const int newTotal = K + 3 + static_cast<int>(tc.length);

    if (tc.moves) {
      EXPECT_NE(result & ~0xFF, Addr(x));
      EXPECT_EQ(after.Offset(2), 0);
      EXPECT_EQ(after.count, 4);
      EXPECT_EQ(after.free, kFree + oldTotal);
      EXPECT_EQ(ReadBack(f.path, Addr(x) + 2).error, LQF_ERR_KEY);
      ExpectSoundBlock(f.path, static_cast<uint32_t>(result & ~0xFF));
    } else {
      EXPECT_EQ(result, Addr(x) + 2);
      EXPECT_EQ(after.count, 4);
      EXPECT_EQ(after.free, kFree - (newTotal - oldTotal));
      if (newTotal == oldTotal) {
        // Overwritten where it was: only its own bytes differ.
        const Bytes imageAfter = BlockOnDisk(f.path, x);
        const size_t from = 6 + static_cast<size_t>(before.Offset(2));
        for (size_t i = 0; i < imageAfter.size(); ++i) {
          if (i >= from && i < from + static_cast<size_t>(oldTotal)) continue;
          ASSERT_EQ(imageAfter[i], imageBefore[i]) << "block byte " << i;
        }
      } else {
        // To the bottom of the records; those below it move up by its old size.
        EXPECT_EQ(after.Offset(2), after.Lowest());
        EXPECT_EQ(after.Offset(3), before.Offset(3) + oldTotal);
        EXPECT_EQ(after.Offset(4), before.Offset(4) + oldTotal);
      }
    }
    ExpectSoundFile(f.path);
  }
}

TEST(RecordWriteBlocked, RewriteThatNoBlockCouldHoldLeavesTheRecordStored) {
  // M larger than a block: a record that grows past what a data block holds
  // cannot move, and must not be deleted for the attempt.
  KeyedFileBuilder b(Layout(2000));
  const StoredRecord r = Rec("BIG", Pattern(100, 1));
  const uint32_t x = b.addDataBlock({r, Rec("NEXT", Pattern(10, 2))});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const Bytes before = BlockOnDisk(f.path, x);
  const Bytes data = Pattern(1500, 3);
  EXPECT_EQ(InPeriod(f, [&](FileHandle* h) { Replace(h, Addr(x) + 1, Text("BIG"), data); }),
            LQF_ERR_RECORD_SIZE);
  EXPECT_EQ(BlockOnDisk(f.path, x), before);
  ExpectRecord(f.path, Addr(x) + 1, "BIG", r.data);
}

// ---- Deleting --------------------------------------------------------------

TEST(RecordWriteBlocked, DeleteClosesTheGapAndDropsEmptySlotsAtTheTop) {
  KeyedFileBuilder b(Layout(100));
  b.header().recordCount = 4;
  const StoredRecord a = Rec("A", Pattern(30, 1));
  const StoredRecord bRec = Rec("B", Pattern(40, 2));
  const StoredRecord c = Rec("C", Pattern(50, 3));
  const StoredRecord d = Rec("D", Pattern(60, 4));
  const uint32_t x = b.addDataBlock({a, bRec, c, d});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const int32_t slotC = Addr(x) + 3, slotD = Addr(x) + 4;
  const BlockView start = ViewBlock(BlockOnDisk(f.path, x));
  const int sizeC = K + 3 + 50, sizeD = K + 3 + 60;

  // C, in the middle: D below it moves up, its slot stays in the table, empty.
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, slotC); }), 0);
  BlockView v = ExpectSoundBlock(f.path, x);
  EXPECT_EQ(v.count, 4);
  EXPECT_EQ(v.Offset(3), 0);
  EXPECT_EQ(v.free, start.free + sizeC);
  EXPECT_EQ(v.Offset(4), start.Offset(4) + sizeC);
  EXPECT_EQ(v.Offset(1), start.Offset(1));
  EXPECT_EQ(v.Offset(2), start.Offset(2));
  EXPECT_EQ(ReadBack(f.path, slotC).error, LQF_ERR_KEY);
  ExpectRecord(f.path, slotD, "D", d.data);

  // The next add takes the empty slot, without a new slot entry.
  const Bytes e = Pattern(70, 5);
  int32_t added = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { added = StoreNew(h, Text("E"), e); }), 0);
  EXPECT_EQ(added, slotC);
  v = ExpectSoundBlock(f.path, x);
  EXPECT_EQ(v.count, 4);
  EXPECT_EQ(v.free, start.free + sizeC - (K + 3 + 70));
  ExpectRecord(f.path, added, "E", e);

  // Emptied again, then D in the highest slot: both top slots leave the table.
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       Remove(h, slotC);
                       Remove(h, slotD);
                     }),
            0);
  v = ExpectSoundBlock(f.path, x);
  EXPECT_EQ(v.count, 2);
  EXPECT_EQ(v.free, start.free + sizeC + sizeD + 2 * 2);
  ExpectRecord(f.path, Addr(x) + 1, "A", a.data);
  ExpectRecord(f.path, Addr(x) + 2, "B", bRec.data);
  EXPECT_EQ(ReadBack(f.path, slotD).error, LQF_ERR_KEY);
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 2u);
  ExpectSoundFile(f.path);
}

TEST(RecordWriteBlocked, DeletingTheLastRecordFreesTheBlock) {
  constexpr int16_t M = 900;
  KeyedFileBuilder b(Layout(M));
  b.header().recordCount = 2;
  const uint32_t x = b.addDataBlock({Rec("ONLY", Pattern(20, 1))});
  // A second block too full for the record added below.
  const uint32_t y = b.addDataBlock({Rec("FULL", Pattern(M, 2))});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);

  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, Addr(x) + 1); }), 0);
  Bytes freed(B, 0);
  const Bytes self = Be32(x);
  std::copy(self.begin(), self.end(), freed.begin() + 1);
  EXPECT_EQ(BlockOnDisk(f.path, x), freed);
  EXPECT_EQ(MapEntry(f.path, x), 0x00);
  EXPECT_EQ(HeaderWord(f.path, HDR_FREE_HINT), 512u);
  EXPECT_NE(f.handle->currentDataBlock, Addr(x));
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 1u);
  ExpectSoundFile(f.path);

  // The freed block is the first free block of the map: the next new data
  // block is that one.
  const Bytes data = Pattern(200, 3);
  int32_t a = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { a = StoreNew(h, Text("NEW"), data); }), 0);
  EXPECT_EQ(a, Addr(x) + 1);
  ExpectRecord(f.path, a, "NEW", data);
  ExpectRecord(f.path, Addr(y) + 1, "FULL", Pattern(M, 2));
  ExpectSoundFile(f.path);
}

TEST(RecordWriteBlocked, BlocksWith255SlotsTakeNoFurtherRecords) {
  // B = 4096: 255 records without data (11 bytes each) leave F = 773.
  constexpr int kBig = 4096;
  HeaderLayout layout = Layout(10);
  layout.blockSizeCode = 3;
  KeyedFileBuilder b(layout);
  std::vector<Slot> slots(255, Rec("", {}));
  const uint32_t x = b.addDataBlock(slots);
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const BlockView start = ExpectSoundBlock(f.path, x, 0, kBig);
  ASSERT_EQ(start.count, 255);
  ASSERT_GT(start.free, 100);

  auto addOne = [&](const std::string& key) {
    int32_t a = 0;
    EXPECT_EQ(InPeriod(f, [&](FileHandle* h) { a = StoreNew(h, Text(key), Pattern(5, 1)); }), 0);
    return a;
  };
  EXPECT_NE(addOne("N1") & ~0xFF, Addr(x));

  // A slot emptied in the middle leaves C at 255: the block stays closed.
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, Addr(x) + 100); }), 0);
  BlockView v = ExpectSoundBlock(f.path, x, 0, kBig);
  EXPECT_EQ(v.count, 255);
  EXPECT_EQ(MapEntry(f.path, x, kBig), 0x81);
  EXPECT_NE(addOne("N2") & ~0xFF, Addr(x));

  // Emptying slot 255 lowers C: the block opens and takes the next record in
  // its lowest empty slot.
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, Addr(x) + 255); }), 0);
  v = ExpectSoundBlock(f.path, x, 0, kBig);
  EXPECT_EQ(v.count, 254);
  EXPECT_EQ(MapEntry(f.path, x, kBig), 0x80);
  EXPECT_EQ(addOne("N3"), Addr(x) + 100);
  ExpectRecord(f.path, Addr(x) + 100, "N3", Pattern(5, 1));
  ExpectSoundFile(f.path, 0, kBig);
}

TEST(RecordWriteBlocked, BlocksOpenAndCloseAtTheFillThreshold) {
  // Fill 50%: threshold (1024 - 6) * 50 / 100 = 509. A alone leaves F = 603.
  constexpr int kThreshold = 509;
  KeyedFileBuilder b(Layout(400, false, 50));
  const uint32_t x = b.addDataBlock({Rec("A", Pattern(400, 1))});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  ASSERT_EQ(ExpectSoundBlock(f.path, x, kThreshold).free, 603);

  struct Step {
    const char* name;
    size_t length;  // of record B; 0: delete it
    int free;
    bool open;
  };
  const Step steps[] = {
      {"add B: 603 - 2 - 111", 100, 490, false}, {"delete B", 0, 603, true},
      {"add B again", 100, 490, false},          {"shrink B to 80", 80, 510, true},
      {"grow B to 82", 82, 508, false},
  };
  int32_t recordB = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Bytes data = Pattern(step.length, 9);
    ASSERT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         if (step.length == 0) {
                           Remove(h, recordB);
                           recordB = 0;
                         } else if (recordB == 0) {
                           recordB = StoreNew(h, Text("B"), data);
                         } else {
                           recordB = Replace(h, recordB, Text("B"), data);
                         }
                       }),
              0);
    const BlockView v = ExpectSoundBlock(f.path, x, kThreshold);
    EXPECT_EQ(v.free, step.free);
    EXPECT_EQ(MapEntry(f.path, x), step.open ? 0x80 : 0x81);
    EXPECT_EQ(f.handle->currentDataBlock, step.open ? Addr(x) : 0);
    if (recordB != 0) {
      EXPECT_EQ(recordB, Addr(x) + 2);
      ExpectRecord(f.path, recordB, "B", data);
    }
  }
  ExpectSoundFile(f.path, kThreshold);
}

// ---- Compressed records ----------------------------------------------------

TEST(RecordWriteBlocked, CompressedRecordsAreStoredAsCodes) {
  constexpr int16_t M = 300;
  KeyedFileBuilder b(Layout(M, true));
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const uint32_t x = 512 + B;
  auto stored = [&](int slot) { return StoredBytes(BlockOnDisk(f.path, x), slot); };
  auto expected = [](const std::string& key, const Bytes& codes) {
    return Cat({HeadOf(key), Be16(static_cast<uint16_t>(codes.size())), codes});
  };

  const Bytes runs = Cat({Repeat(9, 0x41), Text("B")});
  int32_t z = 0, y = 0;
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       z = StoreNew(h, Text("Z"), runs);
                       y = StoreNew(h, Text("Y"), Text("abc"));
                     }),
            0);
  ASSERT_EQ(z, Addr(x) + 1);
  ASSERT_EQ(y, Addr(x) + 2);
  EXPECT_EQ(stored(1), expected("Z", {0x89, 0x41, 0x01, 0x42}));
  EXPECT_EQ(stored(2), expected("Y", {0xF1, 'a', 'b', 'c'}));  // the stored form
  ExpectRecord(f.path, z, "Z", runs);
  ExpectRecord(f.path, y, "Y", Text("abc"));
  ExpectSoundBlock(f.path, x);

  // 300 zeros take two code bytes; then data that does not compress takes
  // M + 1: the record shrinks, then grows, in place.
  const Bytes zeros = Repeat(M, 0);
  const Bytes plain = Pattern(M, 3);
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { EXPECT_EQ(Replace(h, z, Text("Z"), zeros), z); }), 0);
  EXPECT_EQ(stored(1), expected("Z", {0xF0, 0xBD}));
  ExpectRecord(f.path, z, "Z", zeros);
  ExpectSoundBlock(f.path, x);
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { EXPECT_EQ(Replace(h, z, Text("Z"), plain), z); }), 0);
  EXPECT_EQ(stored(1), expected("Z", Cat({Bytes{0xF1}, plain})));
  ExpectRecord(f.path, z, "Z", plain);
  ExpectRecord(f.path, y, "Y", Text("abc"));

  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, y); }), 0);
  ExpectRecord(f.path, z, "Z", plain);
  EXPECT_EQ(LiveRecords(f.path), std::vector<int32_t>{z});
  ExpectSoundFile(f.path);
}

// ---- Continuation chains ---------------------------------------------------

TEST(RecordWriteChain, DataOfMBytesNeedsNoPieceAndMPlusOneNeedsOne) {
  constexpr int16_t M = 100;
  KeyedFileBuilder b(Layout(M));
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const Bytes exact = Pattern(M, 1);
  const Bytes oneMore = Pattern(M + 1, 2);
  int32_t r1 = 0, r2 = 0;
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       r1 = StoreNew(h, Text("EXACT"), exact);
                       r2 = StoreNew(h, Text("MORE"), oneMore);
                     }),
            0);
  const Whole w1 = ReadBack(f.path, r1);
  EXPECT_EQ(w1.data, exact);
  EXPECT_TRUE(w1.pieces.empty());
  const Whole w2 = ReadBack(f.path, r2);
  EXPECT_EQ(w2.data, oneMore);
  ASSERT_EQ(w2.pieces.size(), 1u);
  EXPECT_EQ(w2.pieceLengths, std::vector<int32_t>{1});
  EXPECT_TRUE(w2.piecesCarryKey);
  EXPECT_EQ(LiveRecords(f.path).size(), 3u);

  // On disk: the record continues to the piece; the piece holds one byte.
  const uint32_t x = 512 + B;
  const Bytes block = BlockOnDisk(f.path, x);
  const Bytes record = StoredBytes(block, r2 - Addr(x));
  EXPECT_EQ(fixture::Get16(record, K + 1), 0x8000 | M);
  EXPECT_EQ(fixture::Get32(record, K + 3 + M), static_cast<uint32_t>(w2.pieces[0]));
  EXPECT_EQ(StoredBytes(block, w2.pieces[0] - Addr(x)),
            Cat({Bytes{0x84}, Text("MORE"), Repeat(4, 0), Be16(1), Bytes{oneMore[M]}}));
  EXPECT_EQ(fixture::Get16(StoredBytes(block, r1 - Addr(x)), K + 1), M);  // no next address
  ExpectSoundFile(f.path);
}

TEST(RecordWriteChain, ChainsShrinkAndGrowAndGiveBackTheirPieces) {
  constexpr int16_t M = 100;
  KeyedFileBuilder b(Layout(M));
  const StoredRecord other = Rec("OTHER", Pattern(70, 1));
  const uint32_t x = b.addDataBlock({other});
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);

  struct Step {
    const char* name;
    size_t length;
    size_t pieces;
  };
  const Step steps[] = {
      {"three pieces", 4 * M - 10, 3},
      {"two pieces", 2 * M + 5, 2},
      {"M + 1", M + 1u, 1},
      {"exactly M", M, 0},
      {"fewer than M", M - 10, 0},
      {"no data", 0, 0},
      {"grown again", 4 * M - 10, 3},
      {"one piece", 2 * M, 1},
      {"five pieces", 6 * M, 5},
      {"no data again", 0, 0},
      {"grown last", 3 * M + 1, 3},
  };
  int32_t a = 0;
  std::vector<int32_t> previous;
  uint8_t seed = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Bytes data = Pattern(step.length, seed++);
    ASSERT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         a = a == 0 ? StoreNew(h, Text("CHAIN"), data)
                                    : Replace(h, a, Text("CHAIN"), data);
                       }),
              0);
    const Whole w = ReadBack(f.path, a);
    ASSERT_EQ(w.error, 0);
    EXPECT_EQ(w.data, data);
    EXPECT_TRUE(w.piecesCarryKey);
    ASSERT_EQ(w.pieces.size(), step.pieces);
    for (size_t i = 0; i + 1 < w.pieces.size(); ++i) EXPECT_EQ(w.pieceLengths[i], M);
    // The record, the other record and the pieces, and nothing left over.
    EXPECT_EQ(LiveRecords(f.path).size(), 2 + step.pieces);
    // A chain that shrinks keeps its first pieces where they were.
    if (w.pieces.size() <= previous.size()) {
      EXPECT_TRUE(std::equal(w.pieces.begin(), w.pieces.end(), previous.begin()));
    }
    previous = w.pieces;
    ExpectRecord(f.path, Addr(x) + 1, "OTHER", other.data);
    ExpectSoundFile(f.path);
  }
}

class RecordWriteCycles : public ::testing::TestWithParam<bool> {};

TEST_P(RecordWriteCycles, ManyGrowAndShrinkCyclesReuseTheSpace) {
  const bool compressed = GetParam();
  constexpr int16_t M = 100;
  constexpr int kRecords = 6;
  constexpr int kRounds = 200;
  KeyedFileBuilder b(Layout(M, compressed));
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);

  std::mt19937 rng(compressed ? 7 : 3);
  auto makeData = [&](size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n;) {
      // Runs of one byte and stretches of varied bytes, so that compressed
      // records take codes of every kind.
      const size_t run = std::min<size_t>(n - i, 1 + rng() % 40);
      const uint8_t byte = static_cast<uint8_t>(rng());
      const bool repeat = rng() % 2 == 0;
      for (size_t j = 0; j < run; ++j, ++i)
        data[i] = repeat ? byte : static_cast<uint8_t>(byte + j * 13);
    }
    return data;
  };
  std::vector<int32_t> addresses(kRecords, 0);
  std::vector<Bytes> contents(kRecords);
  std::vector<std::string> keys;
  for (int r = 0; r < kRecords; ++r) keys.push_back("R" + std::to_string(r));

  for (int round = 0; round < kRounds; ++round) {
    for (int r = 0; r < kRecords; ++r) {
      contents[static_cast<size_t>(r)] = makeData(rng() % (5 * M + 1));
    }
    ASSERT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         for (size_t r = 0; r < kRecords; ++r) {
                           addresses[r] =
                               addresses[r] == 0
                                   ? StoreNew(h, Text(keys[r]), contents[r])
                                   : Replace(h, addresses[r], Text(keys[r]), contents[r]);
                         }
                       }),
              0)
        << "round " << round;
    if (round % 20 == 19 || round == kRounds - 1) {
      SCOPED_TRACE("round " + std::to_string(round));
      size_t pieces = 0;
      for (size_t r = 0; r < kRecords; ++r) {
        const Whole w = ReadBack(f.path, addresses[r]);
        ASSERT_EQ(w.error, 0);
        ASSERT_EQ(w.data, contents[r]);
        pieces += w.pieces.size();
      }
      ASSERT_EQ(LiveRecords(f.path).size(), kRecords + pieces);
      ExpectSoundFile(f.path);
    }
  }
  // At most 6 * 5 pieces and 6 records of at most 116 bytes each are live at
  // any time, under four blocks' worth; pieces that were never given back
  // would have taken hundreds of blocks by now.
  EXPECT_LE(HeaderWord(f.path, HDR_END_ADDRESS), 512u + 16 * B);
}

INSTANTIATE_TEST_SUITE_P(RecordWrite, RecordWriteCycles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Compressed") : std::string("Plain");
                         });

TEST(RecordWriteChain, WritingFromAPositionKeepsTheBytesBeforeIt) {
  constexpr int16_t M = 100;
  KeyedFileBuilder b(Layout(M));
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const Bytes first = Pattern(M, 1);
  const Bytes chain = Pattern(2 * M + 10, 2);
  int32_t a = 0;
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       a = StoreNew(h, Text("POS"), Cat({first, chain}));
                     }),
            0);
  ASSERT_EQ(ReadBack(f.path, a).pieces.size(), 3u);

  // Writes n bytes at chain position pos of the record's chain and stores the
  // record with the chain's first piece.
  auto writeAt = [&](const Bytes& src, int32_t pos) {
    return InPeriod(f, [&](FileHandle* h) {
      if (const int32_t error = StoredRecord_Read(h, a)) Frame_Raise(error);
      BuildImage(h, Text("POS"), first);
      StoredRecord_WriteChain(h, src.data(), static_cast<int32_t>(src.size()), pos);
      a = StoredRecord_Rewrite(h, a, h->newImage);
    });
  };
  // Inside the second piece: the bytes before stay, the chain ends after "ab".
  ASSERT_EQ(writeAt(Text("ab"), M + 5), 0);
  Bytes expected = Cat({first, Bytes(chain.begin(), chain.begin() + M + 5), Text("ab")});
  Whole w = ReadBack(f.path, a);
  EXPECT_EQ(w.data, expected);
  EXPECT_EQ(w.pieceLengths, (std::vector<int32_t>{M, 7}));
  EXPECT_EQ(LiveRecords(f.path).size(), 3u);

  // Beyond the end: zero bytes fill the gap, in the last piece and in new ones.
  ASSERT_EQ(writeAt(Text("xyz"), 3 * M + 1), 0);
  expected = Cat({expected, Repeat(3 * M + 1 - (M + 7), 0), Text("xyz")});
  w = ReadBack(f.path, a);
  EXPECT_EQ(w.data, expected);
  EXPECT_EQ(w.pieceLengths, (std::vector<int32_t>{M, M, M, 4}));
  EXPECT_TRUE(w.piecesCarryKey);
  EXPECT_EQ(LiveRecords(f.path).size(), 5u);
  ExpectSoundFile(f.path);
}

TEST(RecordWriteChain, APieceThatMovesIsRelinkedFromThePieceBeforeIt) {
  // R and p1 in one block; p2 in a block that two fillers leave with F = 167.
  // Appending 390 bytes grows p2 past that: it moves, while R and p1 keep
  // their bytes and only p1's next address changes.
  constexpr int16_t M = 400;
  KeyedFileBuilder b(Layout(M));
  const uint32_t x = b.nextBlockAddress();
  const uint32_t y = x + B;
  const Bytes data = Pattern(2 * M + 10, 1);
  auto part = [&](size_t from, size_t n) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const StoredRecord r{.keyArea = Text("GROW"), .data = part(0, M), .next = x + 2};
  const StoredRecord p1{.keyArea = Text("GROW"), .data = part(M, M), .next = y + 1, .piece = true};
  const StoredRecord p2{.keyArea = Text("GROW"), .data = part(2 * M, 10), .piece = true};
  ASSERT_EQ(b.addDataBlock({r, p1}), x);
  ASSERT_EQ(b.addDataBlock({p2, Rec("F1", Pattern(M, 2)), Rec("F2", Pattern(M, 3))}), y);
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  ASSERT_EQ(ViewBlock(BlockOnDisk(f.path, y)).free, 167);

  const Bytes longer = Cat({data, Pattern(390, 4)});
  int32_t a = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { a = Replace(h, Addr(x) + 1, Text("GROW"), longer); }),
            0);
  EXPECT_EQ(a, Addr(x) + 1);
  const Whole w = ReadBack(f.path, a);
  ASSERT_EQ(w.error, 0);
  EXPECT_EQ(w.data, longer);
  ASSERT_EQ(w.pieces.size(), 2u);
  EXPECT_EQ(w.pieces[0], Addr(x) + 2);
  EXPECT_NE(w.pieces[1] & ~0xFF, Addr(y));
  EXPECT_EQ(w.pieceLengths, (std::vector<int32_t>{M, M}));
  EXPECT_EQ(LiveRecords(f.path).size(), 5u);
  ExpectSoundFile(f.path);
}

TEST(RecordWriteChain, ChainsThatLoopOrLeaveTheRecordAreRefused) {
  // R -> p1 -> p2 -> p1 ... loops; S -> O leads to a record that is not a piece.
  constexpr int16_t M = 40;
  KeyedFileBuilder b(Layout(M));
  b.header().recordCount = 3;
  const uint32_t x = b.nextBlockAddress();
  const StoredRecord r{.keyArea = Text("LOOP"), .data = Pattern(M, 1), .next = x + 2};
  const StoredRecord p1{
      .keyArea = Text("LOOP"), .data = Pattern(M, 2), .next = x + 3, .piece = true};
  const StoredRecord p2{
      .keyArea = Text("LOOP"), .data = Pattern(10, 3), .next = x + 2, .piece = true};
  const StoredRecord o = Rec("O", Pattern(20, 4));
  const StoredRecord s{.keyArea = Text("S"), .data = Pattern(M, 5), .next = x + 4};
  ASSERT_EQ(b.addDataBlock({r, p1, p2, o, s}), x);
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const Bytes before = FileBytes(f.path);
  auto blocksUnchanged = [&] {
    const Bytes now = FileBytes(f.path);
    return Bytes(now.begin() + 512, now.end()) == Bytes(before.begin() + 512, before.end());
  };

  struct Case {
    const char* name;
    int32_t record;
    const char* key;
    size_t length;
  };
  const Case cases[] = {
      {"looping chain, longer data", Addr(x) + 1, "LOOP", 5 * M},
      {"looping chain, data within M", Addr(x) + 1, "LOOP", 10},
      {"chain into another record, longer data", Addr(x) + 5, "S", 3 * M},
      {"chain into another record, data within M", Addr(x) + 5, "S", 5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Bytes data = Pattern(tc.length, 9);
    EXPECT_EQ(InPeriod(f, [&](FileHandle* h) { Replace(h, tc.record, Text(tc.key), data); }),
              LQF_ERR_OFFSET);
    EXPECT_TRUE(blocksUnchanged());
  }
  EXPECT_EQ(InPeriod(f, [&](FileHandle* h) { StoredRecord_DeleteChain(h, Addr(x) + 2); }),
            LQF_ERR_OFFSET);
  EXPECT_TRUE(blocksUnchanged());

  // Deleting such records ends: the loop at the piece already deleted, the
  // other chain before the record it leads to, which stays.
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       Remove(h, Addr(x) + 1);
                       Remove(h, Addr(x) + 5);
                     }),
            0);
  EXPECT_EQ(LiveRecords(f.path), std::vector<int32_t>{Addr(x) + 4});
  ExpectRecord(f.path, Addr(x) + 4, "O", o.data);
  ExpectSoundFile(f.path);
}

// ---- Damaged data blocks ---------------------------------------------------

TEST(RecordWriteBlocked, DamagedSlotTablesAreRefusedBeforeAnythingMoves) {
  const StoredRecord a = Rec("A", Pattern(30, 1));
  const StoredRecord bRec = Rec("B", Pattern(40, 2));
  const StoredRecord c = Rec("C", Pattern(50, 3));
  // Offsets of the block as built: A at the end of the block, then B, then C.
  const int offsetA = B - 6 - (K + 3 + 30);
  const int offsetB = offsetA - (K + 3 + 40);
  const int lowest = offsetB - (K + 3 + 50);
  auto slotOffset = [](int slot, int offset) {
    return [=](Bytes& image) {
      const Bytes v = Be16(static_cast<uint16_t>(offset));
      std::copy(v.begin(), v.end(), image.begin() + 6 + 2 * slot);
    };
  };
  auto setBytes = [](size_t at, Bytes bytes) {
    return [=](Bytes& image) { std::copy(bytes.begin(), bytes.end(), image.begin() + at); };
  };
  auto none = [](Bytes&) {};
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    int slot;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"slot 0", none, 0, LQF_ERR_BAD_ADDRESS},
      {"slot above C", none, 4, LQF_ERR_OFFSET},
      {"empty slot", slotOffset(2, 0), 2, LQF_ERR_OFFSET},
      {"negative offset", slotOffset(2, 0x8000), 2, LQF_ERR_OFFSET},
      {"offset beyond B - 6", slotOffset(2, B - 5), 2, LQF_ERR_OFFSET},
      {"offset in the slot table", slotOffset(2, 4), 2, LQF_ERR_OFFSET},
      {"offset in the free gap", slotOffset(3, lowest - 1), 3, LQF_ERR_OFFSET},
      {"record running past the block", setBytes(6 + offsetA + K + 1, Be16(200)), 1,
       LQF_ERR_OFFSET},
      {"next address past the block", setBytes(6 + offsetA + K + 1, Be16(0x8000 | 30)), 1,
       LQF_ERR_OFFSET},
      {"slot table and gap larger than the block", setBytes(6, Be16(0x7FFF)), 2, LQF_ERR_OFFSET},
      {"not a data block", setBytes(0, {0xFE}), 2, LQF_ERR_KEY_ADDRESS},
  };
  for (const Case& tc : cases) {
    for (bool rewrite : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (rewrite ? ", rewrite" : ", delete"));
      KeyedFileBuilder builder(Layout(100));
      const uint32_t x = builder.addDataBlock({a, bRec, c});
      tc.damage(builder.block(x));
      OpenFile f(builder);
      ASSERT_NE(f.handle, nullptr);
      const Bytes before = BlockOnDisk(f.path, x);
      const int32_t address = Addr(x) + tc.slot;
      EXPECT_EQ(InPeriod(f,
                         [&](FileHandle* h) {
                           if (rewrite) {
                             BuildImage(h, Text("NEW"), Pattern(10, 4));
                             h->continuation = 0;
                             StoredRecord_Rewrite(h, address, h->newImage);
                           } else {
                             h->continuation = 0;
                             StoredRecord_Delete(h, address);
                           }
                         }),
                tc.error);
      EXPECT_EQ(BlockOnDisk(f.path, x), before);
    }
  }
}

// ---- Fixed format ----------------------------------------------------------

TEST(RecordWriteFixed, AddRewriteAndDeleteRecordSlots) {
  // R = K + 3 + 88 + 1 = 100 (the compression flag adds its byte to R, but
  // fixed-format records are stored plain).
  HeaderLayout layout = Layout(88, true);
  layout.blocked = false;
  KeyedFileBuilder b(layout);
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const int r = f.handle->recordImageSize;
  ASSERT_EQ(r, 100);
  auto slotOnDisk = [&](int32_t a) {
    const Bytes file = FileBytes(f.path);
    return Bytes(file.begin() + a, file.begin() + a + r);
  };
  auto imageOf = [&](const std::string& key, const Bytes& data) {
    Bytes image = Cat({HeadOf(key), Be16(static_cast<uint16_t>(data.size())), data});
    image.resize(static_cast<size_t>(r), 0);
    return image;
  };

  const Bytes da = Repeat(50, 0), db = Pattern(88, 2), da2 = Pattern(7, 3);
  int32_t ra = 0, rb = 0;
  ASSERT_EQ(InPeriod(f,
                     [&](FileHandle* h) {
                       ra = StoreNew(h, Text("A"), da);
                       rb = StoreNew(h, Text("B"), db);
                     }),
            0);
  EXPECT_EQ(ra, 512 + B);  // after the key block freed for the first key
  EXPECT_EQ(rb, ra + r);
  EXPECT_EQ(slotOnDisk(ra), imageOf("A", da));
  EXPECT_EQ(slotOnDisk(rb), imageOf("B", db));
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 2u);

  int32_t rewritten = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { rewritten = Replace(h, ra, Text("A2"), da2); }), 0);
  EXPECT_EQ(rewritten, ra);
  EXPECT_EQ(slotOnDisk(ra), imageOf("A2", da2));
  ExpectRecord(f.path, ra, "A2", da2);

  // A deleted slot becomes the head of the deleted-record chain, and the next
  // record takes it.
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { Remove(h, ra); }), 0);
  EXPECT_EQ(HeaderWord(f.path, HDR_DATA_HINT), static_cast<uint32_t>(ra));
  const Bytes stub = slotOnDisk(ra);
  EXPECT_EQ(Bytes(stub.begin(), stub.begin() + 5), (Bytes{0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(ReadBack(f.path, ra).error, LQF_ERR_KEY_ADDRESS);
  EXPECT_EQ(HeaderWord(f.path, HDR_RECORD_COUNT), 1u);
  int32_t rc = 0;
  ASSERT_EQ(InPeriod(f, [&](FileHandle* h) { rc = StoreNew(h, Text("C"), db); }), 0);
  EXPECT_EQ(rc, ra);
  EXPECT_EQ(HeaderWord(f.path, HDR_DATA_HINT), 0u);
  ExpectRecord(f.path, rc, "C", db);
  ExpectRecord(f.path, rb, "B", db);
}

TEST(RecordWriteFixed, FailedWritesAndAddressesOutsideTheRecordArea) {
  HeaderLayout layout = Layout(89);
  layout.blocked = false;
  KeyedFileBuilder b(layout);
  b.header().recordCount = 1;
  const StoredRecord kept = Rec("KEPT", Pattern(20, 1));
  b.placeRecord(b.fixedSlot(0), kept);
  OpenFile f(b);
  ASSERT_NE(f.handle, nullptr);
  const int r = f.handle->recordImageSize;
  const int32_t slot = Addr(b.fixedSlot(0));
  const Bytes header = BlockOnDisk(f.path, 0, 512);

  struct Case {
    const char* name;
    Fault fault;
    int skip;
    bool add;
    int32_t error;
  };
  // Each write first reads the slot for the journal, writes the journal (a
  // rewrite: its image, then the count of images; an added slot lies beyond
  // the old length and has none), advances the change counter in the header,
  // then writes the record: the faults skip the calls before the record's
  // write (a seek failure counts reads and writes, a short write only writes).
  const Case cases[] = {
      {"add, seek fails", Fault::SeekFailure, 3, true, LQF_ERR_SEEK},
      {"add, short write", Fault::ShortWrite, 2, true, LQF_ERR_EOF},
      {"rewrite, seek fails", Fault::SeekFailure, 4, false, LQF_ERR_SEEK},
      {"rewrite, short write", Fault::ShortWrite, 3, false, LQF_ERR_EOF},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         BuildImage(h, Text("NEW"), Pattern(10, 2));
                         h->continuation = 0;
                         Fault_Inject(tc.fault, tc.skip);
                         if (tc.add) {
                           StoredRecord_Add(h, h->newImage, true);
                         } else {
                           StoredRecord_Rewrite(h, slot, h->newImage);
                         }
                       }),
              tc.error);
    Fault_Clear();
  }

  // The header area and what lies past the end address are no record slots.
  const uint32_t end = HeaderWord(f.path, HDR_END_ADDRESS);
  for (int32_t address : {0, 256, 511, Addr(end) - r + 1, Addr(end)}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(InPeriod(f,
                       [&](FileHandle* h) {
                         BuildImage(h, Text("BAD"), Pattern(10, 3));
                         StoredRecord_Rewrite(h, address, h->newImage);
                       }),
              LQF_ERR_BAD_ADDRESS);
  }
  EXPECT_EQ(HeaderWord(f.path, HDR_END_ADDRESS), end);
  const Bytes after = BlockOnDisk(f.path, 0, 512);
  EXPECT_EQ(Bytes(after.begin() + 256, after.end()), Bytes(header.begin() + 256, header.end()));
  EXPECT_EQ(after[0], header[0]);
}

}  // namespace
