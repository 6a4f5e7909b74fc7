// data_test.cpp - the tool with ordinary data: CSV and JSON of named columns
// in and out, a byte-order mark, the format taken from a file's name, loads
// that store all or nothing, the key a duplicate clashed on, a file's layout
// as JSON and as a create command, dumps that make their file anew, ranges
// of a key, records that share a value, lock waits with a time limit, the
// system's reason for a failed open, and consistent copies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

// Options for create. With id as the key column, the CSV's other columns become fields 1 name, 2
// city and 3 email. So key 0 is the key area, key 1 is the e-mail, folded to upper case and
// unique, and key 2 is the city. The clash tests rely on this numbering when they look for "key 1"
// in a message.
const std::vector<std::string> kCustomerKeys = {"--key-area", "8",
                                                "--key",      "field=key,length=8",
                                                "--key",      "field=3,length=40,upper,unique",
                                                "--key",      "field=2,length=20"};

// Makes an empty customer file in the test's own directory and returns its path. The check is
// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value; after a
// failure the test goes on with a path that may not exist.
std::string Customers(const TempDir& dir, const std::string& name = "customers.lqf") {
  const std::string path = dir.File(name);
  std::vector<std::string> args = {"create", path};
  args.insert(args.end(), kCustomerKeys.begin(), kCustomerKeys.end());
  ToolRun run = RunTool(args);
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  return path;
}

// A CSV as spreadsheets write it: a byte-order mark, CRLF, quoted commas.
const std::string kCsv =
    "\xEF\xBB\xBFid,name,city,email\r\n"
    "C1,Ada Lovelace,London,ada@example.org\r\n"
    "C2,Alan Turing,\"Wilmslow, Cheshire\",alan@example.org\r\n"
    "C3,Grace Hopper,Arlington,grace@example.org\r\n";

// The records of kCsv as a dump writes them: no byte-order mark, bare line feeds, and quotes kept
// around the city because it holds a comma.
const std::string kNamedDump =
    "id,name,city,email\n"
    "C1,Ada Lovelace,London,ada@example.org\n"
    "C2,Alan Turing,\"Wilmslow, Cheshire\",alan@example.org\n"
    "C3,Grace Hopper,Arlington,grace@example.org\n";

// Returns the whole of the tool's standard output, so callers compare complete dumps, order
// included. A file without records gives an empty string. As in Customers, a failed run is noted
// but doesn't stop the test.
std::string Dump(const std::string& path, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"dump", path};
  args.insert(args.end(), more.begin(), more.end());
  ToolRun run = RunTool(args);
  EXPECT_TRUE(run.ExitedWith(0)) << Describe(run);
  return run.out;
}

TEST(Data, NamedColumnsInAndOut) {
  TempDir dir;
  const std::string input = dir.File("customers.csv");  // csv by its name
  WriteFile(input, kCsv);
  const std::string path = Customers(dir);
  ToolRun load = RunTool({"load", path, input, "--key-column", "id"});
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  // The column names come from the command line: --fields names fields 1 to 3 by position and
  // --key-column names the key. The dump further down gives the names mail and who to fields that
  // were loaded from columns email and name.
  EXPECT_EQ(Dump(path, {"--format", "csv", "--fields", "name,city,email", "--key-column", "id"}),
            kNamedDump);
  // Fields picked and ordered by name; the output's format from its name.
  const std::string other = dir.File("other.lqf");
  // Only a key area here, so none of the customer keys stands in the way of records that have
  // their fields in another order.
  ASSERT_TRUE(RunTool({"create", other, "--key-area", "4"}).ExitedWith(0));
  // The order in --fields decides where a value is stored, not the order in the CSV: email becomes
  // field 1 and name field 2. The city is named nowhere and is left out.
  ToolRun picked = RunTool({"load", other, input, "--key-column", "id", "--fields", "email,name"});
  ASSERT_TRUE(picked.ExitedWith(0)) << Describe(picked);
  const std::string out = dir.File("out.jsonl");
  ToolRun dump = RunTool({"dump", other, "-o", out, "--fields", "mail,who"});
  ASSERT_TRUE(dump.ExitedWith(0)) << Describe(dump);
  // Only the first record is compared, cut at its line feed. It shows the swapped order (mail
  // before who) and that a .jsonl name is enough to get JSON lines without --format.
  EXPECT_EQ(ReadFile(out).substr(0, ReadFile(out).find('\n')),
            R"({"key":"C1","mail":"ada@example.org","who":"Ada Lovelace"})");
  // JSON objects of named members, numbers taken as their text.
  const std::string third = Customers(dir, "third.lqf");
  // Standard input has no file name to take a format from, and no --format is given, so this is
  // read as JSON lines. The mark before the brace must be skipped, and the number 7 must arrive as
  // the key text "7".
  ToolRun json = RunTool({"load", third, "-", "--key-column", "id"},
                         "\xEF\xBB\xBF{\"id\":7,\"name\":\"Ada\",\"city\":\"London\","
                         "\"email\":\"a@x\"}\n");
  ASSERT_TRUE(json.ExitedWith(0)) << Describe(json);
  EXPECT_EQ(Dump(third, {"--fields", "name,city,email"}),
            R"({"key":"7","name":"Ada","city":"London","email":"a@x"})"
            "\n");
}

TEST(Data, NamedColumnsThatDoNotFitAreRefused) {
  TempDir dir;
  const std::string path = Customers(dir);
  // One refused load: args follow "load path -", input goes to standard input, and message is a
  // piece of the expected error output.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {{"--format", "csv", "--key-column", "code"},
       "id,name\nC1,Ada\n",
       "line 1: no column \"code\" (--key-column); the columns are id, name"},
      {{"--format", "csv", "--key-column", "id", "--fields", "name,town"},
       "id,name\nC1,Ada\n",
       "no column \"town\" (--fields)"},
      {{"--format", "csv", "--fields", "name"},
       "id,name\nC1,Ada\n",
       "--fields: name the key's column with --key-column too"},
      {{"--format", "csv"}, "id,name\nC1,Ada\n", "or name the key's column with --key-column"},
      {{"--format", "csv"},
       "\xEF\xBB"
       "key,data\n",
       "neither a byte-order mark"},
  };
  // The cases share one file, which works only because none of them may store a record. Each must
  // end with exit code 2, the code these tests expect when the options or the input's form are
  // wrong.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"load", path, "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunTool(args, c.input);
    EXPECT_TRUE(run.ExitedWith(2)) << c.message << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
  // One look after the loop covers the five cases, as a record stored by any of them would still
  // be here.
  EXPECT_EQ(Dump(path), "");
  // A record with more fields than names is not cut short in a dump.
  ASSERT_TRUE(
      RunTool({"put", path, "C1", "--field", "a", "--field", "b", "--field", "c"}).ExitedWith(0));
  // C1 holds a, b and c while only two names are given, so the dump has to fail instead of leaving
  // out c.
  ToolRun cut = RunTool({"dump", path, "--fields", "name,city"});
  EXPECT_TRUE(cut.ExitedWith(1)) << Describe(cut);
  EXPECT_NE(cut.err.find("has 3 fields and 2 names"), std::string::npos) << Describe(cut);
}

// A duplicate names the unique key it clashed on, the value, and the record
// that holds it; --all-or-nothing leaves the file as it was on any error.
TEST(Data, AllOrNothingAndTheKeyThatClashed) {
  TempDir dir;
  const std::string path = Customers(dir);
  const std::string input = dir.File("first.csv");
  WriteFile(input, kCsv);
  ASSERT_TRUE(RunTool({"load", path, input, "--key-column", "id"}).ExitedWith(0));
  // The state each failed load must bring back. The cases below run one after another on this same
  // file, so a change left behind by one would also show in the next.
  const std::string before = Dump(path);

  // One load that fails after it has already changed something; message is looked for in the error
  // output, and name labels a failure.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate e-mail",
       {},
       "id,name,city,email\nC4,Edsger,Nuenen,ewd@example.org\nC5,Ada again,Paris,"
       "ADA@example.org\n",
       "line 3: storing the record with key \"C5\": error 26 (Duplicate key not allowed): key 1 "
       "value \"ADA@example.org\" is held by the record with key \"C1\""},
      {"replaced, then a bad line",
       {"--replace"},
       "id,name,city,email\nC1,Changed,Oslo,ada@example.org\nC6,Barbara,Boston,b@x.org,more\n",
       "line 3: 5 columns, the first line names 4"},
      {"replaced, then a duplicate",
       {"--replace"},
       "id,name,city,email\nC2,Changed,Oslo,alan@example.org\nC7,X,Y,grace@example.org\n",
       "key 1 value \"grace@example.org\" is held by the record with key \"C3\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"load", path,           "-",  "--format",
                                     "csv",  "--key-column", "id", "--all-or-nothing"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun run = RunTool(args, c.input);
    // Only failure is asked for, not a certain exit code, since the cases fail for different
    // reasons: a malformed line in one, a clash with a stored record in the others.
    EXPECT_FALSE(run.ExitedWith(0)) << c.name << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << "\n" << Describe(run);
    EXPECT_NE(run.err.find("nothing was loaded: " + path + " is as it was"), std::string::npos)
        << c.name << "\n"
        << Describe(run);
    // Comparing dumps checks the records and their order, not the file's bytes, which may differ
    // after changes have been undone. The check command after the loop looks at the file itself.
    EXPECT_EQ(Dump(path), before) << c.name;
  }
  ToolRun check = RunTool({"check", path});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);

  // With duplicates on key 0, the very records loaded are taken out again.
  const std::string dups = dir.File("dups.lqf");
  // Key 0 allows duplicates, so a key value no longer tells one record from another; the unique
  // key 1 on field 1 is there to make a later line fail.
  ASSERT_TRUE(RunTool({"create", dups, "--key-area", "4", "--key", "field=key,length=4,dups",
                       "--key", "field=1,length=5,unique"})
                  .ExitedWith(0));
  ASSERT_TRUE(RunTool({"load", dups},
                      "{\"key\":\"A\",\"data\":\"x1\"}\n"
                      "{\"key\":\"A\",\"data\":\"x2\"}\n")
                  .ExitedWith(0));
  const std::string dupsBefore = Dump(dups);
  // x3, x4 and x5 go in, then C clashes because x1 is already stored under A. Four records now
  // have the key A, and the undo must remove x3 and x5 but keep x1 and x2. Deleting by key value
  // could take out the wrong ones, which the comparison of dumps would show.
  ToolRun dupsLoad = RunTool({"load", dups, "--all-or-nothing"},
                             "{\"key\":\"A\",\"data\":\"x3\"}\n{\"key\":\"B\",\"data\":\"x4\"}\n"
                             "{\"key\":\"A\",\"data\":\"x5\"}\n{\"key\":\"C\",\"data\":\"x1\"}\n");
  EXPECT_TRUE(dupsLoad.ExitedWith(1)) << Describe(dupsLoad);
  EXPECT_EQ(Dump(dups), dupsBefore);
  EXPECT_TRUE(RunTool({"check", dups}).ExitedWith(0));

  // Records of an indexed file cannot be taken out again: refused at once.
  const std::string numbered = dir.File("numbered.idx");
  ASSERT_TRUE(RunTool({"create", numbered, "--indexed", "--record-length", "8"}).ExitedWith(0));
  ToolRun indexed =
      RunTool({"load", numbered, "-", "--all-or-nothing"}, "{\"key\":\"0\",\"data\":\"a\"}\n");
  // The record itself would fit: 0 is the first number of an empty file and one byte goes into
  // eight. The refusal therefore comes from the option, and the empty dump shows that nothing was
  // stored first.
  EXPECT_TRUE(indexed.ExitedWith(2)) << Describe(indexed);
  EXPECT_EQ(Dump(numbered), "");

  // Without it, what came before the error stays, and the message says so.
  ToolRun partial =
      RunTool({"load", path, "-", "--format", "csv", "--key-column", "id"}, cases[0].input);
  // The same input as the first case, now without --all-or-nothing: C4 stays in the file and C5 is
  // refused, hence the count of one.
  EXPECT_NE(partial.err.find("(1 record was stored before it)"), std::string::npos)
      << Describe(partial);
  // put names the clash too.
  ToolRun put =
      RunTool({"put", path, "C9", "--field", "X", "--field", "Y", "--field", "alan@EXAMPLE.org"});
  EXPECT_TRUE(put.ExitedWith(1)) << Describe(put);
  EXPECT_NE(put.err.find("key 1 value \"alan@EXAMPLE.org\" is held by the record with key \"C2\""),
            std::string::npos)
      << Describe(put);
}

// info --json and --as-create describe a layout exactly; a dump written
// --with-layout makes its file anew with load --create.
TEST(Data, LayoutsAsJsonAsCreateAndInDumps) {
  // Option sets for create, chosen to cover different parts of a layout: several keys, fixed and
  // length-coded data with a descending key made of two parts, a separator with compression and
  // duplicates, and an indexed file.
  const std::vector<std::vector<std::string>> layouts = {
      kCustomerKeys,
      {"--fixed", "--max-data", "60", "--length-coded", "--key-area", "6", "--key",
       "field=1,length=10,descending+field=key,length=6"},
      {"--separator", "|", "--compress", "--fixed-width-keys", "--check-bytes", "--block-size",
       "2048", "--key", "field=key,length=16,dups", "--key", "field=2,length=8,accent,unique"},
      {"--indexed", "--record-length", "24"},
  };
  for (const std::vector<std::string>& layout : layouts) {
    TempDir dir;
    const std::string path = dir.File("source.lqf");
    std::vector<std::string> args = {"create", path};
    args.insert(args.end(), layout.begin(), layout.end());
    ASSERT_TRUE(RunTool(args).ExitedWith(0)) << args[2];
    // The kind is read from the first option alone, so a new indexed layout in the list must begin
    // with --indexed.
    const bool indexed = layout[0] == "--indexed";
    // Keyed files get K5 down to K1, so the records arrive against the order of key 0. Indexed
    // files get the numbers 0 to 4 in rising order, because their records must follow each other
    // without gaps.
    for (int n = 1; n <= 5; ++n) {
      std::string key = indexed ? std::to_string(n - 1) : "K" + std::to_string(6 - n);
      const std::string number = std::to_string(n);
      // Three fields give every field key in the layouts (fields 1, 2 and 3) a value, and the
      // number in each value keeps the unique keys from clashing.
      ToolRun put = indexed ? RunTool({"put", path, key, "record " + number})
                            : RunTool({"put", path, key, "--field", "f" + number, "--field",
                                       "g" + number, "--field", "h" + number});
      ASSERT_TRUE(put.ExitedWith(0)) << Describe(put);
    }
    ToolRun info = RunTool({"info", path, "--json"});
    ASSERT_TRUE(info.ExitedWith(0)) << Describe(info);
    const nlohmann::json described = nlohmann::json::parse(info.out);
    EXPECT_EQ(described["records"], 5);
    EXPECT_EQ(described["kind"], indexed ? "indexed" : "keyed");

    // The create command, run on another name, makes the same layout.
    ToolRun asCreate = RunTool({"info", path, "--as-create"});
    ASSERT_TRUE(asCreate.ExitedWith(0)) << Describe(asCreate);
    std::string command = asCreate.out;
    const std::string copy = dir.File("made.lqf");
    // Swaps the source path for the copy's, so that the command makes a second file. If the output
    // didn't hold the path, find would give npos and replace would throw std::out_of_range.
    command.replace(command.find(path), path.size(), copy);
    // The first three characters are the tool's name; the path of the tool under test takes their
    // place, so the shell doesn't have to find it.
    command.replace(0, 3, LQF_TOOL_PATH);
    // The command runs through the shell, so its quoting is tested too, for instance of the
    // separator "|", which unquoted would start a pipe.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const nlohmann::json made = nlohmann::json::parse(RunTool({"info", copy, "--json"}).out);
    // Only the layout member is compared, because the record counts must differ: 5 in the source,
    // 0 in the file just made.
    EXPECT_EQ(made["layout"], described["layout"]) << command;
    EXPECT_EQ(made["records"], 0);

    // A dump with its layout restores into a new file from the dump alone.
    if (indexed) continue;  // indexed files are dumped by number, without a layout line
    const std::string dump = dir.File("full.jsonl");
    ASSERT_TRUE(RunTool({"dump", path, "--with-layout", "-o", dump}).ExitedWith(0));
    const std::string restored = dir.File("restored.lqf");
    // No layout options are given here: --create takes the layout from the line that --with-layout
    // put into the dump.
    ToolRun load = RunTool({"load", restored, dump, "--create"});
    ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
    EXPECT_EQ(Dump(restored), Dump(path));
    nlohmann::json restoredLayout =
        nlohmann::json::parse(RunTool({"info", restored, "--json"}).out);
    nlohmann::json sourceLayout = described;
    // last_auto_number is taken out of both sides, so a restored file may differ in it. The
    // comparison with the file made by the create command above leaves it in.
    for (nlohmann::json* json : {&restoredLayout, &sourceLayout})
      (*json)["layout"].erase("last_auto_number");
    EXPECT_EQ(restoredLayout["layout"], sourceLayout["layout"]);
    EXPECT_TRUE(RunTool({"check", restored}).ExitedWith(0));
    ToolRun again = RunTool({"load", restored, dump, "--create"});
    EXPECT_TRUE(again.ExitedWith(1)) << Describe(again);  // it exists now
  }
  TempDir dir;
  const std::string path = Customers(dir);
  // An all-or-nothing load into a file it makes leaves no file when it fails.
  const std::string dump = dir.File("with-layout.jsonl");
  ASSERT_TRUE(RunTool({"dump", path, "--with-layout", "-o", dump}).ExitedWith(0));
  // The customer file is empty, so these two lines are the dump's only records. The first can be
  // stored; the second repeats C1, and key 0 doesn't allow duplicates. The temporary stream is
  // closed at the end of the statement, so the lines are on disk before the tool reads them.
  std::ofstream(dump, std::ios::app) << "{\"key\":\"C1\",\"data\":\"a\"}\n"
                                     << "{\"key\":\"C1\",\"data\":\"a\"}\n";
  const std::string made = dir.File("made.lqf");
  ToolRun failed = RunTool({"load", made, dump, "--create", "--all-or-nothing"});
  EXPECT_TRUE(failed.ExitedWith(1)) << Describe(failed);
  EXPECT_NE(failed.err.find("the new file " + made + " was removed again"), std::string::npos)
      << Describe(failed);
  EXPECT_FALSE(std::filesystem::exists(made));
  // Without a layout line --create has nothing to make a file from, so input that begins with a
  // record is refused with exit code 2.
  ToolRun noLayout = RunTool({"load", dir.File("new.lqf"), "-", "--create"}, "{\"key\":\"A\"}\n");
  EXPECT_TRUE(noLayout.ExitedWith(2)) << Describe(noLayout);
  EXPECT_NE(noLayout.err.find("this input has none"), std::string::npos) << Describe(noLayout);
  // A layout line whose key 0 is 255 bytes long makes no file.
  const std::string tooLong = dir.File("too-long.lqf");
  // Key 0 joins three parts, 127 + 127 + 1 = 255 bytes, one more than the limit of 254 in the
  // message. No single part is over the limit, so the sum must be checked, and before the file is
  // made.
  ToolRun longKey =
      RunTool({"load", tooLong, "-", "--create"},
              "{\"layout\":{\"kind\":\"keyed\",\"key_area\":127,\"keys\":[\"field=key,length=127+"
              "field=1,length=127+field=2,length=1\"]}}\n");
  EXPECT_TRUE(longKey.ExitedWith(2)) << Describe(longKey);
  EXPECT_NE(longKey.err.find("a key value holds at most 254 bytes"), std::string::npos)
      << Describe(longKey);
  EXPECT_FALSE(std::filesystem::exists(tooLong));
  // CSV and --with-layout don't go together: the tool refuses the pair as a usage error.
  EXPECT_TRUE(RunTool({"dump", path, "--with-layout", "--format", "csv"}).ExitedWith(2));
}

// Picks the keys out of JSON lines in the order they appear. It looks for the eight characters
// that open a record and takes what follows up to the next quote, so it needs "key" as the first
// member and keys without escaped quotes. Text without records gives an empty list.
std::vector<std::string> Keys(const std::string& dump) {
  std::vector<std::string> keys;
  for (size_t at = 0; (at = dump.find("{\"key\":\"", at)) != std::string::npos;) {
    at += 8;
    keys.push_back(dump.substr(at, dump.find('"', at) - at));
  }
  return keys;
}

// Ranges of a key and records that share a value, in both directions, on key
// 0 and on an alternate key that folds to upper case.
TEST(Data, RangesAndRecordsThatShareAValue) {
  TempDir dir;
  const std::string path = dir.File("ranges.lqf");
  ASSERT_TRUE(RunTool({"create", path, "--key-area", "4", "--key", "field=key,length=4", "--key",
                       "field=2,length=10,upper"})
                  .ExitedWith(0));
  std::string input;
  // n % 3 spreads the nine records over three cities: K03, K06 and K09 get city0, K01, K04 and K07
  // get city1, K02, K05 and K08 get city2. The expected lists below follow from this.
  for (int n = 1; n <= 9; ++n) {
    input += "{\"key\":\"K0" + std::to_string(n) + "\",\"fields\":[\"n\",\"city" +
             std::to_string(n % 3) + "\"]}\n";
  }
  ASSERT_TRUE(RunTool({"load", path}, input).ExitedWith(0));
  using Keys_ = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    Keys_ keys;
  };
  // Reading starts at --from and stops after --to in the direction of travel, so with --reverse
  // the higher bound comes first. Bounds needn't exist: K035 lies between K03 and K04. In the last
  // case the three city1 records come out backwards, and the fourth is K09, the last record of the
  // next lower value, city0.
  const Case cases[] = {
      {{"--from", "K03", "--to", "K06"}, {"K03", "K04", "K05", "K06"}},
      {{"--from", "K06", "--to", "K03", "--reverse"}, {"K06", "K05", "K04", "K03"}},
      {{"--from", "K035", "--to", "K055"}, {"K04", "K05"}},
      {{"--from", "K055", "--reverse", "--limit", "2"}, {"K05", "K04"}},
      {{"--prefix", "K0", "--limit", "3"}, {"K01", "K02", "K03"}},
      {{"--to", "K02"}, {"K01", "K02"}},
      {{"--to", "K08", "--reverse"}, {"K09", "K08"}},
      {{"--from", "K10"}, {}},
      {{"--key", "1", "--prefix", "city2"}, {"K02", "K05", "K08"}},
      {{"--key", "1", "--prefix", "CITY2", "--reverse"}, {"K08", "K05", "K02"}},
      {{"--key", "1", "--from", "city1", "--to", "city1"}, {"K01", "K04", "K07"}},
      {{"--key", "1", "--from", "city1", "--reverse", "--limit", "4"},
       {"K07", "K04", "K01", "K09"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    // The joined options are printed on a failure, as the cases have no names.
    EXPECT_EQ(Keys(Dump(path, c.args)), c.keys) << shown;
  }
  ToolRun all = RunTool({"get", path, "CITY0", "--key", "1", "--all", "--format", "jsonl"});
  ASSERT_TRUE(all.ExitedWith(0)) << Describe(all);
  EXPECT_EQ(Keys(all.out), (Keys_{"K03", "K06", "K09"}));
  // Without --all only the first of the records that share the value comes back. City0 in either
  // case finds them, as the key folds what is searched for too.
  EXPECT_EQ(Keys(RunTool({"get", path, "city0", "--key", "1", "--format", "jsonl"}).out),
            Keys_{"K03"});
  EXPECT_TRUE(RunTool({"get", path, "city7", "--key", "1", "--all"}).ExitedWith(1));
}

// A record another program keeps locked: put waits --timeout seconds, then
// reports the lock; once it is released, put goes through.
TEST(Data, LockWaitsEndAfterTheirTimeout) {
  TempDir dir;
  const std::string path = Customers(dir);
  ASSERT_TRUE(RunTool({"put", path, "C1", "--field", "Ada", "--field", "x", "--field", "a@x"})
                  .ExitedWith(0));
  // The test process plays the other program: it opens the file through the library and holds the
  // lock while the tool runs as a process of its own.
  const int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  ASSERT_EQ(LQF_seek(handle, "C1", 2, 1), 0);
  char buffer[512];
  // The read takes the lock on the record the seek has just found, and the handle keeps it until
  // the unlock further down.
  ASSERT_GT(LQF_read(handle, buffer, sizeof buffer, READ_CURRENT | READ_LOCK), 0);
  const auto start = std::chrono::steady_clock::now();
  ToolRun waited = RunTool(
      {"put", path, "C1", "--field", "Ada", "--field", "y", "--field", "a@x", "--timeout", "1"}, "",
      30);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(waited.ExitedWith(1)) << Describe(waited);
  EXPECT_NE(waited.err.find("error 23"), std::string::npos) << Describe(waited);
  // The lower bound shows that put really waited its one second, and the wide upper bound that it
  // gave up, with room for a slow machine.
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 10.0);
  // Lets go of the lock but keeps the handle open, so the success of the next put shows that the
  // lock alone had stood in its way.
  ASSERT_EQ(LQF_read(handle, nullptr, 0, READ_UNLOCK_ALL | READ_CURRENT) >= 0, true);
  ToolRun through = RunTool(
      {"put", path, "C1", "--field", "Ada", "--field", "y", "--field", "a@x", "--timeout", "1"});
  EXPECT_TRUE(through.ExitedWith(0)) << Describe(through);
  EXPECT_EQ(LQF_close(handle), 0);
}

TEST(Data, OpenFailuresGiveTheSystemsReasonAndBackupsCopy) {
  TempDir dir;
  const std::string path = Customers(dir);
  // Uses a plain file as if it were a directory, which makes the system's open fail with ENOTDIR,
  // a reason other than a missing file.
  ToolRun notDirectory = RunTool({"dump", path + "/inside.lqf"});
  EXPECT_TRUE(notDirectory.ExitedWith(1)) << Describe(notDirectory);
  EXPECT_NE(notDirectory.err.find("the system says: Not a directory"), std::string::npos)
      << Describe(notDirectory);

  ASSERT_TRUE(
      RunTool({"load", path, "-", "--format", "csv", "--key-column", "id"}, kCsv).ExitedWith(0));
  // A copy while another handle has the file open.
  const int32_t handle = LQF_open(path.c_str());
  ASSERT_NE(handle, -1);
  const std::string copy = dir.File("copy.lqf");
  ToolRun backup = RunTool({"backup", path, copy});
  EXPECT_TRUE(backup.ExitedWith(0)) << Describe(backup);
  EXPECT_EQ(LQF_close(handle), 0);
  // The copy was taken while this process had the source open, and must still hold the same
  // records in the same order.
  EXPECT_EQ(Dump(copy), Dump(path));
  EXPECT_TRUE(RunTool({"check", copy}).ExitedWith(0));
  // The target exists now, so a second backup must fail instead of writing over it.
  ToolRun again = RunTool({"backup", path, copy});
  EXPECT_TRUE(again.ExitedWith(1)) << Describe(again);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << Describe(again);
}

}  // namespace
