// guidance_test.cpp - what the tool tells a user who is about to be
// surprised: a warning for records whose keys take data past their first
// piece, one message and one exit status for a key too long whatever the
// command, a directory called a directory, the option that replaces a file,
// and the statistics of info in its JSON form as in its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

const std::vector<std::string> kSecondFieldKey = {
    "--key-area",         "4",     "--max-data",       "100", "--key",
    "field=key,length=4", "--key", "field=2,length=10"};

std::string Made(const TempDir& dir, const std::string& name,
                 const std::vector<std::string>& layout) {
  const std::string path = dir.File(name);
  std::vector<std::string> args = {"create", path};
  args.insert(args.end(), layout.begin(), layout.end());
  const ToolRun made = RunTool(args);
  EXPECT_TRUE(made.ExitedWith(0)) << Describe(made);
  return path;
}

ToolRun Put(const std::string& path, const std::string& key,
            const std::vector<std::string>& fields) {
  std::vector<std::string> args = {"put", path, key};
  for (const std::string& field : fields) {
    args.push_back("--field");
    args.push_back(field);
  }
  return RunTool(args);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Keys are built from a record's first piece (its first --max-data bytes of
// data): put warns exactly when a key segment takes bytes past it, in
// separated and length-coded fields and over the whole data, and still
// stores the record.
TEST(Guidance, PutWarnsOfKeysPastTheFirstPiece) {
  const std::vector<std::string> lengthCoded = {
      "--key-area",         "4",     "--max-data",       "100", "--length-coded", "--key",
      "field=key,length=4", "--key", "field=2,length=10"};
  const std::vector<std::string> twoKeys = {"--key-area", "4",
                                            "--max-data", "100",
                                            "--key",      "field=key,length=4",
                                            "--key",      "field=2,length=10",
                                            "--key",      "field=data,offset=150,length=5"};
  struct Case {
    std::vector<std::string> layout;
    std::vector<std::string> fields;
    std::string warned;  // empty: no warning
  };
  const Case cases[] = {
      {kSecondFieldKey, {std::string(600, 'a'), "x"}, "key 1 takes data past the first 100 bytes"},
      {kSecondFieldKey, {std::string(94, 'a'), "abcdefghij"}, "key 1 takes"},  // cut short
      {kSecondFieldKey, {std::string(50, 'a'), "x"}, ""},
      {kSecondFieldKey, {std::string(80, 'a'), "abcdefghij", std::string(300, 'z')}, ""},
      {lengthCoded, {std::string(200, 'a'), "x"}, "key 1 takes"},
      {lengthCoded, {std::string(20, 'a'), "x", std::string(300, 'z')}, ""},
      {twoKeys, {std::string(600, 'a'), "x"}, "key 1, key 2 take data past the first 100 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = Made(dir, "f.lqf", c.layout);
    const std::string shown = "case " + std::to_string(n++);
    const ToolRun put = Put(path, "K1", c.fields);
    EXPECT_TRUE(put.ExitedWith(0)) << shown << "\n" << Describe(put);
    if (c.warned.empty()) {
      EXPECT_EQ(put.err, "") << shown;
    } else {
      EXPECT_NE(put.err.find("lqf: warning: the record with key \"K1\""), std::string::npos)
          << shown << "\n"
          << put.err;
      EXPECT_NE(put.err.find(c.warned), std::string::npos) << shown << "\n" << put.err;
    }
    const ToolRun got = RunTool({"get", path, "K1", "--format", "jsonl"});
    EXPECT_NE(got.out.find(std::string(c.fields[0].size(), c.fields[0][0])), std::string::npos)
        << shown << ": the whole record is stored";
  }
}

// The trap itself: on a unique key the second such record clashes on an
// empty value; the warning comes before the refusal. load names the first
// records and counts the rest.
TEST(Guidance, WarningsBeforeTheClashAndAcrossALoad) {
  TempDir dir;
  std::vector<std::string> unique = kSecondFieldKey;
  unique.back() += ",unique";
  const std::string path = Made(dir, "unique.lqf", unique);
  ASSERT_TRUE(Put(path, "K1", {std::string(600, 'a'), "one"}).ExitedWith(0));
  const ToolRun second = Put(path, "K2", {std::string(600, 'b'), "two"});
  EXPECT_TRUE(second.ExitedWith(1)) << Describe(second);
  const size_t warning = second.err.find("warning: the record with key \"K2\"");
  const size_t clash = second.err.find("key 1 value \"\"");
  ASSERT_NE(warning, std::string::npos) << second.err;
  ASSERT_NE(clash, std::string::npos) << second.err;
  EXPECT_LT(warning, clash);

  const std::string plain = Made(dir, "plain.lqf", kSecondFieldKey);
  std::string input;
  for (int i = 1; i <= 8; ++i) {
    const std::string number = std::to_string(i);
    // Every other record is short and draws no warning.
    const std::string first(i % 2 == 0 ? 20 : 300, 'a');
    input += "{\"key\":\"L" + number + "\",\"data\":\"" + first + "\\u008a" + number + "\"}\n";
  }
  for (int i = 9; i <= 16; ++i) {
    input += "{\"key\":\"L" + std::to_string(i) + "\",\"data\":\"" + std::string(300, 'c') +
             "\\u008ax\"}\n";
  }
  const ToolRun load = RunTool({"load", plain, "-"}, input);
  ASSERT_TRUE(load.ExitedWith(0)) << Describe(load);
  EXPECT_EQ(Count(load.err, "lqf: warning: line "), 5u) << load.err;
  EXPECT_NE(load.err.find("warning: line 1: the record with key \"L1\""), std::string::npos);
  EXPECT_EQ(load.err.find("\"L2\""), std::string::npos) << "a short record is not named";
  EXPECT_NE(load.err.find("12 records in all have keys that take data past their first piece"),
            std::string::npos)
      << load.err;
  EXPECT_NE(load.out.find("loaded 16 records"), std::string::npos);

  const std::string help = RunTool({"create", "--help"}).out;
  EXPECT_NE(help.find("Keys past the first piece"), std::string::npos);
  EXPECT_NE(help.find("lqf put and lqf\n  load warn"), std::string::npos) << help;
}

// A key longer than the file's keys: put, get and del refuse it before the
// library sees it, with one sentence and exit status 2.
TEST(Guidance, OneMessageForAKeyTooLong) {
  TempDir dir;
  const std::string area = Made(dir, "c.lqf", {"--key-area", "3"});
  const std::string areaWords = "lqf: the key is 7 bytes; the key area of " + area + " holds 3\n";
  const std::string shorter =
      Made(dir, "s.lqf",
           {"--key-area", "8", "--key", "field=key,length=4", "--key", "field=1,length=5"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"put", area, "ABCDEFG", "data"}, areaWords},
      {{"get", area, "ABCDEFG"}, areaWords},
      {{"del", area, "ABCDEFG"}, areaWords},
      {{"get", shorter, "ABCDEFG"}, "lqf: the key is 7 bytes; key 0 of " + shorter + " holds 4\n"},
      {{"del", shorter, "ABCDEFG", "--key", "1"},
       "lqf: the key is 7 bytes; key 1 of " + shorter + " holds 5\n"},
      {{"put", shorter, "ABCDEFGHI", "data"},
       "lqf: the key is 9 bytes; the key area of " + shorter + " holds 8\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_TRUE(run.ExitedWith(2)) << c.args[0] << "\n" << Describe(run);
    EXPECT_EQ(run.err, c.message) << c.args[0];
  }
  // Keys as long as the key's values go through to the library.
  const ToolRun missing = RunTool({"get", shorter, "ABCDE", "--key", "1"});
  EXPECT_TRUE(missing.ExitedWith(1)) << Describe(missing);
  EXPECT_NE(missing.err.find("no record with key \"ABCDE\" under key 1"), std::string::npos)
      << Describe(missing);
}

// A directory where a file is expected is called a directory; create names
// the option that replaces a file only where a file would be replaced.
TEST(Guidance, DirectoriesAndExistingFiles) {
  TempDir dir;
  const std::string folder = dir.File("folder");
  std::filesystem::create_directory(folder);
  const std::string file = Made(dir, "f.lqf", {});
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::string notSaid;
  };
  const Case cases[] = {
      {{"info", folder},
       "lqf: cannot open " + folder + ": it is a directory, not a data file: error 5",
       ""},
      {{"get", folder, "K"}, "cannot open " + folder + ": it is a directory", ""},
      {{"create", folder}, "lqf: " + folder + " is a directory\n", "--force"},
      {{"create", folder, "--force"}, folder + " is a directory: only a file is replaced", ""},
      {{"create", file}, "lqf: " + file + " exists already (--force replaces it)\n", ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_TRUE(run.ExitedWith(1)) << c.args[0] << "\n" << Describe(run);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << Describe(run);
    if (!c.notSaid.empty()) {
      EXPECT_EQ(run.err.find(c.notSaid), std::string::npos) << run.err;
    }
  }
}

// info --json carries the figures of the text view's statistics, equal to
// them; --no-stats leaves them out of both.
TEST(Guidance, InfoJsonHasTheStatistics) {
  TempDir dir;
  const std::string path = Made(dir, "f.lqf",
                                {"--key-area", "8", "--block-size", "1024", "--key",
                                 "field=key,length=8", "--key", "field=1,length=12"});
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "{\"key\":\"R%07d\",\"data\":\"name %07d\"}\n", i,
                  (i * 7919) % 3000);
    input += line;
  }
  ASSERT_TRUE(RunTool({"load", path, "-"}, input).ExitedWith(0));
  ASSERT_TRUE(RunTool({"del", path, "R0000010"}).ExitedWith(0));
  const ToolRun text = RunTool({"info", path});
  ASSERT_TRUE(text.ExitedWith(0)) << Describe(text);
  const ToolRun json = RunTool({"info", path, "--json"});
  ASSERT_TRUE(json.ExitedWith(0)) << Describe(json);
  const nlohmann::json stats = nlohmann::json::parse(json.out).at("statistics");

  const std::regex keyLine(R"(key (\d+): depth (\d+), (\d+) key blocks?, (\d+) entr)");
  int keys = 0;
  for (std::sregex_iterator m(text.out.begin(), text.out.end(), keyLine), end; m != end; ++m) {
    const nlohmann::json& key = stats.at("keys").at(keys++);
    EXPECT_EQ(key.at("key"), std::stoi((*m)[1]));
    EXPECT_EQ(key.at("depth"), std::stoi((*m)[2]));
    EXPECT_EQ(key.at("blocks"), std::stoi((*m)[3]));
    EXPECT_EQ(key.at("entries"), 2999);
    EXPECT_EQ(std::stoi((*m)[4]), 2999);
    EXPECT_GT(key.at("depth"), 1) << "3000 keys in 1 KB blocks take more than one level";
    EXPECT_GT(key.at("fill_percent"), 0.0);
  }
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(stats.at("keys").size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text.out, m, std::regex(R"(data blocks: (\d+), (\d+)% full, ([\d.]+) records per block)")))
      << text.out;
  EXPECT_EQ(stats.at("data_blocks"), std::stoi(m[1]));
  // The text rounds to whole percents and tenths.
  EXPECT_NEAR(stats.at("data_fill_percent").get<double>(), std::stod(m[2]), 0.56);
  EXPECT_NEAR(stats.at("records_per_data_block").get<double>(), std::stod(m[3]), 0.051);
  ASSERT_TRUE(std::regex_search(
      text.out, m,
      std::regex(R"(key blocks: (\d+), space map blocks: (\d+), free blocks: (\d+))")));
  EXPECT_EQ(stats.at("key_blocks"), std::stoi(m[1]));
  EXPECT_EQ(stats.at("space_map_blocks"), std::stoi(m[2]));
  EXPECT_EQ(stats.at("free_blocks"), std::stoi(m[3]));
  EXPECT_EQ(stats.at("records"), 2999);
  EXPECT_EQ(stats.at("problems"), 0);

  const ToolRun quick = RunTool({"info", path, "--json", "--no-stats"});
  ASSERT_TRUE(quick.ExitedWith(0)) << Describe(quick);
  EXPECT_FALSE(nlohmann::json::parse(quick.out).contains("statistics"));
}

}  // namespace
