// bench_write.cpp - write speed: bulk insert of 1,000,000 records in
// ascending and in random key order, random updates that keep or change the
// alternate key, random removes; records per second, and the file's size
// against the size of the data it holds. Each with the rollback journal on
// (the default) and off (LQF_JOURNAL=off), to show what it costs.
//
// The record shape is the read benchmark's: an 8-byte key area (key 0), 100
// bytes of data whose first field (12 bytes) is the alternate key 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"
#include "platform/platform.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kDataLength = 100;

std::string KeyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "%08d", i);
  return key;
}

std::string DataOf(int i, int version) {
  char name[16];
  std::snprintf(name, sizeof name, "N%05dV%05d", i % 100000, version % 100000);
  std::string data = std::string(name) + '\x8A';
  data.resize(kDataLength, 'x');
  return data;
}

// Turns the journal on or off for the opens that follow.
void SetJournal(int64_t on) {
  Os_SetEnvironment("LQF_JOURNAL", on != 0 ? "on" : "off");
}

std::string EmptyFile(int blockSizeCode) {
  const char* dir = std::getenv("LQF_BENCH_DIR");
  std::string path = std::string(dir ? dir : "/tmp") + "/lqf-bench-write-" +
                     std::to_string((blockSizeCode + 1) * 1024) + ".dat";
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  fixture::HeaderLayout layout;
  layout.blockSizeCode = static_cast<int8_t>(blockSizeCode);
  layout.maxDataLength = kDataLength;
  layout.keyAreaLength = 8;
  layout.fillPercent = 10;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8},
                     {.key = 1, .field = 1, .offset = 0, .length = 12}};
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

std::vector<int> Order(bool random) {
  std::vector<int> order(kRecords);
  std::iota(order.begin(), order.end(), 0);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  return order;
}

// Inserts every record into a new file; reports the file size per data byte.
int32_t Fill(benchmark::State& state, const std::string& path, bool random) {
  int32_t h = LQF_openEx(path.c_str(), nullptr, 0, 0);
  for (int i : Order(random)) {
    std::string key = KeyOf(i), data = DataOf(i, 0);
    if (LQF_insert(h, data.data(), kDataLength, key.data(), 8) != 0) {
      state.SkipWithError(LQF_strerr());
      break;
    }
  }
  return h;
}

void ReportSize(benchmark::State& state, const std::string& path) {
  double size = static_cast<double>(std::filesystem::file_size(path));
  state.counters["file_per_data"] = size / (static_cast<double>(kRecords) * (8 + kDataLength));
}

void BM_BulkInsert(benchmark::State& state) {
  SetJournal(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = EmptyFile(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    int32_t h = Fill(state, path, state.range(1) != 0);
    LQF_close(h);
    state.PauseTiming();
    ReportSize(state, path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Random updates (arg 2: 0 keeps the alternate key, 1 changes it) and then
// random removes of half the records, on a file filled first.
void BM_UpdateAndRemove(benchmark::State& state) {
  constexpr int kChanges = 200000;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pick(0, kRecords - 1);
  int64_t updates = 0;
  SetJournal(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = EmptyFile(static_cast<int>(state.range(0)));
    int32_t h = Fill(state, path, true);
    state.ResumeTiming();
    bool changeKey = state.range(1) != 0;
    for (int n = 0; n < kChanges; ++n) {
      int i = pick(random);
      std::string key = KeyOf(i), data = DataOf(i, changeKey ? n + 1 : 0);
      if (!changeKey) data[20] = static_cast<char>('a' + n % 26);  // data only
      if (LQF_update(h, data.data(), kDataLength, key.data(), 8) != 0) {
        state.SkipWithError(LQF_strerr());
        break;
      }
    }
    std::vector<int> order = Order(true);
    for (int n = 0; n < kRecords / 2; ++n) {
      std::string key = KeyOf(order[static_cast<size_t>(n)]);
      if (LQF_remove(h, key.data(), 8) != 0) {
        state.SkipWithError(LQF_strerr());
        break;
      }
    }
    updates += kChanges + kRecords / 2;
    LQF_close(h);
  }
  state.SetItemsProcessed(updates);
}

BENCHMARK(BM_BulkInsert)
    ->ArgsProduct({{0, 3}, {0, 1}, {1, 0}})
    ->ArgNames({"code", "random", "journal"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_UpdateAndRemove)
    ->ArgsProduct({{0, 3}, {0, 1}, {1, 0}})
    ->ArgNames({"code", "altkey", "journal"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
