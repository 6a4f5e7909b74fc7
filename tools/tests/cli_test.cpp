// cli_test.cpp - the command line as a user meets it: --help on every
// command, wrong arguments with a clear message and exit code 2, library
// errors with their number and text and exit code 1, the progress line on a
// terminal (and nothing of it elsewhere), and the demo.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lqfio32.h"
#include "run_tool.h"
#include "support/temp_dir.h"

namespace {

// HelpOnEveryCommand walks this list twice over: each name must appear in the top-level help and
// must answer --help itself. A command that is not listed here gets neither check.
const char* const kCommands[] = {"create", "info", "put",   "get", "del",
                                 "dump",   "load", "check", "demo"};

TEST(Cli, HelpOnEveryCommand) {
  ToolRun top = RunTool({"--help"});
  EXPECT_TRUE(top.ExitedWith(0)) << Describe(top);
  for (const char* command : kCommands) {
    EXPECT_NE(top.out.find(command), std::string::npos) << command;
    ToolRun help = RunTool({command, "--help"});
    EXPECT_TRUE(help.ExitedWith(0)) << command << "\n" << Describe(help);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << command << "\n" << help.out;
    EXPECT_NE(help.out.find("--help"), std::string::npos) << command;
  }
  // create's help explains the key syntax and every flag name.
  std::string create = RunTool({"create", "--help"}).out;
  // These are plain substring searches over the whole help text. The key flags therefore stand
  // without dashes, and a match anywhere in the text counts, not just in an option's own entry.
  for (const char* flag : {"upper",
                           "lower",
                           "accent",
                           "reverse",
                           "signed",
                           "unique",
                           "dups",
                           "null-empty",
                           "autonumber-int",
                           "autonumber-zero",
                           "autonumber-blank",
                           "zero-ends",
                           "field=key",
                           "--fixed",
                           "--block-size",
                           "--key-area",
                           "--max-data",
                           "--max-records",
                           "--fill",
                           "--separator",
                           "--length-coded",
                           "--fixed-width-keys",
                           "--compress",
                           "--check-bytes"}) {
    EXPECT_NE(create.find(flag), std::string::npos) << flag;
  }
}

// --version names the library's version from its header; the bash
// completion written by --bash-completion offers the commands, a command's
// options and the values of --format, as bash itself completes them.
TEST(Cli, VersionAndBashCompletion) {
  ToolRun version = RunTool({"--version"});
  EXPECT_TRUE(version.ExitedWith(0)) << Describe(version);
  // rfind with position 0 can match only at index 0, so this is a prefix test. The space after the
  // version stops a longer number that merely begins with the same digits from passing.
  EXPECT_EQ(version.out.rfind(std::string("lqf ") + LQFIO32_VERSION + " ", 0), 0u) << version.out;

  TempDir dir;
  ToolRun script = RunTool({"--bash-completion"});
  // ASSERT rather than EXPECT, because the cases below source this output and would all fail for
  // the same reason without it.
  ASSERT_TRUE(script.ExitedWith(0)) << Describe(script);
  const std::string path = dir.File("lqf.bash");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(script.out.c_str(), out);
  std::fclose(out);
  struct Case {
    std::string words;  // the command line typed so far, the last word being completed
    std::string offered;
  };
  const Case cases[] = {
      {"lqf du", "dump"},
      {"lqf dump f --fo", "--format"},
      {"lqf dump f --format ", "jsonl csv hex"},
      {"lqf get f k --format j", "jsonl"},
  };
  for (const Case& c : cases) {
    // Imitates what bash sets up before it calls a completion function. A trailing space means a
    // new, still empty word is being completed, so "" is appended: "lqf dump f --format " becomes
    // five words and COMP_CWORD is 4. Without the "" the word being completed would be --format
    // itself. "${COMPREPLY[*]}" joins the offers with spaces, so the order of the offers is
    // checked too.
    const std::string command = "bash -c 'source " + path + "; COMP_WORDS=(" + c.words +
                                (c.words.back() == ' ' ? "\"\"" : "") +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _lqf; "
                                "echo \"${COMPREPLY[*]}\"'";
    std::FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string offered;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, shell) != nullptr) offered += buffer;
    // The status is that of the final echo, since the steps are joined by semicolons. An error in
    // the script or in _lqf shows up in the comparison of the offers instead.
    EXPECT_EQ(pclose(shell), 0) << c.words;
    EXPECT_EQ(offered, c.offered + "\n") << c.words;
  }
}

// One row of a table of failing calls: the arguments after the program name, the exact exit code,
// and a fragment that must occur somewhere in standard error. Both the wrong-argument test and the
// library-error test use it.
struct BadCall {
  std::vector<std::string> args;
  int exitCode;
  std::string message;
};

// Wrong command lines: exit code 2 and a message on standard error that
// names the problem; nothing on standard output.
TEST(Cli, BadArgumentsSayWhatIsWrong) {
  TempDir dir;
  std::string file = dir.File("f.lqf");
  // The file has to exist, so that the rows using it fail over their arguments and not over a
  // missing file.
  ASSERT_TRUE(RunTool({"create", file}).ExitedWith(0));
  const BadCall calls[] = {
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{"create"}, 2, "FILE is required"},
      {{"create", dir.File("g.lqf"), "--block-size", "big"}, 2, "--block-size"},
      {{"create", dir.File("g.lqf"), "--fixed", "--blocked"}, 2, "excludes"},
      {{"get", file}, 2, "KEY is required"},
      {{"get", file, "K", "--format", "xml"}, 2, "xml"},
      {{"dump", file, "--format", "text"}, 2, "--format"},
      {{"dump", file, "--key", "3"}, 2, "only key 0"},
      {{"load", file, "--format", "hex"}, 2, "--format"},
      {{"load", file, dir.File("absent.jsonl")}, 2, "cannot read"},
      {{"put", file, "K", "--insert", "--update"}, 2, "excludes"},
      {{"info", file, "--bogus"}, 2, "--bogus"},
  };
  for (const BadCall& call : calls) {
    ToolRun run = RunTool(call.args);
    // The first row has no arguments at all, so args[0] may not be touched there. The
    // library-error table has no such row and indexes directly.
    std::string shown = call.args.empty() ? "(nothing)" : call.args[0];
    EXPECT_TRUE(run.ExitedWith(call.exitCode)) << shown << "\n" << Describe(run);
    EXPECT_NE(run.err.find(call.message), std::string::npos) << shown << "\n" << Describe(run);
    EXPECT_EQ(run.out, "") << shown;
  }
}

// Library errors: exit code 1 with the error number and its text.
TEST(Cli, LibraryErrorsCarryNumberAndText) {
  TempDir dir;
  std::string plain = dir.File("plain.txt");
  // An existing file with foreign content, to tell error 5 apart from the error 33 that a missing
  // file gives.
  WriteFile(plain, std::string(600, 'x'));
  const BadCall calls[] = {
      {{"info", dir.File("missing.lqf")}, 1, "error 33 (File does not exist)"},
      {{"dump", plain}, 1, "error 5 (Bad file type -- Not a KEYED file)"},
      {{"put", dir.File("missing.lqf"), "K", "v"}, 1, "error 33 (File does not exist)"},
      {{"get", plain, "K"}, 1, "error 5"},
  };
  for (const BadCall& call : calls) {
    ToolRun run = RunTool(call.args);
    EXPECT_TRUE(run.ExitedWith(call.exitCode)) << call.args[0] << "\n" << Describe(run);
    EXPECT_NE(run.err.find(call.message), std::string::npos) << Describe(run);
  }
}

// Runs lqf with its standard output and error on a pseudo-terminal and
// returns everything it wrote there.
std::string RunOnTerminal(const std::vector<std::string>& args) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    std::string program = LQF_TOOL_PATH;
    argv.push_back(program.data());
    // execv wants pointers to non-const char, and args is const. The loop takes references, so the
    // pointers lead into copies, which must stay alive and unchanged until execv.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be flushed a second time.
    _exit(127);
  }
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {master, POLLIN, 0};
    // The 200 ms limit brings the loop back to the deadline test even when the tool stays silent.
    // A timeout (0) and an interrupted poll (-1) are both simply tried again.
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(master, buffer, sizeof buffer);
    // On Linux, reading the master after the last close of the other side fails with EIO rather
    // than returning 0, so both results count as the end.
    if (got <= 0) break;  // the tool has ended and closed the terminal
    screen.append(buffer, static_cast<size_t>(got));
  }
  // Closing the master before waiting hangs up the terminal, which matters when the deadline ended
  // the loop and the child is still running. waitpid then blocks until the child is gone and
  // leaves no zombie.
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return screen;
}

TEST(Progress, DrawnOnATerminalAndNowhereElse) {
  TempDir dir;
  std::string file = dir.File("big.lqf");
  ASSERT_TRUE(RunTool({"create", file, "--key-area", "8"}).ExitedWith(0));
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    char line[64];
    // For i = 1 this gives key P0000001 with data "record 1". Zero padding makes byte order equal
    // to numeric order, so a dump in key order can later be compared with the input byte for byte.
    // The longest line is 41 bytes, well within the buffer.
    std::snprintf(line, sizeof line, "{\"key\":\"P%07d\",\"data\":\"record %d\"}\n", i, i);
    input += line;
  }
  std::string jsonl = dir.File("big.jsonl");
  WriteFile(jsonl, input);

  ToolRun piped = RunTool({"load", file, jsonl});
  ASSERT_TRUE(piped.ExitedWith(0)) << Describe(piped);
  // With standard error not on a terminal, not even one byte of progress may appear there.
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "loaded 20000 records into " + file + "\n");

  // A second, empty file lets the same input be loaded again from the same starting state, with
  // only the terminal differing.
  std::string copy = dir.File("copy.lqf");
  ASSERT_TRUE(RunTool({"create", copy, "--key-area", "8"}).ExitedWith(0));
  std::string screen = RunOnTerminal({"load", copy, jsonl});
  EXPECT_NE(screen.find("loading ["), std::string::npos) << screen.substr(0, 500);
  EXPECT_NE(screen.find("%"), std::string::npos);
  // Carriage return followed by the escape sequence that erases to the end of the line.
  EXPECT_NE(screen.find("\r\033[K"), std::string::npos) << "the line is cleared at the end";
  EXPECT_NE(screen.find("loaded 20000 records"), std::string::npos);

  std::string dumped = dir.File("dump.jsonl");
  // The records go to the file named by -o, so the terminal is left for the progress line and the
  // two can be checked separately.
  screen = RunOnTerminal({"dump", copy, "-o", dumped});
  EXPECT_NE(screen.find("dumping ["), std::string::npos) << screen.substr(0, 500);
  EXPECT_EQ(ReadFile(dumped), input) << "the progress line never reaches the output file";
  screen = RunOnTerminal({"--no-progress", "dump", copy, "-o", dumped});
  EXPECT_EQ(screen.find("dumping"), std::string::npos) << screen.substr(0, 500);

  screen = RunOnTerminal({"check", copy});
  EXPECT_NE(screen.find("no problems found"), std::string::npos) << screen.substr(0, 500);

  // A record another program keeps locked: the wait is shown until --timeout.
  const int32_t handle = LQF_open(copy.c_str());
  ASSERT_NE(handle, -1);
  ASSERT_EQ(LQF_seek(handle, "P0000001", 8, 1), 0);
  char record[256];
  // Reads the record the seek has just found and locks it. This process must hold the lock through
  // the put below, so the handle is closed only after that run has been checked.
  ASSERT_GT(LQF_read(handle, record, sizeof record, READ_CURRENT | READ_LOCK), 0);
  // The run must show two things in turn: the waiting message while the lock is held, then error
  // 23 once --timeout gives up.
  screen = RunOnTerminal({"put", copy, "P0000001", "changed", "--timeout", "2"});
  EXPECT_NE(screen.find("waiting for a lock another program holds"), std::string::npos)
      << screen.substr(0, 500);
  EXPECT_NE(screen.find("error 23"), std::string::npos) << screen.substr(0, 500);
  EXPECT_EQ(LQF_close(handle), 0);
}

TEST(Demo, ShowsTheLibraryAtWorkAndLeavesASoundFile) {
  TempDir dir;
  std::string where = dir.File("demo");
  ToolRun demo = RunTool({"demo", where});
  ASSERT_TRUE(demo.ExitedWith(0)) << Describe(demo);
  // Each fragment is searched for on its own, so their order in the output is not checked. The
  // doubled backslashes stand for the literal text \x00 that the demo prints, not for zero bytes.
  for (const char* step : {
           "LQF_seek(h, \"C00042\", 6, 1) = 0",
           "LQF_seek(h, \"GRETA.NOVAK42@EXAMPLE.COM\", 25, 2) = 0",
           "READ_CURRENT -> C00042 | Greta Novak | Bergen | Greta.Novak42@Example.COM",
           "read again -> C00042 | Greta Novak | Reykjav\xc3\xadk |",
           "= -1   error 26: Duplicate key not allowed",
           "LQF_remove(h, \"C00042\", 6) = 0",
           "READ_CURRENT now gives the next record: C00043",
           "299 records; key 0: 299 entries",
           "no problems found.",
           "LQF_insert(h, \"C00299 Graz\", 11, \"2\", 1) = -1   error 26",
           "LQF_insert(h, \"C00299 Graz\", 11, \"3\", 1) = 0",
           "-> \"00000001C00042 Bergen\\x00\\x00\\x00\"",
           "LQF_remove(h, \"1\", 1) = -1   error 18",
       }) {
    EXPECT_NE(demo.out.find(step), std::string::npos) << step << "\n" << demo.out;
  }
  std::string file = where + "/customers.lqf";
  // A separate run of check on the finished file, besides the "no problems found." that the demo
  // prints itself.
  ToolRun check = RunTool({"check", file});
  EXPECT_TRUE(check.ExitedWith(0)) << Describe(check);
  // The walks it printed are the file's real orders.
  ToolRun byMail = RunTool({"dump", file, "--key", "1", "--format", "csv"});
  // Skips a header line taken to be nine bytes long, newline included, and cuts out the first data
  // row. Its first six characters must then appear in the demo's output, indented by five spaces
  // and followed by " |".
  std::string firstLine = byMail.out.substr(9, byMail.out.find('\n', 9) - 9);
  EXPECT_NE(demo.out.find("     " + firstLine.substr(0, 6) + " |"), std::string::npos) << firstLine;
  EXPECT_EQ(std::count(byMail.out.begin(), byMail.out.end(), '\n'), 300);  // header + 299
  ToolRun visits = RunTool({"dump", where + "/visits.idx", "--format", "csv"});
  // rfind picks the last row with this key and substr runs to the end, so nothing may follow it.
  // The length 26 is given because the literal contains zero bytes: 8 for the key, a comma, 11 for
  // "C00299 Graz", 5 zeros and the newline. Without it the string would stop at the first zero.
  EXPECT_EQ(visits.out.substr(visits.out.rfind("00000003")),
            std::string("00000003,C00299 Graz\0\0\0\0\0\n", 26));
}

}  // namespace
