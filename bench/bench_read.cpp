// bench_read.cpp - read speed on a file of 1,000,000 records: point reads
// (seek + READ_CURRENT) and a full scan in key order, for 1024- and 4096-byte
// blocks, with and without burst mode.
//
// Each record: an 8-byte key area (key 0), 100 bytes of data whose first
// field (12 bytes) is the alternate key 1. The files are written once by the
// test fixture builder into the directory named by LQF_BENCH_DIR (default
// /tmp) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kDataLength = 100;

std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "%08d", i);
  return key;
}

std::string NameOf(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "N%011d", static_cast<int>((i * 7919LL) % kRecords));
  return name;
}

// Builds the benchmark file for one block size code unless it exists.
std::string BenchFile(int blockSizeCode) {
  const char* dir = std::getenv("LQF_BENCH_DIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/lqf-bench-" +
                     std::to_string((blockSizeCode + 1) * 1024) + ".dat";
  if (std::filesystem::exists(path)) return path;
  using namespace fixture;
  HeaderLayout layout;
  layout.blockSizeCode = static_cast<int8_t>(blockSizeCode);
  layout.maxDataLength = kDataLength;
  layout.keyAreaLength = 8;
  layout.recordCount = kRecords;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8},
                     {.key = 1, .field = 1, .offset = 0, .length = 12}};
  KeyedFileBuilder builder(layout);
  const int blockSize = builder.blockSize();
  const int storedSize = 1 + 8 + 2 + kDataLength;
  const int perBlock = (blockSize - 6 - 2) / (storedSize + 2);
  std::vector<uint32_t> addresses(kRecords);
  std::string filler(kDataLength - 13, 'x');
  for (int first = 0; first < kRecords; first += perBlock) {
    std::vector<Slot> slots;
    int last = std::min(kRecords, first + perBlock);
    for (int i = first; i < last; ++i)
      slots.push_back(
          StoredRecord{Text(KeyOf(i)), Cat({Text(NameOf(i)), Bytes{0x8A}, Text(filler)})});
    uint32_t block = builder.addDataBlock(slots);
    for (int i = first; i < last; ++i)
      addresses[static_cast<size_t>(i)] = block + static_cast<uint32_t>(i - first + 1);
  }
  auto leaves = [&](int keyLength, auto&& entryOf, const std::vector<int>& order) {
    // A block holds at most 255 entries; one place is left for the end entry.
    int perLeaf = std::min(255, (blockSize - 6) / (keyLength + 5)) - 1;
    std::vector<std::vector<KeyEntry>> result;
    for (size_t i = 0; i < order.size(); i += static_cast<size_t>(perLeaf)) {
      result.emplace_back();
      for (size_t j = i; j < std::min(order.size(), i + static_cast<size_t>(perLeaf)); ++j)
        result.back().push_back(entryOf(order[j]));
    }
    return result;
  };
  std::vector<int> byKey(kRecords);
  for (int i = 0; i < kRecords; ++i) byKey[static_cast<size_t>(i)] = i;
  builder.addKeyTree(
      0, leaves(
             8, [&](int i) { return Leaf(addresses[static_cast<size_t>(i)], Text(KeyOf(i))); },
             byKey));
  std::vector<int> byName = byKey;
  std::sort(byName.begin(), byName.end(), [](int a, int b) { return NameOf(a) < NameOf(b); });
  builder.addKeyTree(1, leaves(
                            16,
                            [&](int i) {
                              uint32_t address = addresses[static_cast<size_t>(i)];
                              return Leaf(address, Cat({Text(NameOf(i)), Be32(address)}));
                            },
                            byName));
  builder.write(path + ".part");
  std::filesystem::rename(path + ".part", path);
  return path;
}

struct OpenBench {
  int32_t handle;
  explicit OpenBench(benchmark::State& state) {
    LQF_burst(static_cast<int32_t>(state.range(1)));
    handle = LQF_open(BenchFile(static_cast<int>(state.range(0))).c_str());
    if (handle == -1) state.SkipWithError(LQF_strerr());
  }
  ~OpenBench() {
    LQF_close(handle);
    LQF_burst(0);
  }
};

void BM_PointRead(benchmark::State& state) {
  OpenBench open(state);
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, kRecords - 1);
  char buffer[256];
  for (auto _ : state) {
    std::string key = KeyOf(pick(random));
    if (LQF_seek(open.handle, key.data(), 8, 1) != 0 ||
        LQF_read(open.handle, buffer, sizeof buffer, READ_CURRENT) != 8 + kDataLength) {
      state.SkipWithError("point read failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScanKeyOrder(benchmark::State& state) {
  OpenBench open(state);
  LQF_dirty(static_cast<int32_t>(state.range(2)));
  char buffer[256];
  int64_t records = 0;
  for (auto _ : state) {
    // Stand on the first record first: after a seek that finds no equal key,
    // a READ_NEXT served from the cached key block goes on from the entry
    // after the one the seek stands on.
    LQF_seek(open.handle, "", 0, 1);
    int64_t count = LQF_read(open.handle, buffer, sizeof buffer, READ_CURRENT) > 0 ? 1 : 0;
    while (LQF_read(open.handle, buffer, sizeof buffer, READ_NEXT) > 0) ++count;
    if (count != kRecords) {
      state.SkipWithError("scan did not see every record");
      break;
    }
    records += count;
  }
  LQF_dirty(0);
  state.SetItemsProcessed(records);
}

// Arguments: block size code (0: 1024, 3: 4096), burst mode, and for the scan
// the dirty setting (sequential reads from the cached key block).
BENCHMARK(BM_PointRead)->ArgsProduct({{0, 3}, {0, 1}})->ArgNames({"code", "burst"});
BENCHMARK(BM_ScanKeyOrder)
    ->ArgsProduct({{0, 3}, {0, 1}, {0, 1}})
    ->ArgNames({"code", "burst", "dirty"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();  // also runs the write benchmarks of bench_write.cpp
