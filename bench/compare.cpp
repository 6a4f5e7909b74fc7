// compare.cpp - this library side by side with the stores people pick instead
// (SQLite, LMDB, Berkeley DB), on the same workloads in one run:
//
//   lqf_compare [--records N] [--dir DIR] [--only NAME,NAME...] [--list]
//
// Records: an 8-byte key 0, 100 bytes of data whose first 12 bytes are a
// non-unique alternate key (ten records share each value). Workloads, in this
// order on each store: bulk insert in ascending key order (into a new file),
// bulk insert in random order (into another new file, which the rest use),
// random point reads, a full scan in key 0 order and one in the alternate
// key's order, random updates (half of them change the alternate key),
// random removes, and four processes at once doing 80% reads and 20% updates,
// each on keys of its own. After every workload the store is read back whole
// in both orders and compared with what it must hold (count, every record,
// a checksum). The output states every setting, the throughputs, the ratio of
// this library to each peer, the file sizes and the targets met or missed.
#include <db.h>
#include <lmdb.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"

// RunMixed hands this to posix_spawn, so the child processes run with the parent's environment.
extern char** environ;

namespace {

// Eight decimal digits are the whole range of record numbers, which is why main refuses --records
// above 99999999.
constexpr int kKeyLength = 8;
constexpr int kDataLength = 100;
// AltOf fills exactly this many bytes: 'N', five digits, 'V', five digits. The SQL text in Open
// and Scan repeats the length as substr(d,1,12), so the two must change together.
constexpr int kAltLength = 12;
// Counted ends a batch at this count. The names and settings in AllConfigs spell out 1,000 as text
// and have to be kept in step.
constexpr int kBatch = 1000;
// The mixed workload splits the keys by their number modulo this value, in ChildMain and again in
// RunMixed. The text in kWorkloadNames says 4 and does not follow a change here.
constexpr int kProcesses = 4;
// Memory for the caches the stores are given where they have a setting
// (Berkeley DB's memory pool); SQLite keeps its default page cache and LMDB
// uses the operating system's.
constexpr int kBdbCacheMegabytes = 16;

// ---------------------------------------------------------------- records

// What a key holds: absent, or its data in two versions (of the alternate
// key and of the rest).
struct Version {
  // Version objects travel to the child processes as raw bytes in the model file, so the struct
  // must stay plain data without pointers. Removing a record clears this flag and leaves the two
  // versions as they were.
  bool present = false;
  // Rises only with updates that change the alternate key, while rest rises with each update.
  // After three updates of which one changed the key, alt is 1 and rest is 3.
  uint32_t alt = 0;
  uint32_t rest = 0;
};

// Fills from the right, pads with zeros, drops digits that do not fit and writes no terminator: 42
// in width 5 gives 00042, and 123456 gives 23456.
void PutDigits(char* at, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

// The zero padding makes byte order equal to numeric order, so counting upwards really is an
// ascending insert for stores that compare keys as bytes.
void KeyOf(uint32_t i, char* key) {
  PutDigits(key, i, kKeyLength);
}

// The modulo is what makes the key non-unique: with 1,000,000 records, numbers 5, 100005 and so on
// up to 900005 all start as N00005V00000. An update that raises the version moves a record out of
// its group, for example to N00005V00001.
void AltOf(uint32_t i, uint32_t altVersion, char* alt) {
  alt[0] = 'N';
  PutDigits(alt + 1, i % 100000, 5);
  alt[6] = 'V';
  PutDigits(alt + 7, altVersion % 100000, 5);
}

// The data: the alternate key, the field separator of this library's files
// (0x8A, which ends the first field), the record's number and version, and
// letters that differ between records and versions.
void DataOf(uint32_t i, const Version& v, char* data) {
  // The layout of the 100 bytes is 12 for the alternate key, 1 for the separator and 87 for the
  // rest. Within the rest, 'k' and the number take 0 to 8, 'r' and the version take 9 to 17, and
  // letters fill 18 to 86.
  AltOf(i, v.alt, data);
  data[kAltLength] = static_cast<char>(0x8A);
  char* rest = data + kAltLength + 1;
  rest[0] = 'k';
  PutDigits(rest + 1, i, 8);
  rest[9] = 'r';
  PutDigits(rest + 10, v.rest, 8);
  // The version is multiplied by 7, so one update shifts all the letters. Record 0 has 's' at j =
  // 18 in version 0 and 'z' in version 1, since (0 + 7 + 18) % 26 is 25.
  for (int j = 18; j < kDataLength - kAltLength - 1; ++j)
    rest[j] = static_cast<char>('a' + (i + v.rest * 7 + static_cast<uint32_t>(j)) % 26);
}

// The FNV-1a scheme: xor in a byte, then multiply, with the product wrapping at 64 bits. The last
// parameter lets a caller continue from an earlier hash instead of starting afresh.
uint64_t Fnv(const void* bytes, size_t length, uint64_t hash = 0xCBF29CE484222325ull) {
  auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t n = 0; n < length; ++n) hash = (hash ^ p[n]) * 0x100000001B3ull;
  return hash;
}

// A record's share of the checksum of a whole store: the sum over records,
// so that any order of reading gives the same.
uint64_t RecordSum(const char* key, const char* data) {
  // The key's hash is the starting value for the data's hash, so correct data under the wrong key
  // still changes the sum.
  return Fnv(data, kDataLength, Fnv(key, kKeyLength));
}

// A cheap sum of the bytes a timed read returned; compared afterwards with
// the same sum of what the reads must have returned.
uint64_t QuickSum(const char* data) {
  uint64_t sum = 0;
  // Takes whole 8-byte words only: 12 words, or bytes 0 to 95 of the 100. Verify compares the full
  // record, outside the timed part.
  for (int n = 0; n + 8 <= kDataLength; n += 8) {
    uint64_t word;
    // Copying with memcpy avoids an unaligned read, as the data may start at any address.
    std::memcpy(&word, data + n, 8);
    // Multiplying before adding makes the position of a word matter, so swapped words give another
    // sum. Overflow just wraps, the same way on both sides of the comparison.
    sum = sum * 31 + word;
  }
  return sum;
}

// Reverses KeyOf without checking that the bytes are digits. A damaged key yields some other
// number, which Verify then catches through its range check, the data comparison or the checksum.
uint32_t KeyNumber(const char* key) {
  uint32_t value = 0;
  for (int n = 0; n < kKeyLength; ++n) value = value * 10 + static_cast<uint32_t>(key[n] - '0');
  return value;
}

// ---------------------------------------------------------------- stores

enum class Kind { Lqf, Sqlite, Lmdb, Bdb };

// AllConfigs fills this by position, so the order of the members matters. A Store keeps a pointer
// to its Config, which therefore has to outlive the store.
struct Config {
  std::string name;
  Kind kind;
  std::string settings;     // in words, for the output
  int blockSizeCode = 0;    // this library: 0 (1 KB) or 3 (4 KB)
  bool burstDirty = false;  // this library: LQF_burst(1) and LQF_dirty(1)
  bool exclusive = false;   // this library: LQF_OPEN_EXCLUSIVE
  // BeginBatch looks at this flag, and it has an effect for SQLite and LMDB only.
  bool batched = false;     // peers: 1,000 operations per transaction
};

// The position in this list is how RunMixed tells a child which store to open, and the child
// builds the list again for itself. It must therefore come out the same in both processes and not
// depend on options. PrintTables finds entries by their exact names, so a renamed entry drops out
// of the ratios and targets.
std::vector<Config> AllConfigs() {
  std::vector<Config> configs;
  for (int code : {0, 3}) {
    std::string size = code == 0 ? "1K" : "4K";
    std::string blocks = code == 0 ? "1024-byte blocks" : "4096-byte blocks";
    std::string common = blocks + ", fill 10, journal on (LQF_JOURNAL unset), LQF_SYNC unset";
    // Members left out at the end keep their defaults, so this entry has burstDirty, exclusive and
    // batched all false.
    configs.push_back({"lqf default " + size, Kind::Lqf,
                       "LQF_open; burst 0, dirty 0, CheckLock 1; " + common, code});
    configs.push_back({"lqf burst+dirty " + size, Kind::Lqf,
                       "LQF_burst(1), LQF_dirty(1), LQF_open; " + common, code, true});
    configs.push_back({"lqf exclusive " + size, Kind::Lqf,
                       "LQF_openEx(LQF_OPEN_EXCLUSIVE); burst 0, dirty 0; " + common, code, false,
                       true});
  }
  // This text is only printed. The real settings are made in Open, and a change there has to be
  // repeated here for the output to stay true.
  const std::string sqlite =
      "WITHOUT ROWID table (k BLOB PRIMARY KEY, d BLOB), index on substr(d,1,12); "
      "synchronous=OFF, journal_mode=DELETE (the default rollback journal), page size and "
      "cache default (4096, 2 MB); prepared statements";
  configs.push_back(
      {"sqlite stmt/op", Kind::Sqlite, sqlite + "; each operation its own statement"});
  configs.push_back(
      {"sqlite batch 1000", Kind::Sqlite, sqlite + "; BEGIN/COMMIT around 1,000 operations"});
  // The flag is the last member of Config, so it is set on the entry just added rather than by
  // listing all the members before it.
  configs.back().batched = true;
  const std::string lmdb =
      "MDB_NOSYNC | MDB_NOTLS, map size 8 GB; database of records and a MDB_DUPSORT database alt "
      "-> key; "
      "read transactions reset and renewed";
  configs.push_back({"lmdb txn/op", Kind::Lmdb, lmdb + "; each operation its own transaction"});
  configs.push_back({"lmdb batch 1000", Kind::Lmdb, lmdb + "; 1,000 operations per transaction"});
  configs.back().batched = true;
  const std::string bdb =
      "B-tree of records, secondary B-tree (DB_DUPSORT) on the first 12 bytes "
      "associated; memory pool " +
      std::to_string(kBdbCacheMegabytes) + " MB";
  configs.push_back({"bdb no txn", Kind::Bdb,
                     bdb + "; Concurrent Data Store environment (DB_INIT_CDB), no transactions, "
                           "no log, nothing synced before close"});
  return configs;
}

// One struct serves all four kinds, and only the members belonging to config->kind are in use.
// Close leaves old handles in place; Open wipes them by assigning a fresh Store.
struct Store {
  const Config* config = nullptr;
  std::string path;  // file (or directory, for Berkeley DB)
  // This library.
  int32_t handle = -1;
  // SQLite.
  sqlite3* db = nullptr;
  // The four statements are prepared once in Open, then bound, stepped and reset for each
  // operation, so SQL parsing is not part of the measured work.
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* remove = nullptr;
  // LMDB.
  MDB_env* env = nullptr;
  // These database handles are opened in a committed transaction in Open and are then valid in the
  // later transactions of the same environment.
  MDB_dbi records = 0;
  MDB_dbi alts = 0;
  MDB_txn* reader = nullptr;  // reset between reads
  // Berkeley DB.
  DB_ENV* benv = nullptr;
  // Writes go to the primary only. The library updates the secondary itself through BdbAltOf, once
  // Open has associated the two.
  DB* primary = nullptr;
  DB* secondary = nullptr;
  // A batch in progress (peers with `batched`).
  MDB_txn* batchTxn = nullptr;
  bool batchOpen = false;
  // Remembered so that Counted can start the next batch in the same mode as the one it has just
  // ended.
  bool batchWrites = false;
  int inBatch = 0;
};

// Exits at once without closing the store or removing its files. In a child process the exit code
// 1 is what tells RunMixed that the run failed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lqf_compare: %s\n", what.c_str());
  std::exit(1);
}

// The error number is fetched only after the call has failed, so no other library call may come
// between the call being checked and this one.
void LqfCheck(bool ok, const char* what) {
  if (!ok)
    Die(std::string(what) + ": LQF error " + std::to_string(LQF_geterrno()) + " (" + LQF_strerr() +
        ")");
}

// Three codes count as success because sqlite3_step reports a finished statement as SQLITE_DONE
// and a row as SQLITE_ROW. Where only one of them will do, as in Get, the caller tests for it.
void SqlCheck(Store& s, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    Die(std::string(what) + ": " + sqlite3_errmsg(s.db));
}

// MDB_NOTFOUND is fatal here as well, so Scan has to sort out the normal end of a cursor before
// calling this.
void MdbCheck(int rc, const char* what) {
  if (rc != 0) Die(std::string(what) + ": " + mdb_strerror(rc));
}

void BdbCheck(int rc, const char* what) {
  if (rc != 0) Die(std::string(what) + ": " + db_strerror(rc));
}

// Turns the characters that are awkward in file names into dashes: "lqf burst+dirty 1K" with the
// tag "random" becomes cmp-lqf-burst-dirty-1K-random. The slash in "sqlite stmt/op" would
// otherwise name a directory.
std::string PathOf(const Config& config, const std::string& dir, const std::string& tag) {
  std::string name = config.name;
  for (char& c : name)
    if (c == ' ' || c == '/' || c == '+') c = '-';
  return dir + "/cmp-" + name + "-" + tag;
}

void RemovePath(const std::string& path) {
  // Handles both a single file and a directory tree, and a missing path is not an error. This lets
  // RunStore clear leftovers of an earlier run before it creates anything.
  std::filesystem::remove_all(path);
  // SQLite would take a leftover rollback journal as belonging to the new database of the same
  // name and might try to replay it.
  std::filesystem::remove(path + "-journal");
  std::filesystem::remove(path + "-lock");
}

// An empty keyed file of this library, made by the test fixture builder.
void CreateLqfFile(const Config& config, const std::string& path) {
  fixture::HeaderLayout layout;
  layout.blockSizeCode = static_cast<int8_t>(config.blockSizeCode);
  layout.maxDataLength = kDataLength;
  layout.keyAreaLength = kKeyLength;
  layout.fillPercent = 10;
  // Key 0 has a segment of 8 bytes and key 1 one of 12 bytes at offset 0, matching what KeyOf and
  // AltOf write.
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = kKeyLength},
                     {.key = 1, .field = 1, .offset = 0, .length = kAltLength}};
  fixture::KeyedFileBuilder(layout).write(path);
}

// Berkeley DB calls this to find the secondary key of a record. The result points into the
// record's own data with no copy, and the zeroed flags tell the library that there is nothing to
// free.
int BdbAltOf(DB*, const DBT*, const DBT* data, DBT* alt) {
  std::memset(alt, 0, sizeof *alt);
  alt->data = data->data;
  alt->size = kAltLength;
  return 0;
}

// With create set, the path must be clear, because CREATE TABLE fails on a table that exists.
// Without it, the store made by an earlier Open is opened again, as RunStore and the child
// processes do.
void Open(Store& s, const Config& config, const std::string& path, bool create) {
  s = Store{};
  s.config = &config;
  s.path = path;
  switch (config.kind) {
    case Kind::Lqf: {
      if (create) CreateLqfFile(config, path);
      // These two calls take no handle, so they are made before the open and set to 0 explicitly
      // when unwanted. Close sets them back to 0 for the next store.
      LQF_burst(config.burstDirty ? 1 : 0);
      LQF_dirty(config.burstDirty ? 1 : 0);
      s.handle = LQF_openEx(path.c_str(), nullptr, 0, config.exclusive ? LQF_OPEN_EXCLUSIVE : 0);
      LqfCheck(s.handle != -1, "open");
      break;
    }
    case Kind::Sqlite: {
      SqlCheck(s, sqlite3_open(path.c_str(), &s.db), "open");
      // In the mixed workload several processes want the same file lock. With this, a blocked one
      // waits for up to 60 seconds instead of failing at once with SQLITE_BUSY.
      sqlite3_busy_timeout(s.db, 60000);
      SqlCheck(s, sqlite3_exec(s.db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr),
               "pragma");
      if (create) {
        // WITHOUT ROWID keeps the rows in the B-tree of the key itself. The index is on an
        // expression, so a query must use the same expression, as the ORDER BY in Scan does, for
        // the index to serve it.
        SqlCheck(s,
                 sqlite3_exec(s.db,
                              "CREATE TABLE r(k BLOB PRIMARY KEY, d BLOB NOT NULL) WITHOUT ROWID;"
                              "CREATE INDEX r_alt ON r(substr(d,1,12));",
                              nullptr, nullptr, nullptr),
                 "create");
      }
      // Must run after the table exists, since preparing a statement checks the names in it. The
      // SQL text doubles as the label in an error message.
      auto prepare = [&](const char* sql, sqlite3_stmt** stmt) {
        SqlCheck(s, sqlite3_prepare_v2(s.db, sql, -1, stmt, nullptr), sql);
      };
      prepare("INSERT INTO r(k, d) VALUES(?1, ?2)", &s.insert);
      prepare("SELECT d FROM r WHERE k = ?1", &s.select);
      prepare("UPDATE r SET d = ?2 WHERE k = ?1", &s.update);
      prepare("DELETE FROM r WHERE k = ?1", &s.remove);
      break;
    }
    case Kind::Lmdb: {
      if (create) std::filesystem::create_directories(path);
      MdbCheck(mdb_env_create(&s.env), "env");
      // The map size is the upper limit of the database, here 8 GiB, and a write beyond it fails.
      // The size_t keeps the shift from overflowing an int.
      MdbCheck(mdb_env_set_mapsize(s.env, size_t{8} << 30), "mapsize");
      // Named databases need this limit set before the environment is opened. Two of the four
      // places are used.
      MdbCheck(mdb_env_set_maxdbs(s.env, 4), "maxdbs");
      // MDB_NOTLS ties a reader slot to its transaction instead of to the thread. That is needed
      // because s.reader lives as long as the store while the same thread begins further read
      // transactions in Scan and in read batches.
      MdbCheck(mdb_env_open(s.env, path.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644), "env open");
      MDB_txn* txn = nullptr;
      MdbCheck(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
      MdbCheck(mdb_dbi_open(txn, "records", MDB_CREATE, &s.records), "dbi");
      MdbCheck(mdb_dbi_open(txn, "alt", MDB_CREATE | MDB_DUPSORT, &s.alts), "dbi");
      MdbCheck(mdb_txn_commit(txn), "commit");
      // Begun once and reset at once: the reset gives up the snapshot but keeps the slot, so Get
      // only has to renew it. A snapshot left standing would keep writers from reusing freed
      // pages.
      MdbCheck(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &s.reader), "reader");
      mdb_txn_reset(s.reader);
      break;
    }
    case Kind::Bdb: {
      if (create) std::filesystem::create_directories(path);
      BdbCheck(db_env_create(&s.benv, 0), "env");
      // The arguments are gigabytes, bytes and number of regions: 0, 16 << 20 = 16777216 and 1.
      // The size has to be set before the environment is opened.
      BdbCheck(s.benv->set_cachesize(s.benv, 0, kBdbCacheMegabytes << 20, 1), "cache");
      // The Concurrent Data Store allows many readers or one writer at a time, also between
      // processes that open the same environment directory.
      BdbCheck(s.benv->open(s.benv, path.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_INIT_CDB, 0644),
               "env open");
      const uint32_t open = DB_CREATE;
      BdbCheck(db_create(&s.primary, s.benv, 0), "db");
      BdbCheck(s.primary->open(s.primary, nullptr, "records.db", nullptr, DB_BTREE, open, 0644),
               "db open");
      BdbCheck(db_create(&s.secondary, s.benv, 0), "db");
      // Sorted duplicates let several records share one alternate key. The flag must be set before
      // the database is opened.
      BdbCheck(s.secondary->set_flags(s.secondary, DB_DUPSORT), "dupsort");
      BdbCheck(s.secondary->open(s.secondary, nullptr, "alt.db", nullptr, DB_BTREE, open, 0644),
               "db open");
      // The association belongs to the open handles and is not stored in the files, so it is made
      // again at each Open. Without it, writes to the primary would leave the secondary behind.
      BdbCheck(s.primary->associate(s.primary, nullptr, s.secondary, BdbAltOf, 0), "associate");
      break;
    }
  }
}

void EndBatch(Store& s);

void Close(Store& s) {
  // Commits what is left of an open batch. ChildMain relies on this, as it never ends its last
  // batch itself.
  EndBatch(s);
  switch (s.config->kind) {
    case Kind::Lqf:
      LqfCheck(LQF_close(s.handle) == 0, "close");
      LQF_burst(0);
      LQF_dirty(0);
      break;
    case Kind::Sqlite:
      // sqlite3_close refuses to close a connection that still has statements, so they are
      // finalized first.
      for (sqlite3_stmt* stmt : {s.insert, s.select, s.update, s.remove}) sqlite3_finalize(stmt);
      SqlCheck(s, sqlite3_close(s.db), "close");
      break;
    case Kind::Lmdb:
      // The reader is still allocated although it was reset; the abort frees it, and this has to
      // happen before the environment goes away.
      mdb_txn_abort(s.reader);
      mdb_env_close(s.env);
      break;
    case Kind::Bdb:
      // The order is fixed: the secondary refers to the primary, and both belong to the
      // environment.
      BdbCheck(s.secondary->close(s.secondary, 0), "close");
      BdbCheck(s.primary->close(s.primary, 0), "close");
      BdbCheck(s.benv->close(s.benv, 0), "env close");
      break;
  }
  s.config = nullptr;
}

// Bytes the store takes on disk for its records (journals and lock files
// not counted: they are empty between operations).
int64_t FileSize(const Config& config, const std::string& path) {
  namespace fs = std::filesystem;
  // RunStore calls this after Close, when the store has written out what it held in memory. The
  // configuration is passed in because Close clears s.config.
  switch (config.kind) {
    case Kind::Lqf:
    case Kind::Sqlite:
      return static_cast<int64_t>(fs::file_size(path));
    case Kind::Lmdb:
      return static_cast<int64_t>(fs::file_size(path + "/data.mdb"));
    case Kind::Bdb:
      // The secondary index is a file of its own here, so both are added. In the SQLite and LMDB
      // cases records and index share one file.
      return static_cast<int64_t>(fs::file_size(path + "/records.db") +
                                  fs::file_size(path + "/alt.db"));
  }
  return 0;
}

// Batches: a peer with `batched` runs 1,000 operations per transaction.
void BeginBatch(Store& s, bool writes) {
  // Does nothing while a batch is open, so ChildMain can call it before each operation. The mode
  // passed then is ignored, and the open batch keeps its own.
  if (!s.config->batched || s.batchOpen) return;
  switch (s.config->kind) {
    case Kind::Sqlite:
      // BEGIN IMMEDIATE takes the write lock at the start. With a plain BEGIN, two processes could
      // both hold read locks and then block each other when they try to write, which the busy
      // timeout cannot resolve.
      SqlCheck(s,
               sqlite3_exec(s.db, writes ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr),
               "begin");
      break;
    case Kind::Lmdb:
      MdbCheck(mdb_txn_begin(s.env, nullptr, writes ? 0 : MDB_RDONLY, &s.batchTxn), "begin");
      break;
    case Kind::Bdb:
    case Kind::Lqf:
      // Returns before batchOpen is set, so for these kinds EndBatch and Counted stay without
      // effect.
      return;
  }
  s.batchOpen = true;
  s.batchWrites = writes;
  s.inBatch = 0;
}

void EndBatch(Store& s) {
  if (!s.batchOpen) return;
  switch (s.config->kind) {
    case Kind::Sqlite:
      // Batches of reads end the same way; with nothing written, the commit only closes the
      // transaction and releases its lock.
      SqlCheck(s, sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr), "commit");
      break;
    case Kind::Lmdb:
      MdbCheck(mdb_txn_commit(s.batchTxn), "commit");
      s.batchTxn = nullptr;
      break;
    case Kind::Bdb:
    case Kind::Lqf:
      break;
  }
  s.batchOpen = false;
}

// Counts one operation of a batch; every 1,000th ends the batch and begins
// the next.
void Counted(Store& s) {
  if (!s.batchOpen) return;
  // For 2,500 operations this commits after the 1,000th and the 2,000th, and the last 500 wait for
  // EndBatch. If the total is an exact multiple, the final batch is empty.
  if (++s.inBatch < kBatch) return;
  bool writes = s.batchWrites;
  EndBatch(s);
  BeginBatch(s, writes);
}

// Borrows the caller's bytes, which must stay in place until the LMDB call returns. The cast is
// needed because MDB_val has one non-const pointer for both input and output.
MDB_val Val(const void* data, size_t size) {
  return MDB_val{size, const_cast<void*>(data)};
}

DBT Dbt(const void* data, size_t size) {
  DBT dbt;
  // Berkeley DB reads the flags and length members too, so an uncleared DBT would pass it random
  // options.
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<void*>(data);
  dbt.size = static_cast<uint32_t>(size);
  return dbt;
}

// A Berkeley DB write, without a transaction (Concurrent Data Store locks
// the database for it).
template <class Operation>
void BdbWrite(Operation&& operation, const char* what) {
  BdbCheck(operation(), what);
}

// An LMDB write transaction: the batch's, or one of its own.
template <class Operation>
void MdbWrite(Store& s, Operation&& operation) {
  // LMDB allows one write transaction at a time, so beginning another while the batch holds its
  // own would block for good. The operation must use the transaction it is given and must not
  // commit it.
  if (s.batchOpen) {
    operation(s.batchTxn);
    return;
  }
  MDB_txn* txn = nullptr;
  MdbCheck(mdb_txn_begin(s.env, nullptr, 0, &txn), "begin");
  operation(txn);
  MdbCheck(mdb_txn_commit(txn), "commit");
}

void Insert(Store& s, const char* key, const char* data) {
  switch (s.config->kind) {
    case Kind::Lqf:
      LqfCheck(LQF_insert(s.handle, data, kDataLength, key, kKeyLength) == 0, "insert");
      break;
    case Kind::Sqlite:
      // SQLITE_STATIC means that SQLite makes no copy, so key and data must stay unchanged until
      // the step is done. The callers' buffers do, as they are refilled only after Insert returns.
      sqlite3_bind_blob(s.insert, 1, key, kKeyLength, SQLITE_STATIC);
      sqlite3_bind_blob(s.insert, 2, data, kDataLength, SQLITE_STATIC);
      SqlCheck(s, sqlite3_step(s.insert), "insert");
      // A statement has to be reset before its parameters can be bound again for the next record.
      sqlite3_reset(s.insert);
      break;
    case Kind::Lmdb:
      MdbWrite(s, [&](MDB_txn* txn) {
        MDB_val k = Val(key, kKeyLength), d = Val(data, kDataLength), a = Val(data, kAltLength);
        // With MDB_NOOVERWRITE a key that is already there is an error, which stops the program
        // instead of quietly replacing a record.
        MdbCheck(mdb_put(txn, s.records, &k, &d, MDB_NOOVERWRITE), "put");
        // The index entry maps the alternate key to the record's key. Both puts share one
        // transaction, so records and index cannot come apart.
        MdbCheck(mdb_put(txn, s.alts, &a, &k, 0), "put alt");
      });
      break;
    case Kind::Bdb:
      BdbWrite(
          [&] {
            DBT k = Dbt(key, kKeyLength), d = Dbt(data, kDataLength);
            // DB_NOOVERWRITE makes a repeated key an error, and the secondary entry is added by
            // the library within this call.
            return s.primary->put(s.primary, nullptr, &k, &d, DB_NOOVERWRITE);
          },
          "put");
      break;
  }
  Counted(s);
}

// Reads the record of `key` into `data` (kDataLength bytes).
void Get(Store& s, const char* key, char* data) {
  switch (s.config->kind) {
    case Kind::Lqf: {
      char buffer[kKeyLength + kDataLength];
      // The last argument selects the key to search by: 1 for key 0, and 2 for the alternate key,
      // as in Scan. The seek positions the handle and the read then takes the record standing
      // there.
      LqfCheck(LQF_seek(s.handle, key, kKeyLength, 1) == 0, "seek");
      // The buffer receives the key followed by the data, 108 bytes in all; any other length stops
      // the program. Only the part after the key is handed back.
      LqfCheck(LQF_read(s.handle, buffer, sizeof buffer, READ_CURRENT) == sizeof buffer, "read");
      std::memcpy(data, buffer + kKeyLength, kDataLength);
      break;
    }
    case Kind::Sqlite:
      sqlite3_bind_blob(s.select, 1, key, kKeyLength, SQLITE_STATIC);
      if (sqlite3_step(s.select) != SQLITE_ROW) Die("select: no row");
      if (sqlite3_column_bytes(s.select, 0) != kDataLength) Die("select: length");
      // The column pointer is valid only until the statement is reset, so the bytes are copied
      // first.
      std::memcpy(data, sqlite3_column_blob(s.select, 0), kDataLength);
      // Outside a batch the reset also ends the statement's read transaction. Left pending, it
      // would hold a read lock and keep other processes from writing.
      sqlite3_reset(s.select);
      break;
    case Kind::Lmdb: {
      // Inside a batch the read must use the batch's own transaction: the separate reader would
      // not see updates the batch has not committed yet.
      MDB_txn* txn = s.batchOpen ? s.batchTxn : s.reader;
      if (!s.batchOpen) MdbCheck(mdb_txn_renew(s.reader), "renew");
      MDB_val k = Val(key, kKeyLength), d{};
      MdbCheck(mdb_get(txn, s.records, &k, &d), "get");
      if (d.mv_size != kDataLength) Die("get: length");
      // The value points into the memory map and is valid only while the transaction lasts, so the
      // copy comes before the reset.
      std::memcpy(data, d.mv_data, kDataLength);
      if (!s.batchOpen) mdb_txn_reset(s.reader);
      break;
    }
    case Kind::Bdb: {
      DBT k = Dbt(key, kKeyLength), d = Dbt(data, kDataLength);
      d.ulen = kDataLength;
      // The library writes straight into the caller's buffer, and ulen limits how much. A longer
      // record is reported as an error, while a shorter one shows in the size test below.
      d.flags = DB_DBT_USERMEM;
      BdbCheck(s.primary->get(s.primary, nullptr, &k, &d, 0), "get");
      if (d.size != kDataLength) Die("get: length");
      break;
    }
  }
  Counted(s);
}

void Update(Store& s, const char* key, const char* data) {
  switch (s.config->kind) {
    case Kind::Lqf:
      LqfCheck(LQF_update(s.handle, data, kDataLength, key, kKeyLength) == 0, "update");
      break;
    case Kind::Sqlite:
      sqlite3_bind_blob(s.update, 1, key, kKeyLength, SQLITE_STATIC);
      sqlite3_bind_blob(s.update, 2, data, kDataLength, SQLITE_STATIC);
      SqlCheck(s, sqlite3_step(s.update), "update");
      // An UPDATE that matches no row still finishes as SQLITE_DONE, so the count of changed rows
      // is what proves that the key existed.
      if (sqlite3_changes(s.db) != 1) Die("update: no row");
      sqlite3_reset(s.update);
      break;
    case Kind::Lmdb:
      MdbWrite(s, [&](MDB_txn* txn) {
        MDB_val k = Val(key, kKeyLength), old{};
        MdbCheck(mdb_get(txn, s.records, &k, &old), "get");
        // The old record is read to learn its alternate key. If that is unchanged, the index entry
        // is still right and only the record is written.
        if (std::memcmp(old.mv_data, data, kAltLength) != 0) {
          // The old value is copied: the deletion may move what mdb_get showed.
          std::array<char, kAltLength> oldAlt;
          std::memcpy(oldAlt.data(), old.mv_data, kAltLength);
          MDB_val a = Val(oldAlt.data(), kAltLength);
          // Giving both key and value deletes this one pair. The other records that share the
          // alternate key keep their entries.
          MdbCheck(mdb_del(txn, s.alts, &a, &k), "del alt");
          MDB_val b = Val(data, kAltLength);
          MdbCheck(mdb_put(txn, s.alts, &b, &k, 0), "put alt");
        }
        MDB_val d = Val(data, kDataLength);
        MdbCheck(mdb_put(txn, s.records, &k, &d, 0), "put");
      });
      break;
    case Kind::Bdb:
      BdbWrite(
          [&] {
            DBT k = Dbt(key, kKeyLength), d = Dbt(data, kDataLength);
            // Without DB_NOOVERWRITE the put replaces the record. The library compares old and new
            // secondary keys itself and moves the index entry when needed.
            return s.primary->put(s.primary, nullptr, &k, &d, 0);
          },
          "put");
      break;
  }
  Counted(s);
}

void Remove(Store& s, const char* key) {
  switch (s.config->kind) {
    case Kind::Lqf:
      LqfCheck(LQF_remove(s.handle, key, kKeyLength) == 0, "remove");
      break;
    case Kind::Sqlite:
      sqlite3_bind_blob(s.remove, 1, key, kKeyLength, SQLITE_STATIC);
      SqlCheck(s, sqlite3_step(s.remove), "delete");
      if (sqlite3_changes(s.db) != 1) Die("delete: no row");
      sqlite3_reset(s.remove);
      break;
    case Kind::Lmdb:
      MdbWrite(s, [&](MDB_txn* txn) {
        MDB_val k = Val(key, kKeyLength), old{};
        MdbCheck(mdb_get(txn, s.records, &k, &old), "get");
        // The alternate key is copied out because the first deletion may change the page that old
        // points into.
        std::array<char, kAltLength> oldAlt;
        std::memcpy(oldAlt.data(), old.mv_data, kAltLength);
        MDB_val a = Val(oldAlt.data(), kAltLength);
        MdbCheck(mdb_del(txn, s.alts, &a, &k), "del alt");
        // This database has no duplicates, so the key alone is enough and the value is left null.
        MdbCheck(mdb_del(txn, s.records, &k, nullptr), "del");
      });
      break;
    case Kind::Bdb:
      BdbWrite(
          [&] {
            DBT k = Dbt(key, kKeyLength);
            // Deleting from the primary also removes the secondary entry.
            return s.primary->del(s.primary, nullptr, &k, 0);
          },
          "del");
      break;
  }
  Counted(s);
}

using Visit = std::function<void(const char* key, const char* data)>;

// Every record in key 0 order (alt = false) or in the alternate key's.
// The scan is one operation: one statement, one read transaction.
void Scan(Store& s, bool alt, const Visit& visit) {
  switch (s.config->kind) {
    case Kind::Lqf: {
      char buffer[kKeyLength + kDataLength];
      // Stand on the first record, then step.
      LQF_seek(s.handle, "", 0, alt ? 2 : 1);
      int32_t n = LQF_read(s.handle, buffer, sizeof buffer, READ_CURRENT);
      // A full 108-byte read means a record. Any other result ends the loop, and the check after
      // it accepts only end-of-file, so a short record or a real error is not taken for the end.
      while (n == static_cast<int32_t>(sizeof buffer)) {
        visit(buffer, buffer + kKeyLength);
        n = LQF_read(s.handle, buffer, sizeof buffer, READ_NEXT);
      }
      LqfCheck(n == -1 && LQF_geterrno() == LQF_ERR_EOF, "scan");
      break;
    }
    case Kind::Sqlite: {
      sqlite3_stmt* stmt = nullptr;
      const char* sql =
          alt ? "SELECT k, d FROM r ORDER BY substr(d,1,12)" : "SELECT k, d FROM r ORDER BY k";
      SqlCheck(s, sqlite3_prepare_v2(s.db, sql, -1, &stmt, nullptr), sql);
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (sqlite3_column_bytes(stmt, 0) != kKeyLength ||
            sqlite3_column_bytes(stmt, 1) != kDataLength)
          Die("scan: length");
        // The pointers handed to visit are good only during the call, as the next step invalidates
        // them; Verify therefore copies what it wants to keep. The same holds for the other
        // stores.
        visit(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
              static_cast<const char*>(sqlite3_column_blob(stmt, 1)));
      }
      SqlCheck(s, rc, "scan");
      sqlite3_finalize(stmt);
      break;
    }
    case Kind::Lmdb: {
      MDB_txn* txn = nullptr;
      // The scan has its own snapshot and sees committed data only, so a write batch must be ended
      // before it, as RunStore does.
      MdbCheck(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "begin");
      MDB_cursor* cursor = nullptr;
      MdbCheck(mdb_cursor_open(txn, alt ? s.alts : s.records, &cursor), "cursor");
      MDB_val k{}, d{};
      int rc = mdb_cursor_get(cursor, &k, &d, MDB_FIRST);
      while (rc == 0) {
        // In the alternate database the cursor's value is the record's key, so each record takes a
        // second lookup in the same transaction. That lookup is part of the time of the alternate
        // scan.
        if (alt) {
          MDB_val record{};
          MdbCheck(mdb_get(txn, s.records, &d, &record), "get");
          visit(static_cast<const char*>(d.mv_data), static_cast<const char*>(record.mv_data));
        } else {
          visit(static_cast<const char*>(k.mv_data), static_cast<const char*>(d.mv_data));
        }
        rc = mdb_cursor_get(cursor, &k, &d, MDB_NEXT);
      }
      if (rc != MDB_NOTFOUND) MdbCheck(rc, "scan");
      mdb_cursor_close(cursor);
      // A read transaction has nothing to commit; the abort releases its snapshot and its slot.
      mdb_txn_abort(txn);
      break;
    }
    case Kind::Bdb: {
      DBC* cursor = nullptr;
      DB* db = alt ? s.secondary : s.primary;
      BdbCheck(db->cursor(db, nullptr, &cursor, 0), "cursor");
      DBT k = Dbt(nullptr, 0), p = Dbt(nullptr, 0), d = Dbt(nullptr, 0);
      int rc;
      // DB_NEXT on a new cursor starts at the first record. On the secondary, pget returns three
      // things: the alternate key, the record's key and the record's data.
      while ((rc = alt ? cursor->pget(cursor, &k, &p, &d, DB_NEXT)
                       : cursor->get(cursor, &k, &d, DB_NEXT)) == 0)
        visit(static_cast<const char*>(alt ? p.data : k.data), static_cast<const char*>(d.data));
      if (rc != DB_NOTFOUND) BdbCheck(rc, "scan");
      // In the Concurrent Data Store an open cursor holds a read lock, and a later write from this
      // same thread would wait for it without end.
      cursor->close(cursor);
      break;
    }
  }
}

// ---------------------------------------------------------------- checks

using Model = std::vector<Version>;

// Builds the expected records again from their version numbers, so the model needs only a few
// bytes per record. Absent records add neither to the sum nor to the count.
uint64_t ModelSum(const Model& model, size_t* count) {
  uint64_t sum = 0;
  *count = 0;
  char key[kKeyLength], data[kDataLength];
  for (uint32_t i = 0; i < model.size(); ++i) {
    if (!model[i].present) continue;
    KeyOf(i, key);
    DataOf(i, model[i], data);
    sum += RecordSum(key, data);
    ++*count;
  }
  return sum;
}

// Reads the store whole in both orders: every record must be the model's,
// each once, in order.
void Verify(Store& s, const Model& model, const std::string& after) {
  size_t expectedCount = 0;
  const uint64_t expectedSum = ModelSum(model, &expectedCount);
  for (bool alt : {false, true}) {
    size_t count = 0;
    uint64_t sum = 0;
    std::string previous;
    bool ordered = true;
    bool equal = true;
    char expected[kDataLength];
    Scan(s, alt, [&](const char* key, const char* data) {
      std::string order = alt ? std::string(data, kAltLength) : std::string(key, kKeyLength);
      // Keys of key 0 are unique, so an equal neighbour is an error there. Alternate keys repeat,
      // so only a step backwards counts as disorder.
      if (count > 0 && (alt ? order < previous : order <= previous)) ordered = false;
      previous = order;
      uint32_t i = KeyNumber(key);
      // A removed record that still turns up lands here, as does a key beyond the model. The range
      // test comes first, as it guards the index.
      if (i >= model.size() || !model[i].present) {
        equal = false;
      } else {
        DataOf(i, model[i], expected);
        if (std::memcmp(expected, data, kDataLength) != 0) equal = false;
      }
      sum += RecordSum(key, data);
      ++count;
    });
    // Comparing records alone would not notice missing ones, nor a repeat in alternate order;
    // count and checksum do. If one record is missing and another comes twice, the count is right
    // but the sum is not.
    if (!ordered || !equal || count != expectedCount || sum != expectedSum)
      Die(s.config->name + ": after " + after + ", the " + (alt ? "alternate key" : "key 0") +
          " order holds " + std::to_string(count) + " records (expected " +
          std::to_string(expectedCount) + "), " + (ordered ? "in order" : "OUT OF ORDER") + ", " +
          (equal ? "each as written" : "SOME WRONG") + ", checksum " +
          (sum == expectedSum ? "equal" : "DIFFERENT"));
  }
}

// ---------------------------------------------------------------- timing

double Seconds(std::chrono::steady_clock::time_point since) {
  // The steady clock does not jump when the system time is set.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The values index Result::perSecond and kWorkloadNames, so a new workload needs its name in the
// same place and must stand before kWorkloads, which is the array size.
enum Workload {
  kInsertAsc,
  kInsertRandom,
  kPointRead,
  kScanKey,
  kScanAlt,
  kUpdate,
  kRemove,
  kMixed,
  kWorkloads
};
const char* const kWorkloadNames[kWorkloads] = {"insert, ascending",
                                                "insert, random",
                                                "point read (seek + read)",
                                                "scan, key 0",
                                                "scan, alternate key",
                                                "update (half change the alternate key)",
                                                "remove",
                                                "4 processes, 80% reads / 20% updates"};

struct Result {
  // The zero remains for the mixed workload of exclusive stores. Rate and Ratio print it as n/a,
  // and the targets skip it.
  std::array<double, kWorkloads> perSecond{};  // 0: not run
  int64_t sizeAscending = 0;
  int64_t sizeRandom = 0;
};

// The operations of one process of the mixed workload: on its own keys (those
// present whose number modulo 4 is the process's), 80% reads, 20% updates of
// which half change the alternate key.
struct MixedOp {
  uint32_t key;
  bool update;
  bool changeAlt;
};

std::vector<MixedOp> MixedOps(int process, const std::vector<uint32_t>& keys, int count) {
  // The seed depends only on the process number, so the same keys and count give the same list.
  // RunMixed uses this to work out what the children did without any message from them.
  std::mt19937 random(1000 + static_cast<uint32_t>(process));
  // The list must not be empty, or size() - 1 wraps around. With the minimum of 1,000 records each
  // process starts with 250 keys, and only 200 are removed in total, so at least 50 remain.
  std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<MixedOp> ops(static_cast<size_t>(count));
  for (MixedOp& op : ops) {
    op.key = keys[pick(random)];
    int p = percent(random);
    // One draw decides both flags: 0 to 9 is an update that changes the alternate key, 10 to 19 an
    // update that does not, and 20 to 99 a read.
    op.update = p < 20;
    op.changeAlt = p < 10;
  }
  return ops;
}

// RunStore, ChildMain and RunMixed all change versions through this function, which keeps their
// models in agreement.
void ApplyUpdate(Version& v, bool changeAlt) {
  ++v.rest;
  if (changeAlt) ++v.alt;
}

std::string g_self;  // this program, for the processes of the mixed workload

// The body of one process of the mixed workload (run as
// `lqf_compare --child CONFIG PATH PROCESS OPS MODELFILE READYFD GOFD`).
int ChildMain(char** argv) {
  // main has already skipped the program name and --child, so argv[0] is the configuration's
  // index. The order of the arguments is set by the list in RunMixed.
  const std::vector<Config> configs = AllConfigs();
  const Config& config = configs.at(static_cast<size_t>(std::atoi(argv[0])));
  const std::string path = argv[1];
  const int process = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int ready = std::atoi(argv[5]);
  const int go = std::atoi(argv[6]);
  Model model;
  {
    std::ifstream in(argv[4], std::ios::binary);
    uint64_t size = 0;
    // The file holds a 64-bit count and then the raw Version array. The same program writes and
    // reads it, so the layouts agree.
    in.read(reinterpret_cast<char*>(&size), sizeof size);
    model.resize(size);
    in.read(reinterpret_cast<char*>(model.data()),
            static_cast<std::streamsize>(size * sizeof(Version)));
  }
  std::vector<uint32_t> keys;
  // Process 1 takes 1, 5, 9 and so on, so no two processes share a key. That is why a child can
  // predict each of its reads from its own copy of the model.
  for (uint32_t i = static_cast<uint32_t>(process); i < model.size(); i += kProcesses)
    if (model[i].present) keys.push_back(i);
  std::vector<MixedOp> ops = MixedOps(process, keys, count);
  Store s;
  // Opening comes before the ready byte, so its cost is not in the measured time.
  Open(s, config, path, false);
  char byte = 1;
  if (write(ready, &byte, 1) != 1) Die("ready");
  // Blocks until the parent closes its writing end, which releases all the children together.
  if (read(go, &byte, 1) < 0) Die("go");  // returns 0 when the parent closes it
  char key[kKeyLength], data[kDataLength], expected[kDataLength];
  bool ok = true;
  for (const MixedOp& op : ops) {
    KeyOf(op.key, key);
    Version& v = model[op.key];
    if (op.update) {
      // The model moves on first, so the data written carries the new version and later reads of
      // the key expect it.
      ApplyUpdate(v, op.changeAlt);
      DataOf(op.key, v, data);
      BeginBatch(s, true);
      Update(s, key, data);
    } else {
      // Reads also ask for a write batch, since reads and updates share the batch and it may be a
      // read that opens it. For stores without batches the call does nothing.
      BeginBatch(s, true);
      Get(s, key, data);
      DataOf(op.key, v, expected);
      // A wrong read is noted and the run goes on. Exit code 3 then reports it to the parent.
      if (std::memcmp(data, expected, kDataLength) != 0) ok = false;
    }
  }
  Close(s);
  return ok ? 0 : 3;
}

// The caller must have closed the store. On return the file and the model have taken the same
// updates, so the caller can open the store and verify it.
void RunMixed(const Config& config, size_t configIndex, const std::string& path, Model& model,
              int opsPerProcess, Result& result) {
  const std::string modelFile = path + ".model";
  {
    std::ofstream out(modelFile, std::ios::binary);
    uint64_t size = model.size();
    // The stream is closed at the end of this block, so the file is complete before the first
    // child starts.
    out.write(reinterpret_cast<const char*>(&size), sizeof size);
    out.write(reinterpret_cast<const char*>(model.data()),
              static_cast<std::streamsize>(size * sizeof(Version)));
  }
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) Die("pipe");
  // The processes keep only their own ends: the go pipe reads end-of-file
  // only once no process holds its writing end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addclose(&actions, go[1]);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The pipe ends are passed as plain descriptor numbers, which stay valid in the child because
    // they are inherited across the spawn.
    std::vector<std::string> args = {g_self,
                                     "--child",
                                     std::to_string(configIndex),
                                     path,
                                     std::to_string(p),
                                     std::to_string(opsPerProcess),
                                     modelFile,
                                     std::to_string(ready[1]),
                                     std::to_string(go[0])};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so they are taken only once that list is
    // complete, and it lives until the spawn has returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      Die("spawn");
    children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept this end, the read below would hang when the children die early. With it
  // closed, the read returns 0 and the program stops with a message.
  close(ready[1]);
  close(go[0]);
  for (int p = 0; p < kProcesses; ++p) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) Die("a process of the mixed workload did not start");
  }
  auto start = std::chrono::steady_clock::now();
  close(go[1]);
  bool ok = true;
  // All children are waited for even after one has failed, so none is still using the files when
  // they are removed.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  double seconds = Seconds(start);
  close(ready[0]);
  std::filesystem::remove(modelFile);
  if (!ok) Die(config.name + ": a process of the mixed workload failed or read wrong data");
  // The model takes the same updates.
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<uint32_t> keys;
    for (uint32_t i = static_cast<uint32_t>(p); i < model.size(); i += kProcesses)
      if (model[i].present) keys.push_back(i);
    // Uses the same keys and seed as the child, so the list is the same. Only the number of
    // updates per key matters, because updates of different keys do not affect each other.
    for (const MixedOp& op : MixedOps(p, keys, opsPerProcess))
      if (op.update) ApplyUpdate(model[op.key], op.changeAlt);
  }
  // The time runs until the last child has exited, so the final commits and the closing of the
  // stores are included.
  result.perSecond[kMixed] = kProcesses * static_cast<double>(opsPerProcess) / seconds;
}

// With the default of 1,000,000 records this gives 1,000,000 reads, 200,000 updates, 200,000
// removes and 4 x 100,000 mixed operations.
struct Plan {
  int records = 1000000;
  std::string dir = "/tmp";
  int reads() const { return records; }
  int updates() const { return records / 5; }
  int removes() const { return records / 5; }
  int mixedPerProcess() const { return records / 10; }
};

// Each number from 0 to n - 1 comes exactly once, so any leading part of the result is free of
// repeats. The fixed seeds give the same order to each store in a run.
std::vector<uint32_t> Shuffled(int n, uint32_t seed) {
  std::vector<uint32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

// Goes to stderr so that stdout holds only the tables.
void Progress(const Config& config, const char* what, double perSecond) {
  std::fprintf(stderr, "  %-22s %-40s %12.0f /s\n", config.name.c_str(), what, perSecond);
}

Result RunStore(const Config& config, size_t configIndex, const Plan& plan) {
  Result result;
  const int n = plan.records;
  char key[kKeyLength], data[kDataLength];
  Store s;

  // Bulk inserts, each into a new file.
  for (bool random : {false, true}) {
    const std::string path = PathOf(config, plan.dir, random ? "random" : "ascending");
    RemovePath(path);
    Model model(static_cast<size_t>(n));
    // The ascending case starts with an empty list and is filled in order just below.
    std::vector<uint32_t> order = random ? Shuffled(n, 7) : Shuffled(0, 0);
    if (!random) {
      order.resize(static_cast<size_t>(n));
      std::iota(order.begin(), order.end(), 0u);
    }
    Open(s, config, path, true);
    auto start = std::chrono::steady_clock::now();
    BeginBatch(s, true);
    for (uint32_t i : order) {
      // The model is marked first and then used to build the data, so what is inserted is by
      // construction what Verify expects.
      model[i].present = true;
      KeyOf(i, key);
      DataOf(i, model[i], data);
      Insert(s, key, data);
    }
    // Inside the timed part, so the commit of the last, partly filled batch is counted too.
    EndBatch(s);
    const Workload w = random ? kInsertRandom : kInsertAsc;
    result.perSecond[w] = n / Seconds(start);
    Progress(config, kWorkloadNames[w], result.perSecond[w]);
    Verify(s, model, kWorkloadNames[w]);
    Close(s);
    (random ? result.sizeRandom : result.sizeAscending) = FileSize(config, path);
    if (!random) {
      RemovePath(path);
      continue;
    }

    // The rest on the file filled in random order.
    Open(s, config, path, false);
    // Point reads of random keys.
    {
      std::vector<uint32_t> keys = Shuffled(n, 11);
      keys.resize(static_cast<size_t>(plan.reads()));
      uint64_t got = 0;
      start = std::chrono::steady_clock::now();
      BeginBatch(s, false);
      for (uint32_t i : keys) {
        KeyOf(i, key);
        Get(s, key, data);
        got += QuickSum(data);
      }
      EndBatch(s);
      result.perSecond[kPointRead] = plan.reads() / Seconds(start);
      // The expected sum is worked out after the clock has been read. Addition does not depend on
      // order, and overflow wraps alike on both sides.
      uint64_t expected = 0;
      for (uint32_t i : keys) {
        DataOf(i, model[i], data);
        expected += QuickSum(data);
      }
      if (got != expected) Die(config.name + ": a point read returned the wrong record");
      Progress(config, kWorkloadNames[kPointRead], result.perSecond[kPointRead]);
      Verify(s, model, kWorkloadNames[kPointRead]);
    }
    // Full scans in both orders.
    for (bool alt : {false, true}) {
      size_t count = 0;
      uint64_t sum = 0;
      start = std::chrono::steady_clock::now();
      Scan(s, alt, [&](const char* k, const char* d) {
        // Adding the last digit of the key makes the scan touch the key bytes as well as the data.
        sum += QuickSum(d) + static_cast<uint8_t>(k[7]);
        ++count;
      });
      const Workload w = alt ? kScanAlt : kScanKey;
      result.perSecond[w] = static_cast<double>(count) / Seconds(start);
      if (count != static_cast<size_t>(n)) Die(config.name + ": a scan missed records");
      Progress(config, kWorkloadNames[w], result.perSecond[w]);
      Verify(s, model, kWorkloadNames[w]);
    }
    // Random updates; every other one changes the alternate key.
    {
      std::mt19937 random(13);
      std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(n - 1));
      std::vector<uint32_t> keys(static_cast<size_t>(plan.updates()));
      // Drawn with repetition, so a key may be updated several times; the model counts each one.
      for (uint32_t& k : keys) k = pick(random);
      start = std::chrono::steady_clock::now();
      BeginBatch(s, true);
      for (size_t u = 0; u < keys.size(); ++u) {
        uint32_t i = keys[u];
        ApplyUpdate(model[i], u % 2 == 0);
        KeyOf(i, key);
        DataOf(i, model[i], data);
        Update(s, key, data);
      }
      EndBatch(s);
      result.perSecond[kUpdate] = plan.updates() / Seconds(start);
      Progress(config, kWorkloadNames[kUpdate], result.perSecond[kUpdate]);
      Verify(s, model, kWorkloadNames[kUpdate]);
    }
    // Random removes of distinct keys.
    {
      std::vector<uint32_t> keys = Shuffled(n, 17);
      // A leading part of a shuffle holds distinct keys. This matters because removing a key twice
      // would stop the program.
      keys.resize(static_cast<size_t>(plan.removes()));
      start = std::chrono::steady_clock::now();
      BeginBatch(s, true);
      for (uint32_t i : keys) {
        model[i].present = false;
        KeyOf(i, key);
        Remove(s, key);
      }
      EndBatch(s);
      result.perSecond[kRemove] = plan.removes() / Seconds(start);
      Progress(config, kWorkloadNames[kRemove], result.perSecond[kRemove]);
      Verify(s, model, kWorkloadNames[kRemove]);
    }
    // The children open the file themselves, so the parent lets go of it first.
    Close(s);
    // Four processes at once (a file opened exclusively has room for one).
    if (!config.exclusive) {
      RunMixed(config, configIndex, path, model, plan.mixedPerProcess(), result);
      Progress(config, kWorkloadNames[kMixed], result.perSecond[kMixed]);
      Open(s, config, path, false);
      // The model now includes the children's updates, so this checks the combined work of all the
      // processes.
      Verify(s, model, kWorkloadNames[kMixed]);
      Close(s);
    }
    RemovePath(path);
  }
  return result;
}

// ---------------------------------------------------------------- output

std::string Rate(double perSecond) {
  // 1234567 prints as 1.23M, 45600 as 46k, and 0, which means not run, as n/a.
  char text[32];
  if (perSecond <= 0)
    std::snprintf(text, sizeof text, "n/a");
  else if (perSecond >= 1e6)
    std::snprintf(text, sizeof text, "%.2fM", perSecond / 1e6);
  else
    std::snprintf(text, sizeof text, "%.0fk", perSecond / 1e3);
  return text;
}

std::string Ratio(double a, double b) {
  if (a <= 0 || b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

// The name must match exactly, unlike the prefixes of --only. The pointer leads into results, so
// that vector must not change while it is in use.
const Result* Find(const std::vector<Config>& configs, const std::vector<Result>& results,
                   const std::vector<bool>& ran, const std::string& name) {
  for (size_t c = 0; c < configs.size(); ++c)
    if (ran[c] && configs[c].name == name) return &results[c];
  return nullptr;
}

void PrintTables(const std::vector<Config>& configs, const std::vector<Result>& results,
                 const std::vector<bool>& ran, const Plan& plan) {
  std::printf("\n## Settings\n\n");
  std::printf(
      "%d records: 8-byte key 0, 100 bytes of data whose first 12 bytes are a "
      "non-unique alternate key (10 records per value); point reads: %d, updates: %d, "
      "removes: %d, mixed: %d processes x %d operations. Files in %s.\n\n",
      plan.records, plan.reads(), plan.updates(), plan.removes(), kProcesses,
      plan.mixedPerProcess(), plan.dir.c_str());
  for (size_t c = 0; c < configs.size(); ++c)
    if (ran[c]) std::printf("- %s: %s\n", configs[c].name.c_str(), configs[c].settings.c_str());

  std::printf("\n## Operations per second (higher is better)\n\n| workload |");
  for (size_t c = 0; c < configs.size(); ++c)
    if (ran[c]) std::printf(" %s |", configs[c].name.c_str());
  std::printf("\n|---|");
  for (size_t c = 0; c < configs.size(); ++c)
    if (ran[c]) std::printf("---|");
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("| %s |", kWorkloadNames[w]);
    for (size_t c = 0; c < configs.size(); ++c)
      if (ran[c]) std::printf(" %s |", Rate(results[c].perSecond[static_cast<size_t>(w)]).c_str());
    std::printf("\n");
  }
  auto megabytes = [](int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return std::string(text);
  };
  for (bool random : {false, true}) {
    std::printf("| file size after insert, %s |", random ? "random" : "ascending");
    for (size_t c = 0; c < configs.size(); ++c)
      if (ran[c])
        std::printf(" %s |",
                    megabytes(random ? results[c].sizeRandom : results[c].sizeAscending).c_str());
    std::printf("\n");
  }

  // A name that is unknown or was not run makes Find return null, and its row is left out. The
  // batched peers appear in the first table only.
  const std::vector<std::string> peers = {"sqlite stmt/op", "lmdb txn/op", "bdb no txn"};
  std::printf("\n## This library / peer (above 1 is faster)\n\n| this library | peer |");
  for (int w = 0; w < kWorkloads; ++w) std::printf(" %s |", kWorkloadNames[w]);
  std::printf(" file size (random) |\n|---|---|");
  // One step more than the number of workloads, for the file size column at the end.
  for (int w = 0; w <= kWorkloads; ++w) std::printf("---|");
  std::printf("\n");
  for (size_t c = 0; c < configs.size(); ++c) {
    if (!ran[c] || configs[c].kind != Kind::Lqf) continue;
    for (const std::string& peer : peers) {
      const Result* p = Find(configs, results, ran, peer);
      if (p == nullptr) continue;
      std::printf("| %s | %s |", configs[c].name.c_str(), peer.c_str());
      for (int w = 0; w < kWorkloads; ++w)
        std::printf(" %s |", Ratio(results[c].perSecond[static_cast<size_t>(w)],
                                   p->perSecond[static_cast<size_t>(w)])
                                 .c_str());
      // Here a value below 1 means that this library's file is the smaller one, unlike the speed
      // columns.
      std::printf(" %s |\n", Ratio(static_cast<double>(results[c].sizeRandom),
                                   static_cast<double>(p->sizeRandom))
                                 .c_str());
    }
  }

  // The targets.
  std::printf("\n## Targets\n\n");
  // One target: met when every listed workload of `r` is at least `1/factor`
  // of the peer's; the line names the workloads that miss it.
  auto target = [](const Result& r, const Result& peer, std::initializer_list<int> workloads,
                   double factor, const std::string& text, const char* missWord) {
    std::string missed;
    for (int w : workloads) {
      double a = r.perSecond[static_cast<size_t>(w)], b = peer.perSecond[static_cast<size_t>(w)];
      // A workload that one side did not run neither meets nor misses the target.
      if (a <= 0 || b <= 0) continue;
      // With factor 2 and a peer at 100k, 60k meets the target because 120k is not below 100k,
      // while 40k misses it and is listed with the ratio 0.40.
      if (a * factor < b)
        missed += std::string(missed.empty() ? "" : "; ") + kWorkloadNames[w] + " " + Ratio(a, b);
    }
    std::printf("- [%s] %s%s\n", missed.empty() ? "met" : "MISSED", text.c_str(),
                missed.empty() ? "" : (" (" + std::string(missWord) + ": " + missed + ")").c_str());
  };
  // An initializer_list only refers to its values. Keeping the lists in named variables makes the
  // values last until the function ends.
  const std::initializer_list<int> all = {kInsertAsc, kInsertRandom, kPointRead, kScanKey,
                                          kScanAlt,   kUpdate,       kRemove,    kMixed};
  const std::initializer_list<int> reads = {kPointRead, kScanKey, kScanAlt};
  const std::initializer_list<int> writes = {kInsertAsc, kInsertRandom, kUpdate, kRemove};
  const Result* sqlite = Find(configs, results, ran, "sqlite stmt/op");
  const Result* lmdb = Find(configs, results, ran, "lmdb txn/op");
  const Result* bdb = Find(configs, results, ran, "bdb no txn");
  for (const char* size : {"1K", "4K"}) {
    const Result* d = Find(configs, results, ran, std::string("lqf default ") + size);
    const Result* b = Find(configs, results, ran, std::string("lqf burst+dirty ") + size);
    const Result* x = Find(configs, results, ran, std::string("lqf exclusive ") + size);
    const std::string of = std::string(size) + " ";
    // Each target needs both sides to have run, so with --only some lines simply do not appear.
    if (d && sqlite)
      target(*d, *sqlite, all, 1,
             "default " + of + "ahead of SQLite (statement per op) on every workload", "behind");
    if (d && lmdb) {
      target(*d, *lmdb, all, 1, "default " + of + "ahead of LMDB (txn per op) on every workload",
             "behind");
      target(*d, *lmdb, reads, 2, "default " + of + "point reads and scans within 2x of LMDB",
             "outside");
    }
    if (b && d) target(*b, *d, all, 1, "burst+dirty " + of + "never slower than default", "slower");
    if (b && lmdb)
      target(*b, *lmdb, reads, 1.5,
             "burst+dirty " + of + "point reads and scans within 1.5x of LMDB", "outside");
    if (x && bdb)
      target(*x, *bdb, writes, 1,
             "exclusive " + of +
                 "inserts, updates and removes ahead of Berkeley DB without "
                 "transactions",
             "behind");
    if (d && sqlite) {
      double ratio = static_cast<double>(d->sizeRandom) / static_cast<double>(sqlite->sizeRandom);
      std::printf("- [%s] file size %s within 1.2x of SQLite's (%s)\n",
                  ratio <= 1.2 ? "met" : "MISSED", size,
                  Ratio(static_cast<double>(d->sizeRandom), static_cast<double>(sqlite->sizeRandom))
                      .c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Resolved to an absolute path because argv[0] may be relative or found through PATH, while
  // posix_spawn needs the file itself.
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  // Tested before any option is read, as the child's arguments are not options. Nine is the
  // program, --child and the seven values.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
    if (argc != 9) Die("--child takes 7 arguments");
    return ChildMain(argv + 2);
  }
  Plan plan;
  // Read before the options, so --dir overrides the environment.
  if (const char* dir = std::getenv("LQF_BENCH_DIR")) plan.dir = dir;
  std::vector<std::string> only;
  const std::vector<Config> configs = AllConfigs();
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc) Die(arg + " needs a value");
      // Moves the loop's own index on, so the value is not read again as an option.
      return argv[++a];
    };
    if (arg == "--records") {
      plan.records = std::atoi(value().c_str());
      // atoi returns 0 for text that is not a number, which the lower limit refuses as well.
      if (plan.records < 1000 || plan.records > 99999999) Die("--records: 1000 to 99999999");
    } else if (arg == "--dir") {
      plan.dir = value();
    } else if (arg == "--only") {
      std::string list = value();
      // For "lqf,bdb" the first round takes positions 0 to 2 and sets from to 4. The second finds
      // no comma, takes the rest and sets from to 8, past the end.
      for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        only.push_back(list.substr(from, comma - from));
        from = comma + 1;
      }
    } else if (arg == "--list") {
      for (const Config& config : configs)
        std::printf("%s: %s\n", config.name.c_str(), config.settings.c_str());
      return 0;
    } else {
      std::fprintf(stderr,
                   "usage: lqf_compare [--records N] [--dir DIR] [--only NAME,NAME...] [--list]\n"
                   "  NAME: a store as --list names it, or a prefix (lqf, sqlite, lmdb, bdb)\n");
      return 2;
    }
  }
  // Kept at the same indexes as configs and results, so the output can leave out the stores that
  // were not chosen.
  std::vector<bool> ran(configs.size(), false);
  std::vector<Result> results(configs.size());
  for (size_t c = 0; c < configs.size(); ++c) {
    bool wanted = only.empty();
    // rfind with position 0 matches only at the start of the name: "lqf" selects six
    // configurations and "lqf default" two.
    for (const std::string& name : only)
      if (configs[c].name.rfind(name, 0) == 0) wanted = true;
    if (!wanted) continue;
    std::fprintf(stderr, "%s\n", configs[c].name.c_str());
    results[c] = RunStore(configs[c], c, plan);
    ran[c] = true;
  }
  PrintTables(configs, results, ran, plan);
  return 0;
}
