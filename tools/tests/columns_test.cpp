// columns_test.cpp - field names kept in the file: lqf load and lqf create
// keep them in a dictionary record of the tool's own, and dump and get name
// their columns with them (one CSV column per field) unless --fields says
// otherwise; other dictionary records and the protection entry are left as
// they were, and lqf check finds the file sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

// As distro-info-data's ubuntu.csv: more columns than one key, a short row.
const std::string kReleases =
    "version,codename,series,created,release\n"
    "6.06 LTS,Dapper Drake,dapper,2005-10-12,2006-06-01\n"
    "24.04 LTS,Noble Numbat,noble,2023-10-26\n";

const std::string kNamedCsv =
    "series,version,codename,created,release\n"
    "dapper,6.06 LTS,Dapper Drake,2005-10-12,2006-06-01\n"
    "noble,24.04 LTS,Noble Numbat,2023-10-26,\n";

ToolRun RunOk(const std::vector<std::string>& args, const std::string& input = "") {
  ToolRun run = RunTool(args, input);
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  return run;
}

std::string Releases(const TempDir& dir, const std::string& name = "releases.lqf") {
  const std::string path = dir.File(name);
  RunOk({"create", path, "--key-area", "8"});
  RunOk({"load", path, "-", "--format", "csv", "--key-column", "series"}, kReleases);
  return path;
}

TEST(Columns, LoadedNamesNameTheColumnsOfDumpAndGet) {
  TempDir dir;
  const std::string path = Releases(dir);
  // One column per field, no separator bytes inside a column.
  EXPECT_EQ(RunOk({"dump", path, "--format", "csv"}).out, kNamedCsv);
  EXPECT_EQ(RunOk({"get", path, "noble", "--format", "csv"}).out,
            "series,version,codename,created,release\nnoble,24.04 LTS,Noble Numbat,2023-10-26,\n");
  const std::string text = RunOk({"get", path, "dapper"}).out;
  EXPECT_NE(text.find("  codename: \"Dapper Drake\"\n  created: \"2005-10-12\"\n"),
            std::string::npos)
      << text;
  // --fields still wins; jsonl stays key and data (what load takes back).
  EXPECT_EQ(RunOk({"dump", path, "--format", "csv", "--fields", "v,c,made,out", "--key-column", "s",
                   "--limit", "1"})
                .out,
            "s,v,c,made,out\ndapper,6.06 LTS,Dapper Drake,2005-10-12,2006-06-01\n");
  EXPECT_EQ(RunOk({"dump", path, "--limit", "1"}).out.substr(0, 17), "{\"key\":\"dapper\",\"");
  // The file is sound, and info shows the names.
  RunOk({"check", path});
  EXPECT_NE(RunOk({"info", path}).out.find("series, version, codename, created, release"),
            std::string::npos);
  // The named CSV goes back in without --key-column, into a file made with
  // the names, and comes out the same.
  const std::string copy = dir.File("copy.lqf");
  RunOk({"create", copy, "--key-area", "8", "--key-column", "series", "--fields",
         "version,codename,created,release"});
  RunOk({"load", copy, "-", "--format", "csv"}, kNamedCsv);
  EXPECT_EQ(RunOk({"dump", copy, "--format", "csv"}).out,
            "series,version,codename,created,release\n"
            "dapper,6.06 LTS,Dapper Drake,2005-10-12,2006-06-01\n"
            "noble,24.04 LTS,Noble Numbat,2023-10-26,\n");
}

// The record goes after the chain's other records (never record 0), and a
// later load with other names rewrites it in its place.
TEST(Columns, TheNamesRecordLeavesOtherDictionaryRecordsAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // dictionary records written first (lqf dict add)
    std::string listing;              // lqf dict after two loads
  };
  const std::string ours = "hex 0a6c71662e6669656c6473";  // [10]"lqf.fields"
  const Case cases[] = {
      {"no_dictionary", {}, "record 0: 0 bytes: \"\"\nrecord 1: "},
      {"runtime_record_0", {"RUNTIME"}, "record 0: 7 bytes: \"RUNTIME\"\nrecord 1: "},
      {"two_before",
       {"R0", "R1"},
       "record 0: 2 bytes: \"R0\"\nrecord 1: 2 bytes: \"R1\"\nrecord 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("f.lqf");
    RunOk({"create", path, "--key-area", "8"});
    for (const std::string& data : c.before) RunOk({"dict", "add", path, data});
    RunOk({"load", path, "-", "--format", "csv", "--key-column", "series"}, kReleases);
    RunOk({"load", path, "-", "--format", "csv", "--replace", "--key-column", "series", "--fields",
           "version,codename"},
          kReleases);
    const std::string listing = RunOk({"dict", path}).out;
    EXPECT_EQ(listing.substr(0, c.listing.size()), c.listing);
    EXPECT_NE(listing.find(c.listing + "35 bytes: " + ours), std::string::npos) << listing;
    EXPECT_EQ(listing.find("record " + std::to_string(c.before.size() + 2)), std::string::npos)
        << listing;
    EXPECT_EQ(RunOk({"dump", path, "--format", "csv", "--limit", "1"}).out,
              "series,version,codename\ndapper,6.06 LTS,Dapper Drake\n");
    RunOk({"check", path});
  }
}

// The open's protection check passes over the names record: a protected
// file with names still demands its password.
TEST(Columns, ProtectionIsFoundPastTheNamesRecord) {
  TempDir dir;
  const std::string path = Releases(dir);
  RunOk({"protect", path, "--kind", "0", "--password-stdin"}, "Secret7\n");
  ToolRun refused = RunTool({"get", path, "noble"});
  EXPECT_TRUE(refused.ExitedWith(1)) << Describe(refused);
  EXPECT_NE(refused.err.find("error 31"), std::string::npos) << Describe(refused);
  RunOk({"unprotect", path, "--password-stdin"}, "Secret7\n");
  EXPECT_EQ(RunOk({"dump", path, "--format", "csv"}).out, kNamedCsv);
}

TEST(Columns, NamesThatCannotBeKeptAreRefusedBeforeAnythingIsMade) {
  TempDir dir;
  const std::string path = dir.File("long.lqf");
  ToolRun run = RunTool({"create", path, "--fields", "a," + std::string(256, 'n')});
  EXPECT_TRUE(run.ExitedWith(2)) << Describe(run);
  EXPECT_NE(run.err.find("longer than 255 bytes"), std::string::npos) << Describe(run);
  EXPECT_TRUE(RunTool({"info", path}).ExitedWith(1));
}

}  // namespace
