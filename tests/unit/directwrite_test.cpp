// directwrite_test.cpp - writes that bypass a cached block's change: what
// the write seam or the making of a block writes, a failed period takes back;
// in the checking builds, a write that no journal note covers or a change
// outside a period stops the program before it reaches the file.
#include "storage/directwrite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "lqfio32.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "storage/journal.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Bytes;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;

constexpr int B = 1024;
constexpr WriteErrors kErrors{LQF_ERR_SEEK, LQF_ERR_WRITE, LQF_ERR_WRITE};

// A blocked file of four free blocks, opened shared.
struct SharedFile {
  TempDir dir;
  std::string path;
  int32_t value = -1;
  SharedFile() {
    HeaderLayout layout;
    layout.segments = {{.length = 8}};
    KeyedFileBuilder builder(layout);
    builder.setAutoMapBlocks(false);
    for (int i = 0; i < 4; ++i) builder.addFreeBlock();
    path = dir.File("direct.dat");
    builder.write(path);
    value = LQF_open(path.c_str());
  }
  ~SharedFile() { LQF_close(value); }
  static int32_t Address(int i) { return 512 + i * B; }
  // Runs `body` inside a header-lock period of the handle; returns the error.
  template <class Body>
  int32_t InPeriod(Body&& body) const {
    return RaisedBy([&] {
      FileHandle* h = Frame_CheckHandle(value);
      Header_Lock(h);
      body(h);
      Header_Unlock(h);
    });
  }
};

TEST(DirectWrite, WhatAFailedPeriodWroteIsTakenBack) {
  SharedFile file;
  ASSERT_GT(file.value, 0);
  const size_t at = static_cast<size_t>(SharedFile::Address(1)) + 40;
  const Bytes before = ReadFileBytes(file.path, at, 16);
  const Bytes bytes(16, 0xEE);
  const int32_t error = file.InPeriod([&](FileHandle* h) {
    Storage_WriteRange(h, 0, static_cast<int64_t>(at), bytes, kErrors);
    EXPECT_EQ(ReadFileBytes(file.path, at, 16), bytes);  // on disk inside the period
    Frame_Raise(LQF_ERR_KEY_READ);
  });
  EXPECT_EQ(error, LQF_ERR_KEY_READ);
  EXPECT_EQ(ReadFileBytes(file.path, at, 16), before);
}

// A damaged header whose end address lies inside the file: the block made
// there overwrites bytes the file holds, and a failed period puts them back.
TEST(BlockAtTheEndAddress, OverwritingTheFileIsTakenBack) {
  SharedFile file;
  LQF_close(file.value);
  const auto at = static_cast<size_t>(SharedFile::Address(2));
  {
    std::fstream out(file.path, std::ios::in | std::ios::out | std::ios::binary);
    Bytes header = ReadFileBytes(file.path, 0, 256);
    Bytes_Put32(header.data() + HDR_END_ADDRESS, static_cast<uint32_t>(at));
    if (header[HDR_FILE_FLAGS] & FILE_CHECK_BYTES) FileHeader_SetCheckBytes(header.data());
    out.write(reinterpret_cast<const char*>(header.data()), 256);
    out.seekp(static_cast<std::streamoff>(at) + 100);
    out.write("bytes of block 2", 16);
  }
  file.value = LQF_open(file.path.c_str());
  ASSERT_GT(file.value, 0) << LQF_geterrno();
  const Bytes before = ReadFileBytes(file.path, at, B);
  const int32_t error = file.InPeriod([&](FileHandle* h) {
    Cache_Fetch(h, static_cast<int32_t>(at), BLOCK_FREE);  // made at the end address
    EXPECT_NE(ReadFileBytes(file.path, at, B), before);
    Frame_Raise(LQF_ERR_KEY_READ);
  });
  EXPECT_EQ(error, LQF_ERR_KEY_READ);
  EXPECT_EQ(ReadFileBytes(file.path, at, B), before);
}

#if defined(LQF_CONTRACTS)

// Each case breaks one rule that every write site of the library keeps; the
// checking build stops at the rule, before the bytes reach the file.
TEST(DirectWriteDeathTest, AWriteOrChangeNoNoteCoversStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*breakRule)(const SharedFile& file);
  };
  const Case cases[] = {
      {"a direct write whose range was not noted",
       [](const SharedFile& file) {
         file.InPeriod([](FileHandle* h) {
           const Bytes bytes(16, 0xEE);
           Storage_WriteNoted(h, 0, SharedFile::Address(1) + 40, bytes, kErrors);
         });
       }},
      {"a direct write noted at another range",
       [](const SharedFile& file) {
         file.InPeriod([](FileHandle* h) {
           const Bytes bytes(16, 0xEE);
           Journal_NoteRange(h, 0, SharedFile::Address(1), 16);
           Storage_WriteNoted(h, 0, SharedFile::Address(1) + 40, bytes, kErrors);
         });
       }},
      {"a cached block changed without Cache_WillChange",
       [](const SharedFile& file) {
         file.InPeriod([](FileHandle* h) {
           CacheBuffer* buffer = Cache_Fetch(h, SharedFile::Address(2), FETCH_ANY);
           buffer->image[10] ^= 0xFF;
           buffer->dirty = 1;  // written back at the period's end
         });
       }},
      {"a cached block changed outside a period",
       [](const SharedFile& file) {
         RaisedBy([&] {
           FileHandle* h = Frame_CheckHandle(file.value);
           Cache_WillChange(Cache_Fetch(h, SharedFile::Address(2), FETCH_ANY));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFile file;
    ASSERT_GT(file.value, 0);
    // The header may have been written (its change counter), the blocks not.
    const auto blocks = static_cast<size_t>(SharedFile::Address(1));
    const Bytes before = ReadFileBytes(file.path, blocks);
    EXPECT_DEATH(c.breakRule(file), "contract broken");
    EXPECT_EQ(ReadFileBytes(file.path, blocks), before);
  }
}

#endif

}  // namespace
