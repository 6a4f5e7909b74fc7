// indexed_test.cpp - indexed files written byte by byte: opening them, reading
// by record number, appending and replacing records, the errors of bad keys
// and damaged headers, record locks within and across processes, and several
// processes appending to one file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "support/descriptors.h"
#include "support/faults.h"
#include "support/frame_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kLength = 6;  // record length of most files here

struct IndexedLayout {
  std::string magic = "[Tzrind]";
  uint16_t length = kLength;  // the 16 bits at offset 8
  uint32_t maximum = 0;
  uint32_t count = 0;
  std::vector<std::string> records;  // each `length` bytes
};

// Header bytes 18 to 255 and the unused block carry patterns, so that a write
// that changes them shows.
std::string FileBytes(const IndexedLayout& layout) {
  std::string bytes(512, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  std::copy(layout.magic.begin(), layout.magic.end(), bytes.begin());
  Bytes_Put16(p + 8, layout.length);
  Bytes_Put32(p + 10, layout.maximum);
  Bytes_Put32(p + 14, layout.count);
  for (size_t i = 18; i < 256; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 256; i < 512; ++i) p[i] = 0xEE;
  for (const std::string& record : layout.records) bytes += record;
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t CountIn(const std::string& bytes) {
  return Bytes_Get32(reinterpret_cast<const uint8_t*>(bytes.data()) + 14);
}

std::string RecordIn(const std::string& bytes, int32_t n, int32_t length = kLength) {
  return bytes.substr(static_cast<size_t>(512 + n * length), static_cast<size_t>(length));
}

// Record n of the sample files: "rec" and two digits, then a letter.
std::string Sample(int32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "rec%02d%c", n, 'a' + n % 26);
  return text;
}

IndexedLayout Samples(uint32_t count, uint32_t maximum = 0) {
  IndexedLayout layout;
  layout.count = count;
  layout.maximum = maximum;
  for (uint32_t n = 0; n < count; ++n) layout.records.push_back(Sample(static_cast<int32_t>(n)));
  return layout;
}

std::string Digits(int64_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lld", static_cast<long long>(n));
  return text;
}

struct IndexedFile {
  TempDir dir;
  std::string path;
  std::string original;
  int32_t value = -1;

  explicit IndexedFile(const IndexedLayout& layout, int32_t flags = 0)
      : path(dir.File("numbers.idx")), original(FileBytes(layout)) {
    WriteBytes(path, original);
    value = LQF_openEx(path.c_str(), nullptr, 0, flags);
  }
  ~IndexedFile() {
    if (HandleOf(value) != nullptr) LQF_close(value);
  }
  std::string Bytes() const { return ReadBytes(path); }
};

struct ReadResult {
  int32_t result;
  std::string bytes;
};

ReadResult Read(int32_t value, int32_t flags, int32_t size = 64) {
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
  int32_t result = LQF_read(value, buffer.data(), size, flags);
  int32_t shown = result == -2 ? size : result;
  return {result, result < 0 && result != -2
                      ? std::string()
                      : std::string(buffer.data(), static_cast<size_t>(shown))};
}

int32_t Write(int32_t value, const std::string& data, const std::string& key) {
  return LQF_write(value, data.data(), static_cast<int32_t>(data.size()), key.data(),
                   static_cast<int32_t>(key.size()));
}

// Whether a descriptor of its own can lock `length` bytes at `offset` of the
// record lock area now (the lock is given up again at once).
bool FreeForOthers(const std::string& path, uint64_t offset, uint64_t length) {
  int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  bool free = Os_TryLock(descriptor, offset, length);
  Os_Close(descriptor);
  return free;
}

// Whether record n's whole range is locked by someone, and the byte after it free.
bool RecordLocked(const std::string& path, int32_t n) {
  uint64_t first = RECORD_LOCK_BASE + 512 + static_cast<uint64_t>(n) * kLength;
  return !FreeForOthers(path, first, 1) && !FreeForOthers(path, first + kLength - 1, 1);
}
bool RecordFree(const std::string& path, int32_t n) {
  uint64_t first = RECORD_LOCK_BASE + 512 + static_cast<uint64_t>(n) * kLength;
  return FreeForOthers(path, first, kLength);
}

size_t OpenDescriptors() {
  return OpenDescriptorCount();
}

class IndexedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Fault_Clear();
    LQF_CheckLock(1);
  }
};

// ---------------------------------------------------------------------------
// Open

TEST_F(IndexedTest, OpensEitherMagicAsAnIndexedHandle) {
  for (const char* magic : {"[Tzrind]", "[Hwoind]"}) {
    SCOPED_TRACE(magic);
    IndexedLayout layout = Samples(3, 10);
    layout.magic = magic;
    IndexedFile file(layout);
    ASSERT_GT(file.value, 0);
    FileHandle* h = HandleOf(file.value);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->kind, HandleKind::Indexed);
    EXPECT_EQ(h->blockSize, 0);
    EXPECT_EQ(h->maxDataLength, kLength);
    EXPECT_EQ(h->pieceLength, kLength);
    EXPECT_EQ(h->recordImageSize, kLength + 9);
    EXPECT_EQ(h->layout.keyAreaLength, 8);
    EXPECT_EQ(h->layout.keyBufferSize, 8);
    EXPECT_EQ(h->recordCount, 3);
    EXPECT_EQ(h->maxRecords, 10);
    EXPECT_EQ(h->stateFlags, NO_CHANGE_COUNTER);  // and not read-only
    EXPECT_EQ(h->writable, 1);
    EXPECT_EQ(h->positionKey[0], 0xFF);
    EXPECT_EQ(LQF_getpos(file.value), 0);
    // Standing at record 0 with nothing read: the current record is record 0.
    EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000000" + Sample(0));
    EXPECT_EQ(LQF_close(file.value), 0);
    EXPECT_EQ(HandleOf(file.value), nullptr);
  }
}

TEST_F(IndexedTest, RecordLengthOfZeroOrBelowIsRefusedAtOpen) {
  for (uint16_t length : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0x8000}}) {
    SCOPED_TRACE(length);
    IndexedLayout layout;
    layout.length = length;
    TempDir dir;
    std::string path = dir.File("bad.idx");
    WriteBytes(path, FileBytes(layout));
    size_t before = OpenDescriptors();
    EXPECT_EQ(LQF_open(path.c_str()), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_RECORD_SIZE);
    EXPECT_EQ(OpenDescriptors(), before);  // the descriptor was closed
  }
}

TEST_F(IndexedTest, ReadOnlyHandleReadsButRefusesEveryWriteWith35) {
  IndexedFile file(Samples(2), LQF_OPEN_READ_ONLY);
  ASSERT_GT(file.value, 0);
  FileHandle* h = HandleOf(file.value);
  EXPECT_EQ(h->writable, 0);
  EXPECT_TRUE(h->stateFlags & READ_ONLY_OPEN);
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000001" + Sample(1));
  const std::string data = "XXXXXX";
  for (auto write : {LQF_write, LQF_insert, LQF_update}) {
    EXPECT_EQ(write(file.value, data.data(), kLength, "0", 1), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_READ_ONLY);
    EXPECT_EQ(write(file.value, data.data(), kLength, "2", 1), -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_READ_ONLY);
  }
  EXPECT_EQ(file.Bytes(), file.original);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(IndexedTest, AppendsInOrderRefusesAGapAndReplacesWithoutCounting) {
  IndexedFile file(Samples(0));
  ASSERT_GT(file.value, 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);

  ASSERT_EQ(Write(file.value, "first0", "0"), 0);
  std::string bytes = file.Bytes();
  EXPECT_EQ(CountIn(bytes), 1u);
  EXPECT_EQ(RecordIn(bytes, 0), "first0");
  EXPECT_EQ(LQF_getpos(file.value), 0);

  EXPECT_EQ(Write(file.value, "gap222", "2"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  EXPECT_EQ(file.Bytes(), bytes);
  EXPECT_EQ(LQF_getpos(file.value), 0);

  ASSERT_EQ(Write(file.value, "second", "1"), 0);
  EXPECT_EQ(LQF_getpos(file.value), 1);
  ASSERT_EQ(Write(file.value, "again0", "0"), 0);
  bytes = file.Bytes();
  EXPECT_EQ(CountIn(bytes), 2u);
  EXPECT_EQ(RecordIn(bytes, 0), "again0");
  EXPECT_EQ(RecordIn(bytes, 1), "second");
  EXPECT_EQ(bytes.size(), 512u + 2 * kLength);

  // Update is the same write as LQF_write: it replaces and appends. Insert
  // only adds: an existing number is a duplicate and changes nothing.
  ASSERT_EQ(LQF_update(file.value, "update", kLength, "1", 1), 0);
  const std::string beforeInsert = file.Bytes();
  EXPECT_EQ(LQF_insert(file.value, "insert", kLength, "1", 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_DUPLICATE);
  EXPECT_EQ(file.Bytes(), beforeInsert);
  EXPECT_EQ(LQF_getpos(file.value), 1);
  ASSERT_EQ(LQF_insert(file.value, "insert", kLength, "00000002", 8), 0);
  ASSERT_EQ(LQF_update(file.value, "update", kLength, "3", 1), 0);
  bytes = file.Bytes();
  EXPECT_EQ(CountIn(bytes), 4u);
  EXPECT_EQ(RecordIn(bytes, 1), "update");
  EXPECT_EQ(RecordIn(bytes, 2), "insert");
  EXPECT_EQ(RecordIn(bytes, 3), "update");
  // The header's other bytes and the unused block are as they were.
  EXPECT_EQ(bytes.substr(0, 14), file.original.substr(0, 14));
  EXPECT_EQ(bytes.substr(18, 494), file.original.substr(18, 494));
  // After a write, the current record is the one written.
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000003update");
}

TEST_F(IndexedTest, ShortDataIsPaddedWithZeroAndLongDataRefused) {
  IndexedFile file(Samples(2));
  ASSERT_EQ(Write(file.value, "xy", "0"), 0);
  EXPECT_EQ(RecordIn(file.Bytes(), 0), std::string("xy\0\0\0\0", kLength));
  ASSERT_EQ(Write(file.value, "", "1"), 0);
  EXPECT_EQ(RecordIn(file.Bytes(), 1), std::string(kLength, '\0'));
  std::string before = file.Bytes();
  EXPECT_EQ(Write(file.value, "toolong", "0"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_RECORD_SIZE);
  EXPECT_EQ(LQF_write(file.value, "x", -1, "0", 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_RECORD_SIZE);
  EXPECT_EQ(file.Bytes(), before);
}

TEST_F(IndexedTest, MaximumRefusesRecordsAtOrBeyondItWith24) {
  IndexedFile file(Samples(2, 3));
  ASSERT_EQ(Write(file.value, "third.", "2"), 0);
  EXPECT_EQ(CountIn(file.Bytes()), 3u);
  std::string before = file.Bytes();
  EXPECT_EQ(Write(file.value, "fourth", "3"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FULL);
  EXPECT_EQ(file.Bytes(), before);
  ASSERT_EQ(Write(file.value, "replac", "2"), 0);  // below the maximum: fine
  EXPECT_EQ(CountIn(file.Bytes()), 3u);
}

TEST_F(IndexedTest, EmptyKeyNamesRecordZero) {
  for (int32_t keyLength : {0, -1}) {
    SCOPED_TRACE(keyLength);
    IndexedFile file(Samples(3));
    LQF_setpos(file.value, 2);
    ASSERT_EQ(LQF_write(file.value, "zero..", kLength, nullptr, keyLength), 0);
    EXPECT_EQ(RecordIn(file.Bytes(), 0), "zero..");
    EXPECT_EQ(RecordIn(file.Bytes(), 2), Sample(2));
    EXPECT_EQ(LQF_getpos(file.value), 0);
  }
}

TEST_F(IndexedTest, BadKeysAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    bool seek;
    const char* key;
    int32_t length;
    int32_t number;
    int32_t error;
  };
  const Case cases[] = {
      {"seek blank", true, " 1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"seek plus sign", true, "+1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"seek minus sign", true, "-1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"seek trailing blank", true, "1 ", 2, 0, LQF_ERR_KEY_NUMBER},
      {"seek letter", true, "1a", 2, 0, LQF_ERR_KEY_NUMBER},
      {"seek null key", true, nullptr, 1, 0, LQF_ERR_KEY_NUMBER},
      {"seek key number 2", true, "1", 1, 2, LQF_ERR_KEY_NUMBER},
      {"seek key number -1", true, "1", 1, -1, LQF_ERR_KEY_NUMBER},
      {"seek nine digits", true, "000000001", 9, 0, LQF_ERR_LENGTH},
      {"seek length -1", true, "1", -1, 0, LQF_ERR_LENGTH},
      {"write blank", false, " 1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"write plus sign", false, "+1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"write minus sign", false, "-1", 2, 0, LQF_ERR_KEY_NUMBER},
      {"write letter", false, "x", 1, 0, LQF_ERR_KEY_NUMBER},
      {"write null key", false, nullptr, 1, 0, LQF_ERR_KEY_NUMBER},
      {"write nine digits", false, "000000001", 9, 0, LQF_ERR_KEY_SIZE},
      {"write length -2", false, "1", -2, 0, LQF_ERR_KEY_SIZE},
  };
  IndexedFile file(Samples(3));
  ASSERT_EQ(LQF_setpos(file.value, 2), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t result = c.seek ? LQF_seek(file.value, c.key, c.length, c.number)
                            : LQF_write(file.value, "XXXXXX", kLength, c.key, c.length);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LQF_geterrno(), c.error);
    EXPECT_EQ(LQF_getpos(file.value), 2);
    EXPECT_EQ(file.Bytes(), file.original);
  }
  // Key numbers 0 and 1 are both the record number.
  EXPECT_EQ(LQF_seek(file.value, "1", 1, 1), 0);
  EXPECT_EQ(LQF_getpos(file.value), 1);
  EXPECT_EQ(LQF_seek(file.value, "0", 1, 0), 0);
  EXPECT_EQ(LQF_getpos(file.value), 0);
}

TEST_F(IndexedTest, RemoveAndDictionaryAreRefusedWith18) {
  IndexedFile file(Samples(2));
  EXPECT_EQ(LQF_remove(file.value, "0", 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_INDEXED);
  EXPECT_EQ(LQF_remove(file.value, nullptr, 0), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_INDEXED);
  char buffer[64];
  EXPECT_EQ(LQF_dict(file.value, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_INDEXED);
  EXPECT_EQ(file.Bytes(), file.original);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(IndexedTest, ReadReturnsEightDigitsThenTheRecord) {
  IndexedFile file(Samples(8));
  ASSERT_EQ(LQF_seek(file.value, "5", 1, 0), 0);
  EXPECT_EQ(LQF_getpos(file.value), 5);
  ReadResult whole = Read(file.value, READ_CURRENT);
  EXPECT_EQ(whole.result, 8 + kLength);
  EXPECT_EQ(whole.bytes, "00000005" + Sample(5));

  struct Case {
    int32_t size;
    int32_t result;
    std::string bytes;
  };
  const Case sizes[] = {
      {14, 14, "00000005" + Sample(5)},
      {13, -2, ("00000005" + Sample(5)).substr(0, 13)},
      {8, -2, "00000005"},
      {3, -2, "000"},
      {0, -2, ""},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.size);
    ReadResult read = Read(file.value, READ_CURRENT, c.size);
    EXPECT_EQ(read.result, c.result);
    EXPECT_EQ(read.bytes, c.bytes);
  }
  // A null buffer gives the full length and still moves.
  EXPECT_EQ(LQF_read(file.value, nullptr, 0, READ_NEXT), 8 + kLength);
  EXPECT_EQ(LQF_getpos(file.value), 6);
  EXPECT_EQ(Read(file.value, READ_PREVIOUS).bytes, "00000005" + Sample(5));
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000006" + Sample(6));

  // Eight digits with leading zeros, an empty key, key number 1.
  ASSERT_EQ(LQF_seek(file.value, "00000007", 8, 1), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000007" + Sample(7));
  ASSERT_EQ(LQF_seek(file.value, "", 0, 0), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000000" + Sample(0));
  ASSERT_EQ(LQF_setpos(file.value, 3), 0);
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000004" + Sample(4));
}

TEST_F(IndexedTest, ReadsStopAtBothEndsAndLeaveThePosition) {
  IndexedFile file(Samples(3));
  EXPECT_EQ(Read(file.value, READ_PREVIOUS).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  EXPECT_EQ(LQF_getpos(file.value), 0);

  ASSERT_EQ(LQF_setpos(file.value, 2), 0);
  EXPECT_EQ(Read(file.value, READ_NEXT).result, -1);  // record 3: the count, no bytes
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  EXPECT_EQ(LQF_getpos(file.value), 2);
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000002" + Sample(2));

  for (int32_t mode : {0, 4, 0x1000}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Read(file.value, mode).result, -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
    EXPECT_EQ(LQF_getpos(file.value), 2);
  }
  for (int32_t position : {4, 10, -5}) {
    SCOPED_TRACE(position);
    ASSERT_EQ(LQF_setpos(file.value, position), 0);  // no check here
    EXPECT_EQ(LQF_getpos(file.value), position);
    EXPECT_EQ(Read(file.value, READ_CURRENT).result, -1);
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  }
  // Seeking past the count is allowed; the read refuses it.
  ASSERT_EQ(LQF_seek(file.value, "9", 1, 0), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
}

TEST_F(IndexedTest, RecordAtTheCountIsReadWhenItsBytesAreThere) {
  // A write whose new count did not reach the header leaves such a record.
  IndexedLayout layout = Samples(3);
  layout.count = 2;
  IndexedFile file(layout);
  ASSERT_EQ(LQF_setpos(file.value, 1), 0);
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000002" + Sample(2));
  EXPECT_EQ(Read(file.value, READ_NEXT).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
}

TEST_F(IndexedTest, SeesRecordsThatAnotherHandleAppended) {
  IndexedFile file(Samples(2));
  int32_t other = LQF_open(file.path.c_str());
  ASSERT_GT(other, 0);
  for (int32_t n = 2; n <= 4; ++n) ASSERT_EQ(Write(other, Sample(n), std::to_string(n)), 0);

  // This handle last saw a count of 2.
  ASSERT_EQ(LQF_setpos(file.value, 1), 0);
  for (int32_t n = 2; n <= 4; ++n)
    EXPECT_EQ(Read(file.value, READ_NEXT).bytes, Digits(n) + Sample(n));
  EXPECT_EQ(Read(file.value, READ_NEXT).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  ASSERT_EQ(LQF_seek(file.value, "4", 1, 0), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "00000004" + Sample(4));

  // A write reads the count from the file: after the other handle's record 5,
  // record 6 is an append, not a gap.
  ASSERT_EQ(Write(other, Sample(5), "5"), 0);
  ASSERT_EQ(Write(file.value, Sample(6), "6"), 0);
  EXPECT_EQ(CountIn(file.Bytes()), 7u);
  EXPECT_EQ(RecordIn(file.Bytes(), 6), Sample(6));
  EXPECT_EQ(LQF_close(other), 0);
}

TEST_F(IndexedTest, LargeNumbersKeepTheirLowEightDigitsAndUnreachableOnesFail) {
  // A sparse file of 4-byte records whose count admits numbers past 8 digits.
  constexpr int32_t kShort = 4;
  IndexedLayout layout;
  layout.length = kShort;
  layout.count = 0xFFFFFFFFu;
  IndexedFile file(layout);
  ASSERT_GT(file.value, 0);
  {
    std::fstream out(file.path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(512 + 99999999LL * kShort);
    out.write("lastfirs", 8);  // records 99999999 and 100000000
  }
  ASSERT_EQ(LQF_seek(file.value, "99999999", 8, 0), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).bytes, "99999999last");
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000000firs");
  EXPECT_EQ(LQF_getpos(file.value), 100000000);

  // Record 600000000 would lie beyond 2^31: it has no reachable place.
  ASSERT_EQ(LQF_setpos(file.value, 600000000), 0);
  EXPECT_EQ(Read(file.value, READ_CURRENT).result, -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_SEEK);

  IndexedLayout wide;
  wide.length = 30000;
  wide.count = 0x7FFFFFFF;
  IndexedFile big(wide);
  std::string data(30000, 'w');
  EXPECT_EQ(Write(big.value, data, "99999999"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_SEEK);
  EXPECT_EQ(big.Bytes(), big.original);
}

// ---------------------------------------------------------------------------
// Failures of the file itself

TEST_F(IndexedTest, WriteFailuresGiveTheirErrorsAndChangeNothing) {
  struct Case {
    const char* what;
    Fault fault;
    int skip;
    int32_t error;
  };
  // The I/O of an append: the header lock reloads the header and looks at
  // the journal (two reads); the write reads the header, reads what the
  // record and the header replace for the journal (three reads), writes the
  // journal (its images, then their count), the record and the header, and
  // empties the journal (five writes). A failure anywhere leaves the file as
  // it was.
  const Case cases[] = {
      {"header short at the lock", Fault::ShortRead, 0, LQF_ERR_INDEXED_HEADER},
      {"header short at the write", Fault::ShortRead, 2, LQF_ERR_INDEXED_HEADER},
      {"header out of reach", Fault::SeekFailure, 2, LQF_ERR_SEEK},
      {"journal refused: the disk is full", Fault::NoSpace, 0, LQF_ERR_WRITE},
      {"record short", Fault::ShortWrite, 2, LQF_ERR_WRITE},
      {"record out of reach", Fault::SeekFailure, 7, LQF_ERR_SEEK},
      {"new count short", Fault::ShortWrite, 3, LQF_ERR_INDEXED_HEADER},
      {"journal not emptied", Fault::NoSpace, 4, LQF_ERR_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedFile file(Samples(2));
    Fault_Inject(c.fault, c.skip);
    EXPECT_EQ(Write(file.value, "append", "2"), -1);
    Fault_Clear();
    EXPECT_EQ(LQF_geterrno(), c.error);
    EXPECT_EQ(file.Bytes(), file.original);
    EXPECT_TRUE(FreeForOthers(file.path, HEADER_LOCK_OFFSET, 1));
    EXPECT_TRUE(RecordFree(file.path, 2));
    ASSERT_EQ(Write(file.value, "append", "2"), 0);
    EXPECT_EQ(CountIn(file.Bytes()), 3u);
  }
}

TEST_F(IndexedTest, ReadFailuresGiveTheirErrors) {
  // A locking read: the header lock reloads the header and looks at the
  // journal, then the record is read.
  struct Case {
    const char* what;
    Fault fault;
    int32_t error;
  };
  const Case cases[] = {
      {"record out of reach", Fault::SeekFailure, LQF_ERR_SEEK},
      {"record short", Fault::ShortRead, LQF_ERR_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedFile file(Samples(3));
    ASSERT_EQ(LQF_setpos(file.value, 1), 0);
    Fault_Inject(c.fault, 2);  // past the header's reload and the journal's look
    EXPECT_EQ(Read(file.value, READ_CURRENT | READ_LOCK).result, -1);
    Fault_Clear();
    EXPECT_EQ(LQF_geterrno(), c.error);
    EXPECT_EQ(LQF_getpos(file.value), 1);
    EXPECT_TRUE(RecordFree(file.path, 1));
  }
}

// ---------------------------------------------------------------------------
// Locks

TEST_F(IndexedTest, WriteHoldsTheHeaderLockWhileItTakesTheCount) {
  IndexedFile file(Samples(2));
  int holder = Os_OpenFile(file.path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  ASSERT_TRUE(Os_TryLock(holder, HEADER_LOCK_OFFSET, 1));
  ASSERT_EQ(LQF_CheckLock(8), 1);  // a busy header fails after one retry
  EXPECT_EQ(Write(file.value, "append", "2"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  EXPECT_EQ(Write(file.value, "replac", "0"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HEADER_BUSY);
  EXPECT_EQ(file.Bytes(), file.original);
  // Reads without a lock do not need it.
  EXPECT_EQ(Read(file.value, READ_NEXT).bytes, "00000001" + Sample(1));
  Os_Unlock(holder, HEADER_LOCK_OFFSET, 1);
  Os_Close(holder);
  ASSERT_EQ(Write(file.value, "append", "2"), 0);
  EXPECT_EQ(CountIn(file.Bytes()), 3u);
}

TEST_F(IndexedTest, LockingReadsKeepRecordRangesUntilAWriteUnlockAllOrClose) {
  IndexedFile file(Samples(4));
  ASSERT_EQ(LQF_seek(file.value, "1", 1, 0), 0);
  ASSERT_EQ(Read(file.value, READ_CURRENT | READ_LOCK).result, 8 + kLength);
  EXPECT_TRUE(RecordLocked(file.path, 1));
  EXPECT_TRUE(RecordFree(file.path, 2));
  EXPECT_TRUE(RecordFree(file.path, 0));
  ASSERT_EQ(Read(file.value, READ_NEXT).result, 8 + kLength);  // no lock asked
  EXPECT_TRUE(RecordFree(file.path, 2));
  EXPECT_TRUE(RecordLocked(file.path, 1));

  // A write releases every kept lock of the handle, not only its record's.
  ASSERT_EQ(Read(file.value, READ_CURRENT | READ_LOCK).result, 8 + kLength);
  EXPECT_TRUE(RecordLocked(file.path, 2));
  ASSERT_EQ(Write(file.value, "write0", "0"), 0);
  EXPECT_TRUE(RecordFree(file.path, 1));
  EXPECT_TRUE(RecordFree(file.path, 2));
  EXPECT_TRUE(RecordFree(file.path, 0));

  // READ_UNLOCK_ALL releases them before the record is read.
  ASSERT_EQ(Read(file.value, READ_NEXT | READ_LOCK).result, 8 + kLength);
  ASSERT_EQ(Read(file.value, READ_NEXT | READ_LOCK).result, 8 + kLength);
  EXPECT_TRUE(RecordLocked(file.path, 1));
  EXPECT_TRUE(RecordLocked(file.path, 2));
  ASSERT_EQ(Read(file.value, READ_NEXT | READ_UNLOCK_ALL).result, 8 + kLength);
  EXPECT_TRUE(RecordFree(file.path, 1));
  EXPECT_TRUE(RecordFree(file.path, 2));

  // Close releases what is kept.
  ASSERT_EQ(Read(file.value, READ_CURRENT | READ_LOCK).result, 8 + kLength);
  EXPECT_TRUE(RecordLocked(file.path, 3));
  ASSERT_EQ(LQF_close(file.value), 0);
  EXPECT_TRUE(RecordFree(file.path, 3));
}

// Another process: meets record 1 of the file of argument 0, which holds
// Samples(4), locked by the parent, then free once the parent has written it.
CHILD_BODY(MeetsRecord1Locked) {
  const std::string& path = self.Argument(0);
  const std::string original = FileBytes(Samples(4));
  if (!self.Hear()) return false;  // record 1 is locked now
  LQF_CheckLock(4);                // a busy record fails at once
  int32_t h = LQF_open(path.c_str());
  bool ok = h > 0;
  ok = ok && LQF_seek(h, "1", 1, 0) == 0;
  ok = ok && Read(h, READ_CURRENT | READ_LOCK).result == -1 && LQF_geterrno() == LQF_ERR_BUSY;
  ok = ok && Write(h, "child1", "1") == -1 && LQF_geterrno() == LQF_ERR_BUSY;
  ok = ok && ReadBytes(path) == original;
  // Without a lock the record is read all the same; other records lock.
  ok = ok && Read(h, READ_CURRENT).bytes == "00000001" + Sample(1);
  ok = ok && Read(h, READ_NEXT | READ_LOCK).bytes == "00000002" + Sample(2);
  ok = ok && Write(h, "child3", "3") == 0;  // releases record 2 again
  self.Tell();
  if (!self.Hear()) return false;  // the parent has written: record 1 is free
  ok = ok && LQF_seek(h, "1", 1, 0) == 0;
  ok = ok && Read(h, READ_CURRENT | READ_LOCK).bytes == "00000001parent";
  ok = ok && Write(h, "child1", "1") == 0;
  ok = ok && LQF_close(h) == 0;
  return ok;
}

TEST_F(IndexedTest, RecordLockedByAnotherProcessRefusesLockingReadsAndWrites) {
  TempDir dir;
  std::string path = dir.File("shared.idx");
  std::string original = FileBytes(Samples(4));
  WriteBytes(path, original);

  ChildProcess child("MeetsRecord1Locked", {path});
  ASSERT_TRUE(child.Started());

  // No early return until the child has had both of its signals: it would
  // wait for them for ever.
  int32_t h = LQF_open(path.c_str());
  EXPECT_GT(h, 0);
  EXPECT_EQ(LQF_seek(h, "1", 1, 0), 0);
  EXPECT_EQ(Read(h, READ_CURRENT | READ_LOCK).result, 8 + kLength);
  child.Tell();
  EXPECT_TRUE(child.Hear());
  EXPECT_TRUE(RecordFree(path, 2));
  EXPECT_EQ(RecordIn(ReadBytes(path), 3), "child3");
  EXPECT_EQ(Write(h, "parent", "1"), 0);  // its own lock does not stand in the way
  child.Tell();
  EXPECT_TRUE(child.Succeeded());
  std::string bytes = ReadBytes(path);
  EXPECT_EQ(RecordIn(bytes, 1), "child1");
  EXPECT_EQ(CountIn(bytes), 4u);
  EXPECT_EQ(LQF_close(h), 0);
}

// ---------------------------------------------------------------------------
// Several processes appending

constexpr int kProcesses = 4;
constexpr int kAppends = 200;
constexpr int32_t kWide = 16;

std::string AppendPayload(int p, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "process%d-add%04d", p, i);
  return std::string(text);
}

// One appending process: argument 0 the file, argument 1 the process number.
CHILD_BODY(AppendsToTheIndexedFile) {
  const std::string& path = self.Argument(0);
  int p = std::stoi(self.Argument(1));
  int32_t h = LQF_open(path.c_str());
  if (h <= 0) return false;
  self.Tell();  // open: all start appending together
  if (!self.Hear()) return false;
  int32_t next = 1;
  for (int i = 0; i < kAppends; ++i) {
    std::string text = AppendPayload(p, i);
    bool stored = false;
    for (int attempt = 0; !stored && attempt < 100000; ++attempt) {
      std::string key = Digits(next);
      if (LQF_insert(h, text.data(), kWide, key.data(), 8) == 0) {
        stored = true;
      } else if (LQF_geterrno() == LQF_ERR_DUPLICATE) {
        ++next;
      } else if (LQF_geterrno() == LQF_ERR_BUSY || LQF_geterrno() == LQF_ERR_HEADER_BUSY) {
        Os_Sleep(1);
      } else {
        return false;
      }
    }
    if (!stored) return false;
    ++next;
  }
  return LQF_close(h) == 0;
}

TEST_F(IndexedTest, SeveralProcessesAppendingKeepEveryRecordExactlyOnce) {
  TempDir dir;
  std::string path = dir.File("appends.idx");
  IndexedLayout layout;
  layout.length = kWide;
  layout.count = 1;
  layout.records = {"append token...."};
  WriteBytes(path, FileBytes(layout));

  // Each process appends by inserting at the number after the last one it
  // knows of; a number another process has taken meanwhile is a duplicate
  // (26), and the process tries the next one. Nothing else orders them: only
  // the library keeps two inserts from appending at the same count.
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>("AppendsToTheIndexedFile",
                                                      std::vector{path, std::to_string(p)}));
  }
  for (auto& child : children) child->Hear();
  for (auto& child : children) child->Tell();
  for (auto& child : children) EXPECT_TRUE(child->Succeeded());

  std::string bytes = ReadBytes(path);
  const uint32_t total = 1 + kProcesses * kAppends;
  ASSERT_EQ(CountIn(bytes), total);
  ASSERT_EQ(bytes.size(), 512u + total * kWide);
  EXPECT_EQ(RecordIn(bytes, 0, kWide), "append token....");
  std::set<std::string> seen;
  std::vector<int> nextOf(kProcesses, 0);  // each process's records in its order
  for (uint32_t n = 1; n < total; ++n) {
    std::string record = RecordIn(bytes, static_cast<int32_t>(n), kWide);
    EXPECT_TRUE(seen.insert(record).second) << "twice: " << record;
    int p = record[7] - '0';
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProcesses);
    EXPECT_EQ(record, AppendPayload(p, nextOf[static_cast<size_t>(p)]++));
  }
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(nextOf[static_cast<size_t>(p)], kAppends);
}

}  // namespace
