// model_test.cpp - thousands of random inserts, updates, writes, removes and
// reads on files of both formats and several shapes, compared after every few
// hundred operations with an in-memory model (every record, in every key's
// order, forwards and backwards) and with the structural checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "fixture/keyed_fixture.h"
#include "keyindex/keyvalue.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

constexpr char kSeparator = static_cast<char>(0x8A);

// A record of the model: key 0 is the key area (8 bytes); field 1 is the
// name (key 1: unique, case-blind); field 2 the city (key 2: duplicates
// allowed, not indexed when empty); field 3 a payload of any length.
struct Rec {
  std::string name;
  std::string city;
  std::string payload;
  std::string Data() const { return name + kSeparator + city + kSeparator + payload; }
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Shape {
  const char* name;
  bool blocked;
  int8_t blockSizeCode;
  bool compressed;
  int16_t maxData;     // M
  int maxPayload;      // beyond M in the blocked format: continuation pieces
  int keyPadding = 0;  // bytes added to the segments of keys 1 and 2
  int newKeys = 33;    // percent of operations on a key 0 value not yet used
  // Keys 1 and 2 are expected to reach internal blocks out of order: values
  // inserted at the front of the next subtree, below the bound before it,
  // and split off there (entries of 10 per block make it come soon).
  bool continuedSplits = false;
};

std::string CreateFile(const TempDir& dir, const Shape& shape) {
  fixture::HeaderLayout layout;
  layout.blocked = shape.blocked;
  layout.blockSizeCode = shape.blockSizeCode;
  layout.compressed = shape.compressed;
  layout.maxDataLength = shape.maxData;
  layout.keyAreaLength = 8;
  layout.fillPercent = 20;
  layout.segments = {
      {.key = 0, .field = 255, .offset = 0, .length = 8},
      {.key = 1,
       .field = 1,
       .offset = 0,
       .length = 6 + shape.keyPadding,
       .flags = SEG_UNIQUE | SEG_UPPER_CASE},
      {.key = 2, .field = 2, .offset = 0, .length = 4 + shape.keyPadding, .flags = SEG_NULL_EMPTY},
  };
  std::string path = dir.File(std::string(shape.name) + ".dat");
  fixture::KeyedFileBuilder(layout).write(path);
  return path;
}

struct Harness {
  int32_t handle;
  std::map<std::string, Rec> model;  // by key 0
  std::mt19937 random;

  std::string RandomText(size_t length, const char* alphabet) {
    std::string text;
    size_t n = std::strlen(alphabet);
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % n];
    return text;
  }
  std::string RandomKey() { return "K" + RandomText(7, "0123456789").substr(0, 7); }
  std::string ExistingKey() {
    auto it = model.begin();
    std::advance(it, static_cast<long>(random() % model.size()));
    return it->first;
  }
  Rec RandomRec(int maxPayload) {
    Rec rec;
    rec.name = RandomText(6, "abcdABCD");
    rec.city = random() % 4 == 0 ? "" : RandomText(3, "xyz");
    rec.payload = RandomText(random() % static_cast<unsigned>(maxPayload + 1), "0123456789abcdef");
    return rec;
  }
  // Whether another record of the model has this name (case-blind), key 0 apart.
  bool NameTaken(const std::string& name, const std::string& except) const {
    for (const auto& [key, rec] : model)
      if (key != except && Upper(rec.name) == Upper(name)) return true;
    return false;
  }

  std::string ReadCurrent() {
    std::string buffer(1024, '\0');
    int32_t n = LQF_read(handle, buffer.data(), 1024, READ_CURRENT);
    if (n < 0) return "<error " + std::to_string(LQF_geterrno()) + ">";
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  void Compare(int32_t keyNumber) {
    // The expected order: key 0 by key; key 1 by upper-cased name; key 2 by
    // city (records with an empty city are not in key 2).
    std::vector<std::pair<std::string, std::string>> expected;  // (order key, record bytes)
    for (const auto& [key, rec] : model) {
      std::string bytes = key + rec.Data();
      if (keyNumber == 1) expected.push_back({Upper(rec.name), bytes});
      if (keyNumber == 2 && !rec.city.empty()) expected.push_back({rec.city, bytes});
      if (keyNumber == 0) expected.push_back({key, bytes});
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(LQF_seek(handle, "", 0, keyNumber + 1) == 0 || LQF_geterrno() == 3, true);
    std::vector<std::string> forward;
    std::string buffer(1024, '\0');
    for (int32_t n; (n = LQF_read(handle, buffer.data(), 1024, READ_NEXT)) >= 0;)
      forward.push_back(buffer.substr(0, static_cast<size_t>(n)));
    ASSERT_EQ(LQF_geterrno(), LQF_ERR_EOF);
    std::vector<std::string> backward;
    if (!forward.empty()) backward.push_back(forward.back());
    for (int32_t n; (n = LQF_read(handle, buffer.data(), 1024, READ_PREVIOUS)) >= 0;)
      backward.push_back(buffer.substr(0, static_cast<size_t>(n)));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward) << "key " << keyNumber;
    ASSERT_EQ(forward.size(), expected.size()) << "key " << keyNumber;
    if (keyNumber == 2) {
      // Equal cities sort by record address, which the model does not know.
      std::multiset<std::string> seen(forward.begin(), forward.end()), want;
      for (const auto& e : expected) want.insert(e.second);
      EXPECT_EQ(seen, want);
      for (size_t i = 1; i < forward.size(); ++i) {
        std::string a = forward[i - 1].substr(8), b = forward[i].substr(8);
        std::string cityA = a.substr(a.find(kSeparator) + 1, 3);
        std::string cityB = b.substr(b.find(kSeparator) + 1, 3);
        EXPECT_LE(cityA, cityB);
      }
    } else {
      for (size_t i = 0; i < forward.size(); ++i)
        EXPECT_EQ(forward[i], expected[i].second) << "key " << keyNumber << " at " << i;
    }
  }

  void CheckStructure() { ExpectSound(handle); }

  void Step(const Shape& shape) {
    unsigned what = random() % 100;
    std::string key = model.empty() || static_cast<int>(random() % 100) < shape.newKeys
                          ? RandomKey()
                          : ExistingKey();
    bool exists = model.count(key) != 0;
    Rec rec = RandomRec(shape.maxPayload);
    std::string data = rec.Data();
    int32_t length = static_cast<int32_t>(data.size());
    if (what < 40) {  // insert
      int32_t expected = exists                    ? LQF_ERR_DUPLICATE
                         : NameTaken(rec.name, "") ? LQF_ERR_DUPLICATE
                                                   : 0;
      int32_t result = LQF_insert(handle, data.data(), length, key.data(), 8);
      ASSERT_EQ(result == 0 ? 0 : LQF_geterrno(), expected) << "insert " << key;
      if (expected == 0) {
        model[key] = rec;
        ASSERT_EQ(ReadCurrent(), key + data);
      }
    } else if (what < 60) {  // update, by key or as the current record
      bool current = exists && random() % 2 == 0;
      if (current) {
        ASSERT_EQ(LQF_seek(handle, key.data(), 8, 1), 0);
      }
      int32_t expected = !exists ? LQF_ERR_KEY : NameTaken(rec.name, key) ? LQF_ERR_DUPLICATE : 0;
      int32_t result = current ? LQF_update(handle, data.data(), length, nullptr, -1)
                               : LQF_update(handle, data.data(), length, key.data(), 8);
      ASSERT_EQ(result == 0 ? 0 : LQF_geterrno(), expected) << "update " << key;
      if (expected == 0) {
        model[key] = rec;
        ASSERT_EQ(ReadCurrent(), key + data);
      }
    } else if (what < 70) {  // write
      int32_t expected = NameTaken(rec.name, key) ? LQF_ERR_DUPLICATE : 0;
      int32_t result = LQF_write(handle, data.data(), length, key.data(), 8);
      ASSERT_EQ(result == 0 ? 0 : LQF_geterrno(), expected) << "write " << key;
      if (expected == 0) model[key] = rec;
    } else if (what < 90) {  // remove, by key or the current record
      bool current = exists && random() % 2 == 0;
      int32_t result;
      if (current) {
        ASSERT_EQ(LQF_seek(handle, key.data(), 8, 1), 0);
        result = LQF_remove(handle, nullptr, 0);
      } else {
        result = LQF_remove(handle, key.data(), 8);
      }
      ASSERT_EQ(result == 0 ? 0 : LQF_geterrno(), exists ? 0 : LQF_ERR_KEY) << "remove " << key;
      model.erase(key);
    } else {  // read by key
      int32_t result = LQF_seek(handle, key.data(), 8, 1);
      ASSERT_EQ(result == 0, exists);
      if (exists) {
        const Rec& found = model[key];
        ASSERT_EQ(ReadCurrent(), key + found.Data());
        // By name (unique) and by city (the first record of that city).
        ASSERT_EQ(LQF_seek(handle, found.name.data(), 6, 2), 0) << found.name;
        ASSERT_EQ(ReadCurrent(), key + found.Data());
        if (!found.city.empty()) {
          ASSERT_EQ(LQF_seek(handle, found.city.data(), 3, 3), 0) << found.city;
          const std::string record = ReadCurrent().substr(8);
          EXPECT_EQ(record.substr(record.find(kSeparator) + 1, 3), found.city);
        }
      }
    }
  }
};

class ModelTest : public ::testing::TestWithParam<Shape> {};

TEST_P(ModelTest, RandomOperationsAgreeWithTheModel) {
  const Shape& shape = GetParam();
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", shape " << shape.name);
    TempDir dir;
    std::string path = CreateFile(dir, shape);
    Harness harness{LQF_open(path.c_str()), {}, std::mt19937(seed)};
    ASSERT_NE(harness.handle, -1) << LQF_strerr();
    InternalOrder reached;  // summed over the rounds, keys 1 and 2
    for (int round = 0; round < 6; ++round) {
      for (int i = 0; i < 300; ++i) {
        harness.Step(shape);
        if (HasFatalFailure()) return;
      }
      for (int32_t key = 0; key <= 2; ++key) harness.Compare(key);
      for (int32_t key = 1; key <= 2; ++key) {
        const InternalOrder order = InternalOrderOf(harness.handle, key);
        reached.blocksOutOfOrder += order.blocksOutOfOrder;
        reached.entriesAboveBound += order.entriesAboveBound;
      }
      harness.CheckStructure();
      if (HasFailure()) return;
    }
    if (shape.continuedSplits) {
      // The check above ran on trees that continued inserts and the splits
      // after them left with internal blocks out of order.
      EXPECT_GT(reached.blocksOutOfOrder, 0);
      EXPECT_GT(reached.entriesAboveBound, 0);
    }
    // The file as another open sees it: the same records.
    ASSERT_EQ(LQF_close(harness.handle), 0);
    harness.handle = LQF_open(path.c_str());
    harness.Compare(0);
    harness.CheckStructure();
    EXPECT_EQ(LQF_close(harness.handle), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ModelTest,
                         ::testing::Values(Shape{"blocked1k", true, 0, false, 60, 200},
                                           Shape{"blocked4k", true, 3, false, 60, 200},
                                           Shape{"compressed", true, 0, true, 60, 200},
                                           Shape{"fixed1k", false, 0, false, 100, 60},
                                           Shape{"fixed4k", false, 3, false, 100, 60},
                                           Shape{"deep1k", true, 0, false, 60, 200, 84, 60, true},
                                           Shape{"deepfixed1k", false, 0, false, 100, 60, 84, 60,
                                                 true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
