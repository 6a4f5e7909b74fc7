// read_test.cpp - browsing keyed files that the library did not write:
// positioning by key and in storage order, reading forwards and backwards,
// saved positions, buffer sizes, record locks, and reads that meet another
// process's change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be32;
using fixture::Bytes;
using fixture::Cat;
using fixture::HeaderSpec;
using fixture::KeyedFileBuilder;
using fixture::KeyEntry;
using fixture::Text;

constexpr uint8_t kSeparator = 0x8A;

struct Rec {
  std::string key;    // key area and key 0: 8 characters
  std::string name;   // field 1 and key 1: 6 characters
  std::string extra;  // field 2
  uint32_t address = 0;
  std::string Bytes() const { return key + name + static_cast<char>(kSeparator) + extra; }
};

std::string Key0(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%07d", i * 10);
  return text;
}

// A keyed file of `count` records: key 0 over the key area (8 bytes), key 1 an
// alternate key over field 1 (6 bytes) whose order differs from key 0's. Six
// records to a data block; key 0 in leaves of 4 under nodes of 2 (a deep
// tree), key 1 in leaves of 5 under nodes of 3.
struct SampleFile {
  TempDir dir;
  std::string path;
  std::vector<Rec> records;  // in key 0 order
  std::vector<uint32_t> dataBlocks;

  explicit SampleFile(int count, int blockSizeCode = 0) {
    HeaderSpec layout;
    layout.blockSizeCode = static_cast<int8_t>(blockSizeCode);
    layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8},
                       {.key = 1, .field = 1, .offset = 0, .length = 6}};
    layout.recordCount = static_cast<uint32_t>(count);
    KeyedFileBuilder builder(layout);
    for (int i = 0; i < count; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "%06d", (i * 7919) % 100000);
      records.push_back({Key0(i), name, "extra-" + std::to_string(i), 0});
    }
    for (int first = 0; first < count; first += 6) {
      std::vector<fixture::Slot> slots;
      for (int i = first; i < std::min(count, first + 6); ++i)
        slots.push_back(fixture::StoredRecord{
            Text(records[static_cast<size_t>(i)].key),
            Cat({Text(records[static_cast<size_t>(i)].name), Bytes{kSeparator},
                 Text(records[static_cast<size_t>(i)].extra)})});
      uint32_t block = builder.addDataBlock(slots);
      dataBlocks.push_back(block);
      for (int i = first; i < std::min(count, first + 6); ++i)
        records[static_cast<size_t>(i)].address = block + static_cast<uint32_t>(i - first + 1);
    }
    builder.addKeyTree(
        0, Leaves(records, 4, [](const Rec& r) { return fixture::Leaf(r.address, Text(r.key)); }),
        2);
    std::vector<Rec> byName = ByName();
    builder.addKeyTree(
        1,
        Leaves(byName, 5,
               [](const Rec& r) {
                 return fixture::Leaf(r.address, Cat({Text(r.name), Be32(r.address)}));
               }),
        3);
    path = dir.File("sample.dat");
    builder.write(path);
  }

  std::vector<Rec> ByName() const {
    std::vector<Rec> byName = records;
    std::sort(byName.begin(), byName.end(),
              [](const Rec& a, const Rec& b) { return a.name < b.name; });
    return byName;
  }

  template <class Entry>
  static std::vector<std::vector<KeyEntry>> Leaves(const std::vector<Rec>& ordered, size_t per,
                                                   Entry&& entry) {
    std::vector<std::vector<KeyEntry>> leaves;
    for (size_t i = 0; i < ordered.size(); i += per) {
      leaves.emplace_back();
      for (size_t j = i; j < std::min(ordered.size(), i + per); ++j)
        leaves.back().push_back(entry(ordered[j]));
    }
    return leaves;
  }
};

// Reads one record; "" and the error number when the read failed.
struct ReadResult {
  int32_t result;
  std::string bytes;
  int32_t error;
};
ReadResult Read(int32_t handle, int32_t flags, int32_t length = 256) {
  std::string buffer(static_cast<size_t>(std::max(length, 0)), '\0');
  int32_t result = LQF_read(handle, buffer.data(), length, flags);
  if (result < 0) return {result, "", result == -1 ? LQF_geterrno() : 0};
  buffer.resize(static_cast<size_t>(result));
  return {result, buffer, 0};
}

std::vector<std::string> Walk(int32_t handle, int32_t flags) {
  std::vector<std::string> seen;
  for (ReadResult r = Read(handle, flags); r.result >= 0; r = Read(handle, flags))
    seen.push_back(r.bytes);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  return seen;
}

class ReadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LQF_dirty(0);
    LQF_CheckLock(1);
  }
};

TEST_F(ReadTest, WalksEveryKeyBothWays) {
  for (int blockSizeCode : {0, 3}) {
    SCOPED_TRACE(blockSizeCode);
    SampleFile file(61, blockSizeCode);
    int32_t h = LQF_open(file.path.c_str());
    ASSERT_NE(h, -1);
    std::vector<std::string> byKey0, byName;
    for (const Rec& r : file.records) byKey0.push_back(r.Bytes());
    for (const Rec& r : file.ByName()) byName.push_back(r.Bytes());

    EXPECT_EQ(Walk(h, READ_NEXT), byKey0);
    // After the end, the position stays on the last record.
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, byKey0.back());
    std::vector<std::string> backwards = Walk(h, READ_PREVIOUS);
    std::reverse(backwards.begin(), backwards.end());
    byKey0.pop_back();  // the walk back starts before the last record
    EXPECT_EQ(backwards, byKey0);

    // Key 1 through a seek with an empty key: the walk starts before its first entry.
    ASSERT_EQ(LQF_seek(h, "", 0, 2), -1);
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, byName.front());
    std::vector<std::string> rest = Walk(h, READ_NEXT);
    rest.insert(rest.begin(), byName.front());
    EXPECT_EQ(rest, byName);
    EXPECT_EQ(LQF_close(h), 0);
  }
}

TEST_F(ReadTest, FreshHandle) {
  SampleFile file(10);
  int32_t h = LQF_open(file.path.c_str());
  EXPECT_EQ(Read(h, READ_PREVIOUS).error, LQF_ERR_EOF);
  EXPECT_EQ(Read(h, READ_NEXT).bytes, file.records[0].Bytes());
  for (int32_t mode : {0, 4, 0x1004}) {
    EXPECT_EQ(Read(h, mode).error, LQF_ERR_FUNCTION) << mode;
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, file.records[0].Bytes());  // position kept
  }
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, SeekThenRead) {
  SampleFile file(40);
  const auto& r = file.records;
  int32_t h = LQF_open(file.path.c_str());
  struct Case {
    const char* name;
    std::string key;
    int32_t number;
    int32_t seekResult;                   // 0 found, 3 not found
    std::string current, next, previous;  // "" for end of file
  };
  const Case cases[] = {
      {"exact", Key0(7), 1, 0, r[7].Bytes(), r[8].Bytes(), r[6].Bytes()},
      {"between two keys", Key0(7).substr(0, 7) + "5", 1, 3, r[8].Bytes(), r[8].Bytes(),
       r[7].Bytes()},
      {"partial key", "K00002", 1, 3, r[20].Bytes(), r[20].Bytes(), r[19].Bytes()},
      {"before every key", "A", 1, 3, r[0].Bytes(), r[0].Bytes(), ""},
      {"after every key", "Z", 1, 3, "", "", r[39].Bytes()},
      {"key 0 by the current key", Key0(39), 0, 0, r[39].Bytes(), "", r[38].Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t mode : {READ_CURRENT, READ_NEXT, READ_PREVIOUS}) {
      int32_t seek = LQF_seek(h, c.key.data(), static_cast<int32_t>(c.key.size()), c.number);
      EXPECT_EQ(seek, c.seekResult == 0 ? 0 : -1);
      if (c.seekResult != 0) {
        EXPECT_EQ(LQF_geterrno(), c.seekResult);
      }
      const std::string& expected = mode == READ_CURRENT ? c.current
                                    : mode == READ_NEXT  ? c.next
                                                         : c.previous;
      ReadResult read = Read(h, mode);
      if (expected.empty()) {
        EXPECT_EQ(read.error, LQF_ERR_EOF) << mode;
      } else {
        EXPECT_EQ(read.bytes, expected) << mode;
      }
    }
  }
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, SeekOnTheAlternateKeyWithoutItsSuffix) {
  SampleFile file(30);
  int32_t h = LQF_open(file.path.c_str());
  std::vector<Rec> byName = file.ByName();
  const Rec& target = byName[11];
  ASSERT_EQ(LQF_seek(h, target.name.data(), 6, 2), 0);
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, target.Bytes());
  EXPECT_EQ(Read(h, READ_NEXT).bytes, byName[12].Bytes());
  // The key stays key 1 for the reads that follow.
  EXPECT_EQ(Read(h, READ_PREVIOUS).bytes, target.Bytes());
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, SeekArgumentsAreChecked) {
  SampleFile file(5);
  int32_t h = LQF_open(file.path.c_str());
  struct Case {
    int32_t length;
    int32_t number;
    int32_t error;
  };
  const Case cases[] = {
      {8, 17, LQF_ERR_KEY_NUMBER},  // beyond sixteen keys
      {8, 3, LQF_ERR_KEY_NUMBER},   // key 2 is not defined
      {10, 1, LQF_ERR_LENGTH},      // key 0 is 8 bytes: 9 is accepted, 10 is not
      {8, 2, LQF_ERR_LENGTH},       // key 1 is 6 bytes without its suffix: 7 accepted, 8 not
      {-1, 1, LQF_ERR_LENGTH},
  };
  const char key[16] = "K0000000ABCDEFG";
  for (const Case& c : cases) {
    EXPECT_EQ(LQF_seek(h, key, c.length, c.number), -1) << c.length << "/" << c.number;
    EXPECT_EQ(LQF_geterrno(), c.error) << c.length << "/" << c.number;
  }
  // One byte longer than the key is accepted and matches nothing.
  EXPECT_EQ(LQF_seek(h, key, 9, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
  EXPECT_EQ(LQF_seek(h, key, 7, 2), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, BufferSizes) {
  SampleFile file(3);
  int32_t h = LQF_open(file.path.c_str());
  std::string record = file.records[1].Bytes();
  int32_t size = static_cast<int32_t>(record.size());
  ASSERT_EQ(LQF_seek(h, file.records[1].key.data(), 8, 1), 0);
  EXPECT_EQ(LQF_read(h, nullptr, 0, READ_CURRENT), size);
  EXPECT_EQ(Read(h, READ_CURRENT, size).bytes, record);
  for (int32_t length : {size - 1, 0, 8, 3}) {
    std::string buffer(static_cast<size_t>(length) + 4, '#');
    EXPECT_EQ(LQF_read(h, buffer.data(), length, READ_CURRENT), -2) << length;
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(length)),
              record.substr(0, static_cast<size_t>(length)));
    EXPECT_EQ(buffer.substr(static_cast<size_t>(length)), "####");  // nothing beyond the length
  }
  // A null buffer still moves the position.
  EXPECT_EQ(LQF_read(h, nullptr, 0, READ_NEXT),
            static_cast<int32_t>(file.records[2].Bytes().size()));
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, file.records[2].Bytes());
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, SavedPositions) {
  SampleFile file(25);
  int32_t h = LQF_open(file.path.c_str());
  ASSERT_EQ(LQF_seek(h, file.records[0].name.data(), 6, 2), 0);  // key 1
  for (int i = 0; i < 5; ++i) Read(h, READ_NEXT);
  std::string here = Read(h, READ_CURRENT).bytes;
  int32_t position = LQF_getpos(h);
  auto it = std::find_if(file.records.begin(), file.records.end(),
                         [&](const Rec& r) { return r.Bytes() == here; });
  ASSERT_NE(it, file.records.end());
  EXPECT_EQ(position, static_cast<int32_t>(it->address));
  std::string after = Read(h, READ_NEXT).bytes;
  Walk(h, READ_NEXT);
  EXPECT_EQ(LQF_setpos(h, position), 0);
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, here);
  EXPECT_EQ(Read(h, READ_NEXT).bytes, after);  // still in key 1 order
  // An address that names no record: 3 as the result, the position unchanged.
  int32_t emptySlot = static_cast<int32_t>(file.dataBlocks[0]) + 9;
  int32_t before = LQF_getpos(h);
  EXPECT_EQ(LQF_setpos(h, emptySlot), LQF_ERR_KEY);
  EXPECT_EQ(LQF_getpos(h), before);
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, after);
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, PhysicalOrder) {
  SampleFile file(20);
  int32_t h = LQF_open(file.path.c_str());
  ASSERT_EQ(LQF_seek(h, nullptr, 0, SEEK_PHYSICAL), 0);
  EXPECT_EQ(Read(h, READ_CURRENT).error, LQF_ERR_KEY);  // no record reached yet
  std::vector<std::string> stored;
  for (const Rec& r : file.records) stored.push_back(r.Bytes());  // added in key order
  EXPECT_EQ(Walk(h, READ_NEXT), stored);
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, stored.back());
  std::vector<std::string> back = Walk(h, READ_PREVIOUS);
  EXPECT_EQ(back.size(), stored.size() - 1);
  EXPECT_EQ(back.back(), stored.front());
  // A seek by key leaves physical order.
  ASSERT_EQ(LQF_seek(h, file.records[4].key.data(), 8, 1), 0);
  EXPECT_EQ(Read(h, READ_NEXT).bytes, stored[5]);
  EXPECT_EQ(LQF_close(h), 0);

  HeaderSpec fixed;
  fixed.blocked = false;
  fixed.segments = {{.length = 8}};
  std::string path = file.dir.File("fixed.dat");
  KeyedFileBuilder(fixed).write(path);
  h = LQF_open(path.c_str());
  EXPECT_EQ(LQF_seek(h, nullptr, 0, SEEK_PHYSICAL), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY_NUMBER);
  EXPECT_EQ(LQF_close(h), 0);
}

// A record stored in three pieces (the first holds M bytes of data) and, in a
// compressed file, in compressed pieces; physical order passes the pieces by.
TEST_F(ReadTest, RecordsInPieces) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    TempDir dir;
    HeaderSpec layout;
    layout.maxDataLength = 10;
    layout.compressed = compressed;
    layout.segments = {{.length = 8}};
    KeyedFileBuilder builder(layout);
    uint32_t block = builder.reserveBlock();
    std::string data = "0123456789abcdefghijKLMN";
    auto stored = [&](const std::string& part) {
      return compressed ? fixture::StoredForm(Text(part)) : Text(part);
    };
    std::vector<fixture::Slot> slots = {
        fixture::StoredRecord{Text("AAAAAAAA"), stored("single"), {}, false},
        fixture::StoredRecord{Text("BBBBBBBB"), stored(data.substr(0, 10)), block + 3, false},
        fixture::StoredRecord{Text("BBBBBBBB"), stored(data.substr(10, 10)), block + 4, true},
        fixture::StoredRecord{Text("BBBBBBBB"), stored(data.substr(20)), {}, true},
    };
    builder.setBlock(block, fixture::DataBlock_Image(block, 1024, 8, slots));
    builder.addKeyTree(0, {{fixture::Leaf(block + 1, Text("AAAAAAAA")),
                            fixture::Leaf(block + 2, Text("BBBBBBBB"))}});
    std::string path = dir.File("pieces.dat");
    builder.write(path);
    int32_t h = LQF_open(path.c_str());
    ASSERT_EQ(LQF_seek(h, "BBBBBBBB", 8, 1), 0);
    EXPECT_EQ(LQF_read(h, nullptr, 0, READ_CURRENT), 8 + 24);
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, "BBBBBBBB" + data);
    std::string cut(20, '\0');
    EXPECT_EQ(LQF_read(h, cut.data(), 20, READ_CURRENT), -2);
    EXPECT_EQ(cut, ("BBBBBBBB" + data).substr(0, 20));
    ASSERT_EQ(LQF_seek(h, nullptr, 0, SEEK_PHYSICAL), 0);
    EXPECT_EQ(Walk(h, READ_NEXT), (std::vector<std::string>{"AAAAAAAAsingle", "BBBBBBBB" + data}));
    EXPECT_EQ(LQF_close(h), 0);
  }
}

TEST_F(ReadTest, LockedReadsKeepTheirLock) {
  SampleFile file(5);
  int32_t h = LQF_open(file.path.c_str());
  auto lockedByOthers = [&](uint32_t address) {
    int other = Os_OpenFile(file.path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
    bool free = Os_TryLock(other, RECORD_LOCK_BASE + address, 1);
    Os_Close(other);
    return !free;
  };
  ASSERT_EQ(Read(h, READ_NEXT | READ_LOCK).bytes, file.records[0].Bytes());
  EXPECT_TRUE(lockedByOthers(file.records[0].address));
  ASSERT_EQ(Read(h, READ_NEXT | READ_LOCK).bytes, file.records[1].Bytes());
  EXPECT_TRUE(lockedByOthers(file.records[0].address));
  EXPECT_TRUE(lockedByOthers(file.records[1].address));
  // A plain read takes no lock (lock behaviour 1) and keeps the others.
  ASSERT_EQ(Read(h, READ_NEXT).bytes, file.records[2].Bytes());
  EXPECT_FALSE(lockedByOthers(file.records[2].address));
  EXPECT_TRUE(lockedByOthers(file.records[1].address));
  // Unlock-all releases them before the read.
  ASSERT_EQ(Read(h, READ_NEXT | READ_UNLOCK_ALL).bytes, file.records[3].Bytes());
  EXPECT_FALSE(lockedByOthers(file.records[0].address));
  EXPECT_FALSE(lockedByOthers(file.records[1].address));
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, CachedStepFollowsTheKeyBlock) {
  SampleFile file(40);
  int32_t h = LQF_open(file.path.c_str());
  ASSERT_EQ(LQF_dirty(1), 0);
  std::vector<std::string> byKey0;
  for (const Rec& r : file.records) byKey0.push_back(r.Bytes());
  EXPECT_EQ(Walk(h, READ_NEXT), byKey0);  // the same records, leaf after leaf
  // After a seek that found no equal key, the cached step goes on from the
  // entry the seek stands on (the first greater one), unlike the ordinary step.
  std::string between = Key0(9).substr(0, 7) + "5";  // between records 9 and 10
  ASSERT_EQ(LQF_seek(h, between.data(), 8, 1), -1);
  std::string viaCache = Read(h, READ_NEXT).bytes;
  ASSERT_EQ(LQF_dirty(0), 1);
  ASSERT_EQ(LQF_seek(h, between.data(), 8, 1), -1);
  std::string viaSearch = Read(h, READ_NEXT).bytes;
  EXPECT_EQ(viaSearch, file.records[10].Bytes());
  // Records 9..11 are in one leaf (leaves of 4: 8..11), so the cache serves it.
  EXPECT_EQ(viaCache, file.records[11].Bytes());
  EXPECT_EQ(LQF_close(h), 0);
}

// Changes, in the file named by argument 0, the first data byte of the
// blocked record at the address of argument 1 to 'X', as another process.
CHILD_BODY(ChangeFirstDataByte) {
  int32_t own = LQF_open(self.Argument(0).c_str());
  uint32_t address = static_cast<uint32_t>(std::stoul(self.Argument(1)));
  int32_t error = RaisedBy([&] {
    FileHandle* other = Frame_CheckHandle(own);
    Header_Lock(other);
    uint32_t block = address & ~0xFFu;
    CacheBuffer* buffer = Cache_Fetch(other, static_cast<int32_t>(block), BLOCK_DATA);
    Cache_WillChange(buffer);
    uint8_t* image = buffer->image.data();
    int slot = static_cast<int>(address & 0xFF);
    int offset = 6 + Bytes_Get16(image + 6 + 2 * slot);
    image[offset + 1 + 8 + 2] = 'X';  // past the key area and the length
    Header_Unlock(other);
  });
  bool ok = error == 0 && LQF_close(own) == 0;
  self.Tell();
  return ok;
}

TEST_F(ReadTest, ReadRepeatsUnderTheLockAfterAnotherProcessesChange) {
  SampleFile file(12);
  int32_t h = LQF_open(file.path.c_str());
  const Rec& target = file.records[3];
  ASSERT_EQ(LQF_seek(h, target.key.data(), 8, 1), 0);
  ASSERT_EQ(Read(h, READ_CURRENT).bytes, target.Bytes());  // its blocks are cached now
  // Another process changes the record's first data byte in place.
  ChildProcess child("ChangeFirstDataByte", {file.path, std::to_string(target.address)});
  ASSERT_TRUE(child.Hear());
  ASSERT_TRUE(child.Succeeded());
  std::string expected = target.Bytes();
  expected[8] = 'X';
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, expected);
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ReadTest, KeyOnlyFile) {
  TempDir dir;
  HeaderSpec layout;
  layout.maxDataLength = 0;
  layout.keyAreaLength = 6;
  layout.segments = {{.length = 6}};
  KeyedFileBuilder builder(layout);
  builder.addKeyTree(0, {{fixture::Leaf(0, Text("apple1")), fixture::Leaf(0, Text("apple2"))},
                         {fixture::Leaf(0, Text("berry1"))}});
  std::string path = dir.File("keys.dat");
  builder.write(path);
  int32_t h = LQF_open(path.c_str());
  EXPECT_EQ(Walk(h, READ_NEXT), (std::vector<std::string>{"apple1", "apple2", "berry1"}));
  ASSERT_EQ(LQF_seek(h, "apple2", 6, 1), 0);
  int32_t position = LQF_getpos(h);
  EXPECT_EQ(position & 0xFF, 1);  // entry index 1 of its key block
  EXPECT_EQ(Read(h, READ_NEXT).bytes, "berry1");
  EXPECT_EQ(LQF_setpos(h, position), 0);
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, "apple2");
  EXPECT_EQ(LQF_setpos(h, (position & ~0xFF) + 9), -1);  // no entry 9 there
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  EXPECT_EQ(LQF_close(h), 0);
}

// Seeks put the caller's key into stored form the way the segment's flags say.
TEST_F(ReadTest, SegmentFlagsShapeTheSeek) {
  struct Case {
    const char* name;
    uint16_t flags;
    bool descending;
    std::vector<Bytes> storedInOrder;  // the stored key values, ascending
    Bytes seek;                        // what the caller asks for
    size_t expectedIndex;              // which record it finds
  };
  const Case cases[] = {
      {"upper case",
       SEG_UPPER_CASE,
       false,
       {Text("APPLE"), Text("BANANA"), Text("CHERRY")},
       Text("banana"),
       1},
      {"accents folded",
       SEG_ACCENT_FOLD | SEG_UPPER_CASE,
       false,
       {Text("CAFE"), Text("ECLAIR")},
       Bytes{0xE9, 'c', 'l', 'a', 'i', 'r'},
       1},
      {"descending",
       0,
       true,
       {fixture::Repeat(6, 0xFF - 'c'), fixture::Repeat(6, 0xFF - 'b'),
        fixture::Repeat(6, 0xFF - 'a')},
       Text("bbbbbb"),
       1},
      {"little-endian signed",
       SEG_REVERSE | SEG_SIGNED,
       false,
       {Bytes{0x7F, 0xFF, 0xFF, 0xFF}, Bytes{0x80, 0x00, 0x00, 0x01}},
       Bytes{0x01, 0x00, 0x00, 0x00},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeaderSpec layout;
    layout.keyAreaLength = 6;
    layout.segments = {{.key = 0,
                        .field = 255,
                        .offset = 0,
                        .length = 6,
                        .descending = c.descending,
                        .flags = c.flags}};
    KeyedFileBuilder builder(layout);
    std::vector<fixture::Slot> slots;
    std::vector<KeyEntry> leaf;
    uint32_t block = builder.reserveBlock();
    for (size_t i = 0; i < c.storedInOrder.size(); ++i) {
      slots.push_back(fixture::StoredRecord{Text("rec" + std::to_string(i)), Text("d")});
      fixture::KeyEntry entry =
          fixture::Leaf(block + static_cast<uint32_t>(i) + 1, c.storedInOrder[i]);
      entry.pad = c.descending ? 0xFF : 0x00;
      leaf.push_back(entry);
    }
    builder.setBlock(block, fixture::DataBlock_Image(block, 1024, 6, slots));
    builder.addKeyTree(0, {leaf});
    std::string path = dir.File("flags.dat");
    builder.write(path);
    int32_t h = LQF_open(path.c_str());
    EXPECT_EQ(LQF_seek(h, c.seek.data(), static_cast<int32_t>(c.seek.size()), 1), 0);
    std::string expected = "rec" + std::to_string(c.expectedIndex);
    expected.resize(6, '\0');
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, expected + "d");
    EXPECT_EQ(LQF_close(h), 0);
  }
}

TEST_F(ReadTest, DuplicatesOnKeyZero) {
  TempDir dir;
  HeaderSpec layout;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8, .flags = SEG_DUPLICATES}};
  KeyedFileBuilder builder(layout);
  uint32_t block = builder.reserveBlock();
  std::vector<fixture::Slot> slots;
  for (int i = 0; i < 4; ++i)
    slots.push_back(fixture::StoredRecord{Text(i < 3 ? "SAMEKEY0" : "OTHERKEY"),
                                          Text("copy" + std::to_string(i))});
  builder.setBlock(block, fixture::DataBlock_Image(block, 1024, 8, slots));
  builder.addKeyTree(0, {{fixture::Leaf(block + 4, Cat({Text("OTHERKEY"), Be32(9)})),
                          fixture::Leaf(block + 1, Cat({Text("SAMEKEY0"), Be32(1)})),
                          fixture::Leaf(block + 2, Cat({Text("SAMEKEY0"), Be32(2)})),
                          fixture::Leaf(block + 3, Cat({Text("SAMEKEY0"), Be32(3)}))}});
  std::string path = dir.File("dups.dat");
  builder.write(path);
  int32_t h = LQF_open(path.c_str());
  ASSERT_EQ(LQF_seek(h, "SAMEKEY0", 8, 1), 0);  // found without the sequence suffix
  EXPECT_EQ(Read(h, READ_CURRENT).bytes, "SAMEKEY0copy0");
  EXPECT_EQ(Read(h, READ_NEXT).bytes, "SAMEKEY0copy1");
  EXPECT_EQ(Read(h, READ_NEXT).bytes, "SAMEKEY0copy2");
  EXPECT_EQ(Read(h, READ_NEXT).error, LQF_ERR_EOF);

  // A saved position comes back to its own record among its equals (not to
  // the first of them), so a walk that restores its position after every
  // read sees every record once and ends.
  LQF_seek(h, "", 0, 1);
  std::vector<std::string> seen;
  for (ReadResult r = Read(h, READ_NEXT); r.result >= 0 && seen.size() < 8;
       r = Read(h, READ_NEXT)) {
    seen.push_back(r.bytes);
    ASSERT_EQ(LQF_setpos(h, LQF_getpos(h)), 0);
    EXPECT_EQ(Read(h, READ_CURRENT).bytes, r.bytes);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OTHERKEYcopy3", "SAMEKEY0copy0", "SAMEKEY0copy1",
                                            "SAMEKEY0copy2"}));
  EXPECT_EQ(LQF_close(h), 0);
}

}  // namespace
