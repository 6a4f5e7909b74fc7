// protect_test.cpp - protected files: the CRC and the cipher against fixed
// vectors and against reference computations written here straight from the
// text of the file format; the protection check at open for every kind and password;
// damaged entries; enciphered files in use; and protecting and unprotecting
// files that already hold records.
#include "keyedfile/protect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "admin/dictionary.h"
#include "admin/protection.h"
#include "check/check.h"
#include "fixture/keyed_fixture.h"
#include "frame/bytes.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "records/dict.h"
#include "records/protectcheck.h"
#include "storage/headerlock.h"
#include "support/check_support.h"
#include "support/file_bytes.h"
#include "support/frame_support.h"
#include "support/temp_dir.h"

namespace {

using fixture::Be16;
using fixture::Be32;
using fixture::Bytes;
using fixture::Cat;
using fixture::HeaderLayout;
using fixture::KeyedFileBuilder;
using fixture::Text;

// ---- Reference computations (independent of the library) --------

uint16_t RefCrc(uint16_t crc, const Bytes& bytes) {
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

struct RefKey {
  std::array<uint8_t, 8> state{};
  int start = 0;
  uint8_t mask = 0;
  std::array<uint8_t, 256> table{};
  std::array<uint8_t, 256> inverse{};
};

RefKey RefSchedule(const Bytes& text, const std::array<uint8_t, 8>& seed, unsigned first,
                   unsigned second) {
  RefKey key;
  key.state = seed;
  for (int i = 0; i < 32; ++i) {
    const uint8_t c = text[static_cast<size_t>(i) % text.size()];
    key.mask ^= c;
    uint8_t& s = key.state[static_cast<size_t>(i % 8)];
    if (i % 3 == 0) s ^= c;
    if (i % 3 == 1) s = static_cast<uint8_t>(s + c);
    if (i % 3 == 2) s = static_cast<uint8_t>(s - c);
  }
  key.start = (key.state[1] + key.state[2] + key.state[3]) % 8;
  for (int x = 0; x < 256; ++x) key.table[static_cast<size_t>(x)] = static_cast<uint8_t>(x);
  unsigned a = key.mask;
  for (unsigned l = 0; l < 256; ++l) {
    const unsigned p = ((a + l) * first) % 256;
    std::swap(key.table[l], key.table[p]);
    a = (a * second) % 256;
  }
  for (int x = 0; x < 256; ++x)
    key.inverse[key.table[static_cast<size_t>(x)]] = static_cast<uint8_t>(x);
  return key;
}

RefKey RefBuildSchedule(const Bytes& text) {
  const CipherParams& params = Cipher_BuildParams();
  return RefSchedule(text, params.seedText, params.multiplier1, params.multiplier2);
}

Bytes RefEncipher(const RefKey& key, Bytes bytes) {
  std::array<uint8_t, 8> s = key.state;
  int j = key.start;
  for (uint8_t& x : bytes) {
    const uint8_t p = key.table[x];
    s[static_cast<size_t>(j)] ^= p;
    x = s[static_cast<size_t>(j)] ^ key.mask;
    j = (p + s[p % 8]) % 8;
  }
  return bytes;
}

Bytes RefDecipher(const RefKey& key, Bytes bytes) {
  std::array<uint8_t, 8> s = key.state;
  int j = key.start;
  for (uint8_t& y : bytes) {
    const uint8_t v = s[static_cast<size_t>(j)];
    const uint8_t q = y ^ v ^ key.mask;
    s[static_cast<size_t>(j)] = v ^ q;
    y = key.inverse[q];
    j = (q + s[q % 8]) % 8;
  }
  return bytes;
}

// ---- Protection entries ----------------------------------------------------

constexpr uint32_t kCheckField = 0x5A17C0DE;  // header bytes 232..235

// Record data made of fields: a length byte and the bytes of each.
Bytes Fields(std::initializer_list<Bytes> fields) {
  Bytes out;
  for (const Bytes& field : fields) {
    out.push_back(static_cast<uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

Bytes Field3(uint8_t kind, const std::string& password) {
  Bytes field{kind};
  for (char c : password)
    field.push_back(static_cast<uint8_t>(c) ^ Protect_BuildValues().passwordMask);
  return field;
}

// The check value of a field 3 of at most 10 bytes.
uint16_t EntryCrc(const Bytes& field3, uint32_t checkField = kCheckField) {
  const Bytes covered = Cat({Bytes{static_cast<uint8_t>(field3.size())}, field3, Be32(checkField)});
  return RefCrc(Protect_BuildValues().crcSeed, covered);
}

Bytes ExtEntry(uint8_t kind, const std::string& password, const Bytes& field2 = {}) {
  const Bytes field3 = Field3(kind, password);
  return Fields({Text("EXT"), field2, field3, Be16(EntryCrc(field3))});
}

// The key text the check derives from field 3: bytes 1.. up to a zero, at most 9.
Bytes KeyText(const Bytes& field3) {
  Bytes text;
  for (size_t i = 1; i < field3.size() && i <= 9 && field3[i] != 0; ++i) text.push_back(field3[i]);
  return text;
}

// A password (of the form "pw<n>", other than `avoid`) whose key schedule
// gives a start that `wanted` accepts.
template <class Wanted>
std::string PasswordWithStart(Wanted&& wanted, const std::string& avoid = "") {
  for (int i = 0; i < 10000; ++i) {
    std::string password = "pw" + std::to_string(i);
    if (password != avoid && wanted(RefBuildSchedule(KeyText(Field3(2, password))).start))
      return password;
  }
  ADD_FAILURE() << "no password found";
  return "";
}

// ---- Files -----------------------------------------------------------------

HeaderLayout Layout(bool blocked = true) {
  HeaderLayout layout;
  layout.blocked = blocked;
  layout.checkField = kCheckField;
  layout.maxDataLength = 100;
  layout.keyAreaLength = 8;
  return layout;
}

std::string Key(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "K%07d", i);
  return key;
}

std::string Data(int i, size_t length = 60) {
  std::string data = "data of record " + std::to_string(i) + " ";
  while (data.size() < length) data += static_cast<char>('a' + (data.size() + i) % 26);
  return data.substr(0, length);
}

int32_t Insert(int32_t h, int i, size_t length = 60) {
  const std::string key = Key(i);
  const std::string data = Data(i, length);
  return LQF_insert(h, data.data(), static_cast<int32_t>(data.size()), key.data(), 8);
}

// Every record in key order, read forwards (or backwards, then reversed).
std::vector<std::string> ReadAll(int32_t h, bool backward = false) {
  std::vector<std::string> records;
  EXPECT_TRUE(LQF_seek(h, "", 0, 1) == 0 || LQF_geterrno() == LQF_ERR_KEY);
  std::string buffer(1024, '\0');
  if (backward) {
    EXPECT_TRUE(LQF_seek(h, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, 1) == 0 ||
                LQF_geterrno() == LQF_ERR_KEY);
  }
  for (int32_t n;
       (n = LQF_read(h, buffer.data(), 1024, backward ? READ_PREVIOUS : READ_NEXT)) >= 0;)
    records.push_back(buffer.substr(0, static_cast<size_t>(n)));
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_EOF);
  if (backward) std::reverse(records.begin(), records.end());
  return records;
}

int32_t Open(const std::string& path, const std::string& password, int32_t flags = 0) {
  return LQF_openEx(path.c_str(), password.data(), static_cast<int32_t>(password.size()), flags);
}

class ProtectTest : public ::testing::Test {
 protected:
  // A file whose dictionary is record 0 and then `entries`.
  std::string Make(const std::vector<Bytes>& entries, const std::string& name = "p.dat") {
    KeyedFileBuilder builder(Layout());
    std::vector<Bytes> records = {Text("record zero")};
    records.insert(records.end(), entries.begin(), entries.end());
    builder.addDictionary(records);
    const std::string path = dir.File(name);
    builder.write(path);
    return path;
  }

  TempDir dir;
};

// ---- CRC ---------------------------------------------------------------------

TEST(ProtectCrcTest, StandardVectors) {
  const Bytes check = Text("123456789");
  // CRC-16/ARC (seed 0) and CRC-16/MODBUS (the same update from 0xFFFF).
  EXPECT_EQ(Protect_Crc16(0, check.data(), check.size()), 0xBB3D);
  EXPECT_EQ(Protect_Crc16(0xFFFF, check.data(), check.size()), 0x4B37);
  // By hand: one byte 0x01 from 0 (eight shifts, seven of them with 0xA001).
  const uint8_t one = 0x01;
  EXPECT_EQ(Protect_Crc16(0, &one, 1), 0xC0C1);
  EXPECT_EQ(Protect_Crc16(0x1234, nullptr, 0), 0x1234);
  // Continuing over a second range is one CRC over both.
  const uint16_t first = Protect_Crc16(0x5E3B, check.data(), 4);
  EXPECT_EQ(Protect_Crc16(first, check.data() + 4, 5), Protect_Crc16(0x5E3B, check.data(), 9));
  for (uint16_t seed : {0x0000, 0x5E3B, 0xFFFF, 0x8001})
    EXPECT_EQ(Protect_Crc16(seed, check.data(), check.size()), RefCrc(seed, check));
}

TEST(ProtectCrcTest, EntryCrcCoversCountFieldAndHeaderBytes) {
  const Bytes field3 = {2, 0x10, 0x20, 0x30};
  const Bytes header = Be32(kCheckField);
  const uint16_t crc = Protect_EntryCrc(field3.data(), 4, header.data());
  EXPECT_EQ(crc, RefCrc(Protect_BuildValues().crcSeed, Cat({Bytes{4}, field3, header})));
  // Every byte counts: the count, the field and each of the header bytes.
  EXPECT_NE(Protect_EntryCrc(field3.data(), 3, header.data()), crc);
  for (size_t i = 0; i < 4; ++i) {
    Bytes changed = header;
    changed[i] ^= 0x01;
    EXPECT_NE(Protect_EntryCrc(field3.data(), 4, changed.data()), crc) << i;
  }
}

// ---- Cipher ------------------------------------------------------------------

// A state made by hand: table[x] = x + 1, state 1..8, start 2, mask 0x10.
CipherKey HandKey() {
  CipherKey key;
  key.state = {1, 2, 3, 4, 5, 6, 7, 8};
  key.start = 2;
  key.mask = 0x10;
  for (int x = 0; x < 256; ++x) {
    key.table[static_cast<size_t>(x)] = static_cast<uint8_t>(x + 1);
    key.inverse[static_cast<size_t>((x + 1) & 0xFF)] = static_cast<uint8_t>(x);
  }
  return key;
}

TEST(ProtectCipherTest, HandVector) {
  // x = 00: p = 01, s[2] = 03^01 = 02, out 02^10 = 12, j = (01 + s[1] = 02) mod 8 = 3
  // x = 05: p = 06, s[3] = 04^06 = 02, out 12,          j = (06 + s[6] = 07) mod 8 = 5
  // x = FF: p = 00, s[5] = 06,         out 06^10 = 16, j = (00 + s[0] = 01) mod 8 = 1
  const CipherKey key = HandKey();
  std::array<uint8_t, 3> bytes = {0x00, 0x05, 0xFF};
  Cipher_EncipherKey(key, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0x12, 0x12, 0x16}));
  Cipher_DecipherKey(key, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0x00, 0x05, 0xFF}));

  // The same through a handle's fields, as the cache calls them.
  FileHandle handle;
  std::array<uint8_t, 512> tables{};
  std::copy(key.table.begin(), key.table.end(), tables.begin());
  std::copy(key.inverse.begin(), key.inverse.end(), tables.begin() + 256);
  handle.cipherState = key.state;
  handle.cipherStart = key.start;
  handle.cipherMask = key.mask;
  handle.cipherTable = tables.data();
  handle.cipherInverse = tables.data() + 256;
  Cipher_Encipher(&handle, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0x12, 0x12, 0x16}));
  Cipher_Decipher(&handle, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0x00, 0x05, 0xFF}));
  // cipherStart -1: nothing happens.
  handle.cipherStart = -1;
  Cipher_Encipher(&handle, bytes.data(), bytes.size());
  Cipher_Decipher(&handle, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{0x00, 0x05, 0xFF}));
}

TEST(ProtectCipherTest, ScheduleHandVector) {
  // Key "A" from a zero seed: the 32 rounds XOR, add and subtract 0x41 four
  // times on every state byte (in an order that cancels), and 32 XORs of the
  // mask cancel too; with multiplier 1 and mask 0 every swap is a byte with
  // itself.
  CipherParams params;
  params.multiplier1 = 1;
  params.multiplier2 = 7;
  CipherKey key;
  const uint8_t a = 'A';
  Cipher_Schedule(key, &a, 1, params);
  EXPECT_EQ(key.state, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(key.mask, 0);
  EXPECT_EQ(key.start, 0);
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(key.table[static_cast<size_t>(x)], x);
    EXPECT_EQ(key.inverse[static_cast<size_t>(x)], x);
  }
  // An empty key text: start -1, nothing else.
  CipherKey empty;
  empty.start = 5;
  empty.mask = 9;
  Cipher_Schedule(empty, nullptr, 0, params);
  EXPECT_EQ(empty.start, -1);
  EXPECT_EQ(empty.mask, 9);
}

TEST(ProtectCipherTest, ScheduleMatchesReference) {
  struct Case {
    std::string text;
    std::array<uint8_t, 8> seed;
    uint8_t first, second;
  };
  const Case cases[] = {
      {"secret", {'S', 'e', 'e', 'd', 'T', 'e', 'x', 't'}, 0x9D, 0x35},
      {"x", {0, 0, 0, 0, 0, 0, 0, 0}, 3, 5},
      {"123456789", {0xFF, 1, 2, 3, 4, 5, 6, 7}, 0xFF, 0x81},
      {"\x01\x80\xFE", {9, 9, 9, 9, 9, 9, 9, 9}, 2, 4},  // even multipliers are allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CipherParams params;
    params.seedText = c.seed;
    params.multiplier1 = c.first;
    params.multiplier2 = c.second;
    const Bytes text = Text(c.text);
    CipherKey key;
    Cipher_Schedule(key, text.data(), text.size(), params);
    const RefKey ref = RefSchedule(text, c.seed, c.first, c.second);
    EXPECT_EQ(key.state, ref.state);
    EXPECT_EQ(key.start, ref.start);
    EXPECT_EQ(key.mask, ref.mask);
    EXPECT_EQ(key.table, ref.table);
    EXPECT_EQ(key.inverse, ref.inverse);
    // The table is a permutation.
    Bytes sorted(key.table.begin(), key.table.end());
    std::sort(sorted.begin(), sorted.end());
    for (int x = 0; x < 256; ++x) EXPECT_EQ(sorted[static_cast<size_t>(x)], x);
    // The two directions against the reference, on a block's worth of bytes.
    Bytes plain(1019);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 13);
    Bytes bytes = plain;
    Cipher_EncipherKey(key, bytes.data(), bytes.size());
    EXPECT_EQ(bytes, RefEncipher(ref, plain));
    EXPECT_EQ(RefDecipher(ref, bytes), plain);
    Cipher_DecipherKey(key, bytes.data(), bytes.size());
    EXPECT_EQ(bytes, plain);
  }
}

TEST(ProtectCipherTest, RoundTripAndNoStateBetweenBlocks) {
  const Bytes text = Text("abc");
  CipherKey key;
  Cipher_Schedule(key, text.data(), text.size(), Cipher_BuildParams());
  Bytes plain(2043, 0);  // a 2048-byte block after its 5-byte header
  for (size_t i = 0; i < plain.size(); i += 3) plain[i] = static_cast<uint8_t>(i);
  Bytes one = plain;
  Bytes two = plain;
  Cipher_EncipherKey(key, one.data(), one.size());
  Cipher_EncipherKey(key, two.data(), two.size());
  EXPECT_NE(one, plain);
  EXPECT_EQ(one, two);  // equal blocks encipher equally
  Cipher_DecipherKey(key, one.data(), one.size());
  EXPECT_EQ(one, plain);
  // Zero bytes do not stay zero.
  Bytes zeros(64, 0);
  Cipher_EncipherKey(key, zeros.data(), zeros.size());
  EXPECT_NE(zeros, Bytes(64, 0));
}

TEST(ProtectCipherTest, HandleScheduleAndInstall) {
  const Bytes text = Text("k3y");
  const RefKey ref = RefBuildSchedule(text);
  int32_t error = RaisedBy([&] {
    FileHandle handle;
    Cipher_Start(&handle, text.data(), text.size());
    EXPECT_EQ(handle.cipherState, ref.state);
    EXPECT_EQ(handle.cipherStart, ref.start);
    EXPECT_EQ(handle.cipherMask, ref.mask);
    ASSERT_NE(handle.cipherTable, nullptr);
    EXPECT_EQ(handle.cipherInverse, handle.cipherTable + 256);
    EXPECT_TRUE(std::equal(ref.table.begin(), ref.table.end(), handle.cipherTable));
    EXPECT_TRUE(std::equal(ref.inverse.begin(), ref.inverse.end(), handle.cipherInverse));
    const CipherKey copy = Cipher_KeyOf(&handle);
    EXPECT_EQ(copy.table, ref.table);
    // Installing "no key" frees the tables: as a handle that never ran it.
    CipherKey none;
    none.start = -1;
    Cipher_Install(&handle, none);
    EXPECT_EQ(handle.cipherTable, nullptr);
    EXPECT_EQ(handle.cipherInverse, nullptr);
    EXPECT_EQ(handle.cipherStart, 0);
    // An empty key text: cipherStart -1, no tables.
    Cipher_Start(&handle, nullptr, 0);
    EXPECT_EQ(handle.cipherStart, -1);
    EXPECT_EQ(handle.cipherTable, nullptr);
    Cipher_Free(&handle);
  });
  EXPECT_EQ(error, 0);
}

// ---- The check at open ---------------------------------------------------------

TEST_F(ProtectTest, NoDictionaryOrNoEntryOpensNormally) {
  KeyedFileBuilder builder(Layout());
  builder.write(dir.File("plain.dat"));
  for (const std::string& path : {dir.File("plain.dat"), Make({Text("no entry"), Text("EXTRA")})}) {
    EXPECT_EQ(LQF_close(123456), -1);
    int32_t h = LQF_open(path.c_str());
    ASSERT_NE(h, -1) << LQF_strerr();
    // The walk's end ("no further record", 3) is no error of the open.
    EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
    EXPECT_EQ(HandleOf(h)->cipherStart, 0);
    EXPECT_EQ(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
    EXPECT_EQ(Insert(h, 1), 0) << LQF_strerr();
    EXPECT_EQ(LQF_close(h), 0);
  }
}

TEST_F(ProtectTest, KindsAndPasswords) {
  const std::string stored = "abcdefgh";  // 8 bytes, the most a password has
  struct Try {
    const char* name;
    const char* password;  // null: no password
    int32_t length;
    bool matches;
  };
  const Try tries[] = {
      {"right", "abcdefgh", 8, true},  {"wrong", "abcdefgX", 8, false},
      {"prefix", "abcdefg", 7, false}, {"nine bytes", "abcdefghi", 9, false},
      {"empty", "abcdefgh", 0, false}, {"none", nullptr, 0, false},
  };
  for (uint8_t kind : {0, 1, 2, 3}) {
    const std::string path = Make({ExtEntry(kind, stored)}, "k" + std::to_string(kind) + ".dat");
    const RefKey ref = RefBuildSchedule(KeyText(Field3(kind, stored)));
    for (const Try& t : tries) {
      SCOPED_TRACE(std::string("kind ") + std::to_string(kind) + ", " + t.name);
      EXPECT_EQ(LQF_close(123456), -1);  // lastError 2 before the open
      const int32_t h = LQF_openEx(path.c_str(), t.password, t.length, 0);
      const bool refused = !t.matches && (kind == 0 || kind == 2);
      if (refused) {
        EXPECT_EQ(h, -1);
        EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
        continue;
      }
      ASSERT_NE(h, -1) << LQF_strerr();
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);  // a successful open leaves it
      FileHandle* handle = HandleOf(h);
      const bool readOnly = !t.matches;
      EXPECT_EQ((handle->stateFlags & READ_ONLY_OPEN) != 0, readOnly);
      if (kind >= 2) {
        EXPECT_EQ(handle->cipherStart, ref.start);
        EXPECT_EQ(handle->cipherState, ref.state);
        EXPECT_EQ(handle->cipherMask, ref.mask);
        ASSERT_NE(handle->cipherTable, nullptr);
        EXPECT_TRUE(std::equal(ref.table.begin(), ref.table.end(), handle->cipherTable));
      } else {
        EXPECT_EQ(handle->cipherStart, 0);
        EXPECT_EQ(handle->cipherTable, nullptr);
      }
      if (readOnly) {
        EXPECT_EQ(Insert(h, 1), -1);
        EXPECT_EQ(LQF_geterrno(), LQF_ERR_WRITE);
        EXPECT_EQ(LQF_remove(h, Key(1).data(), 8), -1);
        EXPECT_EQ(LQF_geterrno(), LQF_ERR_WRITE);
        // Reading goes on.
        EXPECT_EQ(ReadAll(h).size(), 0u);
      } else {
        EXPECT_EQ(Insert(h, 1), 0) << LQF_strerr();
        EXPECT_EQ(LQF_remove(h, Key(1).data(), 8), 0) << LQF_strerr();
      }
      EXPECT_EQ(LQF_close(h), 0);
    }
  }
}

TEST_F(ProtectTest, OtherKindsHaveNoEffect) {
  const std::string path = Make({ExtEntry(7, "secret")});
  const int32_t h = Open(path, "wrong");
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
  EXPECT_EQ(HandleOf(h)->cipherStart, 0);
  EXPECT_EQ(Insert(h, 1), 0);
  EXPECT_EQ(LQF_close(h), 0);
}

TEST_F(ProtectTest, DamagedEntryRefusesEveryPassword) {
  const std::string password = "s3cret";
  const Bytes field3 = Field3(1, password);
  const uint16_t crc = EntryCrc(field3);
  struct Damage {
    const char* name;
    Bytes entry;
    uint32_t checkField;
    std::string wouldMatch;  // the password the damaged field 3 holds
  };
  Bytes flippedPassword = field3;
  flippedPassword[3] ^= 0x04;
  std::string flippedText = password;
  flippedText[2] ^= 0x04;
  Bytes flippedKind = field3;
  flippedKind[0] ^= 0x02;  // kind 1 -> 3
  Bytes shorter(field3.begin(), field3.end() - 1);
  const Damage damages[] = {
      {"password byte", Fields({Text("EXT"), {}, flippedPassword, Be16(crc)}), kCheckField,
       flippedText},
      {"kind byte", Fields({Text("EXT"), {}, flippedKind, Be16(crc)}), kCheckField, password},
      {"field 3 length", Fields({Text("EXT"), {}, shorter, Be16(crc)}), kCheckField,
       password.substr(0, password.size() - 1)},
      {"header byte 232", Fields({Text("EXT"), {}, field3, Be16(crc)}), kCheckField ^ 0x80000000u,
       password},
      {"header byte 235", Fields({Text("EXT"), {}, field3, Be16(crc)}), kCheckField ^ 0x00000001u,
       password},
      {"check field", Fields({Text("EXT"), {}, field3, Be16(crc ^ 0x0100)}), kCheckField, password},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    KeyedFileBuilder builder(Layout());
    builder.header().checkField = d.checkField;
    builder.addDictionary({Text("zero"), d.entry});
    const std::string path = dir.File("damaged.dat");
    builder.write(path);
    for (const std::string& attempt :
         {password, d.wouldMatch, std::string("other"), std::string()}) {
      EXPECT_EQ(Open(path, attempt), -1) << attempt;
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
    }
  }
  // Undamaged, the same entry opens with the password.
  const int32_t h = Open(Make({ExtEntry(1, password)}), password);
  ASSERT_NE(h, -1);
  EXPECT_EQ(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
  LQF_close(h);
}

TEST_F(ProtectTest, EntryInRecordZeroIsNotSeen) {
  KeyedFileBuilder builder(Layout());
  builder.addDictionary({ExtEntry(0, "secret"), Text("one")});
  builder.write(dir.File("zero.dat"));
  const int32_t h = LQF_open(dir.File("zero.dat").c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(Insert(h, 1), 0);
  LQF_close(h);
  // The same entry as record 1 is seen.
  EXPECT_EQ(LQF_open(Make({ExtEntry(0, "secret")}).c_str()), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
}

TEST_F(ProtectTest, FirstEntryFromRecordOneOnCounts) {
  // Record 2 is the entry (record 1 is not one: its first field is "EXTRA").
  const std::string second =
      Make({Fields({Text("EXTRA"), {}, Field3(0, "x")}), ExtEntry(0, "pw")}, "second.dat");
  EXPECT_EQ(Open(second, "x"), -1);
  const int32_t h = Open(second, "pw");
  ASSERT_NE(h, -1);
  LQF_close(h);
  // Two entries: the first one decides.
  const std::string two = Make({ExtEntry(1, "one"), ExtEntry(0, "two")}, "two.dat");
  const int32_t r = Open(two, "two");
  ASSERT_NE(r, -1);
  EXPECT_NE(HandleOf(r)->stateFlags & READ_ONLY_OPEN, 0);  // kind 1, password "one" wanted
  LQF_close(r);
}

TEST_F(ProtectTest, MissingAndOversizedFields) {
  // Only field 1: field 3 is missing, so the file is not protected.
  int32_t h = LQF_open(Make({Fields({Text("EXT")})}, "f1.dat").c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  LQF_close(h);
  // No field 4: the check value reads as 0, which is not the CRC.
  const Bytes field3 = Field3(1, "pw");
  ASSERT_NE(EntryCrc(field3), 0);
  EXPECT_EQ(Open(Make({Fields({Text("EXT"), {}, field3})}, "f3.dat"), "pw"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
  // Field 3 longer than 10 bytes: the lookup reports -2, taken as n = 9;
  // the CRC covers 9 and the first 9 bytes; a password of 8 bytes compares
  // with bytes 1 to 8.
  const Bytes long3 = Field3(0, "ABCDEFGHIJK");  // 12 bytes
  const Bytes covered = Cat({Bytes{9}, Bytes(long3.begin(), long3.begin() + 9), Be32(kCheckField)});
  const uint16_t crc = RefCrc(Protect_BuildValues().crcSeed, covered);
  const std::string path = Make({Fields({Text("EXT"), {}, long3, Be16(crc)})}, "long.dat");
  h = Open(path, "ABCDEFGH");
  EXPECT_NE(h, -1) << LQF_strerr();
  LQF_close(h);
  EXPECT_EQ(Open(path, "ABCDEFGHIJK"), -1);
  // Field 3 of exactly 10 bytes (9 password bytes): n = 10, and a password
  // of 9 bytes never matches, even the stored one.
  const Bytes nine = Field3(0, "ABCDEFGHI");
  const std::string ninePath =
      Make({Fields({Text("EXT"), {}, nine, Be16(EntryCrc(nine))})}, "nine.dat");
  EXPECT_EQ(Open(ninePath, "ABCDEFGHI"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
  EXPECT_EQ(Open(ninePath, "ABCDEFGH"), -1);
  // A field length byte that runs past the record: the field is what the
  // record holds, its length the byte's; the CRC does not match.
  EXPECT_EQ(Open(Make({Cat({Fields({Text("EXT"), {}}), Bytes{40, 1, 2, 3}})}, "past.dat"), "pw"),
            -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
}

// A chain that cannot be followed up to the entry hides it: the quiet walk
// reports no further record, and the file opens as unprotected (so that a
// damaged file can still be opened and checked).
TEST_F(ProtectTest, DamagedChainHidesTheEntry) {
  KeyedFileBuilder builder(Layout());
  const std::vector<uint32_t> at = builder.addDictionary({Text("zero"), ExtEntry(0, "secret")});
  const std::string path = dir.File("hidden.dat");
  builder.write(path);
  EXPECT_EQ(LQF_open(path.c_str()), -1);  // sound: protected
  // Record 0's forward link loses its slot.
  Bytes& image = builder.block(at[0] & ~0xFFu);
  const size_t offset = 6 + fixture::Get16(image, 6 + 2 * (at[0] & 0xFF));
  image[offset + 3] = 0;
  builder.write(path);
  int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  LQF_close(h);
  // The dictionary block's type byte damaged: the cache refuses the block.
  image[offset + 3] = static_cast<uint8_t>(at[1] & 0xFF);
  image[0] = 0x80;
  builder.write(path);
  h = LQF_open(path.c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(LQF_dict(h, 0, nullptr, 0), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY_ADDRESS);
  LQF_close(h);
}

TEST_F(ProtectTest, FieldLookup) {
  // The entry's check value is wrong, so the file is opened with its
  // dictionary link at 0 and the lookup is asked directly, the link put back
  // in the handle's header image meanwhile.
  KeyedFileBuilder builder(Layout());
  const std::vector<uint32_t> at =
      builder.addDictionary({Text("zero"), Text("EXTRA"),
                             Fields({Text("EXT"), Text("two"), Text("three!"), Be16(0xBEEF)})});
  builder.header().dictionaryLink = 0;
  builder.write(dir.File("lookup.dat"));
  const int32_t v = LQF_open(dir.File("lookup.dat").c_str());
  ASSERT_NE(v, -1) << LQF_strerr();
  EXPECT_EQ(Locked(v,
                   [&](FileHandle* handle) {
                     Bytes_Put32(&handle->headerImage[243], at[0]);
                     std::array<uint8_t, 10> buffer{};
                     EXPECT_EQ(ProtectCheck_FindField(1, buffer.data(), 10), 3);
                     EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "EXT");
                     buffer.fill(0);
                     EXPECT_EQ(ProtectCheck_FindField(3, buffer.data(), 10), 6);
                     EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "three!");
                     buffer.fill(0);
                     EXPECT_EQ(ProtectCheck_FindField(3, buffer.data(), 4), -2);
                     EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5),
                               std::string("thre\0", 5));
                     EXPECT_EQ(ProtectCheck_FindField(4, buffer.data(), 2), 2);
                     EXPECT_EQ(buffer[0], 0xBE);
                     EXPECT_EQ(ProtectCheck_FindField(9, buffer.data(), 2), 0);  // no field 9
                     // Without an entry among records 1 onwards (the entry is record 0): -1.
                     Bytes_Put32(&handle->headerImage[243], at[2]);
                     EXPECT_EQ(ProtectCheck_FindField(3, buffer.data(), 10), -1);
                     EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
                     Bytes_Put32(&handle->headerImage[243], 0);
                   }),
            0);
  LQF_close(v);
}

// ---- Enciphered files ----------------------------------------------------------

// Blocks of a file image: (offset, bytes) for every whole block after the header.
std::vector<std::pair<size_t, Bytes>> Blocks(const Bytes& file, size_t blockSize) {
  std::vector<std::pair<size_t, Bytes>> blocks;
  for (size_t offset = 512; offset + blockSize <= file.size(); offset += blockSize)
    blocks.emplace_back(offset,
                        Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                              file.begin() + static_cast<std::ptrdiff_t>(offset + blockSize)));
  return blocks;
}

bool Contains(const Bytes& file, const std::string& text) {
  return std::search(file.begin(), file.end(), text.begin(), text.end()) != file.end();
}

// The same work on a handle: inserts, updates (growing some records past M,
// so that continuation pieces are written), removes.
void Work(int32_t h) {
  for (int i = 0; i < 160; ++i) ASSERT_EQ(Insert(h, i), 0) << i << ": " << LQF_strerr();
  for (int i = 0; i < 160; i += 7) {
    const std::string data = Data(i + 1000, 30 + i % 150);
    ASSERT_EQ(LQF_update(h, data.data(), static_cast<int32_t>(data.size()), Key(i).data(), 8), 0)
        << LQF_strerr();
  }
  for (int i = 3; i < 160; i += 5) ASSERT_EQ(LQF_remove(h, Key(i).data(), 8), 0) << LQF_strerr();
}

TEST_F(ProtectTest, EncipheredFileIsUsableAndDiffersOnDisk) {
  const std::string password = PasswordWithStart([](int start) { return start > 0; });
  const RefKey ref = RefBuildSchedule(KeyText(Field3(2, password)));
  for (uint8_t kind : {2, 3}) {
    SCOPED_TRACE(kind);
    const std::string plainPath = Make({ExtEntry(0, password)}, "plain.dat");
    const std::string path = Make({ExtEntry(kind, password)}, "enc.dat");
    int32_t plain = Open(plainPath, password);
    int32_t h = Open(path, password);
    ASSERT_NE(plain, -1);
    ASSERT_NE(h, -1);
    ASSERT_EQ(HandleOf(h)->cipherStart, ref.start);
    Work(plain);
    Work(h);
    const std::vector<std::string> expected = ReadAll(plain);
    EXPECT_EQ(expected.size(), 160u - 32u);
    EXPECT_EQ(ReadAll(h), expected);
    EXPECT_EQ(ReadAll(h, true), expected);
    EXPECT_TRUE(Problems(h).empty());
    LQF_close(plain);
    LQF_close(h);

    // On disk: the same blocks in the same places; key and data blocks
    // enciphered (and deciphering them gives the plain file's bytes), the rest
    // as in the plain file except the dictionary block.
    const Bytes plainFile = ReadFileBytes(plainPath);
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), plainFile.size());
    const auto plainBlocks = Blocks(plainFile, 1024);
    const auto blocks = Blocks(file, 1024);
    int enciphered = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& p = plainBlocks[i].second;
      const Bytes& e = blocks[i].second;
      ASSERT_EQ(e[0], p[0]) << "block at " << blocks[i].first;
      EXPECT_TRUE(std::equal(e.begin() + 1, e.begin() + 5, p.begin() + 1));
      if (p[0] == 0x80 || p[0] == 0xFE) {
        ++enciphered;
        EXPECT_NE(Bytes(e.begin() + 5, e.end()), Bytes(p.begin() + 5, p.end()));
        EXPECT_EQ(RefDecipher(ref, Bytes(e.begin() + 5, e.end())), Bytes(p.begin() + 5, p.end()));
      } else if (p[0] != 0xFB) {
        EXPECT_EQ(e, p) << "block at " << blocks[i].first;
      }
    }
    EXPECT_GT(enciphered, 5);
    EXPECT_TRUE(Contains(plainFile, Key(42)));
    EXPECT_FALSE(Contains(file, Key(42)));

    // Reopened: with the password everything reads back; with a wrong one,
    // kind 2 refuses and kind 3 reads (read-only) with the stored key.
    h = Open(path, password);
    ASSERT_NE(h, -1);
    EXPECT_EQ(ReadAll(h), expected);
    EXPECT_TRUE(Problems(h).empty());
    LQF_close(h);
    h = Open(path, "wrong");
    if (kind == 2) {
      EXPECT_EQ(h, -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
    } else {
      ASSERT_NE(h, -1);
      EXPECT_EQ(ReadAll(h), expected);
      EXPECT_EQ(ReadAll(h, true), expected);
      EXPECT_EQ(Insert(h, 999), -1);
      EXPECT_EQ(LQF_geterrno(), LQF_ERR_WRITE);
      LQF_close(h);
    }
  }
}

TEST_F(ProtectTest, CipherStartZeroLeavesBlocksInTheClear) {
  const std::string password = PasswordWithStart([](int start) { return start == 0; });
  const std::string plainPath = Make({ExtEntry(0, password)}, "plain.dat");
  const std::string path = Make({ExtEntry(2, password)}, "zero.dat");
  int32_t plain = Open(plainPath, password);
  int32_t h = Open(path, password);
  ASSERT_NE(h, -1);
  EXPECT_EQ(HandleOf(h)->cipherStart, 0);
  EXPECT_NE(HandleOf(h)->cipherTable, nullptr);  // the schedule ran
  Work(plain);
  Work(h);
  LQF_close(plain);
  LQF_close(h);
  const Bytes plainFile = ReadFileBytes(plainPath);
  const Bytes file = ReadFileBytes(path);
  const auto plainBlocks = Blocks(plainFile, 1024);
  const auto blocks = Blocks(file, 1024);
  ASSERT_EQ(blocks.size(), plainBlocks.size());
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].second[0] != 0xFB) {
      EXPECT_EQ(blocks[i].second, plainBlocks[i].second);
    }
  EXPECT_TRUE(Contains(file, Key(42)));
}

// ---- Protecting and unprotecting files that hold records -------------------

class ProtectApplyTest : public ProtectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtectApplyTest, ApplyThenRemove) {
  const bool blocked = GetParam();
  KeyedFileBuilder builder(Layout(blocked));
  const std::string path = dir.File("apply.dat");
  builder.write(path);
  int32_t h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Insert(h, i, 40), 0) << LQF_strerr();
  const std::vector<std::string> expected = ReadAll(h);
  LQF_close(h);
  const Bytes plainFile = ReadFileBytes(path);

  const std::string password = PasswordWithStart([](int start) { return start > 0; });
  const RefKey ref = RefBuildSchedule(KeyText(Field3(2, password)));
  h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_EXCLUSIVE);
  ASSERT_NE(h, -1);
  int32_t number = -1;
  ASSERT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     number = Protection_Apply(handle, 2, password.data(),
                                               static_cast<int32_t>(password.size()));
                     EXPECT_EQ(handle->cipherStart, ref.start);
                   }),
            0)
      << LQF_strerr();
  EXPECT_EQ(number, 1);  // after an empty record 0
  EXPECT_EQ(ReadAll(h), expected);
  EXPECT_TRUE(Problems(h).empty());
  LQF_close(h);

  // Every key (and data) block that was there is enciphered now.
  auto compare = [&](bool enciphered) {
    const Bytes file = ReadFileBytes(path);
    int converted = 0;
    if (blocked) {
      const auto before = Blocks(plainFile, 1024);
      const auto after = Blocks(file, 1024);
      ASSERT_GE(after.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) {
        const Bytes& p = before[i].second;
        const Bytes& e = after[i].second;
        if (p[0] != 0x80 && p[0] != 0xFE) continue;
        ++converted;
        const Bytes contents(e.begin() + 5, e.end());
        EXPECT_EQ(enciphered ? RefDecipher(ref, contents) : contents,
                  Bytes(p.begin() + 5, p.end()));
        if (enciphered) {
          EXPECT_NE(contents, Bytes(p.begin() + 5, p.end()));
        }
      }
    } else {
      // The key tree's blocks: from the root (key 0 is the only key).
      std::vector<uint32_t> pending = {fixture::Get32(plainFile, 40)};
      while (!pending.empty()) {
        const uint32_t at = pending.back();
        pending.pop_back();
        const Bytes p(plainFile.begin() + at, plainFile.begin() + at + 1024);
        const Bytes e(file.begin() + at, file.begin() + at + 1024);
        ASSERT_EQ(p[0], 0xFE);
        ++converted;
        const Bytes contents(e.begin() + 5, e.end());
        EXPECT_EQ(enciphered ? RefDecipher(ref, contents) : contents,
                  Bytes(p.begin() + 5, p.end()));
        if (enciphered) {
          EXPECT_NE(contents, Bytes(p.begin() + 5, p.end()));
        }
        for (int i = 0; i < p[5]; ++i) {
          const auto child =
              static_cast<int32_t>(fixture::Get32(p, 6 + 13 * static_cast<size_t>(i)));
          if (child > 0) pending.push_back(static_cast<uint32_t>(child));
        }
      }
    }
    EXPECT_GT(converted, 2);
  };
  compare(true);

  EXPECT_EQ(LQF_open(path.c_str()), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_PASSWORD);
  h = Open(path, password);
  ASSERT_NE(h, -1);
  EXPECT_EQ(ReadAll(h), expected);
  EXPECT_EQ(ReadAll(h, true), expected);
  LQF_close(h);

  // Unprotect: the blocks are plain again and the entry is gone.
  h = Open(path, password, LQF_OPEN_EXCLUSIVE);
  ASSERT_NE(h, -1);
  int32_t removed = -1;
  ASSERT_EQ(Locked(h, [&](FileHandle* handle) { removed = Protection_Remove(handle); }), 0)
      << LQF_strerr();
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(ReadAll(h), expected);
  LQF_close(h);
  compare(false);
  h = LQF_open(path.c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  EXPECT_EQ(ReadAll(h), expected);
  EXPECT_TRUE(Problems(h).empty());
  std::array<char, 8> record0{};
  EXPECT_EQ(LQF_dict(h, 0, record0.data(), 8), 0);  // the empty record 0 stays
  EXPECT_EQ(LQF_dict(h, 1, record0.data(), 8), -1);
  LQF_close(h);
}

INSTANTIATE_TEST_SUITE_P(Formats, ProtectApplyTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Blocked" : "Fixed"; });

TEST_F(ProtectTest, ApplyChangesPasswordAndKind) {
  const std::string first = PasswordWithStart([](int start) { return start > 0; });
  const std::string second = PasswordWithStart([](int start) { return start > 0; }, first);
  const std::string path = Make({ExtEntry(2, first, Text("kept"))});
  int32_t h = Open(path, first);
  ASSERT_NE(h, -1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Insert(h, i), 0);
  const std::vector<std::string> expected = ReadAll(h);
  // Through a handle that is not exclusive, inside the header lock.
  ASSERT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     EXPECT_EQ(Protection_Apply(handle, 3, second.data(),
                                                static_cast<int32_t>(second.size())),
                               1);
                   }),
            0)
      << LQF_strerr();
  EXPECT_EQ(ReadAll(h), expected);
  LQF_close(h);
  // Kind 3 now: the old password makes the handle read-only, and the blocks
  // read back with the key of the stored (new) password.
  h = Open(path, first);
  ASSERT_NE(h, -1);
  EXPECT_NE(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
  EXPECT_EQ(ReadAll(h), expected);
  // The entry kept its field 2 and its place.
  std::array<uint8_t, 64> entry{};
  ASSERT_GT(LQF_dict(h, 1, entry.data(), 64), 0);
  EXPECT_EQ(std::string(entry.begin() + 5, entry.begin() + 9), "kept");
  // A read-only handle writes nothing.
  EXPECT_EQ(Locked(h,
                   [&](FileHandle* handle) {
                     Protection_Apply(handle, 0, first.data(), static_cast<int32_t>(first.size()));
                   }),
            LQF_ERR_WRITE);
  LQF_close(h);
  h = Open(path, second);
  ASSERT_NE(h, -1);
  EXPECT_EQ(HandleOf(h)->stateFlags & READ_ONLY_OPEN, 0);
  EXPECT_EQ(ReadAll(h), expected);
  EXPECT_TRUE(Problems(h).empty());
  LQF_close(h);
}

TEST_F(ProtectTest, WritersRefuse) {
  const std::string path = Make({});
  int32_t h = LQF_openEx(path.c_str(), nullptr, 0, LQF_OPEN_READ_ONLY);
  ASSERT_NE(h, -1);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { Protection_Apply(handle, 0, "pw", 2); }),
            LQF_ERR_READ_ONLY);
  LQF_close(h);
  h = LQF_open(path.c_str());
  ASSERT_NE(h, -1);
  // Outside a header-lock period.
  EXPECT_EQ(RaisedBy([&] { Protection_Apply(Frame_CheckHandle(h), 0, "pw", 2); }),
            LQF_ERR_FUNCTION);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { Protection_Apply(handle, 4, "pw", 2); }),
            LQF_ERR_FUNCTION);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { Protection_Apply(handle, 0, "pw", 0); }),
            LQF_ERR_LENGTH);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { Protection_Apply(handle, 0, "123456789", 9); }),
            LQF_ERR_LENGTH);
  EXPECT_EQ(Locked(h, [](FileHandle* handle) { DictEdit_SetProtection(handle, 0, nullptr, 2); }),
            LQF_ERR_LENGTH);
  LQF_close(h);
  // Nothing was written.
  h = LQF_open(path.c_str());
  ASSERT_NE(h, -1) << LQF_strerr();
  LQF_close(h);
}

TEST_F(ProtectTest, SetProtectionWritesWhatTheCheckReads) {
  for (uint8_t kind : {0, 1, 2, 3}) {
    SCOPED_TRACE(kind);
    KeyedFileBuilder builder(Layout());
    const std::string path = dir.File("set" + std::to_string(kind) + ".dat");
    builder.write(path);
    int32_t h = LQF_open(path.c_str());
    ASSERT_NE(h, -1);
    ASSERT_EQ(
        Locked(h, [&](FileHandle* handle) { DictEdit_SetProtection(handle, kind, "Pass", 4); }), 0);
    LQF_close(h);
    // The entry is the one the reference builds.
    h = Open(path, "Pass");
    ASSERT_NE(h, -1) << LQF_strerr();
    std::array<uint8_t, 64> entry{};
    const Bytes expected = ExtEntry(kind, "Pass");
    ASSERT_EQ(LQF_dict(h, 1, entry.data(), 64), static_cast<int32_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entry.begin()));
    EXPECT_EQ(LQF_dict(h, 0, entry.data(), 64), 0);
    EXPECT_TRUE(Problems(h).empty());
    LQF_close(h);
    const int32_t wrong = Open(path, "pass");
    EXPECT_EQ(wrong == -1, kind == 0 || kind == 2);
    if (wrong != -1) LQF_close(wrong);
  }
}

}  // namespace
