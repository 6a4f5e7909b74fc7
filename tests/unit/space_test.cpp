// space_test.cpp - free space: allocation from the space maps and their hints,
// new map blocks and segment files at the size limit, freeing, map entries,
// the search for a data block with room, and the fixed format's free-block
// and deleted-record chains with their alignment stubs. Every file is built
// byte by byte by the fixture and every change is made inside a header-lock
// period, so that it reaches the file and can be checked there.
#include "storage/space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/faults.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;

// The case tables spell out addresses, free counts and entry offsets for 1024-byte blocks, so
// another block size means working them out again, above all the 1 MB segment cases and the
// fixed-format ends.
constexpr int B = 1024;
// A map block spends 6 bytes on its own head and the remaining 1018 on one state byte for each
// block of its group, itself included as entry 0. The state of the block at index i of group 0 is
// therefore the file byte at 512 + 6 + i, which the tests read directly.
constexpr uint32_t D = B - 6;  // blocks per map group
constexpr int K = 8;           // key area length of the test files

// Blocks are counted from the end of the 512-byte header area: block 0 of the main file is at 512,
// block 1 at 1536 and block 2 at 2560. Map blocks are counted too, so the first block that can be
// handed out is block 1, not block 0.
uint32_t Block(uint32_t n, int segment = 0) {
  return fixture::Block_Address(B, n, segment);
}
// A group is named by the address of its map block, which is also the form in which the header
// stores the two hints. Group(0) is 512 and Group(1) is block 1018, at 512 + 1018 * 1024 =
// 1042944.
uint32_t Group(uint32_t g, int segment = 0) {
  return Block(g * D, segment);
}

// Reads through a separate stream, so the tests see what reached the file and not what the handle
// has cached. The result is cut to the bytes really read: a short or missing file gives a shorter
// or empty vector, which fails a comparison instead of matching as zeros.
Bytes ReadAt(const std::string& path, size_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(length);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Takes a file offset, and since the header starts at offset 0 the HDR_ constants can be passed as
// they are.
uint32_t DiskWord(const std::string& path, size_t offset) {
  return fixture::Get32(ReadAt(path, offset, 4), 0);
}

// The change counter as other handles would find it on disk. Tests compare it before and after a
// period to tell whether the period wrote anything.
uint32_t DiskCounter(const std::string& path) {
  return FileHeader_GetCounter(ReadAt(path, 0, kHeaderSize).data());
}

// Reads the header copy in the handle's memory, the counterpart of DiskWord. Inside a period the
// two can differ, because changes are certain to be in the file only once the period has ended.
uint32_t ImageWord(const FileHandle* h, int offset) {
  return Bytes_Get32(&h->headerImage[static_cast<size_t>(offset)]);
}

// The fixture's view of the file: every map entry agrees with its block.
void ExpectMapsAgree(const std::string& path) {
  // The disagreements are joined into one message, so a single failure shows the whole state of
  // the maps and not just the first bad entry.
  std::vector<std::string> problems = fixture::Map_Disagreements(path);
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

// A block of the given type holding only its address (a key block without
// entries, a free block, ...).
Bytes TypedBlock(uint32_t address, uint8_t type) {
  // Byte 0 holds the type, bytes 1 to 4 the block's own address with the high byte first, and the
  // rest stays zero. The same image serves as input for the builder and as the expected content of
  // a freshly allocated or freed block.
  Bytes image(B, 0);
  image[0] = type;
  Bytes self = fixture::Be32(address);
  std::copy(self.begin(), self.end(), image.begin() + 1);
  return image;
}

// The address is asked for before the block is added, because the block must carry its own address
// and nextBlockAddress moves on once the block is in place.
uint32_t AddTyped(KeyedFileBuilder& b, uint8_t type, int segment = 0) {
  return b.addBlock(TypedBlock(b.nextBlockAddress(segment), type), segment);
}

// Fills the rest of the group the segment's next block falls in with key blocks.
void FillGroup(KeyedFileBuilder& b, int segment = 0) {
  // The group is worked out again after each added block, since adding one moves the next address.
  // In a new segment this adds blocks 1 to 1017 beside the map block at 0 and stops when the next
  // address falls in group 1. Blocks added earlier, such as a free one, stay where they are.
  auto group = [&] { return fixture::Block_Place(B, b.nextBlockAddress(segment)).index / D; };
  const uint32_t g = group();
  while (group() == g) AddTyped(b, BLOCK_KEY, segment);
}

// A data block of one record, sized to leave `free` bytes (F) in the block.
uint32_t AddDataBlock(KeyedFileBuilder& b, int free) {
  // One record takes its key area, 3 further bytes, its data and 2 bytes beyond the 8-byte block
  // head. For free = 500 the data is 1024 - 6 - 4 - 11 - 500 = 503 bytes, and 8 + 2 + 11 + 503 +
  // 500 gives 1024 again. The largest usable value of free is 1003, where the data becomes empty;
  // above that the size would wrap around.
  fixture::StoredRecord record;
  record.keyArea = Bytes(K, 'k');
  record.data = Bytes(static_cast<size_t>(B - 6 - 4 - (K + 3) - free), 'd');
  return b.addDataBlock({record});
}

// The single key segment covers the whole key area. FixedLayout starts from this layout, so a
// change here reaches the tests of both formats.
HeaderLayout BlockedLayout() {
  HeaderLayout layout;
  layout.keyAreaLength = K;
  layout.segments = {{.length = K}};
  return layout;
}

// Fixed format with R = K + 3 + 89 = 100.
constexpr int R = 100;
// The maximum data length is derived from R so that a record image is exactly 100 bytes: 8 of key
// area, 3 more and 89 of data. The slot addresses in the fixed-format cases count on that round
// number.
HeaderLayout FixedLayout() {
  HeaderLayout layout = BlockedLayout();
  layout.blocked = false;
  layout.maxDataLength = R - K - 3;
  return layout;
}

// Writes the builder's image to a temporary directory of its own and opens it. The handle is
// closed in the destructor body, before the members are destroyed, so the directory goes away
// after the close. If the open fails, handle is not usable, which is why most tests assert on it
// before touching its fields.
struct OpenFile {
  TempDir dir;
  std::string path;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  explicit OpenFile(const KeyedFileBuilder& builder, int32_t flags = 0) {
    path = dir.File("space.dat");
    builder.write(path);
    value = LQF_openEx(path.c_str(), nullptr, 0, flags);
    handle = HandleOf(value);
  }
  ~OpenFile() { LQF_close(value); }
};

// Runs `body` inside a header-lock period of the handle; returns the error it
// raised, or 0. The period's changes are in the file when it returns.
template <class Body>
int32_t InPeriod(const OpenFile& file, Body&& body) {
  // The handle is looked up again from its number, as a library call would do it, and the lock is
  // taken inside RaisedBy so that errors from locking are reported as well. When body raises,
  // Header_Unlock is skipped. A gtest ASSERT inside body merely returns from body, so the period
  // still ends normally and the enclosing test goes on.
  return RaisedBy([&] {
    FileHandle* h = Frame_CheckHandle(file.value);
    Header_Lock(h);
    body(h);
    Header_Unlock(h);
  });
}

// The size limit and an injected fault are not tied to one open file, so they would carry over
// into the next test. GoogleTest runs TearDown even after a fatal assertion, which makes this the
// place to put both back.
class SpaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LQF_set_max_mb(2000);
    Fault_Clear();
  }
};

// ---- Blocked format: allocation --------------------------------------------

TEST_F(SpaceTest, AllocBlockTakesTheFirstFreeEntryFromTheFreeBlockHint) {
  // Each case gives the file before the call and three results: the block handed out, the
  // free-block hint and the end address. The end address tells reuse from growth. In the reuse
  // case it stays at Block(4), behind the three blocks built; in a new file it moves to Block(2),
  // because block 1 was appended.
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&)> build;
    uint8_t type;
    uint32_t address;   // handed out
    uint32_t freeHint;  // afterwards
    uint32_t end;       // afterwards
  };
  const Case cases[] = {
      {"new file: the block after the map block", [](KeyedFileBuilder&) {}, BLOCK_KEY, Block(1),
       Group(0), Block(2)},
      {"new file: a data block", [](KeyedFileBuilder&) {}, BLOCK_DATA, Block(1), Group(0),
       Block(2)},
      {"a free block between used ones, with old contents, is reused zeroed",
       [](KeyedFileBuilder& b) {
         // Block 2 is free but carries 0xAA in bytes 100 to 199. The comparison with zeros further
         // down fails if the allocation only changes the type byte and leaves the old contents in
         // place.
         AddTyped(b, BLOCK_KEY);
         Bytes stale = TypedBlock(Block(2), BLOCK_FREE);
         std::fill(stale.begin() + 100, stale.begin() + 200, 0xAA);
         b.addBlock(stale);
         AddTyped(b, BLOCK_KEY);
       },
       BLOCK_DATA, Block(2), Group(0), Block(4)},
      {"last group full: its next map block is created first",
       [](KeyedFileBuilder& b) { FillGroup(b); }, BLOCK_KEY, Block(D + 1), Group(1), Block(D + 2)},
      {"a full group is passed over and the hint moves to the next",
       [](KeyedFileBuilder& b) {
         // Group 0 has no free entry, and in group 1 block D + 1 is used, so the first free one is
         // D + 2. The end address stays at D + 4 because nothing is appended.
         FillGroup(b);
         AddTyped(b, BLOCK_KEY);
         b.addFreeBlock();
         AddTyped(b, BLOCK_KEY);
       },
       BLOCK_KEY, Block(D + 2), Group(1), Block(D + 4)},
      {"the search starts at the hint's group, past free blocks below it",
       [](KeyedFileBuilder& b) {
         AddTyped(b, BLOCK_KEY);
         b.addFreeBlock();  // below the hint: not looked at
         FillGroup(b);
         AddTyped(b, BLOCK_KEY);
         b.addFreeBlock();
         b.header().freeBlockHint = Group(1);
       },
       BLOCK_KEY, Block(D + 2), Group(1), Block(D + 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    c.build(builder);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         // The image is checked while the block is in the cache and again on disk
                         // after the period. Space_AllocBlock sets the type and address and leaves
                         // the rest zero, even for a data block; the free count of a new data
                         // block is filled in by Space_FindDataBlock.
                         CacheBuffer* block = Space_AllocBlock(h, c.type);
                         EXPECT_EQ(block->address, static_cast<int32_t>(c.address));
                         EXPECT_EQ(block->image[0], c.type);
                         EXPECT_EQ(Bytes(block->image.begin() + 5, block->image.end()),
                                   Bytes(B - 5, 0));
                       }),
              0);
    EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), c.freeHint);
    EXPECT_EQ(DiskWord(file.path, HDR_END_ADDRESS), c.end);
    Bytes onDisk = ReadAt(file.path, fixture::Block_Place(B, c.address).offset, B);
    EXPECT_EQ(onDisk, TypedBlock(c.address, c.type));
    ExpectMapsAgree(file.path);
  }
}

TEST_F(SpaceTest, AllocBlockOnADamagedMapEndsWithAnError) {
  // The damage lies either in the map block that the search has to read or in what the map says
  // about a block. The error tells them apart: a block that cannot be read gives LQF_ERR_KEY_READ,
  // one of the wrong type LQF_ERR_KEY_ADDRESS, and a segment that is not there LQF_ERR_SEGMENT.
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&)> build;
    int32_t error;
    uint32_t cached = 0;  // a block fetched before the allocation
  };
  const Case cases[] = {
      {"no map block at 512", [](KeyedFileBuilder& b) { b.setAutoMapBlocks(false); },
       LQF_ERR_KEY_READ},
      {"the block at 512 is a key block",
       [](KeyedFileBuilder& b) {
         // With automatic map blocks off, the first block added lands at 512, exactly where the
         // allocation expects the map of group 0.
         b.setAutoMapBlocks(false);
         AddTyped(b, BLOCK_KEY);
       },
       LQF_ERR_KEY_ADDRESS},
      {"a free map entry over a data block",
       [](KeyedFileBuilder& b) { b.setMapEntry(AddDataBlock(b, 500), MAP_FREE); },
       LQF_ERR_KEY_ADDRESS},
      {"the free-block hint names a block that is not a map block",
       [](KeyedFileBuilder& b) {
         AddTyped(b, BLOCK_KEY);
         b.header().freeBlockHint = Block(1);
       },
       LQF_ERR_KEY_ADDRESS},
      {"the free-block hint names a key block already in the cache",
       [](KeyedFileBuilder& b) {
         AddTyped(b, BLOCK_KEY);
         b.header().freeBlockHint = Block(1);
       },
       LQF_ERR_KEY_ADDRESS, Block(1)},
      {"the free-block hint names a segment file the file does not have",
       [](KeyedFileBuilder& b) { b.header().freeBlockHint = Group(0, 1); }, LQF_ERR_SEGMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    c.build(builder);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         // Loading the block first with FETCH_ANY puts it in the cache without a
                         // type check. The allocation then finds it there, so the case proves that
                         // the type is compared on a cache hit too and not just when a block is
                         // read from the file.
                         if (c.cached != 0)
                           Cache_Fetch(h, static_cast<int32_t>(c.cached), FETCH_ANY);
                         Space_AllocBlock(h, BLOCK_KEY);
                       }),
              c.error);
  }
}

TEST_F(SpaceTest, AllocBlockNeverHandsOutTheMapBlockItself) {
  // A damaged map whose entry 0 reads free: the group counts as full and the
  // next group is started, instead of the map block being overwritten.
  KeyedFileBuilder builder(BlockedLayout());
  FillGroup(builder);
  builder.setMapEntry(Group(0), MAP_FREE);
  OpenFile file(builder);
  ASSERT_EQ(InPeriod(file,
                     [](FileHandle* h) {
                       EXPECT_EQ(Space_AllocBlock(h, BLOCK_KEY)->address,
                                 static_cast<int32_t>(Block(D + 1)));
                     }),
            0);
  // Byte 512 is the type byte of group 0's map block. Had entry 0 been handed out, this byte would
  // now say key block.
  EXPECT_EQ(ReadAt(file.path, 512, 1), Bytes{BLOCK_SPACE_MAP});
}

TEST_F(SpaceTest, AllocBlockGrowsIntoSegmentFilesAtTheSizeLimit) {
  // With 1 MB as the limit a segment holds one map group of 1024-byte blocks.
  ASSERT_EQ(LQF_set_max_mb(1), 0);
  // One group takes 512 + 1018 * 1024 = 1042944 bytes of the main file, while two would need
  // 2085376 and pass the limit of 1048576. Filling one group per segment therefore forces the next
  // allocation into a new segment file. A freeHint of 0 means that no hint is recorded and the
  // search starts in the main file.
  struct Case {
    const char* name;
    int fullSegments;               // main file, then segment files 1.., each one full group
    std::optional<uint32_t> freed;  // a block of a full segment given back
    bool partialAfter;              // a further segment file with three key blocks
    uint32_t freeHint;
    int32_t error;
    uint32_t address;  // handed out
    int highest;       // header byte 248 afterwards
  };
  const Case cases[] = {
      {"main file full: segment file 1", 1, {}, false, 0, 0, Block(1, 1), 1},
      {"main file and segment 1 full, search from the main file: segment file 2",
       2,
       {},
       false,
       0,
       0,
       Block(1, 2),
       2},
      {"segments 0 to 2 full, search from the main file: segment file 3",
       3,
       {},
       false,
       Group(0),
       0,
       Block(1, 3),
       3},
      {"a block freed in a full segment before the last one is found", 2, Block(7, 1), true,
       Group(0), 0, Block(7, 1), 2},
      {"segments 0 to 3 full: segment 4 does not fit a 1024-byte block",
       4,
       {},
       false,
       Group(0, 3),
       LQF_ERR_FULL,
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    for (int s = 0; s < c.fullSegments; ++s) FillGroup(builder, s);
    // Replaces one of the key blocks just added with a free block. Segment 1 is then no longer
    // full, although it lies before the last segment, and the search has to look there before it
    // grows the file.
    if (c.freed) builder.setBlock(*c.freed, TypedBlock(*c.freed, BLOCK_FREE));
    if (c.partialAfter) {
      for (int i = 0; i < 3; ++i) AddTyped(builder, BLOCK_KEY, c.fullSegments);
    }
    builder.header().freeBlockHint = c.freeHint;
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    // Taken before the period so that the cases which must not grow the file, reuse and file full,
    // can show that the end address did not move.
    const uint32_t endBefore = ImageWord(file.handle, HDR_END_ADDRESS);
    const int32_t mainLength = static_cast<int32_t>(std::filesystem::file_size(file.path));
    // Stays 0 when the allocation raises, because the assignment in the lambda is then not
    // reached.
    int32_t address = 0;
    EXPECT_EQ(
        InPeriod(file, [&](FileHandle* h) { address = Space_AllocBlock(h, BLOCK_KEY)->address; }),
        c.error);
    const Bytes header = ReadAt(file.path, 0, kHeaderSize);
    EXPECT_EQ(header[HDR_HIGHEST_SEGMENT], c.highest);
    ExpectMapsAgree(file.path);
    if (c.error != 0) {
      // Growing past segment 3 has to be refused before anything is changed: the end address and
      // the highest segment are as before, and no file with the suffix .004 is left behind.
      EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), endBefore);
      EXPECT_FALSE(std::filesystem::exists(file.path + ".004"));
      continue;
    }
    EXPECT_EQ(address, static_cast<int32_t>(c.address));
    if (c.freed) {
      EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), endBefore);
      // The hint ends at the group where a free block was found, here Group(0, 1), and not at the
      // last segment of the file.
      EXPECT_EQ(fixture::Get32(header, HDR_FREE_HINT),
                Group(0, fixture::Block_Place(B, *c.freed).segment));
      continue;
    }
    // A new segment file: its map block first, then the block handed out.
    const int m = c.highest;
    // The new segment holds its map block as block 0 and the block handed out as block 1, so the
    // end address is block 2 of that segment.
    EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), Block(2, m));
    EXPECT_EQ(fixture::Get32(header, HDR_FREE_HINT), Group(0, m));
    // Once a segment file has been added, the handle's size limit is the length the main file had
    // at that moment, not the 1 MB that was set.
    EXPECT_EQ(file.handle->sizeLimit, mainLength);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", m);
    const Bytes segmentHeader = ReadAt(file.path + suffix, 0, 8);
    EXPECT_EQ(std::string(segmentHeader.begin() + 4, segmentHeader.end()), "seg]");
  }
}

// ---- Blocked format: freeing and map entries -------------------------------

TEST_F(SpaceTest, FreeBlockClearsTheBlockAndMovesTheHintsDown) {
  // A hint may not lie above the lowest group that has something to offer, or a search starting
  // there would miss it. Freeing a block therefore lowers a hint that is above the block's group
  // and leaves a lower one alone: block 3 takes Group(1) down to Group(0), while block D + 2
  // leaves Group(0) as it is. A hint of 0 means none recorded, so it is set to Group(1) although 0
  // is the smaller number.
  struct Case {
    const char* name;
    uint32_t dataHint, freeHint;  // before
    uint32_t freed;
    uint32_t dataAfter, freeAfter;
  };
  const Case cases[] = {
      {"below both hints: both move down", Group(1), Group(1), Block(3), Group(0), Group(0)},
      {"below the free-block hint only", Group(0), Group(1), Block(3), Group(0), Group(0)},
      {"below the data-space hint only", Group(1), Group(0), Block(3), Group(0), Group(0)},
      {"above both hints: neither moves", Group(0), Group(0), Block(D + 2), Group(0), Group(0)},
      {"no hints recorded: both name its group", 0, 0, Block(D + 2), Group(1), Group(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    for (int i = 0; i < 4; ++i) {
      // These blocks hold real entries, unlike the ones from AddTyped, so the later comparison
      // with an empty free block shows that freeing cleared them. Four go in at the front of each
      // group, which puts blocks 3 and D + 2, the ones freed, among them.
      builder.addKeyBlock(0, {fixture::Leaf(Block(9) + 1, Bytes{'a'}), fixture::EndEntry()});
    }
    FillGroup(builder);
    for (int i = 0; i < 4; ++i) {
      builder.addKeyBlock(0, {fixture::Leaf(Block(9) + 1, Bytes{'b'}), fixture::EndEntry()});
    }
    builder.header().dataSpaceHint = c.dataHint;
    builder.header().freeBlockHint = c.freeHint;
    OpenFile file(builder);
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         Space_FreeBlock(h,
                                         Cache_Fetch(h, static_cast<int32_t>(c.freed), BLOCK_KEY));
                       }),
              0);
    EXPECT_EQ(DiskWord(file.path, HDR_DATA_HINT), c.dataAfter);
    EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), c.freeAfter);
    EXPECT_EQ(ReadAt(file.path, fixture::Block_Place(B, c.freed).offset, B),
              TypedBlock(c.freed, BLOCK_FREE));
    ExpectMapsAgree(file.path);
  }
}

TEST_F(SpaceTest, FreeBlockOfTheLeastRecentlyUsedBuffer) {
  // The freed block's buffer is the one the map block's fetch evicts: the
  // freed image must reach the file all the same.
  KeyedFileBuilder builder(BlockedLayout());
  for (int i = 0; i < 10; ++i) AddTyped(builder, BLOCK_KEY);
  OpenFile file(builder);
  // The test depends on this number. Fetching blocks 1 to 8 fills exactly eight buffers and leaves
  // block 1 the least recently used, so the next fetch takes its buffer. With another cache size
  // the loop below has to change too.
  ASSERT_EQ(file.handle->cache->bufferCount, 8);
  ASSERT_EQ(InPeriod(file,
                     [](FileHandle* h) {
                       CacheBuffer* freed =
                           Cache_Fetch(h, static_cast<int32_t>(Block(1)), BLOCK_KEY);
                       for (uint32_t n = 2; n <= 8; ++n)
                         Cache_Fetch(h, static_cast<int32_t>(Block(n)), BLOCK_KEY);
                       // Fetching the map block reuses the buffer that freed points to. After this
                       // call the pointer no longer stands for block 1, so the test goes on by
                       // address. The same care is due with any CacheBuffer pointer kept across a
                       // call that may fetch.
                       Space_FreeBlock(h, freed);
                       EXPECT_EQ(Cache_Peek(h, static_cast<int32_t>(Block(1))), nullptr);
                     }),
            0);
  EXPECT_EQ(ReadAt(file.path, fixture::Block_Place(B, Block(1)).offset, B),
            TypedBlock(Block(1), BLOCK_FREE));
  ExpectMapsAgree(file.path);
}

TEST_F(SpaceTest, SetMapEntryChangesOnlyWhatDiffers) {
  // The data block is in group 0 while both hints start at Group(1), so a hint that moves is easy
  // to see. Opening a block lowers the data-space hint, because the block can take records again;
  // closing one gives a search nothing new. The free-block hint stays put in these four cases, as
  // no block becomes free.
  struct Case {
    const char* name;
    uint8_t before;  // the block's map entry
    uint8_t state;
    bool changed;
    uint32_t dataAfter;  // both hints start at group 1
  };
  const Case cases[] = {
      {"the state it has: the map block stays clean", MAP_DATA_OPEN, MAP_DATA_OPEN, false,
       Group(1)},
      {"a full data block stays full", MAP_DATA_FULL, MAP_DATA_FULL, false, Group(1)},
      {"a data block opened: the data-space hint moves down", MAP_DATA_FULL, MAP_DATA_OPEN, true,
       Group(0)},
      {"a data block closed: no hint moves", MAP_DATA_OPEN, MAP_DATA_FULL, true, Group(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    const uint32_t data = AddDataBlock(builder, 500);
    // The entry is forced, since the block has 500 bytes free whatever the case says. The maps
    // still have to agree at the end, so a data block marked full counts as consistent even when
    // it has room.
    builder.setMapEntry(data, c.before);
    FillGroup(builder);
    AddTyped(builder, BLOCK_KEY);
    builder.header().dataSpaceHint = Group(1);
    builder.header().freeBlockHint = Group(1);
    OpenFile file(builder);
    const uint32_t counter = DiskCounter(file.path);
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         CacheBuffer* block =
                             Cache_Fetch(h, static_cast<int32_t>(data), BLOCK_DATA);
                         Space_SetMapEntry(h, block, c.state);
                         CacheBuffer* map = Cache_Peek(h, static_cast<int32_t>(Group(0)));
                         // The dirty flag is looked at inside the period, before its end writes
                         // the changes out. Peek is used because it must not bring the map block
                         // in by itself: it has to be there already from Space_SetMapEntry.
                         ASSERT_NE(map, nullptr);
                         EXPECT_EQ(map->dirty, c.changed ? 1 : 0);
                       }),
              0);
    // Entry 1 of group 0's map: 512 is the map block, 6 the length of its head, and the data block
    // is block 1.
    EXPECT_EQ(ReadAt(file.path, 512 + 6 + 1, 1), Bytes{c.state});
    EXPECT_EQ(DiskWord(file.path, HDR_DATA_HINT), c.dataAfter);
    EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), Group(1));
    // A period that changed nothing wrote nothing.
    EXPECT_EQ(DiskCounter(file.path) != counter, c.changed);
    ExpectMapsAgree(file.path);
  }
}

// ---- Blocked format: a data block with room --------------------------------

TEST_F(SpaceTest, FindDataBlockTakesTheCurrentDataBlockWithoutReadingAMap) {
  KeyedFileBuilder builder(BlockedLayout());
  const uint32_t data = AddDataBlock(builder, 500);
  // Any read of the map block would fail: it is not a map block.
  builder.setBlock(Group(0), TypedBlock(Group(0), BLOCK_KEY));
  OpenFile file(builder);
  ASSERT_NE(file.handle, nullptr);
  file.handle->currentDataBlock = static_cast<int32_t>(data);
  EXPECT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       // A need equal to the free count still fits: 500 bytes are asked for and
                       // 500 are there. The request for 501 below finds the same block one byte
                       // short and has to read the map.
                       EXPECT_EQ(Space_FindDataBlock(h, 500)->address, static_cast<int32_t>(data));
                       EXPECT_EQ(Cache_Peek(h, static_cast<int32_t>(Group(0))), nullptr);
                     }),
            0);
  // Needing one byte more than it has, the search goes to the map.
  EXPECT_EQ(InPeriod(file, [](FileHandle* h) { Space_FindDataBlock(h, 501); }),
            LQF_ERR_KEY_ADDRESS);
}

TEST_F(SpaceTest, FindDataBlockTriesEightCandidatesThenAllocates) {
  constexpr int kNeed = 100;
  // The candidates are tried in map order with a need of 100, and at most eight of them. In the
  // third case the current block, index 2, is tried first and found too full. The map then offers
  // 0, 1, 3, 4, 5, 6 and 7, which makes seven, so index 8 is the eighth and is taken. Had index 2
  // been counted again, the search would have stopped at 7 and allocated a new block.
  struct Case {
    const char* name;
    // The threshold applies to the current data block and not to candidates from the map. With 50
    // percent, a block with 300 bytes free is passed over as the current one although 100 would
    // fit, yet it is taken when the map offers it. In the last case it is not offered a second
    // time, so a new block results.
    int8_t fillPercent;
    std::vector<int> blocks;  // F of each open data block from block 1; -1: C = 255
    int current;              // index into blocks of the current data block, -1: none
    int chosen;               // index into blocks, -1: a new data block
  };
  const Case cases[] = {
      {"the eighth candidate has room", 0, {50, 50, 50, 50, 50, 50, 50, 500, 500}, -1, 7},
      {"eight candidates too full: a new block, the ninth is not tried",
       0,
       {50, 50, 50, 50, 50, 50, 50, 50, 500},
       -1,
       -1},
      {"the current data block is tried first and not counted again",
       0,
       {50, 50, 50, 50, 50, 50, 50, 50, 500},
       2,
       8},
      {"a block with 255 slots takes no record, whatever its room", 0, {-1, 500}, -1, 1},
      {"a candidate below the fill threshold still takes the record", 50, {300}, -1, 0},
      {"a current data block below the fill threshold is not used", 50, {300}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLayout layout = BlockedLayout();
    layout.fillPercent = c.fillPercent;
    KeyedFileBuilder builder(layout);
    std::vector<uint32_t> addresses;
    for (int free : c.blocks) {
      uint32_t address;
      if (free < 0) {
        // A block that already has 255 slots, the most a one-byte count can hold. It has to be
        // refused for its count, not for its room.
        address = builder.addDataBlock(std::vector<fixture::Slot>(255));
      } else {
        address = AddDataBlock(builder, free);
      }
      // Marks the block open whatever its room, so that each one is offered as a candidate and the
      // count of eight is reached as the case describes.
      builder.setMapEntry(address, MAP_DATA_OPEN);
      addresses.push_back(address);
    }
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    if (c.current >= 0)
      file.handle->currentDataBlock =
          static_cast<int32_t>(addresses[static_cast<size_t>(c.current)]);
    // The data blocks take numbers 1 to n behind the map block, so a new one is block n + 1: with
    // nine blocks built it is block 10.
    const uint32_t expected =
        c.chosen >= 0 ? addresses[static_cast<size_t>(c.chosen)] : Block(1 + addresses.size());
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         CacheBuffer* block = Space_FindDataBlock(h, kNeed);
                         EXPECT_EQ(block->address, static_cast<int32_t>(expected));
                       }),
              0);
    if (c.chosen < 0) {
      // A new data block: no slots, all its data area free.
      Bytes onDisk = ReadAt(file.path, fixture::Block_Place(B, expected).offset, B);
      // Space_AllocBlock leaves everything behind the address zero, and Space_FindDataBlock then
      // stores the free count in bytes 6 and 7. For an empty block that is 1024 - 8 = 1016, the
      // block without its 8-byte head.
      Bytes image = TypedBlock(expected, BLOCK_DATA);
      fixture::Bytes f = fixture::Be16(B - 8);
      std::copy(f.begin(), f.end(), image.begin() + 6);
      EXPECT_EQ(onDisk, image);
      EXPECT_EQ(ReadAt(file.path, 512 + 6 + (expected - 512) / B, 1), Bytes{MAP_DATA_OPEN});
    }
    ExpectMapsAgree(file.path);
  }
}

TEST_F(SpaceTest, FindDataBlockMovesTheDataSpaceHintOnlyPastEmptyGroups) {
  // Both cases search from group 0 and find the block with 500 bytes free in group 1. The hint may
  // pass group 0 only when it has no open data block. A block with 50 bytes free is too full for a
  // need of 100 but could still take a need of 40, and a hint moved past it would hide it from
  // that search.
  struct Case {
    const char* name;
    bool tooFullInGroup0;
    uint32_t hintAfter;
  };
  const Case cases[] = {
      {"a group without open data blocks is passed: the hint moves", false, Group(1)},
      {"after a candidate too full the hint stays", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    if (c.tooFullInGroup0) AddDataBlock(builder, 50);
    FillGroup(builder);
    AddTyped(builder, BLOCK_KEY);
    const uint32_t roomy = AddDataBlock(builder, 500);
    OpenFile file(builder);
    ASSERT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         EXPECT_EQ(Space_FindDataBlock(h, 100)->address,
                                   static_cast<int32_t>(roomy));
                       }),
              0);
    EXPECT_EQ(DiskWord(file.path, HDR_DATA_HINT), c.hintAfter);
  }

  // No open data block at all: a new one from free space, and the data-space
  // hint comes down to its group.
  KeyedFileBuilder builder(BlockedLayout());
  AddTyped(builder, BLOCK_KEY);
  // The one free block lies between two key blocks, so the new data block must come from there and
  // not from the end of the file.
  const uint32_t free = builder.addFreeBlock();
  AddTyped(builder, BLOCK_KEY);
  OpenFile file(builder);
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       EXPECT_EQ(Space_FindDataBlock(h, 100)->address, static_cast<int32_t>(free));
                     }),
            0);
  EXPECT_EQ(DiskWord(file.path, HDR_DATA_HINT), Group(0));
  ExpectMapsAgree(file.path);
}

TEST_F(SpaceTest, FindDataBlockRefusesWhatCannotFit) {
  // The first case asks for 1017 bytes where an empty data block offers 1016. It has to be refused
  // at once, because a search would allocate new blocks without ever finding enough room.
  struct Case {
    const char* name;
    std::function<uint32_t(KeyedFileBuilder&)> build;  // returns the current data block or 0
    int32_t need;
    int32_t error;
    uint32_t cached = 0;  // a block fetched before the search
  };
  const Case cases[] = {
      {"more than a new data block holds", [](KeyedFileBuilder&) { return 0u; }, B - 7,
       LQF_ERR_RECORD_SIZE},
      {"an open map entry over a key block",
       [](KeyedFileBuilder& b) {
         // The map promises an open data block where a key block lies. The type check on the fetch
         // is what keeps a record from being written over keys.
         b.setMapEntry(AddTyped(b, BLOCK_KEY), MAP_DATA_OPEN);
         return 0u;
       },
       100, LQF_ERR_KEY_ADDRESS},
      {"an open map entry over a key block already in the cache",
       [](KeyedFileBuilder& b) {
         b.setMapEntry(AddTyped(b, BLOCK_KEY), MAP_DATA_OPEN);
         return 0u;
       },
       100, LQF_ERR_KEY_ADDRESS, Block(1)},
      {"a candidate whose free count runs past the block",
       [](KeyedFileBuilder& b) {
         uint32_t data = AddDataBlock(b, 500);
         // A free count of 1024 is more than the 1016 an empty block can have. Trusting it would
         // put the record's position outside the block, so the count is checked before it is used,
         // both for a candidate from the map and, in the next case, for the current data block.
         Bytes f = fixture::Be16(B);
         std::copy(f.begin(), f.end(), b.block(data).begin() + 6);
         b.setMapEntry(data, MAP_DATA_OPEN);
         return 0u;
       },
       100, LQF_ERR_OFFSET},
      {"a current data block whose free count runs past the block",
       [](KeyedFileBuilder& b) {
         uint32_t data = AddDataBlock(b, 500);
         Bytes f = fixture::Be16(B);
         std::copy(f.begin(), f.end(), b.block(data).begin() + 6);
         return data;
       },
       100, LQF_ERR_OFFSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(BlockedLayout());
    const uint32_t current = c.build(builder);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    // A value of 0 means that there is no current data block, so the search goes straight to the
    // map.
    file.handle->currentDataBlock = static_cast<int32_t>(current);
    EXPECT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         if (c.cached != 0)
                           Cache_Fetch(h, static_cast<int32_t>(c.cached), FETCH_ANY);
                         Space_FindDataBlock(h, c.need);
                       }),
              c.error);
  }
}

// ---- Fixed format -----------------------------------------------------------

TEST_F(SpaceTest, FixedAllocBlockAlignsTheEndAndKeepsTheWholeSlotsSkipped) {
  struct Stub {
    uint32_t at;
    uint32_t next;
  };
  // Blocks in the fixed format start at multiples of 512, so the end address is rounded up first
  // and the whole 100-byte slots in the gap are kept for records. From 1100 to 1536 there are 436
  // bytes: slots at 1100, 1200, 1300 and 1400, with 36 bytes left over. Each stub links to the one
  // before it, which makes the highest slot the new head, and the lowest links to the old head or
  // to 0.
  struct Case {
    const char* name;
    uint32_t end;
    std::vector<uint32_t> chain;  // deleted-record chain before
    int32_t error;
    std::vector<Stub> stubs;  // written for alignment
    uint32_t headAfter;
    uint32_t block = 1024;  // where the key block goes
  };
  const Case cases[] = {
      {"1000: the 24 bytes skipped hold no slot", 1000, {}, 0, {}, 0},
      {"800: slots at 800 and 900 join the chain", 800, {}, 0, {{800, 0}, {900, 800}}, 900},
      {"924: exactly one slot fits", 924, {}, 0, {{924, 0}}, 924},
      {"1024: already aligned", 1024, {}, 0, {}, 0},
      {"1100: to a multiple of 512, not of the block size",
       1100,
       {},
       0,
       {{1100, 0}, {1200, 1100}, {1300, 1200}, {1400, 1300}},
       1400,
       1536},
      {"800 with a deleted slot at 600: the stubs link to it",
       800,
       {600},
       0,
       {{800, 600}, {900, 800}},
       900},
      {"past 0x7FFF0000 after alignment: file full", 0x7FFF0001u, {}, LQF_ERR_FULL, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(FixedLayout());
    builder.setDeletedChain(c.chain);
    // Set after the chain so that the end address of the case is the one written, whatever the
    // builder worked out before.
    builder.header().endAddress = c.end;
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    ASSERT_EQ(file.handle->recordImageSize, R);
    EXPECT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         CacheBuffer* block = Space_AllocBlock(h, BLOCK_KEY);
                         EXPECT_EQ(block->address, static_cast<int32_t>(c.block));
                       }),
              c.error);
    const Bytes header = ReadAt(file.path, 0, kHeaderSize);
    if (c.error != 0) {
      // The limit is tested on the rounded address: 0x7FFF0001 rounds up past 0x7FFF0000, and the
      // header keeps the old end.
      EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), c.end);
      continue;
    }
    EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), c.block + B);
    // In the fixed format this header word is the head of the deleted-record chain, and
    // HDR_FREE_HINT is the head of the free-block chain. The blocked format uses the same two
    // words for its map hints.
    EXPECT_EQ(fixture::Get32(header, HDR_DATA_HINT), c.headAfter);
    EXPECT_EQ(ReadAt(file.path, c.block, B), TypedBlock(c.block, BLOCK_KEY));
    for (const Stub& s : c.stubs)
      EXPECT_EQ(ReadAt(file.path, s.at, 5), fixture::DeletedStub(s.next));
    // A gap too small for a slot is not left undefined: from 1000 to 1024 the file must hold 24
    // zero bytes.
    if (c.stubs.empty() && c.end < c.block) {
      EXPECT_EQ(ReadAt(file.path, c.end, c.block - c.end), Bytes(c.block - c.end, 0));
    }
  }
}

TEST_F(SpaceTest, FixedFreeBlockChain) {
  // Taking the head and giving it back.
  KeyedFileBuilder builder(FixedLayout());
  builder.setFreeBlockChain({1536, 2560});
  OpenFile file(builder);
  ASSERT_EQ(InPeriod(file,
                     [](FileHandle* h) {
                       CacheBuffer* block = Space_AllocBlock(h, BLOCK_KEY);
                       // The first block of the chain is handed out and its successor, 2560,
                       // becomes the head. The link in bytes 6 to 9 is cleared on the way, or it
                       // would stay behind as content of the new key block.
                       EXPECT_EQ(block->address, 1536);
                       EXPECT_EQ(Bytes_Get32(block->image.data() + 6), 0u);
                     }),
            0);
  EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), 2560u);
  EXPECT_EQ(ReadAt(file.path, 1536, B), TypedBlock(1536, BLOCK_KEY));
  ASSERT_EQ(
      InPeriod(file, [](FileHandle* h) { Space_FreeBlock(h, Cache_Fetch(h, 1536, BLOCK_KEY)); }),
      0);
  EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), 1536u);
  // Freeing puts the block back in front, linked to the head of that moment, so the chain is again
  // 1536, 2560.
  EXPECT_EQ(ReadAt(file.path, 1536, B), fixture::FreeBlock_Image(1536, B, 2560));

  // Damaged chains.
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&)> build;
    int32_t error;
  };
  const Case cases[] = {
      {"a free block that links to itself",
       [](KeyedFileBuilder& b) {
         b.setFreeBlockChain({1536});
         // The link follows the 6-byte head of the free block. Following it would hand out block
         // 1536 a second time while it is in use.
         b.place(1536 + 6, fixture::Be32(1536));
       },
       LQF_ERR_BAD_ADDRESS},
      {"a head past the end of the file",
       [](KeyedFileBuilder& b) {
         b.setFreeBlockChain({1536});
         b.header().freeBlockHint = 9728;
       },
       LQF_ERR_BAD_ADDRESS},
      {"a head inside the header area",
       [](KeyedFileBuilder& b) {
         b.setFreeBlockChain({1536});
         b.header().freeBlockHint = 256;
       },
       LQF_ERR_BAD_ADDRESS},
      {"a head where no block lies",
       [](KeyedFileBuilder& b) {
         b.setFreeBlockChain({1536});
         b.header().freeBlockHint = 1100;
       },
       LQF_ERR_KEY_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder damaged(FixedLayout());
    c.build(damaged);
    OpenFile broken(damaged);
    ASSERT_NE(broken.handle, nullptr);
    EXPECT_EQ(InPeriod(broken, [](FileHandle* h) { Space_AllocBlock(h, BLOCK_KEY); }), c.error);
  }
}

TEST_F(SpaceTest, TakeRecordSlot) {
  // The grid starts behind the key block at 512, so slot 0 is at 1536, slot 1 at 1636 and slot 3
  // at 1836. New slots keep to this grid even when the end address does not.
  const uint32_t slot0 = 512 + B;  // the grid 512 + B + k*R
  auto slot = [&](int k) { return slot0 + static_cast<uint32_t>(k * R); };
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&)> build;
    std::optional<Fault> fault;  // injected once the period has begun
    int32_t error;
    uint32_t slot;
    uint32_t headAfter, endAfter;
  };
  // Records at slots 0 to 3 of the grid, a key block at 512 in front of them.
  auto records = [&](KeyedFileBuilder& b, int count) {
    // The key block takes the place at 512, so the file does not count as empty and the call under
    // test does not set a block aside there. That path has a test of its own below.
    b.placeKeyBlock(512, 0, {fixture::EndEntry()});
    for (int k = 0; k < count; ++k) {
      fixture::StoredRecord record;
      record.keyArea = Bytes(K, static_cast<uint8_t>('a' + k));
      b.placeRecord(slot(k), record);
    }
    b.header().recordCount = static_cast<uint32_t>(count);
    b.header().keyRoots[0] = 512;
  };
  const Case cases[] = {
      {"the head of the deleted-record chain",
       [&](KeyedFileBuilder& b) {
         records(b, 4);
         b.setDeletedChain({slot(1), slot(3)});
       },
       {},
       0,
       slot(1),
       slot(3),
       slot(4)},
      {"the last deleted slot empties the chain",
       [&](KeyedFileBuilder& b) {
         records(b, 4);
         b.setDeletedChain({slot(3)});
       },
       {},
       0,
       slot(3),
       0,
       slot(4)},
      {"no deleted slot: the next slot of the grid",
       [&](KeyedFileBuilder& b) { records(b, 3); },
       {},
       0,
       slot(3),
       0,
       slot(4)},
      {"an end address off the grid: the next grid position",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         // The end address becomes 1843. The next grid position is slot 4 at 1936, which leaves
         // the 93 bytes between unused, and the new end is 2036.
         b.header().endAddress = slot(3) + 7;
       },
       {},
       0,
       slot(4),
       0,
       slot(5)},
      {"a new slot that would pass 0x7FFF0000",
       [&](KeyedFileBuilder& b) {
         records(b, 1);
         b.header().endAddress = 0x7FFF0000u - 50;
       },
       {},
       LQF_ERR_FULL,
       0,
       0,
       0},
      {"a stub whose first byte is not 0xFF",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         // The head points at a live record whose first byte is the key byte 'b'. Without the
         // check of the 0xFF mark, the record would be handed out and overwritten.
         b.header().dataSpaceHint = slot(1);
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a stub whose link is positive",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(1)});
         // Puts a plain positive address into the link field behind the mark byte. Links in a
         // valid stub are stored in another form, so this one is refused although slot 2 is a real
         // slot.
         b.place(slot(1) + 1, fixture::Be32(slot(2)));
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a stub that links to itself",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(1)});
         b.place(slot(1), fixture::DeletedStub(slot(1)));
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a stub that links past the end address",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(1)});
         b.place(slot(1), fixture::DeletedStub(slot(40)));
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a head past the end address, on a stub",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(5)});
         // The stub at slot 5 is well formed, so nothing but the comparison of the head with the
         // end address can refuse it.
         b.header().endAddress = slot(3);
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a head inside the header area, on the descriptor table's 0xFF end entry",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         // The byte there is 0xFF and would pass for the mark of a stub. The head's address has to
         // be checked as well, or a record would be written into the header.
         b.header().dataSpaceHint = HDR_DESCRIPTORS + 4;
       },
       {},
       LQF_ERR_CHAIN,
       0,
       0,
       0},
      {"a stub read short",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(1)});
       },
       Fault::ShortRead, LQF_ERR_CHAIN, 0, 0, 0},
      {"a stub whose offset cannot be reached",
       [&](KeyedFileBuilder& b) {
         records(b, 3);
         b.setDeletedChain({slot(1)});
       },
       Fault::SeekFailure, LQF_ERR_SEEK, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(FixedLayout());
    c.build(builder);
    OpenFile file(builder);
    ASSERT_NE(file.handle, nullptr);
    const Bytes before = ReadAt(file.path, 0, kHeaderSize);
    int32_t taken = 0;
    EXPECT_EQ(InPeriod(file,
                       [&](FileHandle* h) {
                         // Injected after the lock has been taken, so that the fault meets the
                         // read of the stub and not the reads done for the lock.
                         if (c.fault) Fault_Inject(*c.fault);
                         taken = Space_TakeRecordSlot(h);
                       }),
              c.error);
    Fault_Clear();
    const Bytes header = ReadAt(file.path, 0, kHeaderSize);
    if (c.error != 0) {
      EXPECT_EQ(header, before);  // refused before any change
      continue;
    }
    EXPECT_EQ(taken, static_cast<int32_t>(c.slot));
    EXPECT_EQ(fixture::Get32(header, HDR_DATA_HINT), c.headAfter);
    EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), c.endAfter);
    // Taking a slot leaves the free-block chain alone here because the file already has its key
    // block.
    EXPECT_EQ(fixture::Get32(header, HDR_FREE_HINT), 0u);
  }
}

// The first record of an empty file is not placed at 512. A block is reserved there for the first
// key and put on the free-block chain, and the record goes behind it at 1536, which brings the end
// to 1636. The next key block then comes from the chain and leaves it empty.
TEST_F(SpaceTest, FirstRecordOfAnEmptyFixedFileLandsAfterAFreeKeyBlock) {
  KeyedFileBuilder builder(FixedLayout());
  OpenFile file(builder);
  ASSERT_EQ(ImageWord(file.handle, HDR_END_ADDRESS), 512u);
  int32_t taken = 0;
  ASSERT_EQ(InPeriod(file, [&](FileHandle* h) { taken = Space_TakeRecordSlot(h); }), 0);
  EXPECT_EQ(taken, 512 + B);
  const Bytes header = ReadAt(file.path, 0, kHeaderSize);
  EXPECT_EQ(fixture::Get32(header, HDR_END_ADDRESS), static_cast<uint32_t>(512 + B + R));
  EXPECT_EQ(fixture::Get32(header, HDR_DATA_HINT), 0u);
  // The key block at 512 waits on the free-block chain for the first key.
  EXPECT_EQ(fixture::Get32(header, HDR_FREE_HINT), 512u);
  EXPECT_EQ(ReadAt(file.path, 512, B), fixture::FreeBlock_Image(512, B, 0));
  ASSERT_EQ(
      InPeriod(file,
               [](FileHandle* h) { EXPECT_EQ(Space_AllocBlock(h, BLOCK_KEY)->address, 512); }),
      0);
  EXPECT_EQ(DiskWord(file.path, HDR_FREE_HINT), 0u);
}

TEST_F(SpaceTest, ReleaseRecordSlotPutsAStubAtTheHeadOfTheChain) {
  const uint32_t slot0 = 512 + B;
  auto slot = [&](int k) { return slot0 + static_cast<uint32_t>(k * R); };
  // Builds the same file on every call. The error cases each need an undamaged one, and the
  // comparison at the end uses another build for the bytes the slot had before.
  auto build = [&] {
    KeyedFileBuilder builder(FixedLayout());
    builder.placeKeyBlock(512, 0, {fixture::EndEntry()});
    for (int k = 0; k < 3; ++k) {
      fixture::StoredRecord record;
      record.keyArea = Bytes(K, static_cast<uint8_t>('a' + k));
      builder.placeRecord(slot(k), record);
    }
    builder.header().recordCount = 3;
    return builder;
  };

  OpenFile file(build());
  const uint32_t counter = DiskCounter(file.path);
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       // Slot 1 goes first and slot 0 second, so the chain reads slot 0, slot 1,
                       // end. Taking slots then gives slot 0 and slot 1 back, and with the chain
                       // empty the third comes from the end of the file, slot 3.
                       Space_ReleaseRecordSlot(h, static_cast<int32_t>(slot(1)));
                       // The change counter reached the file before the stub.
                       EXPECT_EQ(DiskCounter(file.path), counter + 1);
                       Space_ReleaseRecordSlot(h, static_cast<int32_t>(slot(0)));
                     }),
            0);
  EXPECT_EQ(DiskWord(file.path, HDR_DATA_HINT), slot(0));
  EXPECT_EQ(ReadAt(file.path, slot(0), 5), fixture::DeletedStub(slot(1)));
  EXPECT_EQ(ReadAt(file.path, slot(1), 5), fixture::DeletedStub(0));
  // The rest of a released slot keeps its old bytes.
  EXPECT_EQ(ReadAt(file.path, slot(1) + 5, 4), Bytes(4, 'b'));
  // Taken again in the order released last, first.
  ASSERT_EQ(InPeriod(file,
                     [&](FileHandle* h) {
                       EXPECT_EQ(Space_TakeRecordSlot(h), static_cast<int32_t>(slot(0)));
                       EXPECT_EQ(Space_TakeRecordSlot(h), static_cast<int32_t>(slot(1)));
                       EXPECT_EQ(Space_TakeRecordSlot(h), static_cast<int32_t>(slot(3)));
                     }),
            0);

  struct Case {
    const char* name;
    uint32_t address;
    std::optional<Fault> fault;
    // How many operations of the faulty kind pass before the fault strikes. A short write skips 3,
    // the two journal writes and the header write, and so hits the stub. A failing seek skips 4,
    // because the journal's read of the slot also needs a seek. A write added before the stub's
    // means raising both numbers.
    int skip;       // the slot's read for the journal, the journal's two writes (its images, then
                    // their count) and the header's write
    int32_t flags;  // open flags
    int32_t error;
  };
  const Case cases[] = {
      {"an address inside the header area", 300, {}, 0, 0, LQF_ERR_BAD_ADDRESS},
      {"a slot not whole below the end address", slot(2) + 1, {}, 0, 0, LQF_ERR_BAD_ADDRESS},
      {"the stub written short", slot(1), Fault::ShortWrite, 3, 0, LQF_ERR_EOF},
      {"the slot's offset cannot be reached", slot(1), Fault::SeekFailure, 4, 0, LQF_ERR_SEEK},
      {"the write refused", slot(1), {}, 0, LQF_OPEN_READ_ONLY, LQF_ERR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile broken(build(), c.flags);
    ASSERT_NE(broken.handle, nullptr);
    const uint32_t before = DiskCounter(broken.path);
    EXPECT_EQ(InPeriod(broken,
                       [&](FileHandle* h) {
                         if (c.fault) Fault_Inject(*c.fault, c.skip);
                         // A read-only handle cannot write the header: as if
                         // it had been written already in this period.
                         if (c.flags != 0) h->headerTouched = 1;
                         Space_ReleaseRecordSlot(h, static_cast<int32_t>(c.address));
                       }),
              c.error);
    Fault_Clear();
    // The head is still 0 in these cases: a slot whose stub could not be written must not be on
    // the chain.
    EXPECT_EQ(DiskWord(broken.path, HDR_DATA_HINT), 0u);
    // A stub write that failed came after the change counter was advanced;
    // taking the period back moved it once more, so that every handle that
    // read meanwhile reads again. The slot is as it was.
    if (c.fault) {
      EXPECT_EQ(DiskCounter(broken.path), before + 2);
      // The slot is compared over its full 100 bytes, because a short write may have changed a few
      // of them before it failed.
      const Bytes whole = build().fileBytes();
      EXPECT_EQ(ReadAt(broken.path, slot(1), R),
                Bytes(whole.begin() + slot(1), whole.begin() + slot(1) + R));
    }
  }
}

TEST_F(SpaceTest, OperationsOfTheOtherFormatAreRefused) {
  // The two formats give the same header words different meanings, a map hint in one and a chain
  // head in the other. An operation run on the wrong format would misread them, so it is refused
  // with LQF_ERR_FUNCTION.
  KeyedFileBuilder blocked(BlockedLayout());
  OpenFile blockedFile(blocked);
  EXPECT_EQ(InPeriod(blockedFile, [](FileHandle* h) { Space_TakeRecordSlot(h); }),
            LQF_ERR_FUNCTION);
  EXPECT_EQ(InPeriod(blockedFile, [](FileHandle* h) { Space_ReleaseRecordSlot(h, 1536); }),
            LQF_ERR_FUNCTION);
  KeyedFileBuilder fixed(FixedLayout());
  // A real key block at 512 lets the Cache_Fetch below succeed, so the error comes from
  // Space_SetMapEntry itself.
  fixed.placeKeyBlock(512, 0, {fixture::EndEntry()});
  OpenFile fixedFile(fixed);
  EXPECT_EQ(InPeriod(fixedFile, [](FileHandle* h) { Space_FindDataBlock(h, 100); }),
            LQF_ERR_FUNCTION);
  EXPECT_EQ(InPeriod(fixedFile,
                     [](FileHandle* h) {
                       Space_SetMapEntry(h, Cache_Fetch(h, 512, BLOCK_KEY), MAP_FREE);
                     }),
            LQF_ERR_FUNCTION);
}

}  // namespace
