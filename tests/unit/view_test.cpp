// view_test.cpp - views: names with "@" served by the interpreter library,
// here its test double (tests/interpreter), which records every request and
// serves records from a script. The opens, the commands they send and their
// order, reading record blocks, seeks, saved positions, dictionary entries,
// changes refused and the close; and, each in a process of its own, loading
// the library: once per process, the places tried, a library that lacks an
// entry point, and two threads opening their first views at once.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "frame/bytes.h"
#include "frame/environment.h"
#include "interpreter/double.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "support/frame_support.h"
#include "support/library.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "views/interpreter.h"

namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "1001 [prefix \"\"\"\\\"\"\"]";
const std::string kDirtyParam = "1001 [SET_PARAM 'XI']";
const std::string kParamIZ = "1001 [SET_PARAM 'IZ'=1]";
const std::string kParamXF = "1001 [SET_PARAM 'XF'=1]";
const std::string kCreate = "1013 *views/view";

std::string DoubleDirectory(const char* library) {
  return fs::path(library).parent_path().string();
}

// The double's state when the library file at `path` is loaded in this
// process; null when it is not (nothing is loaded by asking).
DoubleState* LoadedDouble(const std::string& path) {
  void* library = SharedLibrary::IfLoaded(path);
  if (library == nullptr) return nullptr;
  auto state = reinterpret_cast<DoubleStateFunction>(Os_LibrarySymbol(library, "TzrDouble_State"));
  return state != nullptr ? state() : nullptr;
}

bool IsLoaded(const std::string& path) {
  return SharedLibrary::IfLoaded(path) != nullptr;
}

// A record block: a 2-byte count, then each record's 4-byte length and bytes.
// `count` overrides the number of records announced.
std::string Block(std::initializer_list<std::string> records, int count = -1) {
  std::string text(2, '\0');
  Bytes_Put16(reinterpret_cast<uint8_t*>(text.data()),
              static_cast<uint32_t>(count >= 0 ? count : static_cast<int>(records.size())));
  for (const std::string& record : records) {
    std::string length(4, '\0');
    Bytes_Put32(reinterpret_cast<uint8_t*>(length.data()), static_cast<uint32_t>(record.size()));
    text += length + record;
  }
  return text;
}

// A record of `length` bytes whose contents tell each position apart.
std::string Pattern(size_t length) {
  std::string record(length, '\0');
  for (size_t i = 0; i < length; ++i) record[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return record;
}

// LQF_read into a buffer of `size` bytes: the bytes read, or "error <n>".
std::string Read(int32_t handle, int32_t flags, int32_t size = 16384) {
  std::string buffer(static_cast<size_t>(size), '\0');
  int32_t got = LQF_read(handle, buffer.data(), size, flags);
  if (got < 0) return got == -1 ? "error " + std::to_string(LQF_geterrno()) : "cut";
  return buffer.substr(0, static_cast<size_t>(got));
}

// Gives the calling thread a last error that a later call must leave alone.
void SetLastError() {
  ASSERT_EQ(LQF_deffh(0), -1);
}

int32_t OpenHandleCount() {
  Environment* environment = Env_Current();
  Env_LockList(environment);
  int32_t count = 0;
  for (FileHandle* handle = environment->openHandles; handle != nullptr;
       handle = handle->nextHandle)
    ++count;
  Env_UnlockList(environment);
  return count;
}

// --- Tests in this process: the double is loaded once, by the first open --

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    View_SetLibraryDirectory(DoubleDirectory(TZR_TEST_DOUBLE_PATH).c_str());
    void* library = Os_LoadLibrary(TZR_TEST_DOUBLE_PATH);  // stays loaded
    ASSERT_NE(library, nullptr) << SharedLibrary::Error();
    auto state =
        reinterpret_cast<DoubleStateFunction>(Os_LibrarySymbol(library, "TzrDouble_State"));
    ASSERT_NE(state, nullptr);
    double_ = state();
    Double_Reset(*double_);
  }
  void TearDown() override {
    LQF_dirty(0);
    for (int32_t handle : opened_) LQF_close(handle);
  }

  // Opens a view that must open; its requests are taken off the log.
  int32_t Open(const std::string& name = "@CUSTOMERS") {
    int32_t handle = LQF_open(name.c_str());
    EXPECT_NE(handle, -1) << name << ": error " << LQF_geterrno();
    if (handle != -1) opened_.push_back(handle);
    object_ = double_->lastObject;
    double_->log.clear();
    return handle;
  }
  // The requests logged since the last call. The library's initialisation
  // is left out: it comes with whichever test of the process opens first.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> log;
    log.swap(double_->log);
    std::erase(log, std::string("TzrInitializeViews"));
    return log;
  }
  std::string Request(const std::string& text) {
    return "3 #" + std::to_string(object_) + " " + text;
  }

  DoubleState* double_ = nullptr;
  std::vector<int32_t> opened_;
  int32_t object_ = 0;
};

TEST_F(ViewTest, OpenSendsItsCommandsInOrderForEachNameForm) {
  struct Case {
    const char* name;
    int32_t dirty;
    const char* view;
    const char* assignment;  // null: none sent
  };
  const Case cases[] = {
      {"@CUSTOMERS", 0, "CUSTOMERS", nullptr},
      {"@CUSTOMERS", 1, "CUSTOMERS", nullptr},
      {"C:\\DATA\\@CUSTOMERS@ABC/7", 0, "CUSTOMERS", "%c$=\"ABC\";%u$=\"7\""},
      {"C:\\DATA\\@CUSTOMERS@ABC/7", 1, "CUSTOMERS", "%c$=\"ABC\";%u$=\"7\""},
      {"@CUSTOMERS@ABC", 0, "CUSTOMERS", "%c$=\"ABC\";%u$=\"\""},
      {"@CUSTOMERS@ABC\\7", 0, "CUSTOMERS", "%c$=\"ABC\";%u$=\"7\""},
      {"@CUSTOMERS@A\\B/C", 0, "CUSTOMERS", "%c$=\"A\\B\";%u$=\"C\""},  // the slash first
      {"@CUSTOMERS@A/B\\C", 0, "CUSTOMERS", "%c$=\"A\";%u$=\"B\\C\""},
      {"@CUSTOMERS@A@B/C", 0, "CUSTOMERS", "%c$=\"A@B\";%u$=\"C\""},
      {"@CUSTOMERS@", 0, "CUSTOMERS", "%c$=\"\";%u$=\"\""},
      {"DATA/ORDERS@ORDERS 2024", 0, "ORDERS 2024", nullptr},
      {"@", 0, "", nullptr},
      // The view part travels as a text argument with its length: a quote in
      // it changes no command.
      {"@CUST\"OMERS", 0, "CUST\"OMERS", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " dirty " + std::to_string(c.dirty));
    LQF_dirty(c.dirty);
    double_->log.clear();
    int32_t handle = LQF_open(c.name);
    ASSERT_NE(handle, -1) << LQF_geterrno();
    std::string object = "#" + std::to_string(double_->lastObject);
    std::vector<std::string> expected = {kPrefix};
    if (c.dirty == 1) expected.push_back(kDirtyParam);
    expected.push_back(kParamIZ);
    expected.push_back(kParamXF);
    if (c.assignment != nullptr) expected.push_back(std::string("1001 [") + c.assignment + "]");
    expected.push_back(kCreate);
    expected.push_back("1 " + object + " Version");
    expected.push_back("3 " + object + " Open [" + c.view + "]");
    EXPECT_EQ(TakeLog(), expected);

    FileHandle* view = HandleOf(handle);
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view->path.data(), c.name);
    EXPECT_EQ(LQF_close(handle), 0);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"12 " + object});
  }
  EXPECT_EQ(double_->initializeCalls, 1);  // loaded once for the whole process
  EXPECT_EQ(double_->unInitializeCalls, 0);
}

TEST_F(ViewTest, NamesThatCouldChangeACommandAreRefused) {
  struct Case {
    std::string name;
    int32_t error;
  };
  const Case cases[] = {
      {"@CUSTOMERS@A\"B/7", LQF_ERR_OPEN},
      {"@CUSTOMERS@ABC/7\";SET_PARAM 'IZ'=0;\"", LQF_ERR_OPEN},
      {"@CUSTOMERS@ABC/7\nSET_PARAM 'IZ'=0", LQF_ERR_OPEN},
      {"@CUSTOMERS@AB\rC/7", LQF_ERR_OPEN},
      {"@CUSTOMERS@\t", LQF_ERR_OPEN},
      // The assignment command would not fit its 256 bytes: 13 bytes of
      // command around first and second, and the zero.
      {"@V@" + std::string(241, 'a') + "/bc", LQF_ERR_LENGTH},
      {"@V@" + std::string(200, 'a') + "/" + std::string(44, 'b'), LQF_ERR_LENGTH},
      // Longer than a name can be.
      {"@" + std::string(300, 'V'), LQF_ERR_OPEN},
  };
  int32_t handles = OpenHandleCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double_->log.clear();
    EXPECT_EQ(LQF_open(c.name.c_str()), -1);
    EXPECT_EQ(LQF_geterrno(), c.error);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    EXPECT_EQ(OpenHandleCount(), handles);
  }
  // The longest assignment that fits is sent whole.
  std::string first(241, 'a');
  double_->log.clear();
  int32_t handle = LQF_open(("@V@" + first + "/b").c_str());
  ASSERT_NE(handle, -1);
  opened_.push_back(handle);
  std::string assignment = "%c$=\"" + first + "\";%u$=\"b\"";
  EXPECT_EQ(assignment.size(), 255u);
  EXPECT_EQ(TakeLog().at(3), "1001 [" + assignment + "]");
}

TEST_F(ViewTest, FailedOpens) {
  struct Case {
    const char* what;
    void (*script)(DoubleState&);
    bool opens;
    int32_t error;            // the last error afterwards (2: left as it was)
    const char* lastRequest;  // the last request sent, after the object's "#n "
  };
  const Case cases[] = {
      {"the object cannot be made", [](DoubleState& s) { s.failing.insert("*views/view"); }, false,
       LQF_ERR_HANDLE, nullptr},
      {"Version 0", [](DoubleState& s) { s.versionInteger = 0; }, false, LQF_ERR_VIEW_VERSION,
       "Version"},
      {"Version -3", [](DoubleState& s) { s.versionInteger = -3; }, false, LQF_ERR_VIEW_VERSION,
       "Version"},
      {"Version 0.99 (a double)",
       [](DoubleState& s) {
         s.versionType = TZR_DOUBLE;
         s.versionDouble = 0.99;
       },
       false, LQF_ERR_VIEW_VERSION, "Version"},
      {"Version 1e300 (a double)",
       [](DoubleState& s) {
         s.versionType = TZR_DOUBLE;
         s.versionDouble = 1e300;
       },
       true, LQF_ERR_HANDLE, "Open [V]"},
      {"Version 1.5 (a double)",
       [](DoubleState& s) {
         s.versionType = TZR_DOUBLE;
         s.versionDouble = 1.5;
       },
       true, LQF_ERR_HANDLE, "Open [V]"},
      {"Version as a text", [](DoubleState& s) { s.versionType = TZR_TEXT; }, false,
       LQF_ERR_VIEW_VERSION, "Version"},
      {"Version query fails", [](DoubleState& s) { s.failing.insert("Version"); }, false,
       LQF_ERR_VIEW_VERSION, "Version"},
      {"Version of type 3, query result 5",
       [](DoubleState& s) {
         s.versionType = 3;
         s.versionInteger = 2;
         s.querySuccess = 5;
       },
       true, LQF_ERR_HANDLE, "Open [V]"},
      {"Open fails", [](DoubleState& s) { s.failing.insert("Open"); }, false, LQF_ERR_HANDLE,
       "Open [V]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Double_Reset(*double_);
    c.script(*double_);
    int32_t handles = OpenHandleCount();
    SetLastError();
    int32_t handle = LQF_open("@V");
    EXPECT_EQ(handle != -1, c.opens);
    EXPECT_EQ(LQF_geterrno(), c.error);
    EXPECT_EQ(OpenHandleCount(), handles + (c.opens ? 1 : 0));
    std::string object = "#" + std::to_string(double_->lastObject) + " ";
    std::string last = c.lastRequest == nullptr ? kCreate
                       : std::string(c.lastRequest).starts_with("Open")
                           ? "3 " + object + c.lastRequest
                           : "1 " + object + c.lastRequest;
    EXPECT_EQ(TakeLog().back(), last);  // nothing after it: no object is dropped
    if (handle != -1) {
      EXPECT_EQ(LQF_close(handle), 0);
    }
  }
}

TEST_F(ViewTest, ViewHandleIsAReducedFileHandle) {
  int32_t handle = Open();
  FileHandle* view = HandleOf(handle);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->kind, HandleKind::View);
  EXPECT_EQ(view->recordImageSize, 8201);
  EXPECT_EQ(view->maxDataLength, 8192);
  EXPECT_EQ(view->layout.keyAreaLength, 0);
  EXPECT_EQ(view->fileDescriptor, 0);
  EXPECT_EQ(view->pieceData, view->recordImage);
  EXPECT_EQ(view->positionKey, view->recordImage);
  EXPECT_EQ(view->environment, Env_Current());
  // Views never take byte-range locks, from the open on.
  EXPECT_NE(view->stateFlags & NO_FILE_LOCK, 0);
  // The current record is empty: read with or without a buffer.
  EXPECT_EQ(Read(handle, READ_CURRENT), "");
  EXPECT_EQ(LQF_read(handle, nullptr, 0, READ_CURRENT), 0);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ViewTest, ReadingFetchesABlockWhenTheLastIsUsedUp) {
  int32_t handle = Open();
  double_->blocks = {Block({"first", "second", "third"}), Block({"fourth"})};
  const std::string fetch = Request("ReadBlock$ (10240)");
  struct Step {
    int32_t flags;
    const char* record;
    bool fetches;
  };
  const Step steps[] = {
      {READ_NEXT, "first", true},  {READ_CURRENT, "first", false}, {READ_NEXT, "second", false},
      {READ_NEXT, "third", false}, {READ_NEXT, "fourth", true},    {READ_CURRENT, "fourth", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.record);
    EXPECT_EQ(Read(handle, step.flags), step.record);
    std::vector<std::string> expected;
    if (step.fetches) expected.push_back(fetch);
    EXPECT_EQ(TakeLog(), expected);
  }
  // The interpreter has no more blocks: no text is error 17, the record stays.
  EXPECT_EQ(Read(handle, READ_NEXT), "error 17");
  EXPECT_EQ(TakeLog(), std::vector<std::string>{fetch});
  EXPECT_EQ(Read(handle, READ_CURRENT), "fourth");
  // A failing "ReadBlock$" is 17 too.
  double_->failing.insert("ReadBlock$");
  EXPECT_EQ(Read(handle, READ_NEXT), "error 17");
  EXPECT_EQ(Read(handle, READ_CURRENT), "fourth");
}

TEST_F(ViewTest, ARecordOfLengthZeroEndsTheView) {
  int32_t handle = Open();
  double_->blocks = {Block({"first", "", "after the end"}), Block({"", "x"})};
  EXPECT_EQ(Read(handle, READ_NEXT), "first");
  EXPECT_EQ(Read(handle, READ_NEXT), "error 4");
  EXPECT_EQ(Read(handle, READ_CURRENT), "first");
  // The end record is used up; the reading goes on with what follows it.
  EXPECT_EQ(Read(handle, READ_NEXT), "after the end");
  EXPECT_EQ(Read(handle, READ_NEXT), "error 4");  // first record of a new block
  EXPECT_EQ(Read(handle, READ_CURRENT), "after the end");
  EXPECT_EQ(Read(handle, READ_NEXT), "x");
}

TEST_F(ViewTest, RecordsLongerThan8192BytesAreCut) {
  int32_t handle = Open();
  const std::string longRecord = Pattern(9000);
  const std::string exact = Pattern(8192);
  double_->blocks = {Block({longRecord, exact, "short"})};
  double_->records["LONG"] = Pattern(20000);
  EXPECT_EQ(Read(handle, READ_NEXT), longRecord.substr(0, 8192));
  EXPECT_EQ(LQF_read(handle, nullptr, 0, READ_CURRENT), 8192);
  EXPECT_EQ(Read(handle, READ_NEXT), exact);
  // The record that follows a cut one is whole: the reading skipped the rest.
  EXPECT_EQ(Read(handle, READ_NEXT), "short");
  ASSERT_EQ(LQF_seek(handle, "LONG", 4, 1), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), Pattern(20000).substr(0, 8192));
  // A buffer shorter than the record: the shared copy cuts it (-2).
  char small[10];
  EXPECT_EQ(LQF_read(handle, small, sizeof small, READ_CURRENT), -2);
  EXPECT_EQ(std::string(small, sizeof small), Pattern(10));
}

TEST_F(ViewTest, ReadFlagsOtherThanCurrentAndNextAreRefused) {
  int32_t handle = Open();
  double_->blocks = {Block({"first", "second"})};
  ASSERT_EQ(Read(handle, READ_NEXT), "first");
  TakeLog();
  for (int32_t flags :
       {0, READ_PREVIOUS, 4, 0x102, READ_NEXT | READ_LOCK, READ_CURRENT | READ_UNLOCK_ALL, -1}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(Read(handle, flags), "error 17");
  }
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Read(handle, READ_CURRENT), "first");
  EXPECT_EQ(Read(handle, READ_NEXT), "second");
}

TEST_F(ViewTest, BlocksThatClaimMoreThanTheyHoldEndTheRead) {
  std::string lengthOnly(4, '\0');
  Bytes_Put32(reinterpret_cast<uint8_t*>(lengthOnly.data()), 0xFFFFFFFFu);
  struct Case {
    const char* what;
    std::string text;
    int32_t error;
  };
  const Case cases[] = {
      {"empty text", "", LQF_ERR_FUNCTION},
      {"half a count", std::string(1, '\0'), LQF_ERR_FUNCTION},
      {"count 2, one record", Block({"one"}, 2), LQF_ERR_FUNCTION},
      {"count 1, a length cut short", Block({}, 1) + std::string(3, '\0'), LQF_ERR_FUNCTION},
      {"a length beyond the text", Block({"12345"}).substr(0, 2 + 4 + 3), LQF_ERR_FUNCTION},
      {"length 0xFFFFFFFF", std::string("\0\1", 2) + lengthOnly + "abc", LQF_ERR_FUNCTION},
      {"count 65535", Block({"a", "b"}, 65535), LQF_ERR_FUNCTION},
      {"count 0", Block({}), LQF_ERR_EOF},
      {"count 0 with bytes after it", Block({"ignored"}, 0), LQF_ERR_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t handle = Open();
    double_->blocks = {Block({"good"}), c.text, Block({"next"})};
    ASSERT_EQ(Read(handle, READ_NEXT), "good");
    EXPECT_EQ(Read(handle, READ_NEXT), "error " + std::to_string(c.error));
    EXPECT_EQ(Read(handle, READ_CURRENT), "good");
    // Nothing of the bad block is kept: the next read asks for a new one.
    EXPECT_EQ(Read(handle, READ_NEXT), "next");
    EXPECT_EQ(TakeLog(), std::vector<std::string>(3, Request("ReadBlock$ (10240)")));
  }
  // Trailing bytes after the records announced are not records.
  int32_t handle = Open();
  double_->blocks = {Block({"one", "two"}, 1), Block({"three"})};
  EXPECT_EQ(Read(handle, READ_NEXT), "one");
  EXPECT_EQ(Read(handle, READ_NEXT), "three");
}

TEST_F(ViewTest, SeekAsksForTheFirstRecordOfAKey) {
  int32_t handle = Open();
  double_->records = {
      {"ABC", "record abc"}, {std::string("A\0B", 3), "zero inside"}, {"", "empty key"}};
  struct Case {
    std::string key;
    int32_t keyNumber;
    int32_t result;
    std::string record;   // the current record afterwards
    std::string request;  // arguments of "ReadFirst$"; empty: none sent
  };
  const Case cases[] = {
      {"ABC", 1, 0, "record abc", "[ABC] (0)"},
      {"ABC", 0, 0, "record abc", "[ABC] (-1)"},
      {"ABC", 3, 0, "record abc", "[ABC] (2)"},
      {"ABC", SEEK_PHYSICAL, 0, "record abc", "[ABC] (-1001)"},
      {std::string("A\0B", 3), 1, 0, "zero inside", std::string("[A\0B] (0)", 9)},
      {"", 1, 0, "empty key", "[] (0)"},
      {"NONE", 1, LQF_ERR_KEY, "", "[NONE] (0)"},
  };
  ASSERT_EQ(LQF_seek(handle, "ABC", 3, 1), 0);
  TakeLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(Read(handle, READ_CURRENT), "record abc");  // each case starts on a record
    int32_t result =
        LQF_seek(handle, c.key.data(), static_cast<int32_t>(c.key.size()), c.keyNumber);
    EXPECT_EQ(result == 0 ? 0 : LQF_geterrno(), c.result);
    EXPECT_EQ(Read(handle, READ_CURRENT), c.record);
    EXPECT_EQ(Read(handle, READ_CURRENT), c.record);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{Request("ReadFirst$ " + c.request)});
    ASSERT_EQ(LQF_seek(handle, "ABC", 3, 1), 0);
    TakeLog();
  }
}

TEST_F(ViewTest, FailedSeeks) {
  int32_t handle = Open();
  double_->records = {{"ABC", "record abc"}};
  ASSERT_EQ(LQF_seek(handle, "ABC", 3, 1), 0);
  TakeLog();
  // Refused before any request: the current record stays.
  EXPECT_EQ(LQF_seek(handle, "ABC", -1, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_LENGTH);
  EXPECT_EQ(LQF_seek(handle, nullptr, 2, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(Read(handle, READ_CURRENT), "record abc");
  // A null key of length 0 is an empty key.
  EXPECT_EQ(LQF_seek(handle, nullptr, 0, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{Request("ReadFirst$ [] (0)")});
  // A failing "ReadFirst$" is 17 and leaves an empty record.
  ASSERT_EQ(LQF_seek(handle, "ABC", 3, 1), 0);
  double_->failing.insert("ReadFirst$");
  EXPECT_EQ(LQF_seek(handle, "ABC", 3, 1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_EQ(Read(handle, READ_CURRENT), "");
}

TEST_F(ViewTest, SeekLeavesTheBlockBeingRead) {
  int32_t handle = Open();
  double_->blocks = {Block({"first", "second", "third"})};
  double_->records = {{"K", "sought"}};
  ASSERT_EQ(Read(handle, READ_NEXT), "first");
  ASSERT_EQ(LQF_seek(handle, "K", 1, 1), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), "sought");
  EXPECT_EQ(Read(handle, READ_NEXT), "second");
  EXPECT_EQ(Read(handle, READ_NEXT), "third");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{Request("ReadBlock$ (10240)"),
                                                 Request("ReadFirst$ [K] (0)")}));
}

TEST_F(ViewTest, SavedPositionsBringBackTheirRecords) {
  int32_t handle = Open();
  double_->blocks = {Block({"first", "second", "third", "fourth"})};
  double_->records = {{"K", "sought"}};
  ASSERT_EQ(Read(handle, READ_NEXT), "first");
  int32_t first = LQF_getpos(handle);
  EXPECT_NE(first, 0);
  EXPECT_NE(first, -1);
  EXPECT_EQ(LQF_getpos(handle), first);  // the same record: the same copy
  ASSERT_EQ(Read(handle, READ_NEXT), "second");
  int32_t second = LQF_getpos(handle);
  EXPECT_NE(second, first);
  EXPECT_NE(second, -1);
  ASSERT_EQ(Read(handle, READ_NEXT), "third");

  // Back to the first record; the reading goes on where it stood.
  EXPECT_EQ(LQF_setpos(handle, first), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), "first");
  EXPECT_EQ(LQF_getpos(handle), first);  // restored: no new copy
  EXPECT_EQ(LQF_setpos(handle, first), 0);
  EXPECT_EQ(LQF_setpos(handle, second), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), "second");
  EXPECT_EQ(Read(handle, READ_NEXT), "fourth");
  int32_t fourth = LQF_getpos(handle);
  EXPECT_NE(fourth, first);
  EXPECT_NE(fourth, second);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{Request("ReadBlock$ (10240)")});

  // Values that name no copy of this handle are refused; nothing changes.
  for (int32_t position : {0, -1, fourth + 1, 0x7FFFFFFF, INT32_MIN}) {
    SCOPED_TRACE(position);
    EXPECT_EQ(LQF_setpos(handle, position), -1);
    EXPECT_EQ(Read(handle, READ_CURRENT), "fourth");
  }

  // The empty record after a failed seek is a record of its own.
  ASSERT_EQ(LQF_seek(handle, "NONE", 4, 1), -1);
  int32_t empty = LQF_getpos(handle);
  EXPECT_NE(empty, fourth);
  EXPECT_EQ(LQF_setpos(handle, fourth), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), "fourth");
  EXPECT_EQ(LQF_setpos(handle, empty), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), "");
  // A seek's record is saved and restored like any other, cut to 8192 bytes.
  double_->records["LONG"] = Pattern(9000);
  ASSERT_EQ(LQF_seek(handle, "LONG", 4, 1), 0);
  int32_t sought = LQF_getpos(handle);
  EXPECT_EQ(LQF_setpos(handle, first), 0);
  EXPECT_EQ(LQF_setpos(handle, sought), 0);
  EXPECT_EQ(Read(handle, READ_CURRENT), Pattern(8192));
}

TEST_F(ViewTest, PositionsBelongToTheirHandle) {
  int32_t one = Open("@ONE");
  int32_t two = Open("@TWO");
  double_->blocks = {Block({"one a", "one b"}), Block({"two a"})};
  ASSERT_EQ(Read(one, READ_NEXT), "one a");
  int32_t onePosition = LQF_getpos(one);
  ASSERT_EQ(Read(one, READ_NEXT), "one b");
  ASSERT_EQ(LQF_getpos(one), onePosition + 1);
  ASSERT_EQ(Read(two, READ_NEXT), "two a");
  int32_t twoPosition = LQF_getpos(two);
  // The second handle has made one copy: the first handle's second value
  // names nothing there.
  EXPECT_EQ(LQF_setpos(two, onePosition + 1), -1);
  EXPECT_EQ(Read(two, READ_CURRENT), "two a");
  EXPECT_EQ(LQF_setpos(one, onePosition), 0);
  EXPECT_EQ(Read(one, READ_CURRENT), "one a");
  EXPECT_EQ(LQF_setpos(two, twoPosition), 0);
  EXPECT_EQ(Read(two, READ_CURRENT), "two a");
}

TEST_F(ViewTest, DictionaryEntries) {
  int32_t handle = Open();
  double_->dictionary = {{1, "first entry"}, {2, ""}, {7, "seven"}};
  struct Case {
    int32_t n;
    int32_t size;
    int32_t result;  // -1: failed with `error`
    int32_t error;
    bool asks;  // "GetFakeDictEntry$" is sent
  };
  const Case cases[] = {
      {0, 32, 1, 0, false},
      {-1, 32, -1, LQF_ERR_KEY, false},
      {1, 32, 11, 0, true},
      {1, 11, 11, 0, true},
      {1, 5, 5, 0, true},  // longer than the buffer: the buffer is filled
      {1, 0, 0, 0, true},
      {1, -4, 0, 0, true},
      {7, 32, 5, 0, true},
      {2, 32, -1, LQF_ERR_KEY, true},  // an empty text
      {3, 32, -1, LQF_ERR_KEY, true},  // no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " into " + std::to_string(c.size));
    std::string buffer(40, '#');
    int32_t result = LQF_dict(handle, c.n, buffer.data(), c.size);
    EXPECT_EQ(result, c.result);
    if (result == -1) {
      EXPECT_EQ(LQF_geterrno(), c.error);
    }
    if (result > 0 && c.n > 0) {
      EXPECT_EQ(buffer.substr(0, static_cast<size_t>(result)),
                double_->dictionary[c.n].substr(0, static_cast<size_t>(result)));
    }
    // Not a byte beyond what the call reports.
    size_t written = result > 0 && c.n > 0 ? static_cast<size_t>(result) : 0;
    EXPECT_EQ(buffer.substr(written), std::string(40 - written, '#'));
    std::vector<std::string> expected;
    if (c.asks) expected.push_back(Request("GetFakeDictEntry$ (" + std::to_string(c.n) + ")"));
    EXPECT_EQ(TakeLog(), expected);
  }
  double_->failing.insert("GetFakeDictEntry$");
  EXPECT_EQ(LQF_dict(handle, 1, nullptr, 0), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_KEY);
}

TEST_F(ViewTest, ViewsCannotBeChanged) {
  int32_t handle = Open();
  const char data[] = "data";
  const char key[] = "key";
  EXPECT_EQ(LQF_write(handle, data, 4, key, 3), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_EQ(LQF_insert(handle, data, 4, key, 3), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_EQ(LQF_update(handle, data, 4, key, -1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_EQ(LQF_remove(handle, key, 3), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_EQ(LQF_remove(handle, nullptr, -1), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_FUNCTION);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ViewTest, CloseDropsTheObjectAndFreesTheView) {
  int32_t handle = Open();
  int32_t object = object_;
  int32_t other = Open("@OTHER");
  int32_t otherObject = object_;
  double_->blocks = {Block({"first", "second", "third"})};
  double_->records = {{"K", "sought"}};
  // Saved copies and a block half read: all of it is freed by the close.
  ASSERT_EQ(Read(handle, READ_NEXT), "first");
  ASSERT_NE(LQF_getpos(handle), -1);
  ASSERT_EQ(LQF_seek(handle, "K", 1, 1), 0);
  ASSERT_NE(LQF_getpos(handle), -1);
  TakeLog();
  EXPECT_EQ(LQF_close(handle), 0);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"12 #" + std::to_string(object)});
  EXPECT_EQ(LQF_close(handle), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
  EXPECT_EQ(Read(handle, READ_CURRENT), "error 2");
  EXPECT_TRUE(TakeLog().empty());
  // The other view is untouched.
  EXPECT_EQ(LQF_seek(other, "K", 1, 1), 0);
  EXPECT_EQ(Read(other, READ_CURRENT), "sought");
  EXPECT_EQ(LQF_close(other), 0);
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"3 #" + std::to_string(otherObject) + " ReadFirst$ [K] (0)",
                                      "12 #" + std::to_string(otherObject)}));
}

TEST_F(ViewTest, FailedRequestsLeaveTheInterpreterToOtherThreads) {
  int32_t handle = Open();
  double_->failing = {"ReadBlock$", "ReadFirst$", "GetFakeDictEntry$"};
  EXPECT_EQ(Read(handle, READ_NEXT), "error 17");
  EXPECT_EQ(LQF_seek(handle, "K", 1, 1), -1);
  EXPECT_EQ(LQF_dict(handle, 1, nullptr, 0), -1);
  double_->failing = {"Open"};
  EXPECT_EQ(LQF_open("@V"), -1);
  double_->failing.clear();
  // Another thread gets through to the interpreter (it would wait for ever
  // for a lock left held here).
  int32_t opened = -1;
  std::thread([&] {
    opened = LQF_open("@V");
    if (opened != -1) LQF_close(opened);
  }).join();
  EXPECT_NE(opened, -1);
  EXPECT_EQ(double_->overlaps.load(), 0);
}

TEST_F(ViewTest, ThreadsUsingViewsEnterTheInterpreterOneAtATime) {
  // Opens and closes run without any handle held, so only the interpreter
  // lock keeps their requests apart.
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  for (int i = 0; i < kThreads * kRounds; ++i) double_->blocks.push_back(Block({"r"}));
  std::barrier start(kThreads);
  std::vector<int> reads(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        int32_t handle = LQF_open(("@V" + std::to_string(i)).c_str());
        if (handle == -1) continue;
        char record[4];
        if (LQF_read(handle, record, 4, READ_NEXT) == 1) ++reads[static_cast<size_t>(i)];
        LQF_dict(handle, 1, record, 4);  // no such entry: 3, after a request
        LQF_close(handle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(reads[static_cast<size_t>(i)], kRounds);
  EXPECT_EQ(double_->overlaps.load(), 0);
  // Every request of every round arrived: 6 to open, 2 to use, 1 to close.
  EXPECT_EQ(TakeLog().size(), static_cast<size_t>(kThreads * kRounds * 9));
}

// --- Tests in a process of their own: nothing loaded yet -------------------

constexpr const char* kFreshProcessVariable = "LQF_VIEW_FRESH_PROCESS";
constexpr const char* kRootVariable = "LQF_VIEW_ROOT";

// The variable of the loader's search path, and its value with `folder` first.
#if defined(_WIN32)
constexpr const char* kSearchPathVariable = "PATH";
#else
constexpr const char* kSearchPathVariable = "LD_LIBRARY_PATH";
#endif

std::string SearchPathFirst(const std::string& folder) {
  std::string entry = std::string(kSearchPathVariable) + "=" + folder;
  if (OS_WINDOWS_NAMES) {
    // Windows programs find the system's own libraries there too.
    if (const char* path = std::getenv(kSearchPathVariable)) entry += std::string(";") + path;
  }
  return entry;
}

// Runs ViewFreshProcess.<test> in a new run of this program with the given
// variables added to the environment; true when it ran and passed. The child
// writes a mark file when it passes, so a test that did not run fails too.
bool PassesInFreshProcess(const std::string& test, const std::vector<std::string>& variables) {
  TempDir dir;
  std::string mark = dir.File("passed");
  ChildOptions options;
  options.environment = {kSearchPathVariable, std::string(kFreshProcessVariable) + "=" + mark};
  options.environment.insert(options.environment.end(), variables.begin(), variables.end());
  ChildProcess child = ChildProcess::Program({"--gtest_filter=ViewFreshProcess." + test}, options);
  return child.Succeeded() && fs::exists(mark);
}

class ViewFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kFreshProcessVariable) == nullptr)
      GTEST_SKIP() << "runs in a process of its own, started by ViewLoading";
  }
  void TearDown() override {
    if (!IsSkipped() && !HasFailure())
      std::ofstream(std::getenv(kFreshProcessVariable)) << "passed";
  }
};

TEST_F(ViewFreshProcess, LoadsByNameThroughTheSearchPathOnce) {
  // Started with the search path naming the double's folder; no file in the
  // root directory.
  ASSERT_FALSE(fs::exists(std::string("/") + TZR_LIBRARY_FILE));
  ASSERT_FALSE(IsLoaded(TZR_TEST_DOUBLE_PATH));
  int32_t first = LQF_open("@CUSTOMERS");
  ASSERT_NE(first, -1);
  DoubleState* state = LoadedDouble(TZR_TEST_DOUBLE_PATH);
  ASSERT_NE(state, nullptr);
  std::string object = "#" + std::to_string(state->lastObject);
  EXPECT_EQ(state->log, (std::vector<std::string>{"TzrInitializeViews", kPrefix, kParamIZ, kParamXF,
                                                  kCreate, "1 " + object + " Version",
                                                  "3 " + object + " Open [CUSTOMERS]"}));
  state->log.clear();
  int32_t second = LQF_open("@ORDERS");
  ASSERT_NE(second, -1);
  object = "#" + std::to_string(state->lastObject);
  EXPECT_EQ(state->log, (std::vector<std::string>{kPrefix, kParamIZ, kParamXF, kCreate,
                                                  "1 " + object + " Version",
                                                  "3 " + object + " Open [ORDERS]"}));
  EXPECT_EQ(state->initializeCalls, 1);
  EXPECT_EQ(state->unInitializeCalls, 0);
  EXPECT_EQ(LQF_close(first), 0);
  EXPECT_EQ(LQF_close(second), 0);
}

TEST_F(ViewFreshProcess, TriesTheRootDirectoryFirst) {
  // The double's folder is on the search path as well; the copy in the
  // "root directory" is found first and the search path is never asked.
  std::string root = std::getenv(kRootVariable);
  std::string rooted = root + "/" + TZR_LIBRARY_FILE;
  View_SetLibraryDirectory(root.c_str());
  int32_t handle = LQF_open("@CUSTOMERS");
  ASSERT_NE(handle, -1);
  EXPECT_TRUE(IsLoaded(rooted));
  EXPECT_FALSE(IsLoaded(TZR_TEST_DOUBLE_PATH));
  DoubleState* state = LoadedDouble(rooted);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->initializeCalls, 1);
  EXPECT_EQ(LQF_close(handle), 0);
}

TEST_F(ViewFreshProcess, ALibraryThatCannotBeBoundIsTriedAgainAtTheNextOpen) {
  // Nothing on the search path. No library at all: -1, no error number.
  TempDir empty;
  View_SetLibraryDirectory(empty.path.string().c_str());
  SetLastError();
  EXPECT_EQ(LQF_open("@CUSTOMERS"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
  // A library without TzrUnInitialize: released, -1, no error number, and
  // nothing of it called.
  View_SetLibraryDirectory(DoubleDirectory(TZR_TEST_DOUBLE_INCOMPLETE_PATH).c_str());
  EXPECT_EQ(LQF_open("@CUSTOMERS"), -1);
  EXPECT_EQ(LQF_geterrno(), LQF_ERR_HANDLE);
  // The next open loads again, and finds the complete library.
  View_SetLibraryDirectory(DoubleDirectory(TZR_TEST_DOUBLE_PATH).c_str());
  int32_t handle = LQF_open("@CUSTOMERS");
  ASSERT_NE(handle, -1);
  DoubleState* state = LoadedDouble(TZR_TEST_DOUBLE_PATH);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->initializeCalls, 1);
  EXPECT_EQ(state->log.front(), "TzrInitializeViews");
  EXPECT_EQ(LQF_close(handle), 0);
  // The incomplete library was never initialised or asked anything.
  if (DoubleState* incomplete = LoadedDouble(TZR_TEST_DOUBLE_INCOMPLETE_PATH)) {
    EXPECT_EQ(incomplete->initializeCalls, 0);
    EXPECT_TRUE(incomplete->log.empty());
  }
}

TEST_F(ViewFreshProcess, TwoThreadsOpenTheirFirstViewsAtOnce) {
  // Started with the search path naming the double's folder.
  constexpr int kThreads = 4;
  std::barrier start(kThreads);
  std::vector<int32_t> handles(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      handles[static_cast<size_t>(i)] = LQF_open(("@VIEW" + std::to_string(i)).c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  DoubleState* state = LoadedDouble(TZR_TEST_DOUBLE_PATH);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->initializeCalls, 1);
  EXPECT_EQ(state->log.front(), "TzrInitializeViews");
  EXPECT_EQ(state->overlaps.load(), 0);
  for (int32_t handle : handles) {
    EXPECT_NE(handle, -1);
    EXPECT_EQ(LQF_close(handle), 0);
  }
}

TEST(ViewLoading, EachCaseInAProcessOfItsOwn) {
  std::string searchPath = SearchPathFirst(DoubleDirectory(TZR_TEST_DOUBLE_PATH));
  EXPECT_TRUE(PassesInFreshProcess("LoadsByNameThroughTheSearchPathOnce", {searchPath}));
  EXPECT_TRUE(PassesInFreshProcess("TwoThreadsOpenTheirFirstViewsAtOnce", {searchPath}));
  EXPECT_TRUE(PassesInFreshProcess("ALibraryThatCannotBeBoundIsTriedAgainAtTheNextOpen", {}));
  // A copy of the double in a folder that stands for the root directory.
  TempDir root;
  fs::copy_file(TZR_TEST_DOUBLE_PATH, root.File(TZR_LIBRARY_FILE));
  EXPECT_TRUE(
      PassesInFreshProcess("TriesTheRootDirectoryFirst",
                           {searchPath, std::string(kRootVariable) + "=" + root.path.string()}));
}

}  // namespace
