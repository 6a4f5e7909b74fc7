// create.cpp - lqf create: a new, empty keyed or indexed file, made by the
// administration library (admin/layout.h) from the command line's options.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tools/cli.h"

namespace {

// Turns command line options into a CreateOptions and has Admin_Create make the file from it.
// Command_Create binds most options straight to the fields of one shared CreateCommand; values
// that need a check or a conversion wait beside them until RunCreate moves them over, after
// parsing. Field names pass through Tool_ColumnsRecord before the file is made and are stored in
// it afterwards, so the order of those calls matters. Tool_Create stands apart from the command
// line and serves callers that fill a CreateOptions themselves.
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

Keys past the first piece:
  Key values are built from the stored record alone. In the blocked format
  a record holds its first --max-data bytes of data and the rest goes into
  continuation pieces, so a segment over data past those bytes gets it cut
  short, or nothing (an empty value: a unique key then refuses the next such
  record as a duplicate, and lqf check finds nothing wrong). lqf put and lqf
  load warn when a record they store has such a key. Give --max-data room
  for every field a key takes.
)";

// The options of lqf create that are not a CreateOptions field as they are.
struct CreateCommand {
  CreateOptions create;
  std::vector<std::string> keyTexts;
  // -1 stands for "not given"; 0 cannot, because it is a valid data length.
  int32_t maxData = -1;
  std::string separator;
  // Starts as a copy of the default in create, which works because create is declared above it and
  // so is initialized first.
  std::string magic = create.magic;
  bool blocked = false;
  RecordColumns columns;  // --key-column, --fields: names the file keeps
};

// Completes c.create from the values parsed beside it, then makes the file. It changes c (the keys
// are appended), so it is meant to run once per parsed command.
int RunCreate(CLI::App& command, CreateCommand& c) {
  CreateOptions& create = c.create;
  create.magic = c.magic;
  if (c.maxData >= 0) create.maxDataLength = c.maxData;
  // A typed "--max-data -1" leaves the same value as no option at all, so the option count tells
  // the two apart. Without the option the default in CreateOptions stands.
  if (command.count("--max-data") > 0 && c.maxData < 0) {
    Tool_Fail(kExitUsage, "--max-data " + std::to_string(c.maxData) +
                              ": the data length of a stored record is 0 to 32767 bytes");
  }
  if (!c.separator.empty()) create.separator = Text_Byte(c.separator, "--separator");
  // The position on the command line is the key number: the first --key is parsed as key 0, the
  // second as key 1. Admin_ParseKey gets that number along with the text.
  for (size_t k = 0; k < c.keyTexts.size(); ++k) {
    create.keys.push_back(Admin_ParseKey(c.keyTexts[k], static_cast<int>(k)));
  }
  if (!c.columns.fields.empty()) {
    if (create.indexed) Tool_Fail(kExitUsage, "--fields: an indexed file's records have no fields");
    Tool_ColumnsRecord(c.columns);  // names it can keep, before the file is made
  }
  Tool_Create(create);
  // The names go into the file at create.path, so this can only follow Tool_Create.
  if (!c.columns.fields.empty()) Tool_KeepColumns(create.path, c.columns);
  return kExitOk;
}

}  // namespace

// Makes the file and reports each segment file that went with a replaced one. A failure passes on
// to the caller, with a hint added where --force would help.
void Tool_Create(const CreateOptions& options) {
  std::vector<std::string> removed;
  try {
    removed = Admin_Create(options);
  } catch (ToolFailure& failure) {
    // The hint is kept back when the path is a directory, since --force replaces a file and would
    // not help there.
    if (failure.number == LQFADMIN_ERR_EXISTS && !Os_IsDirectory(options.path.c_str()))
      failure.message += " (--force replaces it)";
    // The failure was caught by reference and is thrown on as the same object, so the longer
    // message travels with it.
    throw;
  }
  for (const std::string& segment : removed)
    std::printf("removed %s, a segment file of the file replaced\n", segment.c_str());
}

CommandRun Command_Create(CLI::App& command, CompletionValues&) {
  auto c = std::make_shared<CreateCommand>();
  // A reference into the shared object: the options below write through it during parsing, and the
  // closure returned at the end keeps it alive.
  CreateOptions& create = c->create;
  command.footer(kKeyHelp);
  command.add_option("FILE", create.path, "the file to create")->required();
  command.add_flag("--force", create.force, "replace the file if it exists");
  command.add_flag("--fixed", create.fixed,
                   "fixed format: every record in a slot of its own (default: blocked "
                   "format, records in data blocks)");
  // excludes looks the other option up by name, so --fixed has to be added before this line.
  command.add_flag("--blocked", c->blocked, "blocked format (the default)")->excludes("--fixed");
  command.add_option("--block-size", create.blockSize, "block size, 1024 to 8192 bytes")
      ->capture_default_str();
  command
      .add_option("--key-area", create.keyAreaLength,
                  "bytes of key area in front of every record's data, 0 to 127")
      ->capture_default_str();
  command.add_option("--max-data", c->maxData,
                     "most data bytes of one stored record (blocked: longer data "
                     "continues in further pieces; default 512 or what fits; fixed: 256)");
  command.add_option("--max-records", create.maxRecords, "most records, 0 for no limit")
      ->capture_default_str();
  command
      .add_option("--fill", create.fillPercent,
                  "a data block takes no new records once its free room falls below "
                  "this percentage")
      ->capture_default_str();
  command.add_option("--separator", c->separator,
                     "field separator byte, a number (124, 0x7C) or one character "
                     "(default 0x8A)");
  command.add_flag("--length-coded", create.lengthCoded,
                   "fields are length-coded instead of separated");
  command.add_flag("--fixed-width-keys", create.padSegments,
                   "every key segment padded to its full length");
  command.add_flag("--compress", create.compressed, "store record data compressed");
  command.add_flag("--check-bytes", create.checkBytes, "maintain the header's check bytes");
  command.add_flag("--always-lock", create.alwaysLock,
                   "reads always take the header lock; updates store records afresh");
  command
      .add_option("--last-auto-number", create.lastAutoNumber,
                  "the last automatic number handed out")
      ->capture_default_str();
  command.add_option("--magic", c->magic, "[Tzrkey] or [Hwokey]")->capture_default_str();
  // Each --key takes exactly one text. Otherwise an option bound to a vector could also take the
  // arguments after it, and in "--key field=key,length=8 FILE" the file name would count as a
  // second key.
  command.add_option("--key", c->keyTexts, "a key's segments (repeat for keys 0, 1, ...)")
      ->allow_extra_args(false);
  command
      .add_option("--fields", c->columns.fields,
                  "names of the data's fields, kept in the file for dump and get (and "
                  "load's csv columns): --fields name,city,email")
      ->delimiter(',');
  command.add_option("--key-column", c->columns.key, "the key's name, with --fields")
      ->capture_default_str();
  command.add_flag("--indexed", create.indexed,
                   "an indexed file: fixed-length records addressed by number");
  command.add_option("--record-length", create.recordLength,
                     "record length of an indexed file, 1 to 32767 bytes");
  // c is shared by value but command is only referenced, for its option count, so the CLI::App
  // must outlive the closure.
  return [c, &command] { return RunCreate(command, *c); };
}
