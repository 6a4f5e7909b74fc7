// encoding_test.cpp - --encoding: how the record text of put, get, load and
// dump stands for bytes (latin-1 by default, utf-8, cp1252), and the words of
// a character an encoding cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

struct Case {
  const char* name;
  const char* encoding;
  std::string text;    // the data, as typed (UTF-8)
  std::string stored;  // the bytes stored, as a latin-1 jsonl string; empty: refused
};

const Case kCases[] = {
    {"latin1_default", nullptr, "\xC3\x86r\xC3\xB8", "\\u00c6r\\u00f8"},
    {"latin1_no_euro", "latin-1", "5 \xE2\x82\xAC", ""},
    {"cp1252_euro", "cp1252", "5 \xE2\x82\xAC \xC3\x86", "5 \\u0080 \\u00c6"},
    {"cp1252_no_greek", "cp1252", "\xCE\x95", ""},
    {"utf8_greek", "utf-8", "\xCE\x95\xCE\xBB", "\\u00ce\\u0095\\u00ce\\u00bb"},
};

std::vector<std::string> WithEncoding(std::vector<std::string> args, const char* encoding) {
  if (encoding != nullptr) args.insert(args.end(), {"--encoding", encoding});
  return args;
}

TEST(Encoding, TextStandsForTheEncodingsBytes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("e.lqf");
    ASSERT_TRUE(RunTool({"create", path, "--key-area", "4"}).ExitedWith(0));
    const ToolRun put = RunTool(WithEncoding({"put", path, "K", c.text}, c.encoding));
    const ToolRun load = RunTool(WithEncoding({"load", path, "-", "--format", "csv"}, c.encoding),
                                 "key,data\nL," + c.text + "\n");
    const ToolRun bytes = RunTool({"dump", path});
    if (c.stored.empty()) {
      const std::string words = std::string("that ") + (c.encoding ? c.encoding : "latin-1") +
                                " cannot hold; choose another with --encoding";
      EXPECT_TRUE(put.ExitedWith(2)) << Describe(put);
      EXPECT_NE(put.err.find("DATA: \"" + c.text + "\" has a character"), std::string::npos)
          << Describe(put);
      EXPECT_NE(put.err.find(words), std::string::npos) << Describe(put);
      EXPECT_TRUE(load.ExitedWith(2)) << Describe(load);
      EXPECT_NE(load.err.find("line 2: data: \"" + c.text + "\""), std::string::npos)
          << Describe(load);
      EXPECT_EQ(bytes.out, "");
      continue;
    }
    ASSERT_TRUE(put.ExitedWith(0)) << Describe(put);
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    EXPECT_EQ(bytes.out, "{\"key\":\"K\",\"data\":\"" + c.stored +
                             "\"}\n{\"key\":\"L\",\"data\":\"" + c.stored + "\"}\n");
    // The same encoding gives the text back, in get's words and in CSV.
    const ToolRun get = RunTool(WithEncoding({"get", path, "K"}, c.encoding));
    EXPECT_NE(get.out.find("data: \"" + c.text + "\""), std::string::npos) << Describe(get);
    const ToolRun csv = RunTool(WithEncoding({"dump", path, "--format", "csv"}, c.encoding));
    EXPECT_EQ(csv.out, "key,data\nK," + c.text + "\nL," + c.text + "\n") << Describe(csv);
  }
}

// Bytes that are not UTF-8 are refused by a utf-8 dump, not written as they are.
TEST(Encoding, Utf8DumpRefusesBytesThatAreNotUtf8) {
  TempDir dir;
  const std::string path = dir.File("e.lqf");
  ASSERT_TRUE(RunTool({"create", path, "--key-area", "4"}).ExitedWith(0));
  ASSERT_TRUE(RunTool({"put", path, "K", "\xC3\x86"}).ExitedWith(0));  // one byte 0xC6
  const ToolRun dump = RunTool({"dump", path, "--encoding", "utf-8"});
  EXPECT_TRUE(dump.ExitedWith(1)) << Describe(dump);
  EXPECT_NE(dump.err.find("are not utf-8 text; choose another with --encoding"), std::string::npos)
      << Describe(dump);
}

}  // namespace
