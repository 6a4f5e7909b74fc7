// cache_test.cpp - the block cache: address mapping, checks on every read,
// new blocks at the end address, least-recently-used eviction and stamp
// renumbering, write-back (also enciphered), and segment files.
#include "storage/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyedfile/segments.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "support/faults.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;

constexpr int B = 1024;

// A blocked file of `count` blocks without a map block: block i (0-based) is
// at address 512 + i*B; blocks are key blocks unless `types` says otherwise.
struct BlockFile {
  TempDir dir;
  std::string path;
  int32_t value = -1;
  FileHandle* handle = nullptr;

  explicit BlockFile(int count, std::vector<uint8_t> types = {}, bool blocked = true,
                     bool exclusive = false) {
    HeaderLayout layout;
    layout.blocked = blocked;
    layout.segments = {{.length = 8}};
    KeyedFileBuilder builder(layout);
    builder.setAutoMapBlocks(false);
    for (int i = 0; i < count; ++i) {
      uint8_t type = i < static_cast<int>(types.size()) ? types[static_cast<size_t>(i)] : 0xFE;
      uint32_t address = 512 + static_cast<uint32_t>(i) * B;
      Bytes image(B, 0);
      image[0] = type;
      Bytes self = fixture::Be32(address);
      std::copy(self.begin(), self.end(), image.begin() + 1);
      image[5] = static_cast<uint8_t>(i);  // something to recognise the block by
      if (blocked)
        builder.addBlock(image);
      else
        builder.place(address, image);
    }
    path = dir.File("blocks.dat");
    builder.write(path);
    value = LQF_openEx(path.c_str(), nullptr, 0, exclusive ? LQF_OPEN_EXCLUSIVE : 0);
    handle = HandleOf(value);
  }
  // An exclusive handle's cache of 8 buffers, as a shared handle has: small
  // enough that blocks leave it all the time and share slots of its index.
  void SmallCache() {
    Cache_Free(handle);
    Cache_Setup(handle, 8, 8);
  }
  ~BlockFile() { LQF_close(value); }
  static int32_t Address(int i) { return 512 + i * B; }
  int32_t EndAddress() const {
    return static_cast<int32_t>(Bytes_Get32(&handle->headerImage[HDR_END_ADDRESS]));
  }
};

// A header-lock period of the handle held for the length of a test that
// changes blocks, as every call of the library holds one around its changes.
// A raise inside RaisedBy takes nothing back: no handle is current there.
struct Period {
  FileHandle* handle;
  explicit Period(FileHandle* h) : handle(h) {
    EXPECT_EQ(RaisedBy([&] { Header_Lock(handle); }), 0);
  }
  ~Period() {
    EXPECT_EQ(RaisedBy([&] { Header_Unlock(handle); }), 0);
  }
  Period(const Period&) = delete;
  Period& operator=(const Period&) = delete;
};

TEST(CacheMapping, AddressToSegmentAndOffset) {
  FileHandle handle;
  handle.kind = HandleKind::KeyedBlocked;
  handle.blockSize = 1024;
  handle.blockDataSize = 1018;
  BlockLocation where = Cache_Locate(&handle, 512 + 5 * 1024 + 2 * 256 + 7);
  EXPECT_EQ(where.segment, 2);
  EXPECT_EQ(where.offset, 512 + 5 * 1024);
  handle.blockSize = 4096;
  handle.blockDataSize = 4090;
  where = Cache_Locate(&handle, 512 + 8192 + 768);
  EXPECT_EQ(where.segment, 3);
  EXPECT_EQ(where.offset, 512 + 2 * 4096);
  handle.kind = HandleKind::KeyedFixed;  // a plain offset
  handle.blockDataSize = 0;
  where = Cache_Locate(&handle, 700);
  EXPECT_EQ(where.segment, 0);
  EXPECT_EQ(where.offset, 700);
}

TEST(CacheFetch, ChecksOnRead) {
  BlockFile file(3, {0xFE, 0x80, 0xFC});
  ASSERT_NE(file.handle, nullptr);
  FileHandle* h = file.handle;
  struct Case {
    const char* name;
    int32_t address;
    int type;
    int32_t error;
  };
  const Case cases[] = {
      {"address 0, any type", 0, FETCH_ANY, LQF_ERR_BAD_ADDRESS},
      {"address 0, free", 0, BLOCK_FREE, LQF_ERR_BAD_ADDRESS},
      {"key block as key", BlockFile::Address(0), BLOCK_KEY, 0},
      {"data block as key", BlockFile::Address(1), BLOCK_KEY, LQF_ERR_KEY_ADDRESS},
      {"key block taken as free (blocked format)", BlockFile::Address(0), BLOCK_FREE, 0},
      {"map block as free", BlockFile::Address(2), BLOCK_FREE, LQF_ERR_KEY_ADDRESS},
      {"segment above the highest", BlockFile::Address(0) + 256, FETCH_ANY, LQF_ERR_SEGMENT},
      {"past the end", BlockFile::Address(9), FETCH_ANY, LQF_ERR_KEY_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache_Invalidate(h);
    EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, c.address, c.type); }), c.error);
  }
  // A block already cached is returned without a type check.
  Cache_Invalidate(h);
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(1), BLOCK_DATA); }), 0);
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(1), BLOCK_KEY); }), 0);
  // No segment file was created by the refused fetch.
  EXPECT_FALSE(std::filesystem::exists(file.path + ".001"));
}

TEST(CacheFetch, FixedFormatTakesKeyBlockAsFreeOnlyAtChainHead) {
  BlockFile file(2, {0xFE, 0xFE}, /*blocked=*/false);
  FileHandle* h = file.handle;
  Bytes_Put32(&h->headerImage[HDR_FREE_HINT], static_cast<uint32_t>(BlockFile::Address(1)));
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(0), BLOCK_FREE); }),
            LQF_ERR_KEY_ADDRESS);
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(1), BLOCK_FREE); }), 0);
}

TEST(CacheFetch, EndAddress) {
  BlockFile file(2);
  FileHandle* h = file.handle;
  const Period period(h);
  int32_t end = file.EndAddress();
  ASSERT_EQ(end, BlockFile::Address(2));
  // Reading at the end address: end of file only in physical order with any type.
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, end, FETCH_ANY); }), LQF_ERR_KEY_READ);
  h->stateFlags |= PHYSICAL_ORDER;
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, end, FETCH_ANY); }), LQF_ERR_EOF);
  EXPECT_EQ(RaisedBy([&] { Cache_Fetch(h, end, BLOCK_KEY); }), LQF_ERR_KEY_READ);
  h->stateFlags &= static_cast<uint16_t>(~PHYSICAL_ORDER);

  // With the free type it creates the block on disk at once.
  CacheBuffer* created = nullptr;
  ASSERT_EQ(RaisedBy([&] { created = Cache_Fetch(h, end, BLOCK_FREE); }), 0);
  EXPECT_EQ(created->dirty, 1);
  EXPECT_EQ(file.EndAddress(), end + B);
  EXPECT_TRUE(h->stateFlags & HEADER_CHANGED);
  Bytes onDisk = ReadFileBytes(file.path, static_cast<size_t>(end), B);
  Bytes expected(B, 0);
  Bytes self = fixture::Be32(static_cast<uint32_t>(end));
  std::copy(self.begin(), self.end(), expected.begin() + 1);
  EXPECT_EQ(onDisk, expected);
  h->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  created->dirty = 0;
}

TEST(CacheEviction, LeastRecentlyUsedGoesFirst) {
  BlockFile file(12);
  FileHandle* h = file.handle;
  ASSERT_EQ(h->cache->bufferCount, 8);
  // Fill the eight buffers with blocks 0..7, then use block 0 again.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), 1); }), 0);
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(0), 1); }), 0);
  // Block 1 is now the least recently used, then block 2.
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(8), 1); }), 0);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(1)), nullptr);
  EXPECT_NE(Cache_Peek(h, BlockFile::Address(0)), nullptr);
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(9), 1); }), 0);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(2)), nullptr);
  for (int i : {0, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_NE(Cache_Peek(h, BlockFile::Address(i)), nullptr) << i;
  // The last eight distinct blocks fetched are all resident.
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(9))->image[5], 9);
}

// Both kinds of cache keep the blocks used last: a shared handle's list and
// an exclusive handle's index. After every fetch (some of them hits, now and
// then with the cache emptied) the last 8 distinct blocks are found, holding
// their own images, and no other block is; a hit reads nothing.
TEST(CacheEviction, TheLastBlocksUsedStayWhateverTheHandle) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    constexpr int kBlocks = 40;
    BlockFile file(kBlocks, {}, true, exclusive);
    FileHandle* h = file.handle;
    if (exclusive) {
      ASSERT_EQ(h->cache->bufferCount, 8);
      ASSERT_GE(h->cache->bufferLimit, kExclusiveCacheBytes / B);
      file.SmallCache();
    }
    ASSERT_EQ(h->cache->bufferCount, 8);
    std::mt19937 random(11);
    std::deque<int> used;  // the model: most recently used first
    for (int step = 0; step < 3000; ++step) {
      if (step % 700 == 699) {
        Cache_Invalidate(h);
        used.clear();
      }
      // Half of the fetches go to blocks used lately.
      const int i = random() % 2 == 0 && !used.empty() ? used[random() % used.size()]
                                                       : static_cast<int>(random() % kBlocks);
      const bool resident = std::find(used.begin(), used.end(), i) != used.end();
      const int64_t reads = Fault_CallCounts().reads;
      CacheBuffer* got = nullptr;
      ASSERT_EQ(RaisedBy([&] { got = Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); }), 0);
      ASSERT_EQ(got->address, BlockFile::Address(i));
      ASSERT_EQ(got->image[5], i);
      if (resident) {
        ASSERT_EQ(Fault_CallCounts().reads, reads) << "step " << step;
      }
      std::erase(used, i);
      used.push_front(i);
      if (used.size() > 8) used.pop_back();
      for (int b = 0; b < kBlocks; ++b) {
        const CacheBuffer* peeked = Cache_Peek(h, BlockFile::Address(b));
        const bool expected = std::find(used.begin(), used.end(), b) != used.end();
        ASSERT_EQ(peeked != nullptr, expected) << "step " << step << ", block " << b;
        if (peeked != nullptr) {
          ASSERT_EQ(peeked->image[5], b);
        }
      }
    }
  }
}

// An exclusive handle's cache doubles at the start of a call once it has
// evicted as many blocks as it has buffers, up to its limit, and never in the
// middle of a call. The blocks it holds stay in their buffers, and the blocks
// used last stay cached.
TEST(CacheEviction, AnExclusiveCacheGrowsWithItsUseBetweenCalls) {
  BlockFile file(40, {}, true, true);
  FileHandle* h = file.handle;
  Cache_Free(h);
  Cache_Setup(h, 8, 20);
  std::vector<int32_t> sizes;
  for (int call = 0; call < 6; ++call) {
    Cache_BeginCall(h);
    sizes.push_back(h->cache->bufferCount);
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); }), 0);
    EXPECT_EQ(h->cache->bufferCount, sizes.back());  // not within the call
  }
  EXPECT_EQ(sizes, (std::vector<int32_t>{8, 16, 20, 20, 20, 20}));

  // Grown while holding blocks 20..39: the same buffers hold them after.
  CacheBuffer* held = Cache_Peek(h, BlockFile::Address(39));
  ASSERT_NE(held, nullptr);
  Cache_Free(h);
  Cache_Setup(h, 8, 64);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); }), 0);
  h->cache->evictions = 8;
  held = Cache_Peek(h, BlockFile::Address(7));
  Cache_BeginCall(h);
  ASSERT_EQ(h->cache->bufferCount, 16);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(7)), held);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Cache_Peek(h, BlockFile::Address(i))->image[5], i);
  // The new buffers are taken first: blocks 0..7 stay through 8 more misses.
  for (int i = 8; i < 16; ++i)
    ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); }), 0);
  for (int i = 0; i < 16; ++i) EXPECT_NE(Cache_Peek(h, BlockFile::Address(i)), nullptr) << i;
}

TEST(CacheEviction, RenumberingKeepsTheOrder) {
  BlockFile file(10);
  FileHandle* h = file.handle;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), 1); }), 0);
  // Stamps 1..8 moved up so that the counter stands at 0x7FFFFFFF: the next
  // hit makes it reach 0x80000000.
  ASSERT_EQ(h->cache->useCounter, 8u);
  for (CacheBuffer* b = h->cache->list; b; b = b->next) b->stamp += 0x7FFFFFF7u;
  h->cache->useCounter += 0x7FFFFFF7u;
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(0), 1); }), 0);  // a hit renumbers
  // Renumbered from 1 (block 0, the oldest, became 1 and then took the new
  // stamp 9); blocks 1..7 now hold 2..8.
  EXPECT_EQ(h->cache->useCounter, 9u);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(0))->stamp, 9u);
  for (int i = 1; i < 8; ++i)
    EXPECT_EQ(Cache_Peek(h, BlockFile::Address(i))->stamp, static_cast<uint32_t>(i + 1));
  // The eviction order is unchanged: block 1 goes first, then block 2.
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(8), 1); }), 0);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(1)), nullptr);
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(9), 1); }), 0);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(2)), nullptr);
  EXPECT_NE(Cache_Peek(h, BlockFile::Address(0)), nullptr);
}

TEST(CacheEviction, AnEvictedBlockReturnsWithoutAReadUntilTheFileChanges) {
  BlockFile file(12);
  FileHandle* h = file.handle;
  auto fetch = [&](int i, int type = FETCH_ANY) {
    CacheBuffer* got = nullptr;
    int error = RaisedBy([&] { got = Cache_Fetch(h, BlockFile::Address(i), type); });
    return std::make_pair(error, got);
  };
  for (int i = 0; i <= 8; ++i) ASSERT_EQ(fetch(i).first, 0);  // block 0 left the cache
  ASSERT_EQ(Cache_Peek(h, BlockFile::Address(0)), nullptr);
  int64_t reads = Fault_CallCounts().reads;
  auto [error, block0] = fetch(0);  // evicts block 1
  ASSERT_EQ(error, 0);
  EXPECT_EQ(Fault_CallCounts().reads, reads);
  EXPECT_EQ(block0->image[5], 0);
  EXPECT_EQ(block0->dirty, 0);

  // A block fetched from there is checked as a read one is.
  EXPECT_EQ(fetch(1, BLOCK_DATA).first, LQF_ERR_KEY_ADDRESS);

  // Once the file may have changed under the handle, every block is read.
  ASSERT_EQ(fetch(9).first, 0);  // evicts block 2
  ASSERT_EQ(Cache_Peek(h, BlockFile::Address(2)), nullptr);
  {
    std::fstream disk(file.path, std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(BlockFile::Address(2) + 5);
    disk.put(0x55);
  }
  Cache_Invalidate(h);
  reads = Fault_CallCounts().reads;
  auto [changed, block2] = fetch(2);
  ASSERT_EQ(changed, 0);
  EXPECT_EQ(Fault_CallCounts().reads, reads + 1);
  EXPECT_EQ(block2->image[5], 0x55);
}

TEST(CacheWriteBack, DirtyVictimIsWrittenBeforeItsBufferIsReused) {
  BlockFile file(9);
  FileHandle* h = file.handle;
  const Period period(h);
  CacheBuffer* first = nullptr;
  ASSERT_EQ(RaisedBy([&] { first = Cache_Fetch(h, BlockFile::Address(0), 1); }), 0);
  for (int i = 1; i < 8; ++i)
    ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), 1); }), 0);
  Cache_WillChange(first);
  first->image[100] = 0xAB;
  ASSERT_EQ(RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(8), 1); }), 0);
  EXPECT_EQ(ReadFileBytes(file.path, static_cast<size_t>(BlockFile::Address(0)) + 100, 1),
            Bytes{0xAB});
  EXPECT_EQ(first->address, BlockFile::Address(8));  // the same buffer, reused
  EXPECT_EQ(first->image[5], 8);
  EXPECT_EQ(first->dirty, 0);
  h->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  h->headerTouched = 0;
}

TEST(CacheWriteBack, FailuresLeaveTheBufferDirty) {
  BlockFile file(2);
  FileHandle* h = file.handle;
  const Period period(h);
  CacheBuffer* buffer = nullptr;
  ASSERT_EQ(RaisedBy([&] { buffer = Cache_Fetch(h, BlockFile::Address(0), 1); }), 0);
  Cache_WillChange(buffer);
  buffer->image[1] ^= 0x01;  // the image no longer holds its own address
  EXPECT_EQ(RaisedBy([&] { Cache_WriteBack(buffer); }), LQF_ERR_WRITE);
  EXPECT_EQ(buffer->dirty, 1);
  buffer->image[1] ^= 0x01;
  // The journal's write and the header's pass, the block's is short.
  Fault_Inject(Fault::ShortWrite, 2);
  EXPECT_EQ(RaisedBy([&] { Cache_WriteBack(buffer); }), LQF_ERR_WRITE);
  EXPECT_EQ(buffer->dirty, 1);
  EXPECT_EQ(RaisedBy([&] { Cache_WriteBack(buffer); }), 0);
  EXPECT_EQ(buffer->dirty, 0);
  Fault_Clear();
}

// A byte of the file as stored, read through the handle's own descriptor: an
// exclusive open keeps every other open of the file out (on Windows).
uint8_t StoredByte(const FileHandle* h, int64_t offset) {
  uint8_t byte = 0;
  EXPECT_EQ(Os_ReadAt(h->fileDescriptor, &byte, 1, offset), 1);
  return byte;
}

// An exclusive handle's changed block stays in its buffer until it is the
// least recently used when a block that is not cached comes. A write that
// fails then keeps it there, changed, and leaves the new block out; the next
// miss writes it.
TEST(CacheWriteBack, AnExclusiveHandleKeepsAChangedBlockItCouldNotWrite) {
  BlockFile file(10, {}, true, true);
  file.SmallCache();
  FileHandle* h = file.handle;
  const Period period(h);
  auto fetch = [&](int i) {
    return RaisedBy([&] { Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); });
  };
  CacheBuffer* first = nullptr;
  ASSERT_EQ(RaisedBy([&] { first = Cache_Fetch(h, BlockFile::Address(0), FETCH_ANY); }), 0);
  Cache_WillChange(first);
  first->image[100] = 0xAB;
  for (int i = 1; i < 8; ++i) ASSERT_EQ(fetch(i), 0);
  const int64_t at = int64_t{BlockFile::Address(0)} + 100;
  EXPECT_EQ(StoredByte(h, at), 0);  // nothing written between calls

  Fault_Inject(Fault::NoSpace, 0, true);
  EXPECT_NE(fetch(8), 0);
  Fault_Clear();
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(0)), first);
  EXPECT_EQ(first->dirty, 1);
  EXPECT_EQ(first->image[100], 0xAB);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(8)), nullptr);
  EXPECT_EQ(StoredByte(h, at), 0);

  ASSERT_EQ(fetch(8), 0);
  EXPECT_EQ(StoredByte(h, at), 0xAB);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(0)), nullptr);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(8))->image[5], 8);
}

// An exclusive handle writes its changed blocks in address order, whatever
// order they were changed in. A block that cannot be written stops the
// writing: the blocks before it are written, it and those after it stay
// changed in the cache until a later write.
TEST(CacheWriteBack, AnExclusiveHandleWritesInAddressOrder) {
  BlockFile file(8, {}, true, true);
  file.SmallCache();
  FileHandle* h = file.handle;
  const Period period(h);
  for (int i : {5, 1, 3}) {
    CacheBuffer* buffer = nullptr;
    ASSERT_EQ(RaisedBy([&] { buffer = Cache_Fetch(h, BlockFile::Address(i), FETCH_ANY); }), 0);
    Cache_WillChange(buffer);
    buffer->image[100] = static_cast<uint8_t>(0xA0 + i);
  }
  auto onDisk = [&](int i) { return StoredByte(h, int64_t{BlockFile::Address(i)} + 100); };
  CacheBuffer* third = Cache_Peek(h, BlockFile::Address(3));
  third->image[1] ^= 0x01;  // no longer its own address: its write fails
  EXPECT_EQ(RaisedBy([&] { Cache_WriteAll(h); }), LQF_ERR_WRITE);
  EXPECT_EQ(onDisk(1), 0xA1);
  EXPECT_EQ(onDisk(3), 0);
  EXPECT_EQ(onDisk(5), 0);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(1))->dirty, 0);
  EXPECT_EQ(third->dirty, 1);
  EXPECT_EQ(Cache_Peek(h, BlockFile::Address(5))->dirty, 1);

  third->image[1] ^= 0x01;
  ASSERT_EQ(RaisedBy([&] { Cache_WriteAll(h); }), 0);
  for (int i : {1, 3, 5}) {
    EXPECT_EQ(onDisk(i), 0xA0 + i);
    EXPECT_EQ(Cache_Peek(h, BlockFile::Address(i))->dirty, 0);
  }
}

TEST(CacheWriteBack, EncipheredOnDiskPlainInTheCache) {
  BlockFile file(9);
  FileHandle* h = file.handle;
  const Period period(h);
  // A cipher state set by hand: any permutation with its inverse will do.
  h->cipherTable = static_cast<uint8_t*>(Frame_Alloc(512));
  h->cipherInverse = h->cipherTable + 256;
  for (int x = 0; x < 256; ++x) h->cipherTable[x] = static_cast<uint8_t>((x * 7 + 3) & 0xFF);
  for (int x = 0; x < 256; ++x) h->cipherInverse[h->cipherTable[x]] = static_cast<uint8_t>(x);
  h->cipherState = {1, 2, 3, 4, 5, 6, 7, 8};
  h->cipherMask = 0x5A;
  h->cipherStart = 3;

  CacheBuffer* buffer = nullptr;
  ASSERT_EQ(RaisedBy([&] { buffer = Cache_Fetch(h, BlockFile::Address(0), BLOCK_FREE); }), 0);
  // The file held plain bytes, so what the cache deciphered is not the plain
  // block: make it a known plain image and write it.
  Bytes plain = buffer->image;
  for (size_t i = 5; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 13);
  Cache_WillChange(buffer);
  buffer->image = plain;
  ASSERT_EQ(RaisedBy([&] { Cache_WriteBack(buffer); }), 0);
  EXPECT_EQ(buffer->image, plain);  // the cached image stays plain
  Bytes onDisk = ReadFileBytes(file.path, static_cast<size_t>(BlockFile::Address(0)), B);
  EXPECT_EQ(Bytes(onDisk.begin(), onDisk.begin() + 5), Bytes(plain.begin(), plain.begin() + 5));
  EXPECT_NE(onDisk, plain);
  // Read back through an empty cache: deciphered to the same plain image.
  Cache_Invalidate(h);
  ASSERT_EQ(RaisedBy([&] { buffer = Cache_Fetch(h, BlockFile::Address(0), BLOCK_KEY); }), 0);
  EXPECT_EQ(buffer->image, plain);
  h->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  h->cipherStart = 0;
}

// The same inserts, updates and removes (some of keys that are not there:
// failed calls, taken back) through an exclusive handle whose changes wait in
// its cache: with 8 buffers, evicted and read back all the time, and with its
// own, kept to the close. Reopened shared, both files read the records the
// calls left, as a shared handle's file does, and hold the same bytes but for
// the header's change counter and its check bytes (the counter moves once per
// checkpoint, and a handle whose blocks leave its cache and come back keeps
// more before-images, so that its checkpoints come sooner).
TEST(ExclusiveCache, ChangesReachTheFileWhateverTheCacheHolds) {
  TempDir dir;
  HeaderLayout layout;
  layout.maxDataLength = 120;
  layout.keyAreaLength = 8;
  layout.segments = {{.key = 0, .field = 255, .length = 8}, {.key = 1, .field = 0, .length = 4}};
  const std::string base = dir.File("base.dat");
  KeyedFileBuilder(layout).write(base);

  // Returns the records left, read back through the handle before its close.
  auto run = [&](const std::string& path, int32_t flags, bool smallCache) {
    std::filesystem::copy_file(base, path);
    int32_t h = LQF_openEx(path.c_str(), nullptr, 0, flags);
    EXPECT_GT(h, 0);
    if (smallCache) {
      Cache_Free(HandleOf(h));
      Cache_Setup(HandleOf(h), 8, 8);
    }
    std::mt19937 random(5);
    std::map<std::string, std::string> model;
    for (int step = 0; step < 4000; ++step) {
      char key[9];
      std::snprintf(key, sizeof key, "%08u", static_cast<unsigned>(random() % 2000));
      std::string data(20 + random() % 100, static_cast<char>('a' + random() % 26));
      data[0] = static_cast<char>('A' + random() % 8);  // key 1 repeats
      if (random() % 4 == 0) {
        EXPECT_EQ(LQF_remove(h, key, 8) == 0, model.erase(key) == 1)
            << step << ": " << LQF_geterrno() << " " << LQF_strerr();
      } else {
        EXPECT_EQ(LQF_write(h, data.data(), static_cast<int32_t>(data.size()), key, 8), 0)
            << step << ": " << LQF_strerr();
        model[key] = data;
      }
    }
    EXPECT_EQ(LQF_close(h), 0);
    h = LQF_open(path.c_str());
    std::map<std::string, std::string> records;
    char buffer[256];
    EXPECT_TRUE(LQF_seek(h, "", 0, 1) == 0 || LQF_geterrno() == LQF_ERR_KEY);
    for (int32_t n; (n = LQF_read(h, buffer, sizeof buffer, READ_NEXT)) >= 0;)
      records[std::string(buffer, 8)] = std::string(buffer + 8, static_cast<size_t>(n - 8));
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
    EXPECT_TRUE(records == model);
    EXPECT_EQ(LQF_close(h), 0);
    Bytes bytes = ReadFileBytes(path, 0, std::filesystem::file_size(path));
    std::fill(bytes.begin() + HDR_CHANGE_COUNTER, bytes.begin() + HDR_CHANGE_COUNTER + 4, 0);
    std::fill(bytes.begin() + HDR_CHECK_BYTE_1, bytes.begin() + HDR_CHECK_BYTE_2 + 1, 0);
    return bytes;
  };
  run(dir.File("shared.dat"), 0, false);
  const Bytes small = run(dir.File("small.dat"), LQF_OPEN_EXCLUSIVE, true);
  EXPECT_GT(small.size(), size_t{64} * B);  // far more blocks than 8 buffers
  EXPECT_TRUE(run(dir.File("large.dat"), LQF_OPEN_EXCLUSIVE, false) == small);
}

TEST(Segments, NamesAndOrderKeys) {
  FileHandle handle;
  std::string name = "/data/FILE";
  std::copy(name.begin(), name.end(), handle.path.begin());
  EXPECT_EQ(Segment_Name(&handle, 1), "/data/FILE.001");
  EXPECT_EQ(Segment_Name(&handle, 31), "/data/FILE.031");
  handle.blockSize = 1024;
  EXPECT_EQ(Segment_OrderKey(&handle, 512 + 3 * 1024 + 5), 512u + 3 * 1024 + 5);
  handle.headerImage[HDR_HIGHEST_SEGMENT] = 2;
  uint32_t main = Segment_OrderKey(&handle, 512 + 9 * 1024);
  uint32_t second = Segment_OrderKey(&handle, 512 + 1 * 1024 + 2 * 256);
  EXPECT_LT(main, second);  // any block of segment 2 orders after every block of segment 0
  EXPECT_EQ(second >> 24, 2u);
}

TEST(Segments, CreateOpenAndFollowLinks) {
  TempDir dir;
  HeaderLayout layout;
  layout.segments = {{.length = 8}};
  KeyedFileBuilder builder(layout);
  builder.setAutoMapBlocks(false);
  builder.addFreeBlock(0);
  std::string path = dir.File("main.dat");
  builder.write(path);
  int32_t value = LQF_open(path.c_str());
  FileHandle* h = HandleOf(value);
  ASSERT_NE(h, nullptr);
  int64_t mainLength = static_cast<int64_t>(std::filesystem::file_size(path));

  // Creating segment 1 copies the header area, marked "seg]".
  ASSERT_EQ(RaisedBy([&] { Segment_Create(h, 1); }), 0);
  EXPECT_EQ(h->headerImage[HDR_HIGHEST_SEGMENT], 1);
  EXPECT_EQ(h->sizeLimit, mainLength);
  EXPECT_TRUE(h->stateFlags & HEADER_CHANGED);
  Bytes segmentHeader = ReadFileBytes(path + ".001", 0, 512);
  Bytes mainHeader = ReadFileBytes(path, 0, 512);
  EXPECT_EQ(std::string(segmentHeader.begin() + 4, segmentHeader.begin() + 8), "seg]");
  segmentHeader[4] = mainHeader[4];
  segmentHeader[5] = mainHeader[5];
  segmentHeader[6] = mainHeader[6];
  EXPECT_EQ(segmentHeader, mainHeader);
  EXPECT_GT(h->segmentDescriptors[1], 0);
  // Creating it again, or a segment not above the highest, is refused.
  EXPECT_EQ(RaisedBy([&] { Segment_Create(h, 1); }), LQF_ERR_SEGMENT);

  // Segment 2 behind a link file; segment 3 a plain keyed file; segment 4 a
  // link that names itself.
  std::string real = dir.File("elsewhere.seg");
  Bytes area = mainHeader;
  std::copy_n("seg]", 4, area.begin() + 4);
  std::ofstream(real, std::ios::binary).write(reinterpret_cast<const char*>(area.data()), 512);
  auto writeLink = [&](const std::string& at, const std::string& target) {
    Bytes link = fixture::LinkFile_Bytes(mainHeader, target);
    std::ofstream(at, std::ios::binary)
        .write(reinterpret_cast<const char*>(link.data()),
               static_cast<std::streamsize>(link.size()));
  };
  writeLink(path + ".002", real);
  std::filesystem::copy_file(path, path + ".003");
  writeLink(path + ".004", path + ".004");
  h->headerImage[HDR_HIGHEST_SEGMENT] = 4;
  int descriptor = 0;
  ASSERT_EQ(RaisedBy([&] { descriptor = Segment_Descriptor(h, 2); }), 0);
  int direct = Os_OpenFile(real.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  EXPECT_EQ(Os_FileId(descriptor), Os_FileId(direct));
  Os_Close(direct);
  EXPECT_EQ(RaisedBy([&] { Segment_Descriptor(h, 3); }), LQF_ERR_SEGMENT);  // "key]"
  EXPECT_EQ(RaisedBy([&] { Segment_Descriptor(h, 4); }), LQF_ERR_SEGMENT);  // a loop of links
  EXPECT_EQ(RaisedBy([&] { Segment_Descriptor(h, 5); }), LQF_ERR_SEGMENT);  // above the highest
  h->headerImage[HDR_HIGHEST_SEGMENT] = 1;
  h->stateFlags &= static_cast<uint16_t>(~HEADER_CHANGED);
  EXPECT_EQ(LQF_close(value), 0);
}

}  // namespace
