// damaged_test.cpp - the damaged keyed files of tests/data/damaged, driven as
// its README says: every call returns within its time limit, without a
// sanitizer report and without leaving the header byte or a record lock
// held; where the file is wrong, the call says so with an error number; a
// call that fails has changed nothing in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture/keyed_fixture.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "storage/headerlock.h"
#include "storage/reclock.h"
#include "support/bounded.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

// More reads than any of the files has records, both ways, several times.
constexpr int kWalkBound = 5000;

// Whether another open of the file could take the header byte and every
// record lock: the range from the header byte to the end of the lock area.
bool NothingLocked(const std::string& path) {
  int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
  if (descriptor <= 0) return false;
  const uint64_t length = RECORD_LOCK_BASE + 0x80000000ull - HEADER_LOCK_OFFSET;
  bool free = Os_TryLock(descriptor, HEADER_LOCK_OFFSET, length);
  if (free) Os_Unlock(descriptor, HEADER_LOCK_OFFSET, length);
  Os_Close(descriptor);
  return free;
}

// A copy of one damaged file, and the calls on it: each under the session's
// deadlines, each followed by the lock check, and each failing one checked
// to have left the file as it was.
struct Damaged {
  bounded::Session& session;
  std::string path;
  // Whether a call that fails must have left the file as it was.
  bool failuresChangeNothing = true;

  int32_t Call(const std::string& what, const std::function<int32_t()>& call) {
    const std::vector<uint8_t> before = ReadFileBytes(path);
    const int32_t result = session(what, call);
    session.Expect(NothingLocked(path), what + " left a lock held");
    session.Expect(
        result != -1 || !failuresChangeNothing || ReadFileBytes(path) == before,
        what + " failed with error " + std::to_string(LQF_geterrno()) + " but changed the file");
    return result;
  }

  // Reads in one direction until a read fails; the error that ended the walk,
  // or 0 when it did not end within kWalkBound reads. `every` restores the
  // position with LQF_setpos(LQF_getpos) after every so many records, and
  // `errors` collects what those calls returned.
  int32_t Walk(int32_t handle, int32_t mode, const std::string& what, int every = 0,
               std::vector<int32_t>* errors = nullptr) {
    char record[1024];
    for (int n = 1; n <= kWalkBound; ++n) {
      int32_t got = Call(what + ", read " + std::to_string(n), [&] {
        return LQF_read(handle, record, static_cast<int32_t>(sizeof record), mode);
      });
      if (got == -1) return LQF_geterrno();
      if (every == 0 || n % every != 0) continue;
      int32_t result = Call(what + ", setpos after read " + std::to_string(n),
                            [&] { return LQF_setpos(handle, LQF_getpos(handle)); });
      if (result == -1 && errors != nullptr) errors->push_back(LQF_geterrno());
      if (result > 0 && errors != nullptr) errors->push_back(result);
    }
    session.Fail(what + " did not end within " + std::to_string(kWalkBound) + " reads");
    return 0;
  }

  int32_t Open() {
    return Call("open", [&] { return LQF_open(path.c_str()); });
  }

  // Opens the file, which must open, and seeks to the start of key number
  // `number` (1 for key 0).
  int32_t OpenAtStart(int32_t number) {
    const int32_t handle = Open();
    session.Expect(handle > 0, "open failed with error " + std::to_string(LQF_geterrno()));
    Call("seek", [&] { return LQF_seek(handle, "", 0, number); });
    return handle;
  }
};

// Runs `scenario` on a fresh copy of the damaged file `name`.
void Drive(const std::string& name, const std::function<void(Damaged&)>& scenario) {
  TempDir dir;
  const std::string path = dir.File(name);
  std::filesystem::copy_file(std::string(LQF_TEST_DATA_DIR) + "/damaged/" + name, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  bounded::RunInChild([&](bounded::Session& session) {
    Damaged file{session, path};
    scenario(file);
  });
}

// Key descriptor tables whose keys' lengths disagree with the handle's key
// buffers: the open refuses them. Should an open succeed, every key is
// walked both ways, as the faults showed there.
TEST(DamagedFile, KeyDescriptorTablesTheBuffersCannotHoldAreRefusedAtOpen) {
  for (const char* name : {"keytable_stack_overflow.dat", "keytable_heap_overread.dat",
                           "keytable_dupflag_overflow.dat"}) {
    SCOPED_TRACE(name);
    Drive(name, [](Damaged& file) {
      int32_t handle = file.Open();
      if (handle == -1) {
        file.session.Expect(LQF_geterrno() == LQF_ERR_FILE_TYPE,
                            "open failed with error " + std::to_string(LQF_geterrno()) + ", not 5");
        return;
      }
      file.session.Fail("the open accepted the table");
      for (int32_t key = 1; key <= 16; ++key) {
        const std::string what = "key " + std::to_string(key - 1);
        if (file.Call(what + ": seek", [&] { return LQF_seek(handle, "", 0, key); }) == -1 &&
            LQF_geterrno() == LQF_ERR_KEY_NUMBER)
          break;
        file.Walk(handle, READ_NEXT, what + " forwards");
        file.Walk(handle, READ_PREVIOUS, what + " backwards");
      }
      file.Call("close", [&] { return LQF_close(handle); });
    });
  }
}

// Both walks run with steps served from the cached key block (LQF_dirty 1)
// and without.
TEST(DamagedFile, BackwardWalkOverSwappedEntriesEndsWithError11) {
  for (int32_t dirty : {0, 1})
    Drive("walk_loop_backward.dat", [dirty](Damaged& file) {
      LQF_dirty(dirty);
      int32_t handle = file.OpenAtStart(1);
      int32_t ended = file.Walk(handle, READ_PREVIOUS, "backwards from the start");
      file.session.Expect(ended == LQF_ERR_EOF, "the walk before the first record ended with " +
                                                    std::to_string(ended) + ", not 4");
      // Forwards to where the walk ends, then back from there over the swap.
      file.Walk(handle, READ_NEXT, "forwards");
      ended = file.Walk(handle, READ_PREVIOUS, "backwards from the end");
      // Steps from the cached block pass over the swapped pair (they give up
      // where the block's order breaks, and the search then steps past it);
      // the searching steps meet it.
      file.session.Expect(ended == LQF_ERR_KEY_ADDRESS || (dirty && ended == LQF_ERR_EOF),
                          "the walk back ended with " + std::to_string(ended));
      file.Call("close", [&] { return LQF_close(handle); });
    });
}

TEST(DamagedFile, ForwardWalkOverAnInternalEntryInALeafEndsWithError11) {
  for (int32_t dirty : {0, 1})
    Drive("walk_loop_forward_keyonly.dat", [dirty](Damaged& file) {
      LQF_dirty(dirty);
      int32_t handle = file.OpenAtStart(1);
      int32_t ended = file.Walk(handle, READ_NEXT, "forwards");
      file.session.Expect(ended == LQF_ERR_KEY_ADDRESS,
                          "the walk ended with " + std::to_string(ended) + ", not 11");
      file.Call("close", [&] { return LQF_close(handle); });
    });
}

TEST(DamagedFile, WalkRestoringItsPositionEndsAndReportsTheMissingEntry) {
  Drive("walk_loop_setpos.dat", [](Damaged& file) {
    int32_t handle = file.OpenAtStart(2);
    std::vector<int32_t> errors;
    int32_t ended = file.Walk(handle, READ_NEXT, "key 1 forwards", 7, &errors);
    errors.push_back(ended);
    file.session.Expect(
        std::find(errors.begin(), errors.end(), LQF_ERR_KEY_ADDRESS) != errors.end(),
        "no call reported error 11");
    file.Call("close", [&] { return LQF_close(handle); });
  });
}

TEST(DamagedFile, WritesOnDamagedDuplicateKeyZeroReturnAndChangeNothingWhenRefused) {
  Drive("write_hang_dups.dat", [](Damaged& file) {
    int32_t handle = file.OpenAtStart(1);
    // A walk over key 0 meets the entries out of order. (A write of the
    // current record does not: it takes the entry the position stands on.)
    std::vector<int32_t> errors{file.Walk(handle, READ_NEXT, "key 0 forwards")};
    file.Call("seek", [&] { return LQF_seek(handle, "", 0, 1); });
    for (int i = 0; i < 30; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "%08d", 7 * i % 100);
      const std::string data(static_cast<size_t>(300 + 37 * i % 401),
                             static_cast<char>('a' + i % 26));
      const auto length = static_cast<int32_t>(data.size());
      int32_t result = 0;
      switch (i % 3) {
        case 0:
          result = file.Call(std::string("insert ") + key,
                             [&] { return LQF_insert(handle, data.data(), length, key, 8); });
          break;
        case 1:
          result = file.Call(std::string("write ") + key,
                             [&] { return LQF_write(handle, data.data(), length, key, 8); });
          break;
        default:
          result =
              file.Call(std::string("remove ") + key, [&] { return LQF_remove(handle, key, 8); });
      }
      if (result == -1) errors.push_back(LQF_geterrno());
    }
    file.session.Expect(
        std::find(errors.begin(), errors.end(), LQF_ERR_KEY_ADDRESS) != errors.end(),
        "no call reported error 11");
    file.Call("close", [&] { return LQF_close(handle); });
  });
}

// Key trees that hold a record under a value it does not build: a second
// entry for it beyond its own (key 0), and an entry for a record whose value
// in that key is empty (key 1). A walk that saves and restores its position
// after every record would go back from the entry it read to where the
// record's own value sorts, and come round again; LQF_setpos reports the
// damage with 11 and leaves the position, and the walk ends.
TEST(DamagedFile, RestoringAPositionReadThroughAnEntryTheRecordDoesNotBuildGivesError11) {
  using fixture::Cat;
  using fixture::Leaf;
  using fixture::Text;
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 20;
  layout.recordCount = 3;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8},
                     {.key = 1, .field = 1, .offset = 0, .length = 4}};
  fixture::KeyedFileBuilder builder(layout);
  const uint32_t block = builder.nextBlockAddress();
  builder.addDataBlock({fixture::StoredRecord{Text("K0000001"), Text("BBBB")},
                        fixture::StoredRecord{Text("K0000002"), Text("CCCC")},
                        fixture::StoredRecord{Text("K0000003"), Text("")}});
  builder.addKeyTree(0, {{Leaf(block + 1, Text("K0000001")), Leaf(block + 2, Text("K0000002")),
                          Leaf(block + 3, Text("K0000003")), Leaf(block + 1, Text("K0000009"))}});
  builder.addKeyTree(1, {{Leaf(block + 3, Cat({Text("AAAA"), fixture::Be32(block + 3)})),
                          Leaf(block + 1, Cat({Text("BBBB"), fixture::Be32(block + 1)})),
                          Leaf(block + 2, Cat({Text("CCCC"), fixture::Be32(block + 2)}))}});
  const std::string path = dir.File("aliases.dat");
  builder.write(path);
  for (int32_t number : {1, 2}) {
    SCOPED_TRACE(number);
    bounded::RunInChild([&](bounded::Session& session) {
      Damaged file{session, path};
      const int32_t handle = file.OpenAtStart(number);
      std::vector<int32_t> errors;
      const int32_t ended = file.Walk(handle, READ_NEXT, "forwards", 1, &errors);
      session.Expect(ended == LQF_ERR_EOF, "the walk ended with " + std::to_string(ended));
      session.Expect(errors == std::vector<int32_t>{LQF_ERR_KEY_ADDRESS},
                     "setpos did not report the entry once with 11");
      file.Call("close", [&] { return LQF_close(handle); });
    });
  }
}

// A leaf entry whose record pointer is the lowest 32-bit number, whose
// negation is no record address: steps (from the cached leaf too) end with
// an error and compute nothing out of range.
TEST(DamagedFile, LeafPointerWithoutARecordAddressEndsTheWalkWithAnError) {
  using fixture::Text;
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 20;
  layout.recordCount = 2;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  fixture::KeyedFileBuilder builder(layout);
  const uint32_t block = builder.nextBlockAddress();
  builder.addDataBlock({fixture::StoredRecord{Text("K0000001"), Text("first")}});
  fixture::KeyEntry lowest = fixture::Leaf(0, Text("K0000002"));
  lowest.pointer = INT32_MIN;
  builder.addKeyTree(0, {{fixture::Leaf(block + 1, Text("K0000001")), lowest}});
  const std::string path = dir.File("pointer.dat");
  builder.write(path);
  for (int32_t dirty : {0, 1}) {
    SCOPED_TRACE(dirty);
    bounded::RunInChild([&](bounded::Session& session) {
      LQF_dirty(dirty);
      Damaged file{session, path};
      const int32_t handle = file.OpenAtStart(1);
      const int32_t ended = file.Walk(handle, READ_NEXT, "forwards");
      session.Expect(ended != 0 && ended != LQF_ERR_EOF,
                     "the walk ended with " + std::to_string(ended));
      file.Call("close", [&] { return LQF_close(handle); });
    });
  }
}

// A record whose continuation pieces lead back to a piece already read, or to
// an address no record has: the read ends with error 9 instead of following
// the chain round and round, with a buffer and without one.
TEST(DamagedFile, ChainsOfPiecesThatLoopEndWithError9) {
  using fixture::Text;
  struct Case {
    const char* name;
    int pieces;         // pieces after the record
    int loopsBackTo;    // slot the last piece links to (1: the record itself)
    uint32_t next = 0;  // else the last piece's next address, as stored
  };
  const Case cases[] = {
      {"a piece that names itself", 1, 2},
      {"a piece that names the record", 1, 1},
      {"the fifth piece names the second", 5, 3},
      {"a next address with its top bit set", 2, 0, 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fixture::HeaderLayout layout;
    layout.maxDataLength = 10;
    layout.recordCount = 1;
    layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
    fixture::KeyedFileBuilder builder(layout);
    const uint32_t block = builder.nextBlockAddress();
    std::vector<fixture::Slot> slots;
    slots.push_back(fixture::StoredRecord{Text("K0000001"), Text("0123456789"), block + 2});
    for (int piece = 1; piece <= c.pieces; ++piece) {
      uint32_t next = block + static_cast<uint32_t>(piece < c.pieces ? piece + 2 : c.loopsBackTo);
      if (piece == c.pieces && c.next != 0) next = c.next;
      slots.push_back(fixture::StoredRecord{Text("K0000001"), Text("abcdefghij"), next, true});
    }
    EXPECT_EQ(builder.addDataBlock(slots), block);
    builder.addKeyTree(0, {{fixture::Leaf(block + 1, Text("K0000001"))}});
    const std::string path = dir.File("chain.dat");
    builder.write(path);
    bounded::RunInChild([&](bounded::Session& session) {
      Damaged file{session, path};
      const int32_t handle = file.Open();
      std::vector<char> buffer(1 << 20);
      for (void* target : {static_cast<void*>(buffer.data()), static_cast<void*>(nullptr)}) {
        file.Call("seek", [&] { return LQF_seek(handle, "K0000001", 8, 1); });
        const int32_t got = file.Call("read", [&] {
          return LQF_read(handle, target, static_cast<int32_t>(buffer.size()), READ_CURRENT);
        });
        session.Expect(got == -1 && LQF_geterrno() == LQF_ERR_OFFSET,
                       std::string("a read ") + (target ? "into a buffer" : "of the length") +
                           " returned " + std::to_string(got) + ", error " +
                           std::to_string(LQF_geterrno()));
      }
      file.Call("close", [&] { return LQF_close(handle); });
    });
  }
}

// A fixed-format file whose free-block chain head lies past the end of the
// file: the insert that needs a new key block is refused with error 20 and
// changes nothing, and the handle closes (a block made out there could never
// be written back, and the handle could never be closed).
TEST(DamagedFile, FreeBlockChainHeadOutsideTheFileIsRefused) {
  for (uint32_t head : {0xFFFFFFFFu, 0x100u, 0x7FFFFC00u}) {
    SCOPED_TRACE(head);
    TempDir dir;
    fixture::HeaderLayout layout;
    layout.blocked = false;
    layout.maxDataLength = 20;
    layout.freeBlockHint = head;
    layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
    const std::string path = dir.File("fixed.dat");
    fixture::KeyedFileBuilder(layout).write(path);
    bounded::RunInChild([&](bounded::Session& session) {
      // The record is stored before its first key entry needs the block;
      // a write that fails half-way is not undone yet.
      Damaged file{session, path, false};
      const int32_t handle = file.Open();
      const int32_t result =
          file.Call("insert", [&] { return LQF_insert(handle, "data", 4, "K0000001", 8); });
      session.Expect(result == -1 && LQF_geterrno() == LQF_ERR_BAD_ADDRESS,
                     "the insert returned " + std::to_string(result) + ", error " +
                         std::to_string(LQF_geterrno()));
      session.Expect(file.Call("close", [&] { return LQF_close(handle); }) == 0,
                     "the close failed with error " + std::to_string(LQF_geterrno()));
    });
  }
}

// A segmented file whose main file ends in a part block: the size limit that
// storage order uses to cross from segment file 1 back into the main file
// (the main file's length) then leads back to the block it came from, and
// READ_PREVIOUS would return the same record for ever. The walk ends with
// error 11.
TEST(DamagedFile, StorageOrderWalkThatComesBackAcrossSegmentFilesEndsWithError11) {
  using fixture::Text;
  TempDir dir;
  fixture::HeaderLayout layout;
  layout.maxDataLength = 20;
  layout.recordCount = 2;
  layout.segments = {{.key = 0, .field = 255, .offset = 0, .length = 8}};
  fixture::KeyedFileBuilder builder(layout);
  builder.addDataBlock({fixture::StoredRecord{Text("K0000001"), Text("in the main file")}});
  const uint32_t second =
      builder.addDataBlock({fixture::StoredRecord{Text("K0000002"), Text("in segment 1")}}, 1);
  // The main file: header area, map block, data block, and a part block.
  builder.place(512 + 2 * 1024, fixture::Repeat(256, 0xEE));
  const std::string path = dir.File("segmented.dat");
  builder.write(path);
  bounded::RunInChild([&](bounded::Session& session) {
    Damaged file{session, path};
    const int32_t handle = file.Open();
    file.Call("seek", [&] { return LQF_seek(handle, nullptr, 0, SEEK_PHYSICAL); });
    const int32_t restored =
        file.Call("setpos", [&] { return LQF_setpos(handle, static_cast<int32_t>(second) + 1); });
    session.Expect(restored == 0, "setpos returned " + std::to_string(restored));
    const int32_t ended = file.Walk(handle, READ_PREVIOUS, "backwards");
    session.Expect(ended == LQF_ERR_KEY_ADDRESS,
                   "the walk back ended with " + std::to_string(ended) + ", not 11");
    file.Call("close", [&] { return LQF_close(handle); });
  });
}

}  // namespace
