// lqf.cpp - the lqf command-line tool: creating, inspecting, reading, writing,
// dumping, loading and checking keyed files through the library.
//
// The command line is parsed by CLI11 into the options records of
// commands.h; each command runs as its Tool_ function. Exit codes: 0 done,
// 1 a library error or problems found, 2 a wrong command line or input.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "lqfio32.h"
#include "tools/commands.h"

namespace {

const char kKeyHelp[] = R"(
Keys (lqf create --key, once per key: key 0, the primary key, first):
  A key is one or more segments joined by '+'. A segment is a comma-separated
  list of settings and flags:
    field=key        the record's key area      field=data   the whole data
    field=N          field N (1..254) of the data, fields being separated by
                     the separator byte or length-coded
    offset=N         bytes skipped at the start of the field (default 0)
    length=N         the segment's length, 1..127 bytes
    null=B           the byte a null segment consists of (null-empty, null-single)
  flags:
    desc             descending order (the segment's bytes inverted)
    upper, lower     compared in upper or lower case (code page 1252)
    accent           accents ignored (before the case)
    reverse          bytes reversed: little-endian binary numbers
    signed           bit 7 of the first byte flipped: signed binary numbers
    zero-ends        text ends at its first zero byte
    unique           (alternate keys) no two records may share the key's value
    dups             (key 0, first segment) duplicate primary keys allowed
    null-empty       (alternate keys) a null segment leaves the record out of the key
    null-single      the same, in a key of exactly one segment
    autonumber-int   an automatic number, binary little-endian of 1, 2 or 4 bytes
    autonumber-zero  an automatic number in digits, filled with zeros
    autonumber-blank an automatic number in digits, filled with blanks
  Without --key, key 0 is the whole key area.
  Example: --key field=key,length=8 --key field=3,length=40,upper,unique
)";

const char kTextHelp[] = R"(
Keys and data are text: every character U+0000..U+00FF is the byte with that
number (code page 1252's letters as themselves); other bytes go in hexadecimal
with --hex.)";

const std::map<std::string, RecordFormat> kFormats = {{"text", RecordFormat::Text},
                                                      {"jsonl", RecordFormat::Jsonl},
                                                      {"csv", RecordFormat::Csv},
                                                      {"hex", RecordFormat::Hex}};

// The values of the options that take one of a few, for the bash completion.
CompletionValues completionValues;

CLI::Option* FormatOption(CLI::App* command, std::string& format,
                          const std::vector<std::string>& choices, const std::string& help) {
  completionValues[command->get_name() + " --format"] = choices;
  return command->add_option("--format", format, help)
      ->check(CLI::IsMember(choices))
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "lqf - create, inspect, read, write, dump, load, check, salvage and repair LQFIO32 keyed "
      "files",
      "lqf"};
  app.set_version_flag("--version", std::string("lqf ") + LQFIO32_VERSION +
                                        " (LQFIO32 record-file library " + LQFIO32_VERSION + ")");
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "Run 'lqf COMMAND --help' for a command's options. 'lqf demo' shows the library at "
      "work.\nExit codes: 0 done, 1 a library error or problems found, 2 a wrong command "
      "line or input.");
  bool noProgress = false;
  app.add_flag("--no-progress", noProgress, "never draw a progress line");

  // create
  CreateOptions create;
  std::vector<std::string> keyTexts;
  int32_t maxData = -1;
  std::string separator;
  std::string magic = create.magic;
  CLI::App* createCommand = app.add_subcommand("create", "make a new, empty keyed file");
  createCommand->footer(kKeyHelp);
  createCommand->add_option("FILE", create.path, "the file to create")->required();
  createCommand->add_flag("--force", create.force, "replace the file if it exists");
  createCommand->add_flag("--fixed", create.fixed,
                          "fixed format: every record in a slot of its own (default: blocked "
                          "format, records in data blocks)");
  bool blocked = false;
  createCommand->add_flag("--blocked", blocked, "blocked format (the default)")
      ->excludes("--fixed");
  createCommand->add_option("--block-size", create.blockSize, "block size, 1024 to 8192 bytes")
      ->capture_default_str();
  createCommand
      ->add_option("--key-area", create.keyAreaLength,
                   "bytes of key area in front of every record's data, 0 to 127")
      ->capture_default_str();
  createCommand->add_option("--max-data", maxData,
                            "most data bytes of one stored record (blocked: longer data "
                            "continues in further pieces; default 512 or what fits; fixed: 256)");
  createCommand->add_option("--max-records", create.maxRecords, "most records, 0 for no limit")
      ->capture_default_str();
  createCommand
      ->add_option("--fill", create.fillPercent,
                   "a data block takes no new records once its free room falls below "
                   "this percentage")
      ->capture_default_str();
  createCommand->add_option("--separator", separator,
                            "field separator byte, a number (124, 0x7C) or one character "
                            "(default 0x8A)");
  createCommand->add_flag("--length-coded", create.lengthCoded,
                          "fields are length-coded instead of separated");
  createCommand->add_flag("--fixed-width-keys", create.padSegments,
                          "every key segment padded to its full length");
  createCommand->add_flag("--compress", create.compressed, "store record data compressed");
  createCommand->add_flag("--check-bytes", create.checkBytes, "maintain the header's check bytes");
  createCommand->add_flag("--always-lock", create.alwaysLock,
                          "reads always take the header lock; updates store records afresh");
  createCommand
      ->add_option("--last-auto-number", create.lastAutoNumber,
                   "the last automatic number handed out")
      ->capture_default_str();
  createCommand->add_option("--magic", magic, "[Tzrkey] or [Hwokey]")->capture_default_str();
  createCommand->add_option("--key", keyTexts, "a key's segments (repeat for keys 0, 1, ...)")
      ->allow_extra_args(false);
  createCommand->add_flag("--indexed", create.indexed,
                          "an indexed file: fixed-length records addressed by number");
  createCommand->add_option("--record-length", create.recordLength,
                            "record length of an indexed file, 1 to 32767 bytes");

  // info
  InfoOptions info;
  bool noStats = false;
  CLI::App* infoCommand =
      app.add_subcommand("info", "show the header, the keys and the shape of the trees");
  infoCommand->add_option("FILE", info.path, "a keyed file")->required();
  infoCommand->add_flag("--no-stats", noStats,
                        "leave out the statistics (they walk the whole file)");
  CLI::Option* infoJson = infoCommand->add_flag(
      "--json", info.json, "the layout, the keys and the record count as one JSON object");
  infoCommand
      ->add_flag("--as-create", info.asCreate,
                 "the lqf create command that makes an empty file of the same layout")
      ->excludes(infoJson);

  // put
  PutOptions put;
  std::string data;
  bool insertOnly = false;
  bool updateOnly = false;
  CLI::App* putCommand = app.add_subcommand(
      "put", "store one record: a new one, or replace the one with the same key");
  putCommand->footer(kTextHelp);
  putCommand->add_option("FILE", put.path, "a keyed file")->required();
  putCommand->add_option("KEY", put.key, "the key, stored in the record's key area")->required();
  CLI::Option* dataOption = putCommand->add_option("DATA", data, "the record's data");
  putCommand
      ->add_option("--field", put.fields,
                   "a field of the data (repeat; joined as the file's fields are)")
      ->allow_extra_args(false);
  putCommand->add_flag("--hex", put.hex, "KEY, DATA and --field are hexadecimal");
  putCommand
      ->add_option("--timeout", put.timeout,
                   "seconds to wait for a record or header another program holds (the wait is "
                   "shown on a terminal)")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  CLI::Option* insertFlag =
      putCommand->add_flag("--insert", insertOnly, "only add: refuse an existing key");
  putCommand->add_flag("--update", updateOnly, "only replace: refuse a missing key")
      ->excludes(insertFlag);

  // get
  GetOptions get;
  std::string getFormat = "text";
  CLI::App* getCommand = app.add_subcommand("get", "read the record with a key");
  getCommand->footer(kTextHelp);
  getCommand->add_option("FILE", get.path, "a keyed file")->required();
  getCommand->add_option("KEY", get.key, "the key's value")->required();
  getCommand->add_option("--key", get.keyNumber, "the key number, 0 (primary) to 15")
      ->capture_default_str();
  getCommand->add_flag("--hex", get.hex, "KEY is hexadecimal");
  getCommand->add_flag("--all", get.all,
                       "every record with the value, in key order (a key with duplicates)");
  FormatOption(getCommand, getFormat, {"text", "jsonl", "csv", "hex"}, "how to show the record");

  // del
  DelOptions del;
  CLI::App* delCommand = app.add_subcommand("del", "remove the record with a key");
  delCommand->footer(kTextHelp);
  delCommand->add_option("FILE", del.path, "a keyed file")->required();
  delCommand->add_option("KEY", del.key, "the key's value")->required();
  delCommand
      ->add_option("--key", del.keyNumber,
                   "the key number, 0 (primary) to 15; the first record with the value")
      ->capture_default_str();
  delCommand->add_flag("--hex", del.hex, "KEY is hexadecimal");
  delCommand
      ->add_option("--timeout", del.timeout,
                   "seconds to wait for a record or header another program holds")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));

  // dump
  DumpOptions dump;
  std::string dumpFormat = "jsonl";
  CLI::App* dumpCommand = app.add_subcommand("dump", "write every record in a key's order");
  dumpCommand->add_option("FILE", dump.path, "a keyed file")->required();
  dumpCommand->add_option("--key", dump.keyNumber, "the key whose order is followed")
      ->capture_default_str();
  dumpCommand->add_flag("--reverse", dump.reverse, "from the last record to the first");
  CLI::Option* dumpFormatOption =
      FormatOption(dumpCommand, dumpFormat, {"jsonl", "csv", "hex"},
                   "jsonl: {\"key\":...,\"data\":...} per line; csv: key,data; hex: a listing "
                   "(default: from the --output name, .csv or .jsonl, else jsonl)");
  dumpCommand->add_option("--output,-o", dump.output, "write here instead of standard output");
  dumpCommand
      ->add_option("--fields", dump.columns.fields,
                   "one column (csv) or member (jsonl) per field, with these names: "
                   "--fields name,city,email")
      ->delimiter(',');
  dumpCommand->add_option("--key-column", dump.columns.key, "the key's column with --fields")
      ->capture_default_str();
  dumpCommand->add_flag("--with-layout", dump.withLayout,
                        "jsonl: a first line with the file's layout, so that lqf load --create "
                        "makes the file anew from the dump alone");
  dumpCommand->add_option("--from", dump.from,
                          "start at the first record whose value of the key is at least this "
                          "(--reverse: at most)");
  dumpCommand->add_option("--to", dump.to,
                          "end after the last record whose value is at most this (--reverse: at "
                          "least)");
  dumpCommand->add_option("--prefix", dump.prefix, "only records whose value starts with this");
  dumpCommand->add_option("--limit", dump.limit, "at most this many records");

  // load
  LoadOptions load;
  std::string loadFormat = "jsonl";
  CLI::App* loadCommand =
      app.add_subcommand("load", "insert records read from a dump (jsonl or csv)");
  loadCommand->footer(
      "\nInput: jsonl, one object per line with \"key\" (or \"key_hex\") and \"data\" (or "
      "\"data_hex\", or \"fields\": [...]);\ncsv, a first line naming the columns key (or "
      "key_hex) and data (or data_hex).\nAn indexed file's key is the record number; records "
      "are added in number order, without gaps.");
  loadCommand->add_option("FILE", load.path, "a keyed or indexed file")->required();
  loadCommand->add_option("INPUT", load.input, "the records; - for standard input")
      ->capture_default_str();
  CLI::Option* loadFormatOption =
      FormatOption(loadCommand, loadFormat, {"jsonl", "csv"},
                   "the input's format (default: from its name, .csv or .jsonl, else jsonl)");
  loadCommand->add_flag("--replace", load.replace,
                        "replace records whose key exists (default: such a record is an error)");
  loadCommand->add_option("--key-column", load.keyColumn,
                          "records of named columns (csv) or members (jsonl): this one is the "
                          "key, the others the fields in their order");
  loadCommand
      ->add_option("--fields", load.fields,
                   "with --key-column: these columns are the fields, in this order: "
                   "--fields name,city,email")
      ->delimiter(',');
  loadCommand->add_flag("--all-or-nothing", load.allOrNothing,
                        "hold the file for sole use while loading; on any error take every "
                        "record loaded out again, leaving the file as it was");
  loadCommand
      ->add_option("--timeout", load.timeout,
                   "seconds to wait for a record or header another program holds, per record")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600));
  loadCommand->add_flag("--create", load.create,
                        "make FILE first from the layout line of a dump written --with-layout");

  // check
  CheckOptions check;
  CLI::App* checkCommand =
      app.add_subcommand("check", "check the file's structure; exit code 1 when it is damaged");
  checkCommand->add_option("FILE", check.path, "a keyed file")->required();

  // recover
  RecoverOptions recover;
  CLI::App* recoverCommand = app.add_subcommand(
      "recover",
      "put back a change that a writer left half done (opens the file for writing, as any "
      "writer's open would)");
  recoverCommand->add_option("FILE", recover.path, "a keyed or indexed file")->required();
  recoverCommand->add_flag(
      "--force", recover.force,
      "also put back a live journal that names another file: right only when FILE and its "
      "journal were copied, moved or restored from a backup together, both from the same moment; "
      "wrong when FILE is another file that took the name (remove the journal then). The journal "
      "must still fit FILE (its header, lengths and before-images), or nothing is written");

  // backup
  BackupOptions backup;
  CLI::App* backupCommand = app.add_subcommand(
      "backup", "copy a file as it is between two changes, while other programs keep working");
  backupCommand->footer(
      "\nThe copy is taken under the file's header lock: other programs read on meanwhile, "
      "and their changes wait until it is done. Segment files are copied beside COPY.");
  backupCommand->add_option("FILE", backup.path, "a keyed or indexed file")->required();
  backupCommand->add_option("COPY", backup.copy, "the copy, which must not exist")->required();

  // demo
  DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand(
      "demo", "make a sample file and show, step by step, how the library is used");
  demoCommand->add_option("DIR", demo.directory,
                          "where to put the sample file (default: a new temporary directory)");

  // dict
  DictOptions dict;
  bool dictAsk = false;
  CLI::App* dictCommand =
      app.add_subcommand("dict", "list a keyed file's dictionary records, or append one");
  dictCommand->footer(
      "\nlqf dict FILE lists every record of the chain: its number, length and data (as "
      "text, or hexadecimal when it is not all printable).\nlqf dict add FILE DATA appends "
      "a record.");
  std::vector<std::string> dictWords;
  dictCommand->add_option("WORDS", dictWords, "FILE, or: add FILE DATA")->required();
  dictCommand->add_flag("--hex", dict.hex, "DATA is hexadecimal; list every record in hexadecimal");
  auto passwordOptions = [](CLI::App* command, PasswordSource& source) {
    CLI::Option* file = command->add_option("--password-file", source.file,
                                            "read the password from the first line of this file");
    command
        ->add_flag("--password-stdin", source.fromStdin,
                   "read the password from the first line of standard input")
        ->excludes(file);
  };
  // Commands that open a file which may be protected: the password only when
  // asked for.
  auto openPasswordOptions = [&](CLI::App* command, PasswordSource& source, bool& ask) {
    passwordOptions(command, source);
    command->add_flag("--password", ask,
                      "open with a password, asked on the terminal (or see --password-file)");
  };
  openPasswordOptions(dictCommand, dict.password, dictAsk);

  // protect, unprotect
  ProtectOptions protect;
  CLI::App* protectCommand = app.add_subcommand(
      "protect", "give a keyed file a password (kinds 2 and 3 also encipher its blocks)");
  protectCommand->footer(
      "\nKinds: 0 a wrong password is refused; 1 a wrong password opens read-only; 2 as 0, "
      "blocks enciphered; 3 as 1, blocks enciphered.\nThe password (1 to 8 bytes) is asked "
      "on the terminal without echo unless --password-file or --password-stdin is given; it "
      "is never taken from the command line.");
  protectCommand->add_option("FILE", protect.path, "a keyed file")->required();
  protectCommand->add_option("--kind", protect.kind, "the kind of protection, 0 to 3")
      ->required()
      ->check(CLI::Range(0, 3));
  passwordOptions(protectCommand, protect.password);
  ProtectOptions unprotect;
  CLI::App* unprotectCommand =
      app.add_subcommand("unprotect", "remove a keyed file's password and decipher its blocks");
  unprotectCommand->add_option("FILE", unprotect.path, "a keyed file")->required();
  passwordOptions(unprotectCommand, unprotect.password);

  // salvage, repair
  SalvageOptions salvage;
  bool salvageAsk = false;
  CLI::App* salvageCommand = app.add_subcommand(
      "salvage", "read every record that can be read, in storage order, into a dump");
  salvageCommand->footer(
      "\nReads every data block of every segment file and every slot in it, past damaged "
      "blocks and records, without the key trees. The dump is jsonl, as lqf dump writes it, "
      "for lqf load. What could not be read is listed on standard error; the exit code is 1 "
      "when anything was skipped.");
  salvageCommand->add_option("FILE", salvage.path, "a keyed file")->required();
  salvageCommand->add_option("OUT", salvage.output, "the dump; - for standard output")->required();
  openPasswordOptions(salvageCommand, salvage.password, salvageAsk);
  RepairOptions repair;
  bool repairAsk = false;
  CLI::App* repairCommand = app.add_subcommand(
      "repair", "rebuild a damaged file's key trees and space maps from its stored records");
  repairCommand->footer(
      "\nWorks on a copy (FILE.repair) while it holds FILE for its sole use, keeps every record "
      "that can be read whole, and lists what it dropped and why. Only a copy that checks "
      "clean replaces FILE; the original is kept as FILE.bak (FILE.bak1, ... when taken), "
      "with its segment files.");
  repairCommand->add_option("FILE", repair.path, "a keyed file")->required();
  openPasswordOptions(repairCommand, repair.password, repairAsk);

  // The build writes the completion script with this (an option of no
  // command, kept out of the help).
  if (argc == 2 && std::string(argv[1]) == "--bash-completion") {
    std::fputs(Tool_BashCompletion(app, completionValues).c_str(), stdout);
    return kExitOk;
  }

  // CLI11 would report a misspelt command as a missing one.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) known |= command->get_name() == word;
    if (!known) {
      std::fprintf(stderr,
                   "lqf: unknown command '%s' (commands: create, info, put, get, del, dump, load, "
                   "check, recover, backup, salvage, repair, demo, dict, protect, unprotect)\n",
                   word.c_str());
      return kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (noProgress) Progress_Disable();

  try {
    if (createCommand->parsed()) {
      create.magic = magic;
      if (maxData >= 0) create.maxDataLength = maxData;
      if (createCommand->count("--max-data") > 0 && maxData < 0) {
        Tool_Fail(kExitUsage, "--max-data " + std::to_string(maxData) +
                                  ": the data length of a stored record is 0 to 32767 bytes");
      }
      if (!separator.empty()) create.separator = Text_Byte(separator, "--separator");
      for (size_t k = 0; k < keyTexts.size(); ++k) {
        create.keys.push_back(Admin_ParseKey(keyTexts[k], static_cast<int>(k)));
      }
      Tool_Create(create);
      return kExitOk;
    }
    if (infoCommand->parsed()) {
      info.statistics = !noStats;
      if (info.json || info.asCreate) {
        Tool_InfoLayout(info);
        return kExitOk;
      }
      if (Admin_IsIndexed(info.path)) {
        Tool_IndexedInfo(info);
      } else {
        Tool_Info(info);
      }
      return kExitOk;
    }
    if (putCommand->parsed()) {
      if (dataOption->count() > 0) put.data = data;
      if (insertOnly) put.mode = PutOptions::Mode::Insert;
      if (updateOnly) put.mode = PutOptions::Mode::Update;
      if (Admin_IsIndexed(put.path)) {
        Tool_IndexedPut(put);
      } else {
        Tool_Put(put);
      }
      return kExitOk;
    }
    if (getCommand->parsed()) {
      get.format = kFormats.at(getFormat);
      return Admin_IsIndexed(get.path) ? Tool_IndexedGet(get) : Tool_Get(get);
    }
    if (delCommand->parsed()) {
      if (Admin_IsIndexed(del.path)) {
        Tool_Fail(kExitUsage, del.path + " is an indexed file: its records cannot be removed");
      }
      Tool_Del(del);
      return kExitOk;
    }
    if (dumpCommand->parsed()) {
      dump.format = kFormats.at(dumpFormat);
      if (dumpFormatOption->count() == 0)
        dump.format = Format_FromName(dump.output).value_or(RecordFormat::Jsonl);
      if (Admin_IsIndexed(dump.path)) {
        Tool_IndexedDump(dump);
        return kExitOk;
      }
      return Tool_Dump(dump);
    }
    if (loadCommand->parsed()) {
      load.format = kFormats.at(loadFormat);
      if (loadFormatOption->count() == 0)
        load.format = Format_FromName(load.input).value_or(RecordFormat::Jsonl);
      Tool_Load(load);
      return kExitOk;
    }
    if (checkCommand->parsed()) {
      if (Admin_IsIndexed(check.path)) {
        Tool_Fail(kExitUsage, check.path + " is an indexed file: lqf check checks keyed files");
      }
      return Tool_Check(check);
    }
    if (backupCommand->parsed()) {
      Tool_Backup(backup);
      return kExitOk;
    }
    if (recoverCommand->parsed()) {
      Tool_Recover(recover);
      return kExitOk;
    }
    if (salvageCommand->parsed()) {
      salvage.usePassword =
          salvageAsk || !salvage.password.file.empty() || salvage.password.fromStdin;
      return Tool_Salvage(salvage);
    }
    if (repairCommand->parsed()) {
      repair.usePassword = repairAsk || !repair.password.file.empty() || repair.password.fromStdin;
      return Tool_Repair(repair);
    }
    if (dictCommand->parsed()) {
      if (dictWords.size() == 1) {
        dict.path = dictWords[0];
      } else if (dictWords.size() == 3 && dictWords[0] == "add") {
        dict.add = true;
        dict.path = dictWords[1];
        dict.data = dictWords[2];
      } else {
        Tool_Fail(kExitUsage, "usage: lqf dict FILE, or lqf dict add FILE DATA");
      }
      dict.usePassword = dictAsk || !dict.password.file.empty() || dict.password.fromStdin;
      Tool_Dict(dict);
      return kExitOk;
    }
    if (protectCommand->parsed()) {
      Tool_Protect(protect);
      return kExitOk;
    }
    if (unprotectCommand->parsed()) {
      Tool_Unprotect(unprotect);
      return kExitOk;
    }
    if (demoCommand->parsed()) return Tool_Demo(demo);
  } catch (const ToolFailure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "lqf: %s\n", failure.message.c_str());
    return Tool_ExitCode(failure);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "lqf: %s\n", error.what());
    return kExitFailure;
  }
  return kExitUsage;
}
