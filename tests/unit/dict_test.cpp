// dict_test.cpp - dictionary records: LQF_dict and the walk along the dictionary chain
// (forwards, backwards, buffers, every error, loops, the quiet form), and the
// writing functions for the command-line tool (append, rewrite, remove, the
// protection entry), checked through LQF_dict, the raw file and the
// structural checker.
#include "records/dict.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "admin/dictionary.h"
#include "check/check.h"
#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/protect.h"
#include "lqfio32.h"
#include "storage/cache.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be16;
using fixture::Be32;
using fixture::Bytes;
using fixture::DictRecord;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;
using fixture::Text;

// Blocks start at multiples of 256, so an address can carry a slot number in its low byte. This
// size is used both for building images by hand and for the length limits tested below.
constexpr int kB = 1024;

// The key area is 8 bytes, so the keys inserted by the tests are 8 characters long, such as
// "KEY00001". The flag chooses between the two file formats that the parameterised tests run
// through.
HeaderLayout Layout(bool blocked = true) {
  HeaderLayout layout;
  layout.blocked = blocked;
  layout.maxDataLength = 100;
  layout.keyAreaLength = 8;
  return layout;
}

// LQF_dict into a buffer of `size` bytes: the data, or "<error n>".
std::string Dict(int32_t h, int32_t n, int32_t size = 300) {
  // The filler is neither zero nor text used by the tests, so a byte that LQF_dict failed to write
  // shows up as a mismatch instead of passing for padding.
  std::string buffer(static_cast<size_t>(size), '\x55');
  const int32_t length = LQF_dict(h, n, buffer.data(), size);
  if (length < 0) return "<error " + std::to_string(LQF_geterrno()) + ">";
  // LQF_dict returns the full length of the record even when the buffer is smaller, so the result
  // is cut to the buffer. A 700-byte record read with size 300 gives its first 300 bytes, which is
  // why tests with long records pass a larger size.
  return buffer.substr(0, static_cast<size_t>(std::min(length, size)));
}

// Gives the same text as Dict does on failure, so one string comparison checks either the data or
// the error number.
std::string Error(int32_t number) {
  return "<error " + std::to_string(number) + ">";
}

// A dictionary record as it lies in the file (main file only: the block is at
// file offset address - slot in both formats).
struct RawRecord {
  // Both links are full addresses, block plus slot, and 0 means that there is no neighbour on that
  // side.
  uint32_t forward, backward;
  std::string data;
};
// Splits the address by hand, so that the checks do not depend on the library's own reading. For
// address 513 the block is 512 and the slot is 1; the slot's offset is read at 512 + 6 + 2 = 520,
// and the record starts at 518 plus that offset.
RawRecord Raw(const Bytes& file, uint32_t address) {
  const size_t block = address & ~0xFFu;
  const uint32_t slot = address & 0xFF;
  const size_t at = block + 6 + fixture::Get16(file, block + 6 + 2 * slot);
  // The total counts the 10-byte fixed part too: two 4-byte links and the total itself. A record
  // holding "a" has total 11, and its data runs from at + 10 to at + 11.
  const uint16_t total = fixture::Get16(file, at + 8);
  return {fixture::Get32(file, at), fixture::Get32(file, at + 4),
          std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 10),
                      file.begin() + static_cast<std::ptrdiff_t>(at + total))};
}

// The chain read from the raw file, forwards, with every backward link checked.
std::vector<std::string> RawChain(const std::string& path) {
  // Reads the file itself, so the tests call this after LQF_close, when what the handle wrote is
  // expected to be on disk.
  const Bytes file = ReadFileBytes(path);
  std::vector<std::string> out;
  uint32_t previous = 0;
  // The header keeps the address of record 0 at byte 243. The limit of 10000 records ends the loop
  // when a damaged chain leads back into itself.
  for (uint32_t address = fixture::Get32(file, 243); address != 0 && out.size() < 10000;) {
    const RawRecord record = Raw(file, address);
    // The first record must have backward link 0, because previous starts at 0. The check is not
    // fatal, so the rest of the chain is still collected and can be compared.
    EXPECT_EQ(record.backward, previous) << "record " << out.size();
    out.push_back(record.data);
    previous = address;
    address = record.forward;
  }
  return out;
}

class DictTest : public ::testing::Test {
 protected:
  // A blocked file with these dictionary records (and any header changes).
  std::string Make(const std::vector<Bytes>& records, const std::string& name = "d.dat") {
    // The builder also sets the header's dictionary link to the first record. The addresses are
    // kept so that a test can find the block and slot of a given record afterwards.
    KeyedFileBuilder builder(Layout());
    addresses = builder.addDictionary(records);
    const std::string path = dir.File(name);
    builder.write(path);
    return path;
  }

  TempDir dir;
  // Parallel to the records passed to the last Make call: addresses[i] belongs to record i.
  std::vector<uint32_t> addresses;
};

// ---- LQF_dict and the walk ------------------------------------------------------

TEST_F(DictTest, NoDictionary) {
  KeyedFileBuilder(Layout()).write(dir.File("none.dat"));
  const int32_t h = LQF_open(dir.File("none.dat").c_str());
  ASSERT_NE(h, -1);
  // Record 0 gets the same error as the other numbers, so a file without a dictionary is told
  // apart from one whose record 0 is empty, which would give length 0.
  for (int32_t n : {0, 1, -1, INT_MAX}) EXPECT_EQ(Dict(h, n), Error(LQF_ERR_KEY)) << n;
  LQF_close(h);
}

// Record numbers are relative to the record that the header names. The first half starts at the
// head of the chain, the second in the middle, where negative numbers become valid.
TEST_F(DictTest, ForwardsAndBackwards) {
  const std::string path = Make({Text("zero"), Text("one"), Text("two"), Text("three"), Text("")});
  int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(Dict(h, 0), "zero");
  EXPECT_EQ(Dict(h, 1), "one");
  EXPECT_EQ(Dict(h, 2), "two");
  // An empty record is a success with length 0 and must not be confused with the end of the chain,
  // which the next number reaches.
  EXPECT_EQ(Dict(h, 4), "");
  EXPECT_EQ(Dict(h, 5), Error(LQF_ERR_KEY));
  EXPECT_EQ(Dict(h, -1), Error(LQF_ERR_KEY));  // record 0's backward link is 0
  EXPECT_EQ(Dict(h, INT_MAX), Error(LQF_ERR_KEY));
  // INT_MIN has no positive counterpart in 32 bits, so this covers a step count that cannot simply
  // be negated.
  EXPECT_EQ(Dict(h, INT_MIN), Error(LQF_ERR_KEY));
  LQF_close(h);

  // The header naming a record in the middle: negative numbers go back.
  KeyedFileBuilder builder(Layout());
  const auto at = builder.addDictionary({Text("zero"), Text("one"), Text("two"), Text("three")});
  // Must come after addDictionary, which sets the link itself, and before write. With at[2] as the
  // start, "two" becomes number 0, "one" becomes -1 and "three" becomes 1.
  builder.header().dictionaryLink = at[2];
  builder.write(dir.File("middle.dat"));
  h = LQF_open(dir.File("middle.dat").c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(Dict(h, 0), "two");
  EXPECT_EQ(Dict(h, -1), "one");
  EXPECT_EQ(Dict(h, -2), "zero");
  EXPECT_EQ(Dict(h, -3), Error(LQF_ERR_KEY));
  EXPECT_EQ(Dict(h, 1), "three");
  EXPECT_EQ(Dict(h, 2), Error(LQF_ERR_KEY));
  LQF_close(h);
}

TEST_F(DictTest, Buffers) {
  const std::string path = Make({Text("0123456789"), Text("")});
  const int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  std::array<char, 32> buffer;
  // Shorter than the data: its first bytes, the full length, nothing beyond.
  buffer.fill('#');
  // Returning 10 for a buffer of 3 lets a caller see that the data was cut and how large the
  // buffer has to be.
  EXPECT_EQ(LQF_dict(h, 0, buffer.data(), 3), 10);
  EXPECT_EQ(std::string(buffer.data(), 5), "012##");
  // Longer: the data, then zeros up to the length given, nothing beyond.
  buffer.fill('#');
  EXPECT_EQ(LQF_dict(h, 0, buffer.data(), 16), 10);
  // 10 data bytes, 6 zeros up to the given length of 16, then two untouched filler bytes make 18.
  // The explicit count is needed because the literal contains zero bytes.
  EXPECT_EQ(std::string(buffer.data(), 18), std::string("0123456789\0\0\0\0\0\0##", 18));
  // An empty record: 0, and the buffer all zeros.
  buffer.fill('#');
  EXPECT_EQ(LQF_dict(h, 1, buffer.data(), 4), 0);
  EXPECT_EQ(std::string(buffer.data(), 5), std::string("\0\0\0\0#", 5));
  // No buffer, or a negative length: the length, nothing written.
  EXPECT_EQ(LQF_dict(h, 0, nullptr, 100), 10);
  buffer.fill('#');
  // The buffer pointer is valid here, so only the negative length keeps the bytes from being
  // written.
  EXPECT_EQ(LQF_dict(h, 0, buffer.data(), -5), 10);
  EXPECT_EQ(buffer[0], '#');
  // An error writes nothing.
  EXPECT_EQ(LQF_dict(h, 7, buffer.data(), 16), -1);
  EXPECT_EQ(buffer[0], '#');
  LQF_close(h);
}

TEST_F(DictTest, ManyBlocks) {
  std::vector<Bytes> records;
  // Each record takes 47 to 49 data bytes plus the 10-byte fixed part and a 2-byte slot, so fewer
  // than 18 fit into a block and the 120 records must spread over several.
  for (int i = 0; i < 120; ++i)
    records.push_back(Text("entry " + std::to_string(i) + std::string(40, 'x')));
  const std::string path = Make(records);
  ASSERT_GT((addresses.back() & ~0xFFu), (addresses.front() & ~0xFFu));  // several blocks
  const int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  // Each lookup counts from record 0 again, so the higher numbers follow links across several
  // block boundaries.
  for (int i = 0; i < 120; ++i)
    EXPECT_EQ(Dict(h, i), "entry " + std::to_string(i) + std::string(40, 'x'));
  EXPECT_EQ(Dict(h, 120), Error(LQF_ERR_KEY));
  EXPECT_TRUE(Problems(h).empty());
  LQF_close(h);
}

TEST_F(DictTest, FixedFormat) {
  KeyedFileBuilder builder(Layout(false));
  // This block is placed by hand, so its links are written by hand too: 514 is block 512 with slot
  // 2 and 513 is the same block with slot 1.
  builder.place(512, fixture::DictBlock_Image(512, kB,
                                              {DictRecord{514, 0, Text("fixed zero")},
                                               DictRecord{0, 513, Text("fixed one")}}));
  builder.header().dictionaryLink = 513;
  // The end address must lie past the placed block: 512 + 1024 = 1536.
  builder.header().endAddress = 512 + kB;
  builder.write(dir.File("fixed.dat"));
  const int32_t h = LQF_open(dir.File("fixed.dat").c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(Dict(h, 0), "fixed zero");
  EXPECT_EQ(Dict(h, 1), "fixed one");
  EXPECT_EQ(Dict(h, 2), Error(LQF_ERR_KEY));
  LQF_close(h);
}

// Each case breaks one rule that a slot or record must keep and then asks for the record reached
// through it. The loud and the quiet form must report the same error, and neither may write to the
// buffer.
TEST_F(DictTest, OffsetErrors) {
  struct Case {
    const char* name;
    std::vector<std::optional<DictRecord>> records;
    int link;  // slot the header names (-1: the block address itself)
    // Applied after the image is built, for damage that a DictRecord cannot describe. Offset 8 is
    // the table entry of slot 1, since 6 + 2 * 1 = 8.
    std::vector<std::pair<size_t, Bytes>> raw;  // (block offset, bytes) over the image
    int32_t n;
  };
  // A third value in DictRecord replaces the computed total. In the case with kB - 6 - 5 the slot
  // offset is 1013, so the record starts at 1019 and only 5 of its 10 fixed bytes lie in the
  // block. In the last two cases record 0 is sound and the fault lies in its forward link, so n is
  // 1: 0x400 has slot 0 and 0x605 has slot 5.
  const Case cases[] = {
      {"slot 0 in the header's link", {DictRecord{0, 0, Text("a")}}, -1, {}, 0},
      {"slot above the count", {DictRecord{0, 0, Text("a")}}, 2, {}, 0},
      {"empty slot", {std::nullopt, DictRecord{0, 0, Text("a")}}, 1, {}, 0},
      {"negative slot offset", {DictRecord{0, 0, Text("a")}}, 1, {{8, Be16(0x8000)}}, 0},
      {"total below 10", {DictRecord{0, 0, Text("a"), 9}}, 1, {}, 0},
      {"record past the block", {DictRecord{0, 0, Text("a"), 2000}}, 1, {}, 0},
      {"fixed part past the block", {DictRecord{0, 0, Text("a")}}, 1, {{8, Be16(kB - 6 - 5)}}, 0},
      {"a link to slot 0 further on", {DictRecord{0x400, 0, Text("a")}}, 1, {}, 1},
      {"a link to a slot above the count further on", {DictRecord{0x605, 0, Text("a")}}, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedFileBuilder builder(Layout());
    const uint32_t block = builder.nextBlockAddress();
    Bytes image = fixture::DictBlock_Image(block, kB, c.records);
    for (const auto& [offset, bytes] : c.raw)
      std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
    builder.setBlock(block, image);
    const uint32_t link = c.link < 0 ? block : block + static_cast<uint32_t>(c.link);
    builder.header().dictionaryLink = link;
    const std::string path = dir.File("offset.dat");
    builder.write(path);
    // The open's protection check meets the same error in its quiet walk: no
    // entry can be reached, the file opens, the thread's last error stays.
    EXPECT_EQ(LQF_close(123456), -1);
    const int32_t h = LQF_open(path.c_str());
    ASSERT_NE(h, -1);
    // The failed close just before the open left this error behind. Finding it unchanged shows
    // that the open's own walk did not leave its offset error with the thread.
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    std::array<char, 8> buffer;
    buffer.fill('#');
    EXPECT_EQ(LQF_dict(h, c.n, buffer.data(), 8), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_OFFSET);
    EXPECT_EQ(buffer[0], '#');
    // Only the link leading on is bad in these cases, so record 0 itself must still be readable,
    // with its one byte "a".
    if (c.n == 1) {
      EXPECT_EQ(LQF_dict(h, 0, buffer.data(), 8), 1);
    }
    // Quiet: stored, -1, the call going on.
    int32_t result = 0;
    // Set only if Dict_Find returns to its caller. An error that is raised would leave the
    // callback before this point, and Locked would return the error number instead of 0.
    bool after = false;
    // Puts the handle error back as the last error, so the offset error checked below can only
    // come from the quiet call.
    EXPECT_EQ(LQF_close(123456), -1);
    EXPECT_EQ(Locked(h,
                     [&](FileHandle*) {
                       // The last argument chooses the quiet form. With 1 the error is stored and
                       // -1 returned; with 0 it is raised and ends the locked call.
                       result = Dict_Find(c.n, buffer.data(), 8, 1);
                       after = true;
                     }),
              0);
    EXPECT_TRUE(after);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_OFFSET);
    LQF_close(h);
  }
}

TEST_F(DictTest, QuietMissingRecord) {
  const std::string path = Make({Text("zero"), Text("one")});
  const int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  std::array<char, 8> buffer;
  buffer.fill('#');
  int32_t quiet = 0;
  int32_t errorAfter = 0;
  EXPECT_EQ(Locked(h,
                   [&](FileHandle*) {
                     quiet = Dict_Find(2, buffer.data(), 8, 1);
                     // Read inside the callback, straight after the failure, before the next
                     // lookup or the end of the call could change it.
                     errorAfter = Frame_GetContext()->lastError;
                     // A quiet failure must leave the walk usable: the same call goes on to read
                     // record 1 and gets its length, 3.
                     EXPECT_EQ(Dict_Find(1, buffer.data(), 8, 1), 3);
                   }),
            0);
  EXPECT_EQ(quiet, -1);
  EXPECT_EQ(errorAfter, LQF_ERR_KEY);
  EXPECT_EQ(std::string(buffer.data(), 4), std::string("one\0", 4));
  EXPECT_EQ(Locked(h, [&](FileHandle*) { Dict_Find(2, buffer.data(), 8, 0); }), LQF_ERR_KEY);
  LQF_close(h);
}

TEST_F(DictTest, NotADictionaryBlock) {
  KeyedFileBuilder builder(Layout());
  const uint32_t data = builder.addDataBlock({fixture::StoredRecord{Text("KEY00001"), Text("d")}});
  const uint32_t free = builder.addFreeBlock();
  builder.write(dir.File("types.dat"));
  const int32_t h = LQF_open(dir.File("types.dat").c_str());
  ASSERT_NE(h, -1);
  // Points the in-memory header at a wrong block while the lock is held. The open itself saw no
  // dictionary, so the bad link is met only by Dict_Find.
  auto walk = [&](uint32_t link) {
    return Locked(h, [&](FileHandle* handle) {
      Bytes_Put32(&handle->headerImage[243], link);
      // Puts the link back to 0 on leaving the scope, so that a later use of this handle does not
      // follow the bad link.
      struct Reset {
        FileHandle* handle;
        ~Reset() { Bytes_Put32(&handle->headerImage[243], 0); }
      } reset{handle};
      // The quiet form is asked for, yet Locked still returns the error number. Quiet covers a
      // missing record and bad offsets, but a block of the wrong type or an unreadable block ends
      // the call.
      Dict_Find(0, nullptr, 0, 1);
    });
  };
  EXPECT_EQ(walk(data + 1), LQF_ERR_KEY_ADDRESS);
  EXPECT_EQ(walk(free + 1), LQF_ERR_KEY_ADDRESS);
  // Also when the data block is in the cache already (a hit is not
  // type-checked by the cache).
  EXPECT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     // Brings the block into the cache under its data type first, so the lookup
                     // must check the block type itself.
                     Cache_Fetch(handle, static_cast<int32_t>(data), 0x80);
                     Bytes_Put32(&handle->headerImage[243], data + 1);
                     const int16_t r = Dict_Find(0, nullptr, 0, 1);
                     Bytes_Put32(&handle->headerImage[243], 0);
                     EXPECT_EQ(r, 99);  // not reached
                   }),
            LQF_ERR_KEY_ADDRESS);
  // Past the end of the file: the cache's read error.
  EXPECT_EQ(walk(512 + 40 * kB + 1), LQF_ERR_KEY_READ);
  LQF_close(h);
}

// A walk must notice that it has come back to a record it has already passed. Without that, a
// large record number would keep it going round the loop for up to 2^31 steps while the header
// lock is held.
TEST_F(DictTest, LoopsEndWithAnError) {
  // Two records whose links loop: 0 -> 1 -> 0 (and back the same way).
  KeyedFileBuilder builder(Layout());
  const uint32_t block = builder.nextBlockAddress();
  builder.setBlock(block,
                   fixture::DictBlock_Image(block, kB,
                                            {DictRecord{block + 2, block + 2, Text("zero")},
                                             DictRecord{block + 1, block + 1, Text("one")}}));
  builder.header().dictionaryLink = block + 1;
  const std::string path = dir.File("loop.dat");
  builder.write(path);
  // The open's field lookup walks records 1, 2, ...: the loop ends its walk
  // (no entry found, the file opens).
  const int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  EXPECT_EQ(Dict(h, 1), "one");
  // Record 0's backward link also names slot 2, so one step back gives the same record as one step
  // forward.
  EXPECT_EQ(Dict(h, -1), "one");
  // Two steps lead back to record 0. That is an error and not a second "zero", although the record
  // itself is readable.
  for (int32_t n : {2, -2, 1000000, -1000000, INT_MAX, INT_MIN})
    EXPECT_EQ(Dict(h, n), Error(LQF_ERR_OFFSET)) << n;
  int32_t quiet = 0;
  int32_t error = 0;
  EXPECT_EQ(Locked(h,
                   [&](FileHandle*) {
                     quiet = Dict_Find(INT_MAX, nullptr, 0, 1);
                     error = Frame_GetContext()->lastError;
                   }),
            0);
  EXPECT_EQ(quiet, -1);
  EXPECT_EQ(error, LQF_ERR_OFFSET);
  LQF_close(h);

  // A record linked to itself, and a long chain whose last record links back
  // to record 5 (more records than the walk keeps in place).
  KeyedFileBuilder self(Layout());
  const uint32_t one = self.nextBlockAddress();
  self.setBlock(one, fixture::DictBlock_Image(one, kB, {DictRecord{one + 1, 0, Text("me")}}));
  self.header().dictionaryLink = one + 1;
  self.write(dir.File("self.dat"));
  const int32_t s = LQF_open(dir.File("self.dat").c_str());
  ASSERT_NE(s, -1);
  EXPECT_EQ(Dict(s, 0), "me");
  // The first step already lands on the starting record, the shortest loop there is.
  EXPECT_EQ(Dict(s, 1), Error(LQF_ERR_OFFSET));
  LQF_close(s);

  std::vector<Bytes> records;
  for (int i = 0; i < 60; ++i) records.push_back(Text("r" + std::to_string(i)));
  KeyedFileBuilder longer(Layout());
  const auto at = longer.addDictionary(records);
  // Patch the last record's forward link to record 5.
  Bytes& image = longer.block(at.back() & ~0xFFu);
  const size_t slot = at.back() & 0xFF;
  // The forward link is the first field of a record, so the record's start is also the place to
  // patch.
  const size_t offset = 6 + fixture::Get16(image, 6 + 2 * slot);
  const Bytes link = Be32(at[5]);
  std::copy(link.begin(), link.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  longer.write(dir.File("long.dat"));
  const int32_t l = LQF_open(dir.File("long.dat").c_str());
  ASSERT_NE(l, -1);
  // Record 59 is reached before any record repeats, so it is still found. Step 60 lands on record
  // 5 again and fails.
  EXPECT_EQ(Dict(l, 59), "r59");
  EXPECT_EQ(Dict(l, 60), Error(LQF_ERR_OFFSET));
  EXPECT_EQ(Dict(l, 61), Error(LQF_ERR_OFFSET));
  // A dictionary that cannot be followed to its end may hide a protection
  // entry: the file opens for reading only, and no writer touches it.
  EXPECT_TRUE(HandleOf(l)->stateFlags & READ_ONLY_OPEN);
  EXPECT_EQ(LQF_insert(l, "d", 1, "k", 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_WRITE);
  EXPECT_EQ(Locked(l, [](FileHandle* handle) { DictEdit_Append(handle, "x", 1); }), LQF_ERR_WRITE);
  // Counting only reads, so it is not stopped by the read-only state. It fails because the chain
  // has no end that it could count to.
  EXPECT_EQ(Locked(l, [](FileHandle* handle) { DictEdit_Count(handle); }), LQF_ERR_OFFSET);
  LQF_close(l);
}

// Dict_CheckRecord is called directly on a made-up image, because the limit on the data length
// cannot be reached with the block sizes used elsewhere in these tests.
TEST(DictRecordTest, LengthsBeyondTheSixteenBitResult) {
  // A block larger than any this library opens: a record whose data is
  // 32767 bytes is reported; one byte more is refused with 9.
  std::vector<uint8_t> image(70000, 0);
  image[0] = 0xFB;
  // Gives the block one slot, which is why slot 2 is refused further down.
  image[5] = 1;
  // Slot 1 holds offset 100, counted from byte 6, so the record starts at 106 and its total lies
  // at 114.
  Bytes_Put16(&image[8], 100);
  int32_t at = 0;
  int32_t total = 0;
  Bytes_Put16(&image[6 + 100 + 8], 32767 + 10);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 70000, 1, &at, &total), 0);
  EXPECT_EQ(at, 106);
  // The total 32777 is above the signed 16-bit range and must be read as unsigned. Only the data
  // length, 32777 - 10 = 32767, has to fit a signed 16-bit result.
  EXPECT_EQ(total, 32777);
  Bytes_Put16(&image[6 + 100 + 8], 32768 + 10);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 70000, 1, &at, &total), LQF_ERR_OFFSET);
  // The other refusals.
  Bytes_Put16(&image[6 + 100 + 8], 20);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 70000, 1, &at, &total), 0);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 70000, 0, &at, &total), LQF_ERR_OFFSET);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 70000, 2, &at, &total), LQF_ERR_OFFSET);
  // With total 20 the record covers bytes 106 to 125. A block of 115 bytes cuts the fixed part,
  // one of 116 holds the fixed part but not the data, and 126 is the first size that fits.
  EXPECT_EQ(Dict_CheckRecord(image.data(), 115, 1, &at, &total), LQF_ERR_OFFSET);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 116, 1, &at, &total), LQF_ERR_OFFSET);
  EXPECT_EQ(Dict_CheckRecord(image.data(), 126, 1, &at, &total), 0);
}

TEST(DictFieldTest, Fields) {
  // Each field is a length byte followed by that many bytes. The length bytes lie at 0, 4, 5 and
  // 8, so the fields start at 1, 5, 6 and 9.
  const Bytes data = {3, 'E', 'X', 'T', 0, 2, 'a', 'b', 9, 'x'};
  int32_t at = 0;
  int32_t length = 0;
  ASSERT_TRUE(Dict_Field(data.data(), 10, 1, &at, &length));
  EXPECT_EQ(at, 1);
  EXPECT_EQ(length, 3);
  ASSERT_TRUE(Dict_Field(data.data(), 10, 2, &at, &length));
  EXPECT_EQ(length, 0);
  ASSERT_TRUE(Dict_Field(data.data(), 10, 3, &at, &length));
  EXPECT_EQ(at, 6);
  ASSERT_TRUE(Dict_Field(data.data(), 10, 4, &at, &length));
  EXPECT_EQ(at, 9);
  // The stored length is returned as it stands, and 9 + 9 = 18 is beyond the 10 bytes given. A
  // caller must compare it with the end of the data before using the field.
  EXPECT_EQ(length, 9);  // runs past the data
  EXPECT_FALSE(Dict_Field(data.data(), 10, 5, &at, &length));
  // Fields are numbered from 1, so 0 is refused like a number past the end.
  EXPECT_FALSE(Dict_Field(data.data(), 10, 0, &at, &length));
  EXPECT_TRUE(Dict_IsProtection(data.data(), 10));
  // With 3 bytes the first field is cut after "EX", so a length byte of 3 alone is not enough to
  // make a protection entry.
  EXPECT_FALSE(Dict_IsProtection(data.data(), 3));
  // The first field must be exactly "EXT"; a longer one that begins the same way does not count.
  const Bytes other = {4, 'E', 'X', 'T', 'R'};
  EXPECT_FALSE(Dict_IsProtection(other.data(), 5));
}

// ---- Writing -----------------------------------------------------------------------

class DictWriteTest : public DictTest, public ::testing::WithParamInterface<bool> {
 protected:
  // An empty file of the format under test, opened.
  int32_t OpenEmpty(const std::string& name = "w.dat") {
    // Kept in the fixture because the tests read the raw file, or open it again, after closing the
    // handle.
    path = dir.File(name);
    KeyedFileBuilder(Layout(GetParam())).write(path);
    const int32_t h = LQF_open(path.c_str());
    EXPECT_NE(h, -1);
    return h;
  }
  std::string path;
};

std::string EntryText(int i) {
  // Lengths vary with the number, so the records fill their blocks unevenly: number 3 has 18 + 3 =
  // 21 characters, and the plus signs start again from none at 50.
  return "dictionary entry " + std::to_string(i) + std::string(i % 50, '+');
}

TEST_P(DictWriteTest, AppendBuildsTheChain) {
  const int32_t h = OpenEmpty();
  std::vector<std::string> expected;
  // Appended in several header-lock periods, with records inserted between.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(Locked(h,
                     [&](FileHandle* handle) {
                       for (int i = 0; i < 30; ++i) {
                         const std::string text = EntryText(static_cast<int>(expected.size()));
                         // Append returns the number of the new record, which equals the count of
                         // records before it.
                         EXPECT_EQ(DictEdit_Append(handle, text.data(),
                                                   static_cast<int32_t>(text.size())),
                                   static_cast<int32_t>(expected.size()));
                         expected.push_back(text);
                       }
                       EXPECT_EQ(DictEdit_Count(handle), static_cast<int32_t>(expected.size()));
                     }),
              0)
        << LQF_strerr();
    for (int i = 0; i < 20; ++i) {
      // The step of 100 between rounds keeps the 20 keys of each round distinct, and the largest,
      // K1000319, is still 8 characters. The inserts use the same file between appends, so the
      // dictionary must grow alongside the data.
      const std::string key = "K" + std::to_string(1000000 + round * 100 + i);
      ASSERT_EQ(LQF_insert(h, "data", 4, key.data(), 8), 0) << LQF_strerr();
    }
  }
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Dict(h, static_cast<int32_t>(i)), expected[i]);
  EXPECT_EQ(Dict(h, static_cast<int32_t>(expected.size())), Error(LQF_ERR_KEY));
  EXPECT_TRUE(Problems(h).empty());
  LQF_close(h);
  EXPECT_EQ(RawChain(path), expected);
  // The block map comparison is made only for the blocked format.
  if (GetParam()) {
    EXPECT_TRUE(fixture::Map_Disagreements(path).empty());
  }
  // An empty record, and the longest one a block holds.
  const int32_t again = LQF_open(path.c_str());
  // 1004 bytes, the most that is accepted; WritersRefuse checks that one byte more is refused.
  const std::string longest(kB - 20, 'L');
  EXPECT_EQ(Locked(again,
                   [&](FileHandle* handle) {
                     // A null pointer is accepted together with length 0 and makes an empty
                     // record; with length 1 it is refused.
                     DictEdit_Append(handle, nullptr, 0);
                     DictEdit_Append(handle, longest.data(), kB - 20);
                   }),
            0);
  EXPECT_EQ(Dict(again, static_cast<int32_t>(expected.size())), "");
  EXPECT_EQ(Dict(again, static_cast<int32_t>(expected.size()) + 1, kB), longest);
  EXPECT_TRUE(Problems(again).empty());
  LQF_close(again);
}

TEST_P(DictWriteTest, RewriteKeepsThePlace) {
  const int32_t h = OpenEmpty();
  std::vector<std::string> expected;
  ASSERT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     for (int i = 0; i < 40; ++i) {
                       expected.push_back(EntryText(i));
                       DictEdit_Append(handle, expected.back().data(),
                                       static_cast<int32_t>(expected.back().size()));
                     }
                   }),
            0);
  struct Change {
    int32_t n;
    std::string text;
    bool moves;
  };
  // The order matters, because each change works on the blocks as the previous ones left them.
  // Entry 4 shrinks from 22 to 5 bytes, which makes room for entry 5 to grow from 23 to 80.
  const Change changes[] = {
      {3, std::string(EntryText(3).size(), 'S'), false},  // same size: in place
      {4, "short", false},                                // smaller: same block, same address
      {5, std::string(80, 'G'), false},                   // larger, fits after the one made smaller
      {6, std::string(700, 'M'), true},                   // too large for its block: moves
      {0, std::string(600, 'Z'), true},  // record 0 moves: the header's link follows
      {39, "", false},                   // the last, made empty
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.n);
    int32_t before = 0;
    int32_t after = 0;
    ASSERT_EQ(Locked(h,
                     [&](FileHandle* handle) {
                       before = static_cast<int32_t>(Bytes_Get32(&handle->headerImage[243]));
                       // Returns the address of the record after the change, which need not be the
                       // address it had before.
                       after = DictEdit_Rewrite(handle, c.n, c.text.data(),
                                                static_cast<int32_t>(c.text.size()));
                     }),
              0)
        << LQF_strerr();
    expected[static_cast<size_t>(c.n)] = c.text;
    // All records are compared after each change, so damage to a neighbour in the same block is
    // noticed at once. The buffer is kB because the longest texts do not fit into the default 300
    // bytes.
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(Dict(h, static_cast<int32_t>(i), kB), expected[i]) << i;
    EXPECT_TRUE(Problems(h).empty());
    // Before holds the header's link, which is the old address of record 0. The comparison
    // therefore says something only when record 0 is the one rewritten.
    if (c.n == 0) {
      EXPECT_NE(after, before);
    }
  }
  LQF_close(h);
  EXPECT_EQ(RawChain(path), expected);
}

TEST_P(DictWriteTest, RemoveUnlinksAndFreesBlocks) {
  const int32_t h = OpenEmpty();
  std::vector<std::string> expected;
  ASSERT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     for (int i = 0; i < 30; ++i) {
                       // Records next to each other get different letters, so taking out the wrong
                       // one shows. With 10 fixed bytes and a 2-byte slot each takes 112 bytes, so
                       // no more than 9 share a block.
                       expected.push_back(std::string(100, static_cast<char>('a' + i % 26)));
                       DictEdit_Append(handle, expected.back().data(), 100);
                     }
                   }),
            0);
  // The numbers count in the chain as the earlier removals left it. After 10 and 0 are gone 28
  // records remain, so 27 is the last; the repeated 5 then removes ten neighbours in turn.
  for (int32_t n :
       {10, 0, 27, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}) {  // middle, first, last, a whole block
    SCOPED_TRACE(n);
    ASSERT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Remove(handle, n); }), 0)
        << LQF_strerr();
    expected.erase(expected.begin() + n);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(Dict(h, static_cast<int32_t>(i)), expected[i]) << i;
    EXPECT_TRUE(Problems(h).empty());
  }
  LQF_close(h);
  EXPECT_EQ(RawChain(path), expected);
  if (GetParam()) {
    EXPECT_TRUE(fixture::Map_Disagreements(path).empty());
  }
  // Remove them all: no dictionary any more.
  const int32_t again = LQF_open(path.c_str());
  EXPECT_EQ(Locked(again,
                   [&](FileHandle* handle) {
                     // The count is taken again on each pass because removing renumbers the
                     // records behind. Half the count is always a valid number, and with one
                     // record left it is 0.
                     while (DictEdit_Count(handle) > 0)
                       DictEdit_Remove(handle, DictEdit_Count(handle) / 2);
                     // Removing the last record must clear the header's link, since 0 is how a
                     // file says that it has no dictionary.
                     EXPECT_EQ(Bytes_Get32(&handle->headerImage[243]), 0u);
                   }),
            0);
  EXPECT_EQ(Dict(again, 0), Error(LQF_ERR_KEY));
  EXPECT_TRUE(Problems(again).empty());
  // Space given back is used again.
  EXPECT_EQ(Locked(again, [&](FileHandle* handle) { DictEdit_Append(handle, "new", 3); }), 0);
  EXPECT_EQ(Dict(again, 0), "new");
  EXPECT_TRUE(Problems(again).empty());
  LQF_close(again);
}

INSTANTIATE_TEST_SUITE_P(Formats, DictWriteTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocked" : "Fixed"; });

TEST_F(DictTest, WritersRefuse) {
  const std::string path = Make({Text("zero"), Text("one")});
  int32_t h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_NE(h, -1);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { DictEdit_Append(handle, "x", 1); }),
            LQF_ERR_READ_ONLY);
  LQF_close(h);
  h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  // Called without Locked, so the header lock is not held. The writer must refuse before it
  // touches the chain.
  EXPECT_EQ(RaisedBy([&] { DictEdit_Append(Frame_CheckHandle(h), "x", 1); }), LQF_ERR_FUNCTION);
  const std::string tooLong(kB - 19, 'x');
  EXPECT_EQ(
      Locked(h, [&](FileHandle* handle) { DictEdit_Append(handle, tooLong.data(), kB - 19); }),
      LQF_ERR_LENGTH);
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Append(handle, "x", -1); }),
            LQF_ERR_LENGTH);
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Append(handle, nullptr, 1); }),
            LQF_ERR_LENGTH);
  // Only records 0 and 1 exist, so 2 is the first number past the end.
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Rewrite(handle, 2, "x", 1); }),
            LQF_ERR_KEY);
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Remove(handle, -1); }), LQF_ERR_KEY);
  LQF_close(h);
  // Nothing was written.
  EXPECT_EQ(ReadFileBytes(path), [&] {
    // Builds the same file again in memory. Comparing whole files shows that not only the
    // dictionary but also the header and the other blocks were left alone.
    KeyedFileBuilder builder(Layout());
    builder.addDictionary({Text("zero"), Text("one")});
    return builder.fileBytes();
  }());

  // A block whose free count does not fit its records is not changed.
  KeyedFileBuilder builder(Layout());
  const auto at = builder.addDictionary({Text("zero"), Text("one")});
  Bytes& image = builder.block(at[0] & ~0xFFu);
  // Claims two free bytes more than the records leave, which a writer can detect but a reader does
  // not need to look at, as the successful read of record 1 shows.
  Bytes_Put16(&image[6], fixture::Get16(image, 6) + 2);
  builder.write(dir.File("bad.dat"));
  const Bytes before = ReadFileBytes(dir.File("bad.dat"));
  h = LQF_open(dir.File("bad.dat").c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(Dict(h, 1), "one");
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Rewrite(handle, 1, "longer one", 10); }),
            LQF_ERR_OFFSET);
  // Removing is refused as well, although it needs no extra room, because it too would have to
  // change the layout of the damaged block.
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { DictEdit_Remove(handle, 0); }), LQF_ERR_OFFSET);
  LQF_close(h);
  EXPECT_EQ(ReadFileBytes(dir.File("bad.dat")), before);
  // Appending passes the damaged block by and takes a new one (only the last
  // record's forward link changes in the damaged block).
  h = LQF_open(dir.File("bad.dat").c_str());
  EXPECT_EQ(Locked(h, [&](FileHandle* handle) { EXPECT_EQ(DictEdit_Append(handle, "two", 3), 2); }),
            0);
  EXPECT_EQ(Dict(h, 2), "two");
  LQF_close(h);
  const Bytes after = ReadFileBytes(dir.File("bad.dat"));
  // The new record must lie in another block, so the block parts of the two addresses are compared
  // without their slots.
  EXPECT_NE(Raw(after, at[1]).forward & ~0xFFu, at[0] & ~0xFFu);
  EXPECT_EQ(Raw(after, at[1]).data, "one");
}

TEST_F(DictTest, AppendIsSeenByOtherHandles) {
  const std::string path = Make({Text("zero")});
  const int32_t writer = LQF_open(path.c_str());
  const int32_t reader = LQF_open(path.c_str());
  ASSERT_NE(writer, -1);
  ASSERT_NE(reader, -1);
  // The reader walks the chain before the append, so it has already seen the old state. The later
  // lookup succeeds only if this handle notices the writer's change.
  EXPECT_EQ(Dict(reader, 1), Error(LQF_ERR_KEY));
  EXPECT_EQ(Locked(writer, [](FileHandle* handle) { DictEdit_Append(handle, "one", 3); }), 0);
  EXPECT_EQ(Dict(reader, 1), "one");
  LQF_close(writer);
  LQF_close(reader);
}

// Builds what Dict_Field takes apart: "five" and "six" become 4 f i v e 3 s i x. The length is a
// single byte, so a field may have at most 255 bytes.
Bytes Fields(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const Bytes& field : fields) {
    out.push_back(static_cast<uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

// The first byte is the kind, in clear; the password follows with each byte XORed with the build's
// mask. A password of 3 characters therefore makes a field of 4 bytes.
Bytes Field3(uint8_t kind, const std::string& password) {
  Bytes field{kind};
  for (char c : password)
    field.push_back(static_cast<uint8_t>(c) ^ Protect_BuildValues().passwordMask);
  return field;
}

// An entry whose check value matches a header with check field 0.
Bytes Entry(uint8_t kind, const std::string& password, const Bytes& field2, const Bytes& tail) {
  const Bytes field3 = Field3(kind, password);
  const std::array<uint8_t, 4> header{};
  // The check value covers only the third field and the four header bytes, so the second field and
  // the tail can differ without changing it.
  const uint16_t crc =
      Protect_EntryCrc(field3.data(), static_cast<int32_t>(field3.size()), header.data());
  // The tail is appended as given and must already be in length-and-bytes form, because Fields is
  // applied only to the first four fields.
  return fixture::Cat({Fields({Text("EXT"), field2, field3, Be16(crc)}), tail});
}

TEST_F(DictTest, ProtectionEntryIsReplacedInPlace) {
  // Fields five and six, like field two, do not belong to the password. They are here to show that
  // changing the protection carries them over.
  const Bytes tail = Fields({Text("five"), Text("six")});
  const std::string path =
      Make({Text("zero"), Text("other"), Entry(1, "old", Text("f2"), tail), Text("last")});
  int32_t h = LQF_openEx(path.c_str(), "old", 3, 0);
  ASSERT_NE(h, -1) << LQF_strerr();
  // Opening with the right password must give a handle that can write; otherwise the change below
  // would be refused.
  ASSERT_EQ(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
  int32_t number = -1;
  EXPECT_EQ(
      Locked(h, [&](FileHandle* handle) { number = DictEdit_SetProtection(handle, 0, "new!", 4); }),
      0);
  EXPECT_EQ(number, 2);
  // Kind, password and check value are new while field two and the tail stay. The new password is
  // one byte longer, so the entry grows without changing its number, 2.
  const Bytes expected = Entry(0, "new!", Text("f2"), tail);
  EXPECT_EQ(Dict(h, 2), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(Dict(h, 1), "other");
  EXPECT_EQ(Dict(h, 3), "last");
  EXPECT_TRUE(Problems(h).empty());
  LQF_close(h);
  EXPECT_EQ(LQF_openEx(path.c_str(), "old", 3, 0), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
  h = LQF_openEx(path.c_str(), "new!", 4, 0);
  ASSERT_NE(h, -1);

  // A second entry further on; removing takes both (the second would
  // otherwise become the first).
  const Bytes second = Entry(0, "two", {}, {});
  EXPECT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     DictEdit_Append(handle, second.data(), static_cast<int32_t>(second.size()));
                     // Returns how many entries were removed, so a second call, with none left,
                     // returns 0 and is not an error.
                     EXPECT_EQ(DictEdit_RemoveProtection(handle), 2);
                     EXPECT_EQ(DictEdit_RemoveProtection(handle), 0);
                   }),
            0);
  EXPECT_EQ(Dict(h, 0), "zero");
  EXPECT_EQ(Dict(h, 1), "other");
  EXPECT_EQ(Dict(h, 2), "last");
  EXPECT_EQ(Dict(h, 3), Error(LQF_ERR_KEY));
  LQF_close(h);
  // Opens without a password, which shows that no entry is left to ask for one.
  h = LQF_open(path.c_str());
  EXPECT_NE(h, -1);
  LQF_close(h);

  // A new entry goes after the chain; in a file without dictionary, after an
  // empty record 0.
  KeyedFileBuilder(Layout()).write(dir.File("bare.dat"));
  h = LQF_open(dir.File("bare.dat").c_str());
  EXPECT_EQ(
      Locked(h,
             [&](FileHandle* handle) { EXPECT_EQ(DictEdit_SetProtection(handle, 1, "pw", 2), 1); }),
      0);
  EXPECT_EQ(Dict(h, 0), "");
  // An entry made from nothing has an empty second field and no tail, unlike a replaced one, which
  // keeps what was there.
  const Bytes made = Entry(1, "pw", {}, {});
  EXPECT_EQ(Dict(h, 1), std::string(made.begin(), made.end()));
  LQF_close(h);
}

}  // namespace
