// check_test.cpp - the structural checker: sound keyed files of both formats
// give no problem, files with one thing broken give a problem that names it,
// and no damage makes the check fail, hang or end the caller's header-lock
// period.
#include "check/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyindex/keysearch.h"
#include "storage/headerlock.h"
#include "storage/record.h"
#include "support/check_support.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be32;
using fixture::Bytes;
using fixture::Cat;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;
using fixture::KeyEntry;
using fixture::Repeat;
using fixture::Slot;
using fixture::StoredRecord;
using fixture::Text;

constexpr uint8_t kSeparator = 0x8A;
constexpr int kKeyArea = 8;
constexpr int kMaxData = 40;
constexpr int kRecords = 60;

std::string Numbered(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One record of the sample files. Key 0 is the key area (8 bytes, two
// records per key value, told apart by the sequence suffix); key 1 is field 1
// (6 bytes, unique); key 2 is field 2 (5 bytes), whose value is empty, and
// so not indexed, for every fourth record.
struct Rec {
  std::string key;
  std::string name;
  std::string tag;
  std::string more;
  uint32_t sequence = 0;
  uint32_t address = 0;

  Bytes Data() const {
    return Cat({Text(name), Bytes{kSeparator}, Text(tag), Bytes{kSeparator}, Text(more)});
  }
};

std::vector<Rec> MakeRecords(bool longRecords) {
  std::vector<Rec> records;
  for (int i = 0; i < kRecords; ++i) {
    Rec r;
    r.key = Numbered("K%07d", i / 2 * 10);
    r.name = Numbered("%06d", (i * 7919) % 100000);
    r.tag = i % 4 == 3 ? "" : "T" + std::to_string(i % 13);
    r.more = "m" + std::to_string(i) + (i % 5 == 0 ? std::string(12, 'x') : std::string("-"));
    if (longRecords && i % 11 == 4) r.more = std::string(70, 'y') + "end";  // two more pieces
    r.sequence = static_cast<uint32_t>(i + 1);
    records.push_back(r);
  }
  return records;
}

// Run-length codes of `plain`: runs of three or more equal bytes as run codes,
// the rest as literals.
Bytes Codes(const Bytes& plain) {
  Bytes out;
  size_t i = 0;
  auto runAt = [&](size_t at) {
    return at + 2 < plain.size() && plain[at] == plain[at + 1] && plain[at] == plain[at + 2];
  };
  while (i < plain.size()) {
    if (runAt(i)) {
      size_t run = 1;
      while (i + run < plain.size() && plain[i + run] == plain[i] && run < 111) ++run;
      out.push_back(static_cast<uint8_t>(0x80 + run));
      out.push_back(plain[i]);
      i += run;
      continue;
    }
    const size_t start = i;
    while (i < plain.size() && i - start < 127 && !(i > start && runAt(i))) ++i;
    out.push_back(static_cast<uint8_t>(i - start));
    out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(start),
               plain.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

// Key values compare by their padded bytes, then by the length byte.
void SortEntries(std::vector<KeyEntry>& entries, int keyLength) {
  auto padded = [&](const KeyEntry& e) {
    Bytes v = e.value;
    v.resize(static_cast<size_t>(keyLength), e.pad);
    return v;
  };
  std::sort(entries.begin(), entries.end(), [&](const KeyEntry& a, const KeyEntry& b) {
    Bytes va = padded(a), vb = padded(b);
    if (va != vb) return va < vb;
    return a.length < b.length;
  });
}

std::vector<KeyEntry> EntriesOf(const Bytes& image, int keyLength) {
  std::vector<KeyEntry> entries;
  const size_t e = static_cast<size_t>(keyLength) + 5;
  for (size_t i = 0; i < image[5]; ++i) {
    const size_t at = 6 + i * e;
    KeyEntry entry;
    entry.pointer = static_cast<int32_t>(fixture::Get32(image, at));
    entry.length = image[at + 4];
    entry.value.assign(image.begin() + static_cast<std::ptrdiff_t>(at + 5),
                       image.begin() + static_cast<std::ptrdiff_t>(at + e));
    entries.push_back(entry);
  }
  return entries;
}

// Segmented: blocked, with key 2's tree and the data blocks after the sixth in
// segment file 1.
enum class Format { Blocked, Compressed, Segmented, Fixed };

// A sound keyed file with 60 records under three keys, in either format;
// the damage cases change it before it is written.
struct Sample {
  Format format;
  KeyedFileBuilder builder;
  std::vector<Rec> records;                                 // in key 0 order
  std::array<std::vector<std::vector<uint32_t>>, 3> trees;  // per key: levels, leaves first
  // Blocked format.
  std::vector<uint32_t> dataBlocks;
  std::vector<std::vector<Slot>> dataSlots;  // per data block
  uint32_t pieceBlock = 0;
  std::vector<Slot> pieceSlots;
  uint32_t emptySlot = 0;  // an empty slot of a data block
  // Both formats: a dictionary of two records in one block.
  uint32_t dictionaryBlock = 0;
  int pieces = 0;
  // Fixed format: key and dictionary blocks placed when written, the chains.
  std::map<uint32_t, Bytes> fixedBlocks;
  uint32_t nextFixedBlock = 0;
  std::vector<uint32_t> stubs;       // the deleted-record chain, in order
  std::vector<uint32_t> freeBlocks;  // the free-block chain, in order

  explicit Sample(Format f) : format(f), builder(HeaderFor(f)) {
    records = MakeRecords(f != Format::Fixed);
    if (f == Format::Fixed) {
      LayFixedRecords();
    } else {
      LayDataBlocks();
    }
    const size_t perLeaf[3] = {5, 7, 9};
    const size_t fanOut[3] = {3, 4, 0};
    for (int k = 0; k < 3; ++k) {
      std::vector<KeyEntry> entries;
      for (const Rec& r : records) {
        if (k == 0)
          entries.push_back(fixture::Leaf(r.address, Cat({Text(r.key), Be32(r.sequence)})));
        if (k == 1)
          entries.push_back(fixture::Leaf(r.address, Cat({Text(r.name), Be32(r.address)})));
        if (k == 2 && !r.tag.empty())
          entries.push_back(fixture::Leaf(r.address, Cat({Text(r.tag), Be32(r.address)})));
      }
      SortEntries(entries, builder.keyLength(k));
      LayTree(k, entries, perLeaf[k], fanOut[k]);
    }
    LayDictionary({Text("first entry"), Text("second entry")});
    if (f == Format::Fixed) {
      freeBlocks.push_back(nextFixedBlock);
      nextFixedBlock += static_cast<uint32_t>(B());
      builder.setFreeBlockChain(freeBlocks);
      builder.setDeletedChain(stubs);
    }
  }

  static HeaderLayout HeaderFor(Format f) {
    HeaderLayout header;
    header.blocked = f != Format::Fixed;
    header.compressed = f == Format::Compressed;
    header.keyAreaLength = kKeyArea;
    header.maxDataLength = kMaxData;
    header.fillPercent = 10;
    header.recordCount = kRecords;
    header.lastAutoNumber = kRecords;
    header.segments = {
        {.key = 0, .field = 255, .offset = 0, .length = 8, .flags = fixture::kSegDuplicates},
        {.key = 1, .field = 1, .offset = 0, .length = 6},
        {.key = 2, .field = 2, .offset = 0, .length = 5, .flags = fixture::kSegNullSingle}};
    return header;
  }

  int B() const { return builder.blockSize(); }
  int K(int key) const { return builder.keyLength(key); }

  // The stored form of some data: compressed files alternate between run
  // codes and the stored form.
  Bytes Stored(const Bytes& plain, size_t i) const {
    if (format != Format::Compressed) return plain;
    return i % 2 == 0 ? Codes(plain) : fixture::StoredForm(plain);
  }

  void LayDataBlocks() {
    pieceBlock = builder.reserveBlock();
    std::vector<Slot> slots;
    int used = 0;
    auto segment = [&] { return format == Format::Segmented && dataBlocks.size() >= 6 ? 1 : 0; };
    auto flush = [&] {
      dataSlots.push_back(slots);
      dataBlocks.push_back(builder.addDataBlock(slots, segment()));
      slots.clear();
      used = 0;
    };
    for (size_t i = 0; i < records.size(); ++i) {
      Rec& r = records[i];
      const Bytes data = r.Data();
      StoredRecord stored{
          Text(r.key),
          Stored(Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), kMaxData)), i)};
      // The rest of the data in pieces of the piece block.
      for (size_t from = kMaxData; from < data.size(); from += kMaxData) {
        const uint32_t address = pieceBlock + static_cast<uint32_t>(pieceSlots.size() + 1);
        if (from == kMaxData) stored.next = address;
        StoredRecord piece{Text(r.key),
                           Stored(Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                        data.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(data.size(), from + kMaxData))),
                                  i)};
        piece.piece = true;
        if (from + kMaxData < data.size()) piece.next = address + 1;
        pieceSlots.push_back(piece);
        ++pieces;
      }
      const int size = static_cast<int>(fixture::StoredRecord_Bytes(stored, kKeyArea).size());
      // The first blocks take six records each, the rest as many as fit.
      const bool capped = dataBlocks.size() < 6 && slots.size() >= 6;
      if (capped || 2 + 2 * static_cast<int>(slots.size() + 1) + used + size > B() - 6) flush();
      if (dataBlocks.size() == 1 && slots.size() == 2) {  // an empty slot in the second block
        emptySlot = builder.nextBlockAddress(segment()) + 3;
        slots.push_back(std::nullopt);
      }
      slots.push_back(stored);
      used += size;
      r.address = builder.nextBlockAddress(segment()) + static_cast<uint32_t>(slots.size());
    }
    flush();
    builder.setBlock(pieceBlock, fixture::DataBlock_Image(pieceBlock, B(), kKeyArea, pieceSlots));
  }

  // Records on the grid of slots after the first block; two slots deleted in
  // between, and the slots that fit whole before the first key block deleted
  // too, as the file's own growth leaves them.
  void LayFixedRecords() {
    int k = 0;
    for (Rec& r : records) {
      if (k == 5 || k == 17) stubs.push_back(builder.fixedSlot(k++));
      r.address = builder.fixedSlot(k++);
      builder.placeRecord(r.address, StoredRecord{Text(r.key), r.Data()});
    }
    const uint32_t gridEnd = builder.fixedSlot(k);
    nextFixedBlock = (gridEnd + 511) / 512 * 512;
    while (builder.fixedSlot(k) + static_cast<uint32_t>(builder.recordImageSize()) <=
           nextFixedBlock)
      stubs.push_back(builder.fixedSlot(k++));
    std::reverse(stubs.begin(), stubs.end());
    freeBlocks.push_back(512);
  }

  // A dictionary block whose records are chained in order; `loop` links the
  // last record back to the first.
  void LayDictionary(const std::vector<Bytes>& texts, bool loop = false) {
    if (dictionaryBlock == 0) {
      dictionaryBlock = format == Format::Fixed ? nextFixedBlock : builder.reserveBlock();
      if (format == Format::Fixed) nextFixedBlock += static_cast<uint32_t>(B());
    }
    std::vector<std::optional<fixture::DictRecord>> records;
    for (size_t i = 0; i < texts.size(); ++i) {
      const uint32_t self = dictionaryBlock + static_cast<uint32_t>(i + 1);
      records.push_back(
          fixture::DictRecord{i + 1 < texts.size() ? self + 1 : (loop ? dictionaryBlock + 1 : 0),
                              i > 0 ? self - 1 : 0, texts[i], std::nullopt});
    }
    Bytes image = fixture::DictBlock_Image(dictionaryBlock, B(), records);
    if (format == Format::Fixed) {
      fixedBlocks[dictionaryBlock] = image;
    } else {
      builder.setBlock(dictionaryBlock, image);
    }
    builder.header().dictionaryLink = dictionaryBlock + 1;
  }

  uint32_t AddKeyBlock(int key, const std::vector<KeyEntry>& entries) {
    if (format != Format::Fixed)
      return builder.addKeyBlock(key, entries, format == Format::Segmented && key == 2 ? 1 : 0);
    const uint32_t address = nextFixedBlock;
    nextFixedBlock += static_cast<uint32_t>(B());
    fixedBlocks[address] = fixture::KeyBlock_Image(address, B(), K(key), entries);
    return address;
  }

  Bytes& Block(uint32_t address) {
    return format == Format::Fixed ? fixedBlocks.at(address) : builder.block(address);
  }

  // Leaves of `perLeaf` entries; internal levels of `fanOut` children (0: as
  // many as fit), each bound the last key of its child; the end entry closes
  // every block of the rightmost path.
  void LayTree(int key, const std::vector<KeyEntry>& entries, size_t perLeaf, size_t fanOut) {
    std::vector<std::vector<KeyEntry>> level;
    for (size_t i = 0; i < entries.size(); i += perLeaf)
      level.emplace_back(
          entries.begin() + static_cast<std::ptrdiff_t>(i),
          entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + perLeaf)));
    level.back().push_back(fixture::EndEntry(0));
    if (fanOut == 0) fanOut = static_cast<size_t>((B() - 6) / (K(key) + 5));
    auto& levels = trees[static_cast<size_t>(key)];
    for (;;) {
      std::vector<KeyEntry> parents;
      levels.emplace_back();
      for (const auto& block : level) {
        const uint32_t address = AddKeyBlock(key, block);
        levels.back().push_back(address);
        KeyEntry bound = block.back();
        bound.pointer = static_cast<int32_t>(address);
        parents.push_back(bound);
      }
      if (level.size() == 1) break;
      level.clear();
      for (size_t i = 0; i < parents.size(); i += fanOut)
        level.emplace_back(
            parents.begin() + static_cast<std::ptrdiff_t>(i),
            parents.begin() + static_cast<std::ptrdiff_t>(std::min(parents.size(), i + fanOut)));
    }
    builder.header().keyRoots[static_cast<size_t>(key)] = levels.back().front();
  }

  // Changes the entries of a key block.
  void Rewrite(uint32_t block, int key, const std::function<void(std::vector<KeyEntry>&)>& change) {
    Bytes& image = Block(block);
    std::vector<KeyEntry> entries = EntriesOf(image, K(key));
    change(entries);
    image = fixture::KeyBlock_Image(block, B(), K(key), entries);
  }

  // Gives entry `at` of a key block the key value of entry `of` of the block
  // `source`; negative indexes count from the end.
  void CopyKey(int key, uint32_t block, int at, uint32_t source, int of) {
    const std::vector<KeyEntry> from = EntriesOf(Block(source), K(key));
    const KeyEntry& entry =
        from[static_cast<size_t>(of < 0 ? static_cast<int>(from.size()) + of : of)];
    Rewrite(block, key, [&](std::vector<KeyEntry>& e) {
      KeyEntry& to = e[static_cast<size_t>(at < 0 ? static_cast<int>(e.size()) + at : at)];
      to.value = entry.value;
      to.length = entry.length;
    });
  }

  // Changes the slots of a data block (or of the piece block).
  void RewriteData(size_t dataBlock, const std::function<void(std::vector<Slot>&)>& change) {
    change(dataSlots[dataBlock]);
    builder.setBlock(
        dataBlocks[dataBlock],
        fixture::DataBlock_Image(dataBlocks[dataBlock], B(), kKeyArea, dataSlots[dataBlock]));
  }
  void RewritePieces(const std::function<void(std::vector<Slot>&)>& change) {
    change(pieceSlots);
    builder.setBlock(pieceBlock, fixture::DataBlock_Image(pieceBlock, B(), kKeyArea, pieceSlots));
  }

  void Write(const std::string& path) {
    for (const auto& [address, image] : fixedBlocks) builder.place(address, image);
    if (format == Format::Fixed) {
      // The free-block chain as it now is (a block listed twice: its first link).
      std::set<uint32_t> placed;
      for (size_t i = 0; i < freeBlocks.size(); ++i) {
        if (fixedBlocks.count(freeBlocks[i]) == 0 && placed.insert(freeBlocks[i]).second)
          builder.place(freeBlocks[i],
                        fixture::FreeBlock_Image(
                            freeBlocks[i], B(), i + 1 < freeBlocks.size() ? freeBlocks[i + 1] : 0));
      }
    }
    builder.write(path);
  }
};

// The check of a written file, run as an export would run it: the handle
// current, under the header lock.
struct Checked {
  bool opened = false;
  int32_t raised = 0;
  bool lockKept = false;  // the header lock was still held when the check returned
  CheckReport report;
};

Checked CheckFile(const std::string& path) {
  Checked out;
  const int32_t value = LQF_open(path.c_str());
  if (value == -1) return out;
  out.opened = true;
  FileHandle* handle = HandleOf(value);
  out.raised = RaisedBy([&] {
    Frame_GetContext()->currentHandle = handle;
    Header_Lock(handle);
    out.report = Check_File(handle);
    out.lockKept = (handle->stateFlags & HEADER_LOCKED) != 0;
    Header_Unlock(handle);
  });
  LQF_close(value);
  return out;
}

std::string Listing(const CheckReport& report) {
  std::string text;
  for (const std::string& problem : report.problems) text += "  " + problem + "\n";
  return text.empty() ? "  (no problem)\n" : text;
}

bool Names(const CheckReport& report, const std::vector<std::string>& words) {
  return std::any_of(report.problems.begin(), report.problems.end(), [&](const std::string& p) {
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return p.find(w) != std::string::npos; });
  });
}

const char* FormatName(Format f) {
  switch (f) {
    case Format::Blocked:
      return "blocked";
    case Format::Compressed:
      return "compressed";
    case Format::Segmented:
      return "segmented";
    case Format::Fixed:
      return "fixed";
  }
  return "?";
}

TEST(CheckFile, SoundFilesHaveNoProblem) {
  for (Format format : {Format::Blocked, Format::Compressed, Format::Segmented, Format::Fixed}) {
    SCOPED_TRACE(FormatName(format));
    TempDir dir;
    Sample sample(format);
    const std::string path = dir.File("sound.dat");
    sample.Write(path);
    if (format != Format::Fixed) {
      ASSERT_TRUE(fixture::Map_Disagreements(path).empty());
    }
    Checked checked = CheckFile(path);
    ASSERT_TRUE(checked.opened);
    EXPECT_EQ(checked.raised, 0);
    EXPECT_TRUE(checked.report.problems.empty()) << Listing(checked.report);

    // The statistics count what the sample holds.
    const CheckReport& r = checked.report;
    EXPECT_EQ(r.blocked, format != Format::Fixed);
    EXPECT_EQ(r.records, kRecords);
    EXPECT_EQ(r.headerRecordCount, kRecords);
    EXPECT_EQ(r.continuationPieces, sample.pieces);
    ASSERT_EQ(r.keys.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const auto& levels = sample.trees[static_cast<size_t>(k)];
      size_t blocks = 0;
      for (const auto& level : levels) blocks += level.size();
      EXPECT_EQ(r.keys[static_cast<size_t>(k)].depth, static_cast<int32_t>(levels.size()));
      EXPECT_EQ(r.keys[static_cast<size_t>(k)].blocks, static_cast<int64_t>(blocks));
      EXPECT_GT(Check_KeyFill(r.keys[static_cast<size_t>(k)]), 0.0);
      EXPECT_LE(Check_KeyFill(r.keys[static_cast<size_t>(k)]), 100.0);
    }
    EXPECT_EQ(r.keys[0].leafEntries, kRecords);
    EXPECT_EQ(r.keys[2].leafEntries, kRecords - kRecords / 4);  // empty values left out
    EXPECT_GE(r.keys[0].depth, 3);
    if (format == Format::Fixed) {
      EXPECT_EQ(r.deletedSlots, static_cast<int64_t>(sample.stubs.size()));
      EXPECT_EQ(r.freeBlocks, 2);
    } else {
      EXPECT_EQ(r.dataBlocks, static_cast<int64_t>(sample.dataBlocks.size()) + 1);
      EXPECT_GT(Check_DataFill(r), 0.0);
      EXPECT_LE(Check_DataFill(r), 100.0);
    }
  }
}

// Files grown and shrunk by the library's own writes (inserts with
// continuation pieces, removes, updates that move records) are sound: the
// check agrees with the writer on every invariant.
TEST(CheckFile, FilesTheLibraryWritesAreSound) {
  for (Format format : {Format::Blocked, Format::Compressed, Format::Fixed}) {
    SCOPED_TRACE(FormatName(format));
    TempDir dir;
    HeaderLayout header = Sample::HeaderFor(format);
    header.recordCount = 0;
    header.lastAutoNumber = 0;
    const std::string path = dir.File("written.dat");
    KeyedFileBuilder(header).write(path);
    const int32_t h = LQF_open(path.c_str());
    ASSERT_NE(h, -1);
    std::mt19937 random(11);
    const size_t longest = format == Format::Fixed ? 20 : 120;
    auto data = [&](int i, const std::string& name) {
      return name + static_cast<char>(kSeparator) +
             (i % 4 == 3 ? "" : "T" + std::to_string(i % 13)) + static_cast<char>(kSeparator) +
             std::string(random() % longest, static_cast<char>('a' + i % 26));
    };
    std::vector<std::string> keys;
    for (int i = 0; i < 1500; ++i) {
      const std::string key = Numbered("K%07d", static_cast<int>(random() % 400));  // duplicates
      const std::string record = data(i, Numbered("%06d", static_cast<int>(random() % 1000000)));
      ASSERT_EQ(LQF_insert(h, record.data(), static_cast<int32_t>(record.size()), key.data(), 8),
                0);
      keys.push_back(key);
    }
    char buffer[512];
    for (size_t i = 0; i < keys.size(); i += 2) {  // remove one record of a key, or update it
      if (LQF_seek(h, keys[i].data(), 8, 1) != 0) continue;
      ASSERT_GE(LQF_read(h, buffer, sizeof buffer, READ_CURRENT), 0);
      if (i % 6 == 0) {
        const std::string record = data(static_cast<int>(i), "UPDATE");
        ASSERT_EQ(LQF_update(h, record.data(), static_cast<int32_t>(record.size()), nullptr, -1),
                  0);
      } else {
        ASSERT_EQ(LQF_remove(h, nullptr, -1), 0);
      }
    }
    FileHandle* handle = HandleOf(h);
    CheckReport report;
    EXPECT_EQ(RaisedBy([&] {
                Frame_GetContext()->currentHandle = handle;
                Header_Lock(handle);
                report = Check_File(handle);
                Header_Unlock(handle);
              }),
              0);
    EXPECT_TRUE(report.problems.empty()) << Listing(report);
    EXPECT_EQ(report.records, report.headerRecordCount);
    EXPECT_LT(report.records, 1500);
    EXPECT_GE(report.keys.at(0).depth, 2);
    LQF_close(h);
  }
}

// A key whose search continues into the following subtree (an alternate key,
// key 0 with duplicates) reaches, by ordinary removes and inserts, internal
// blocks whose entries do not ascend: the removes leave a gap at the top of a
// leaf below its bound; values that fall into the gap go to the front of the
// next leaf; when that leaf splits, its separator goes in right after the
// bound of the leaf before and lies below it. A later split of that internal
// block moves the higher bound into a block whose own bound is the lower one.
// Every record is still found, the leaves still ascend and every bound is
// still an upper bound of its subtree: the check finds nothing wrong.
TEST(CheckFile, ContinuedInsertsAreSound) {
  struct Case {
    const char* name;
    int key;  // the key whose tree is watched, with 10 entries per block
    std::vector<fixture::Segment> segments;
  };
  const Case cases[] = {
      {"alternate key",
       1,
       {{.key = 0, .field = 255, .offset = 0, .length = 8},
        {.key = 1, .field = 1, .offset = 0, .length = 90}}},
      {"key 0 with duplicates",
       0,
       {{.key = 0, .field = 255, .offset = 0, .length = 90, .flags = fixture::kSegDuplicates}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLayout header;
    header.keyAreaLength = c.key == 0 ? 90 : 8;
    header.maxDataLength = 40;
    header.segments = c.segments;
    TempDir dir;
    const std::string path = dir.File("continued.dat");
    KeyedFileBuilder(header).write(path);
    const int32_t h = LQF_open(path.c_str());
    ASSERT_NE(h, -1) << LQF_strerr();

    // Each record is known by its value of the watched key: for key 1 its
    // field 1 (key 0 is a record number), for key 0 its key area.
    std::set<std::string> records;
    int inserted = 0;
    auto insert = [&](const std::string& value) {
      const std::string key0 = c.key == 0 ? value : Numbered("R%07d", inserted++);
      const std::string data = value + static_cast<char>(kSeparator) + "data";
      ASSERT_EQ(LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key0.data(),
                           static_cast<int32_t>(key0.size())),
                0)
          << value << ": " << LQF_strerr();
      records.insert(value);
    };
    auto remove = [&](const std::string& value) {
      ASSERT_EQ(LQF_seek(h, value.data(), static_cast<int32_t>(value.size()), c.key + 1), 0);
      ASSERT_EQ(LQF_remove(h, nullptr, 0), 0) << value;
      records.erase(value);
    };
    // Sound, and every record found by a seek on the watched key and read
    // back; the key's order read forwards is the order of the values.
    auto verify = [&] {
      const std::vector<std::string> problems = Problems(h);
      EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
      char buffer[256];
      // The value, from the data that follows the key area.
      auto valueRead = [&](int32_t n) {
        return std::string(buffer, static_cast<size_t>(std::max(n, 0)))
            .substr(static_cast<size_t>(header.keyAreaLength), 5);
      };
      for (const std::string& value : records) {
        ASSERT_EQ(LQF_seek(h, value.data(), static_cast<int32_t>(value.size()), c.key + 1), 0)
            << value;
        EXPECT_EQ(valueRead(LQF_read(h, buffer, sizeof buffer, READ_CURRENT)), value);
      }
      std::vector<std::string> order;
      ASSERT_TRUE(LQF_seek(h, "", 0, c.key + 1) == 0 || LQF_geterrno() == LQF_ERR_KEY);
      for (int32_t n; (n = LQF_read(h, buffer, sizeof buffer, READ_NEXT)) >= 0;)
        order.push_back(valueRead(n));
      EXPECT_EQ(order, std::vector<std::string>(records.begin(), records.end()));
    };

    // 81 values in ascending order: leaves of 7 under two internal blocks,
    // the first with the bounds N0060 N0130 ... N0480.
    for (int i = 0; i <= 80; ++i) insert(Numbered("N%03d0", i));
    verify();
    EXPECT_EQ(InternalOrderOf(h, c.key).blocksOutOfOrder, 0);

    // The top of the leaf N0210..N0270 goes; N0251..N0253 go to the front of
    // the next leaf, filling it; N0254 splits it, and the separator N0253
    // follows the bound N0270.
    for (const char* value : {"N0250", "N0260", "N0270"}) remove(value);
    for (const char* value : {"N0251", "N0252", "N0253", "N0254"}) insert(value);
    verify();
    EXPECT_EQ(InternalOrderOf(h, c.key).blocksOutOfOrder, 1);

    // Two more leaf splits fill that internal block; a third splits it at
    // N0253, moving N0270 into a block whose bound is N0253.
    for (const char* value : {"N0351", "N0352", "N0353", "N0354", "N0421", "N0422", "N0423",
                              "N0424", "N0281", "N0282", "N0283"})
      insert(value);
    verify();
    const InternalOrder order = InternalOrderOf(h, c.key);
    EXPECT_EQ(order.blocksOutOfOrder, 1);
    EXPECT_EQ(order.entriesAboveBound, 1);

    // The file as another open sees it.
    ASSERT_EQ(LQF_close(h), 0);
    Checked checked = CheckFile(path);
    ASSERT_TRUE(checked.opened);
    EXPECT_TRUE(checked.report.problems.empty()) << Listing(checked.report);
  }
}

// One thing broken per case; the check must name it.
struct Damage {
  const char* name;
  Format format;
  std::function<void(Sample&)> apply;
  std::vector<std::string> words;  // all in one problem
  std::function<void(const std::string& path)> afterWrite = nullptr;
};

std::vector<Damage> Damages() {
  const auto B = Format::Blocked;
  const auto F = Format::Fixed;
  return {
      {"a record missing from key 1's tree",
       B,
       [](Sample& s) { s.Rewrite(s.trees[1][0][1], 1, [](auto& e) { e.erase(e.begin() + 2); }); },
       {"key 1", "is not indexed"}},
      {"a leaf entry pointing at an empty slot",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[2][0][0], 2,
                   [&](auto& e) { e[1].pointer = static_cast<int32_t>(0u - s.emptySlot); });
       },
       {"key 2", "does not exist", "empty slot"}},
      {"a leaf entry pointing at a continuation piece",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][0][0], 1,
                   [&](auto& e) { e[0].pointer = static_cast<int32_t>(0u - (s.pieceBlock + 1)); });
       },
       {"key 1", "a continuation piece, not a record"}},
      {"keys out of order in a leaf",
       B,
       [](Sample& s) { s.Rewrite(s.trees[0][0][1], 0, [](auto& e) { std::swap(e[1], e[2]); }); },
       {"key 0", "out of order"}},
      {"keys out of order between leaves",
       B,
       [](Sample& s) {
         // The second leaf's first key drops below the first leaf's last:
         // both leaves stay ordered and within their bounds.
         s.CopyKey(0, s.trees[0][0][1], 0, s.trees[0][0][0], -2);
       },
       {"key 0", "out of order between leaves"}},
      {"a bound below its child's key",
       B,
       [](Sample& s) { s.CopyKey(1, s.trees[1][1][0], 0, s.trees[1][0][0], -2); },
       {"key 1", "above its bound"}},
      {"a bound two levels up below a key of its subtree",
       B,
       [](Sample& s) {
         // The bound over leaves 0 to 2 drops to the last key of leaf 1; the
         // bounds just above the leaves stay as they were.
         s.CopyKey(0, s.trees[0][2][0], 0, s.trees[0][0][1], -1);
       },
       {"key 0", "entry 0 is above its bound"}},
      {"keys out of order between leaves of different parents",
       B,
       [](Sample& s) { s.CopyKey(0, s.trees[0][0][3], 0, s.trees[0][0][2], -2); },
       {"key 0", "out of order between leaves"}},
      {"two internal entries swapped with their subtrees",
       B,
       [](Sample& s) { s.Rewrite(s.trees[2][1][0], 2, [](auto& e) { std::swap(e[0], e[1]); }); },
       {"key 2", "out of order between leaves"}},
      {"leaves at different depths",
       B,
       [](Sample& s) {
         const uint32_t parent = s.trees[1][1][0];
         const auto entries = EntriesOf(s.Block(parent), s.K(1));
         KeyEntry extra = entries[0];  // one more level above the first leaf
         const uint32_t added = s.AddKeyBlock(1, {extra});
         s.Rewrite(parent, 1, [&](auto& e) { e[0].pointer = static_cast<int32_t>(added); });
       },
       {"key 1", "different depths"}},
      {"a loop between key blocks",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[0][2][0], 0,
                   [&](auto& e) { e[0].pointer = static_cast<int32_t>(s.trees[0].back()[0]); });
       },
       {"key 0", "loop"}},
      {"a block shared between two trees",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][1][0], 1,
                   [&](auto& e) { e[1].pointer = static_cast<int32_t>(s.trees[2][0][0]); });
       },
       {"key 1", "reached twice"}},
      {"a child pointer outside the file",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][1][0], 1, [&](auto& e) {
           e[1].pointer = static_cast<int32_t>(s.builder.endAddress() + 4 * 1024);
         });
       },
       {"key 1", "not a block of the file"}},
      {"a child pointer at a data block",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][1][0], 1,
                   [&](auto& e) { e[1].pointer = static_cast<int32_t>(s.dataBlocks[0]); });
       },
       {"key 1", "is not a key block"}},
      {"more entries than a block holds",
       B,
       [](Sample& s) { s.Block(s.trees[2][0][1])[5] = 255; },
       {"key 2", "more than"}},
      {"an end entry off the rightmost path",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[0][0][0], 0, [](auto& e) { e.back() = fixture::EndEntry(0); });
       },
       {"key 0", "end entry off the rightmost path"}},
      {"the rightmost leaf without its end entry",
       B,
       [](Sample& s) { s.Rewrite(s.trees[1][0].back(), 1, [](auto& e) { e.pop_back(); }); },
       {"key 1", "does not end with the end entry"}},
      {"bytes after the entries",
       B,
       [](Sample& s) { s.Block(s.trees[1][0][2]).back() = 0x01; },
       {"key 1", "non-zero bytes after"}},
      {"a leaf value that differs from its record",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][0][0], 1, [](auto& e) { std::swap(e[0].pointer, e[1].pointer); });
       },
       {"key 1", "differs from the key value built from the record"}},
      {"a key 0 value that differs from its record's key",
       B,
       [](Sample& s) {
         // K0000050 with sequence 11 becomes K0000040 with sequence 11: still
         // in order, but not the record's key.
         s.Rewrite(s.trees[0][0][2], 0, [](auto& e) { e[0].value[6] = '4'; });
       },
       {"key 0", "differs from the key value built from the record"}},
      {"a record indexed twice",
       B,
       [](Sample& s) {
         s.Rewrite(s.trees[1][0][1], 1, [](auto& e) { e[1].pointer = e[0].pointer; });
       },
       {"key 1", "indexed 2 times"}},
      {"an empty alternate value indexed",
       B,
       [](Sample& s) {
         const Rec& untagged = s.records[3];  // every fourth record has no tag
         s.Rewrite(s.trees[2][0][0], 2, [&](auto& e) {
           e.insert(e.begin(), fixture::Leaf(untagged.address,
                                             Cat({Repeat(5, 0), Be32(untagged.address)}), 9));
         });
       },
       {"key 2", "though its key value is empty"}},
      {"a key block that no tree reaches",
       B,
       [](Sample& s) { s.AddKeyBlock(1, {fixture::EndEntry(0)}); },
       {"reached from no key tree"}},
      {"a wrong slot offset",
       B,
       [](Sample& s) {
         Bytes& image = s.builder.block(s.dataBlocks[0]);
         image[StoredRecord_SlotAt(2) + 1] += 1;
       },
       {"data block", "slot 2"}},
      {"a slot offset inside the free gap",
       B,
       [](Sample& s) {
         Bytes& image = s.builder.block(s.dataBlocks[3]);
         image[StoredRecord_SlotAt(4)] = 0;
         image[StoredRecord_SlotAt(4) + 1] = 40;
       },
       {"data block", "slot 4", "free gap"}},
      {"a free count that breaks the invariant",
       B,
       [](Sample& s) { s.builder.block(s.dataBlocks[0])[7] += 2; },
       {"data block", "free count F", "B - 6"}},
      {"a space map entry saying free for a used data block",
       B,
       [](Sample& s) { s.builder.setMapEntry(s.dataBlocks[2], fixture::kTypeFree); },
       {"space map", "says free", "data block"}},
      {"a space map entry saying free for a used key block",
       B,
       [](Sample& s) { s.builder.setMapEntry(s.trees[0][1][0], fixture::kTypeFree); },
       {"space map", "says free", "key block"}},
      {"a space map entry saying used for a free block",
       B,
       [](Sample& s) { s.builder.setMapEntry(s.builder.addFreeBlock(), fixture::kTypeKey); },
       {"space map", "says used", "free"}},
      {"a data block marked full while it has room",
       B,
       [](Sample& s) { s.builder.setMapEntry(s.dataBlocks[0], fixture::kTypeDataFull); },
       {"space map", "full (0x81)", "fill threshold"}},
      {"a block past the end marked used",
       B,
       [](Sample& s) {
         s.builder.setMapEntry(s.builder.endAddress() + 2 * 1024, fixture::kTypeData);
       },
       {"space map", "past the end"}},
      {"a space map block missing",
       B,
       [](Sample& s) { s.builder.setBlock(512, fixture::FreeBlock_Image(512, s.B())); },
       {"not a space map block"}},
      {"an orphan continuation piece",
       B,
       [](Sample& s) {
         s.RewritePieces([](auto& slots) {
           StoredRecord piece{Text("orphan!!"), Text("lost data")};
           piece.piece = true;
           slots.push_back(piece);
         });
       },
       {"continuation piece", "reached from no record"}},
      {"a chain naming a piece that is not there",
       B,
       [](Sample& s) { s.RewritePieces([](auto& slots) { slots[1] = std::nullopt; }); },
       {"chain of continuation pieces", "holds no piece"}},
      {"a piece reached from two records",
       B,
       [](Sample& s) { s.RewriteData(0, [&](auto& slots) { slots[0]->next = s.pieceBlock + 1; }); },
       {"continuation piece", "reached from two records"}},
      {"a record whose key area length is above K",
       B,
       [](Sample& s) { s.RewriteData(1, [](auto& slots) { slots[0]->keyLength = kKeyArea + 1; }); },
       {"record", "cannot be read", "error 12"}},
      {"a compressed record that does not expand",
       Format::Compressed,
       [](Sample& s) { s.RewriteData(2, [](auto& slots) {
                         slots[1]->data = Bytes{0xF5, 0x00};
                       }); },
       {"record", "cannot be read", "error 30"}},
      {"a looping dictionary chain",
       B,
       [](Sample& s) {
         s.LayDictionary({Text("first entry"), Text("second entry")}, true);
       },
       {"dictionary chain", "loop"}},
      {"a dictionary link without a slot number",
       F,
       [](Sample& s) { s.builder.header().dictionaryLink = s.records[0].address & ~0xFFu; },
       {"dictionary chain", "not a record address"}},
      {"a record count that disagrees",
       B,
       [](Sample& s) { s.builder.header().recordCount = kRecords + 1; },
       {"header", "record count"}},
      {"an end address past the file's end",
       B,
       [](Sample& s) { s.builder.header().endAddress = s.builder.endAddress() + 1024; },
       {"length", "end address"}},
      {"a segment file missing",
       Format::Segmented,
       [](Sample&) {},
       {"segment file 1", "missing"},
       [](const std::string& path) { std::remove((path + ".001").c_str()); }},
      {"a segment file cut short",
       Format::Segmented,
       [](Sample&) {},
       {"segment file 1", "length", "end address"},
       [](const std::string& path) {
         std::filesystem::resize_file(path + ".001",
                                      std::filesystem::file_size(path + ".001") - 1024);
       }},
      {"a segment file beyond the highest",
       B,
       [](Sample&) {},
       {"segment file 1", "exists beyond the highest segment"},
       [](const std::string& path) {
         std::ofstream(path + ".001", std::ios::binary) << std::string(512, '\0');
       }},
      {"a root for a key that is not defined",
       B,
       [](Sample& s) { s.builder.header().keyRoots[5] = s.trees[1][0][0]; },
       {"key 5", "not defined"}},

      {"a record missing from key 0's tree (fixed format)",
       F,
       [](Sample& s) { s.Rewrite(s.trees[0][0][3], 0, [](auto& e) { e.erase(e.begin() + 1); }); },
       {"key 0", "is not indexed"}},
      {"a leaf entry pointing at a deleted slot (fixed format)",
       F,
       [](Sample& s) {
         s.Rewrite(s.trees[1][0][2], 1,
                   [&](auto& e) { e[3].pointer = static_cast<int32_t>(0u - s.stubs.back()); });
       },
       {"key 1", "a deleted slot"}},
      {"keys out of order (fixed format)",
       F,
       [](Sample& s) { s.Rewrite(s.trees[2][0][1], 2, [](auto& e) { std::swap(e[0], e[3]); }); },
       {"key 2", "out of order"}},
      {"a loop between key blocks (fixed format)",
       F,
       [](Sample& s) {
         s.Rewrite(s.trees[1][1][1], 1,
                   [&](auto& e) { e[0].pointer = static_cast<int32_t>(s.trees[1].back()[0]); });
       },
       {"key 1", "loop"}},
      {"a looping deleted-record chain",
       F,
       [](Sample& s) { s.builder.place(s.stubs.back(), fixture::DeletedStub(s.stubs.front())); },
       {"deleted-record chain", "loop"}},
      {"a deleted-record chain leaving the file",
       F,
       [](Sample& s) { s.builder.place(s.stubs[1], fixture::DeletedStub(0x7000000)); },
       {"deleted-record chain", "outside the record area"}},
      {"a deleted-record chain into a key block",
       F,
       [](Sample& s) { s.builder.place(s.stubs[0], fixture::DeletedStub(s.trees[0][0][0] + 100)); },
       {"deleted-record chain", "inside block"}},
      {"a deleted slot not on the chain",
       F,
       [](Sample& s) {
         s.stubs.pop_back();  // the chain's last stub is dropped from it
         s.builder.place(s.stubs.back(), fixture::DeletedStub(0));
       },
       {"not on the deleted-record chain"}},
      {"a looping free-block chain",
       F,
       [](Sample& s) { s.freeBlocks.push_back(s.freeBlocks.front()); },
       {"free-block chain", "loop"}},
      {"a free-block chain through a key block",
       F,
       [](Sample& s) {
         s.freeBlocks = {512, s.trees[2][0][0]};
       },
       {"free-block chain", "also a block of key 2's tree"}},
      {"a free block on no chain (fixed format)",
       F,
       [](Sample& s) { s.builder.header().freeBlockHint = s.freeBlocks.back(); },
       {"free block 0x200", "reached from no key tree"}},
      {"a record count that disagrees (fixed format)",
       F,
       [](Sample& s) { s.builder.header().recordCount = kRecords - 1; },
       {"header", "record count"}},
      {"an end address past the file's end (fixed format)",
       F,
       [](Sample& s) { s.builder.header().endAddress = s.builder.endAddress() + 512; },
       {"length", "end address"}},
  };
}

TEST(CheckFile, EachDamageIsNamed) {
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    Sample sample(damage.format);
    damage.apply(sample);
    const std::string path = dir.File("damaged.dat");
    sample.Write(path);
    if (damage.afterWrite) damage.afterWrite(path);
    Checked checked = CheckFile(path);
    ASSERT_TRUE(checked.opened);
    EXPECT_EQ(checked.raised, 0);
    EXPECT_TRUE(checked.lockKept);
    EXPECT_TRUE(Names(checked.report, damage.words)) << Listing(checked.report);
  }
}

// Internal entries out of order, or above the entry over their block, with
// every key still at most every bound above it: what continued inserts leave
// in the trees of keys with a suffix, so sound there; damage where the key's
// searches do not continue (a file that maintains check bytes), as they
// would then miss records.
TEST(CheckFile, InternalOrderMattersWhereSearchesDoNotContinue) {
  struct Case {
    const char* name;
    std::function<void(Sample&)> apply;
    const char* words;
  };
  const Case cases[] = {
      {"a bound raised to the next one",
       [](Sample& s) { s.CopyKey(1, s.trees[1][1][0], 0, s.trees[1][1][0], 1); }, "out of order"},
      {"an internal entry raised above the entry over its block",
       [](Sample& s) { s.CopyKey(1, s.trees[1][1][0], -1, s.trees[1].back()[0], 1); },
       "above its bound"},
  };
  for (const Case& c : cases) {
    for (bool checkBytes : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (checkBytes ? ", check bytes" : ""));
      TempDir dir;
      Sample sample(Format::Blocked);
      sample.builder.header().checkBytes = checkBytes;
      c.apply(sample);
      const std::string path = dir.File("order.dat");
      sample.Write(path);
      Checked checked = CheckFile(path);
      ASSERT_TRUE(checked.opened);
      if (checkBytes) {
        EXPECT_TRUE(Names(checked.report, {"key 1", c.words})) << Listing(checked.report);
      } else {
        EXPECT_TRUE(checked.report.problems.empty()) << Listing(checked.report);
      }
    }
  }
}

// Every bit of the type byte and own address of every block matters: a
// change to any of them is found.
TEST(CheckFile, EveryBlockHeaderByteIsChecked) {
  std::mt19937 random(20240611);
  for (Format format : {Format::Blocked, Format::Fixed}) {
    SCOPED_TRACE(FormatName(format));
    TempDir dir;
    Sample sample(format);
    const std::string path = dir.File("sample.dat");
    sample.Write(path);
    std::ifstream in(path, std::ios::binary);
    const Bytes sound((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> blocks;
    if (format == Format::Blocked) {
      for (uint32_t at = 512; at < sound.size(); at += static_cast<uint32_t>(sample.B()))
        blocks.push_back(at);
    } else {
      for (const auto& [address, image] : sample.fixedBlocks) blocks.push_back(address);
      blocks.insert(blocks.end(), sample.freeBlocks.begin(), sample.freeBlocks.end());
    }
    for (uint32_t block : blocks) {
      for (uint32_t byte = 0; byte < 5; ++byte) {
        Bytes damaged = sound;
        const uint8_t bit = static_cast<uint8_t>(1u << (random() % 8));
        damaged[block + byte] ^= bit;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(damaged.data()),
                   static_cast<std::streamsize>(damaged.size()));
        Checked checked = CheckFile(path);
        ASSERT_TRUE(checked.opened);
        EXPECT_EQ(checked.raised, 0);
        EXPECT_FALSE(checked.report.problems.empty())
            << "block 0x" << std::hex << block << " byte " << byte << " bit 0x" << int{bit};
      }
    }
  }
}

// Bytes changed at random anywhere after the header: whatever the check
// finds, it returns, keeps the caller's header lock and bounds its list.
TEST(CheckFile, RandomDamageNeverEndsTheCall) {
  std::mt19937 random(7);
  for (Format format : {Format::Blocked, Format::Compressed, Format::Fixed}) {
    SCOPED_TRACE(FormatName(format));
    TempDir dir;
    Sample sample(format);
    const std::string path = dir.File("sample.dat");
    sample.Write(path);
    std::ifstream in(path, std::ios::binary);
    const Bytes sound((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int round = 0; round < 60; ++round) {
      Bytes damaged = sound;
      const int changes = 1 + static_cast<int>(random() % 16);
      for (int i = 0; i < changes; ++i)
        damaged[512 + random() % (damaged.size() - 512)] = static_cast<uint8_t>(random());
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(damaged.data()),
                 static_cast<std::streamsize>(damaged.size()));
      Checked checked = CheckFile(path);
      ASSERT_TRUE(checked.opened);
      EXPECT_EQ(checked.raised, 0) << round;
      EXPECT_TRUE(checked.lockKept) << round;
      EXPECT_LE(checked.report.problems.size(), kCheckMaxProblems + 1) << round;
    }
  }
}

// The check reads through the handle the caller is working with: the
// handle's key cursor, the thread's last error and the record image read last
// are as they were before it.
TEST(CheckFile, LeavesTheCallersStateAlone) {
  TempDir dir;
  Sample sample(Format::Blocked);
  sample.Rewrite(sample.trees[1][0][0], 1, [](auto& e) { e.erase(e.begin()); });  // a problem
  const std::string path = dir.File("sample.dat");
  sample.Write(path);
  const int32_t value = LQF_open(path.c_str());
  ASSERT_NE(value, -1);
  FileHandle* handle = HandleOf(value);
  const Rec& target = sample.records[7];
  int32_t raised = RaisedBy([&] {
    ThreadContext* context = Frame_GetContext();
    context->currentHandle = handle;
    Header_Lock(handle);
    Key_Select(handle, handle->keyCursor, 1);
    ASSERT_EQ(StoredRecord_Read(handle, -static_cast<int32_t>(target.address)), 0);
    context->lastError = LQF_ERR_EOF;
    const KeyCursor cursorBefore = handle->keyCursor;
    const Bytes image(handle->recordImage, handle->recordImage + handle->recordImageSize);

    CheckReport report = Check_File(handle);
    EXPECT_FALSE(report.problems.empty());
    EXPECT_EQ(context->currentHandle, handle);
    EXPECT_EQ(context->lastError, LQF_ERR_EOF);
    const KeyCursor& cursor = handle->keyCursor;
    EXPECT_EQ(cursor.keyNumber, cursorBefore.keyNumber);
    EXPECT_EQ(cursor.entrySize, cursorBefore.entrySize);
    EXPECT_EQ(cursor.maxEntries, cursorBefore.maxEntries);
    EXPECT_EQ(cursor.pathDepth, cursorBefore.pathDepth);
    EXPECT_EQ(cursor.pathBlocks, cursorBefore.pathBlocks);
    EXPECT_EQ(cursor.foundAddress, cursorBefore.foundAddress);
    EXPECT_EQ(Bytes(handle->recordImage, handle->recordImage + handle->recordImageSize), image);
    EXPECT_EQ(handle->lastPieceAddress, static_cast<int32_t>(target.address));
    Header_Unlock(handle);
  });
  EXPECT_EQ(raised, 0);
  LQF_close(value);
}

// Records without a data part are only key entries: leaves without record
// addresses, counted against the header.
TEST(CheckFile, KeyOnlyFiles) {
  struct Case {
    const char* name;
    std::function<void(KeyedFileBuilder&, const KeyedFileBuilder::KeyTree&)> damage;
    std::vector<std::string> words;  // none: a sound file
  };
  const Case cases[] = {
      {"sound", [](auto&, const auto&) {}, {}},
      {"a record address in a leaf",
       [](KeyedFileBuilder& b, const KeyedFileBuilder::KeyTree& tree) {
         Bytes& image = b.block(tree.levels[0][1]);
         const size_t entry = 6 + 2 * 13;  // entry 2: E = K + 5 = 13
         std::copy_n(Be32(0u - 0xA01u).begin(), 4,
                     image.begin() + static_cast<std::ptrdiff_t>(entry));
       },
       {"key 0", "records have no data part"}},
      {"a record count that disagrees",
       [](KeyedFileBuilder& b, const auto&) { b.header().recordCount = 21; },
       {"key 0", "header's record count is 21"}},
      {"a bound raised to the next one (key 0 without duplicates: its searches do not continue)",
       [](KeyedFileBuilder& b, const KeyedFileBuilder::KeyTree& tree) {
         Bytes& root = b.block(tree.root);
         const size_t e = 13;  // E = K + 5
         std::copy_n(root.begin() + static_cast<std::ptrdiff_t>(6 + e + 4), e - 4,
                     root.begin() + static_cast<std::ptrdiff_t>(6 + 4));
       },
       {"key 0", "entries 0 and 1 are out of order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLayout header;
    header.maxDataLength = 0;
    header.recordCount = 20;
    header.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
    KeyedFileBuilder builder(header);
    std::vector<std::vector<KeyEntry>> leaves(4);
    for (int i = 0; i < 20; ++i)
      leaves[static_cast<size_t>(i / 5)].push_back(fixture::Leaf(0, Text(Numbered("K%07d", i))));
    const KeyedFileBuilder::KeyTree tree = builder.addKeyTree(0, leaves);
    c.damage(builder, tree);
    TempDir dir;
    const std::string path = dir.File("keys.dat");
    builder.write(path);
    Checked checked = CheckFile(path);
    ASSERT_TRUE(checked.opened);
    EXPECT_EQ(checked.raised, 0);
    if (c.words.empty()) {
      EXPECT_TRUE(checked.report.problems.empty()) << Listing(checked.report);
      EXPECT_EQ(checked.report.keys.at(0).leafEntries, 20);
      EXPECT_EQ(checked.report.keys.at(0).depth, 2);
    } else {
      EXPECT_TRUE(Names(checked.report, c.words)) << Listing(checked.report);
    }
  }
}

TEST(CheckFile, RefusesWhatIsNotAKeyedFile) {
  for (HandleKind kind : {HandleKind::Indexed, HandleKind::View}) {
    FileHandle handle;
    handle.kind = kind;
    CheckReport report = Check_File(&handle);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("not a keyed file"), std::string::npos);
  }
}

}  // namespace
