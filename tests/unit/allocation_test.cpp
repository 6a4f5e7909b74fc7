// allocation_test.cpp - reading and positioning allocate nothing on the heap.
//
// The test binary's operator new is replaced here by one that counts the
// calls made on the counting thread; every other allocation passes through
// unchanged. (The library allocates with operator new and, for blocks of its
// own, calloc through Frame_Alloc; reads use neither.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"
#include "support/temp_dir.h"

// The address sanitizer has an operator new of its own, which it pairs with
// its deletes; the count is taken in the build without it.
#ifndef __SANITIZE_ADDRESS__
#define LQF_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

#ifdef LQF_COUNT_ALLOCATIONS
// mingw-w64's GCC takes the frees below for frees of memory from new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (t_counting) ++t_allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}
#endif

namespace {

TEST(Allocation, ReadsAndSeeksAllocateNothing) {
#ifndef LQF_COUNT_ALLOCATIONS
  GTEST_SKIP() << "counted in the build without the address sanitizer";
#endif
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 10;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  fixture::KeyedFileBuilder builder(layout);
  uint32_t block = builder.reserveBlock();
  std::vector<fixture::Slot> slots;
  std::vector<fixture::KeyEntry> leaf;
  for (int i = 0; i < 6; ++i) {
    std::string key = "KEY0000" + std::to_string(i);
    slots.push_back(fixture::StoredRecord{fixture::Text(key), fixture::Text("data")});
    leaf.push_back(fixture::Leaf(block + static_cast<uint32_t>(i) + 1, fixture::Text(key)));
  }
  builder.setBlock(block, fixture::DataBlock_Image(block, 1024, 8, slots));
  builder.addKeyTree(0, {leaf});
  std::string path = dir.File("alloc.dat");
  builder.write(path);
  int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  char buffer[64];
  ASSERT_GT(LQF_read(handle, buffer, sizeof buffer, READ_NEXT), 0);  // the first use

  for (int dirty : {0, 1}) {
    LQF_dirty(dirty);
    t_allocations = 0;
    t_counting = true;
    int reads = 0;
    while (LQF_read(handle, buffer, sizeof buffer, READ_NEXT) > 0) ++reads;
    LQF_seek(handle, "KEY00003", 8, 1);
    LQF_read(handle, buffer, sizeof buffer, READ_CURRENT);
    LQF_read(handle, buffer, sizeof buffer, READ_PREVIOUS);
    int32_t position = LQF_getpos(handle);
    LQF_setpos(handle, position);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0) << "dirty " << dirty << ", " << reads << " reads";
    LQF_seek(handle, "", 0, 1);
  }
  LQF_dirty(0);
  // The counting itself works: an open does allocate.
  t_allocations = 0;
  t_counting = true;
  int32_t second = LQF_open(path.c_str());
  t_counting = false;
  EXPECT_GT(t_allocations, 0);
  EXPECT_EQ(LQF_close(second), 0);
  EXPECT_EQ(LQF_close(handle), 0);
}

}  // namespace
