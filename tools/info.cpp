// info.cpp - lqf info: a keyed file's header and keys in words, as the library
// reads them at open, and (unless --no-stats) the shape of its trees and
// blocks from a walk over the whole file.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "admin/failure.h"
#include "admin/reading.h"
#include "platform/platform.h"
#include "tools/cli.h"

namespace {

// Pads the label to 17 columns so the values line up. An empty name leaves the label column blank,
// which DescribeHeader uses to continue the previous value on a second line.
void Line(const char* name, const std::string& value) {
  std::printf("%-17s %s\n", name, value.c_str());
}

std::string Number(int64_t value) {
  return std::to_string(value);
}

// Rounds to a whole percent, so 99.6 prints as "100%"; StatisticsJson keeps one decimal instead.
std::string Percent(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", value);
  return text;
}

// Words one key segment for DescribeHeader. A segment of the key area is given as an inclusive
// byte range, so offset 0 and length 4 read "bytes 0..3"; the other segments are given as a length
// and a starting byte.
std::string SegmentWords(const lqfadmin_segment& segment) {
  std::string words;
  if (segment.field == LQFADMIN_FIELD_KEY_AREA) {
    words = "key area, bytes " + Number(segment.offset) + ".." +
            Number(segment.offset + segment.length - 1);
  } else {
    words = (segment.field == LQFADMIN_FIELD_DATA ? std::string("whole data")
                                                  : "field " + Number(segment.field)) +
            ", " + Number(segment.length) + " bytes from byte " + Number(segment.offset);
  }
  words += segment.descending ? ", descending" : ", ascending";
  const auto flags = static_cast<uint16_t>(segment.flags);
  if (flags != 0) words += "; " + Admin_FlagMeanings(flags);
  // The null byte is worded only when one of these two flags is set; for other segments its value
  // is left out of the text.
  if (flags & (LQFADMIN_SEG_NULL_EMPTY | LQFADMIN_SEG_NULL_SINGLE)) {
    words += "; null byte " + Text_ByteName(segment.null_byte);
  }
  return words;
}

// Joins three facts from the state: what the journal holds now, whether journaling is on, and
// whether it is synced. The journal's own path is derived from the data file's path.
std::string JournalWords(const std::string& path, const lqfadmin_state& state) {
  std::string words = Admin_JournalPath(path);
  switch (state.journal) {
    case LQFADMIN_JOURNAL_NONE:
      words += " (none yet)";
      break;
    case LQFADMIN_JOURNAL_EMPTY:
      words += " (empty)";
      break;
    case LQFADMIN_JOURNAL_LIVE:
      words += " (LIVE: a writer stopped in the middle of a change; lqf recover puts it back)";
      break;
    // Any state other than the three above is treated as unreadable, and the reason is asked for
    // with the data file's path, not the journal's.
    default:
      words += " (cannot be read: " + Admin_JournalTrouble(path) + ")";
      break;
  }
  words += state.journal_enabled ? "; journal on" : "; journal OFF (LQF_JOURNAL=off)";
  words += state.journal_sync ? ", synced to disk (LQF_SYNC=1)" : ", not synced (LQF_SYNC=1 syncs)";
  return words;
}

// Prints the header and keys from structures the caller has already filled, so it needs no handle.
// The path serves to name the journal and to look for the segment files on disk.
void DescribeHeader(const lqfadmin_layout& layout, const lqfadmin_state& state,
                    const std::string& path) {
  Line("file", path);
  Line("journal", JournalWords(path, state));
  // The magic is copied by an explicit length of 8, so it needs no terminating zero. Line prints
  // it as a C string, so a zero byte inside it would end the printed text there.
  Line("magic", std::string(layout.magic, 8));
  if (layout.blocked) {
    Line("format", "blocked: records in data blocks of " + Number(layout.block_size) + " bytes");
    Line("", "a data block takes no new records once its free room is below " +
                 Number(layout.fill_percent) + "% of it (" + Number(state.fill_threshold) +
                 " bytes)");
  } else {
    Line("format", "fixed: every record in a slot of " + Number(state.slot_size) +
                       " bytes; key blocks of " + Number(layout.block_size) + " bytes");
  }
  Line("key area", Number(layout.key_area) + " bytes in front of every record's data");
  // Zero is tested first because it means records without data, in blocked and fixed files alike.
  // Otherwise the maximum limits one stored piece in a blocked file, but the whole record in a
  // fixed one.
  if (layout.max_data == 0) {
    Line("data", "none: records are keys only");
  } else if (layout.blocked) {
    Line("data", "at most " + Number(layout.max_data) +
                     " bytes per stored record; longer data continues in further pieces");
  } else {
    Line("data", "at most " + Number(layout.max_data) + " bytes per record");
  }
  // A limit of 0 stands for no limit, not for a file that takes no records.
  const uint32_t limit = layout.max_records;
  Line("records", Number(layout.record_count) +
                      (limit == 0 ? " (no limit)" : " (at most " + Number(limit) + ")"));
  // A negative separator marks length-coded fields and has to be tested before the cast to a byte
  // below, which would turn -1 into 0xFF.
  if (layout.separator < 0) {
    Line("fields", "length-coded");
  } else if (layout.own_separator) {
    Line("fields", "separated by " + Text_ByteName(layout.separator) + " " +
                       Text_Quote(Bytes{static_cast<uint8_t>(layout.separator)}));
  } else {
    Line("fields", "separated by 0x8A (the default separator)");
  }
  Line("key segments", layout.fixed_width_keys
                           ? "fixed width: every segment padded to its full length"
                           : "variable width: the last segment of a key is not padded");
  Line("compression", layout.compressed ? "on (run-length)" : "off");
  // Whether the check bytes match is looked at only when the file maintains them.
  if (layout.check_bytes) {
    Line("check bytes", state.check_bytes_match
                            ? "maintained"
                            : "maintained, but they do not match (cleared at the next write)");
  } else {
    Line("check bytes", "not maintained");
  }
  if (layout.always_lock) {
    Line("reads", "always under the header lock; updates store the record afresh");
  }
  Line("change counter", Number(state.change_counter));
  Line("last auto number", Number(layout.last_auto_number));
  Line("end address", Number(state.end_address));
  const int segments = layout.segment_files;
  if (segments == 0) {
    Line("segment files", "none");
  } else {
    std::string names;
    // Segment files are numbered from 1 with at least three digits, so the first one of data.lqf
    // is data.lqf.001. One that is not on disk is marked as missing in the list, and the
    // description goes on.
    for (int n = 1; n <= segments; ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%03d", n);
      std::string name = path + suffix;
      bool present = Os_Exists(name.c_str());
      names += (n > 1 ? ", " : "") + name + (present ? "" : " (missing)");
    }
    Line("segment files", Number(segments) + ": " + names);
  }
  if (state.dictionary_start != 0) {
    Line("dictionary", "starts at " + Number(state.dictionary_start));
  }

  std::printf("\nkeys\n");
  if (!state.key_descriptors) {
    std::printf("  (no key descriptors: key 0 is the whole key area)\n");
  }
  // Key 0 is the primary key and the rest are alternates. The printed length is that of the stored
  // value, including the 4-byte suffix of an alternate key or of a key 0 with duplicates. An
  // alternate key shown with 24 bytes therefore takes at most 20 bytes from a caller, as
  // Tool_CheckKeyLength works it out.
  for (int k = 0; k < layout.key_count; ++k) {
    const lqfadmin_key& key = layout.keys[k];
    std::string kind;
    if (k == 0) {
      kind = key.duplicates ? "primary, duplicates allowed, " + Number(key.length) +
                                  " bytes (with a 4-byte sequence suffix)"
                            : "primary, unique, " + Number(key.length) + " bytes";
    } else {
      kind = std::string("alternate, ") + (key.unique ? "unique" : "duplicates allowed") + ", " +
             Number(key.length) + " bytes (with a 4-byte record address)";
    }
    std::printf("  key %d: %s\n", k, kind.c_str());
    // All keys share one segment array, and each key owns a run of it. With first_segment 3, the
    // entry at s = 1 is layout.segments[4] and is printed as "segment 2".
    for (int s = 0; s < key.segment_count; ++s) {
      std::printf("    segment %d: %s\n", s + 1,
                  SegmentWords(layout.segments[key.first_segment + s]).c_str());
    }
  }
}

// Words a finished report and reads nothing from the file itself. StatisticsJson gives the same
// figures to programs, so a figure added here usually belongs there too.
void DescribeStatistics(const CheckReport& report) {
  std::printf("\nstatistics (from a walk over the whole file)\n");
  // This sum over the trees is printed for fixed files. For blocked files the report's own
  // keyBlocks is printed instead.
  int64_t keyBlocks = 0;
  for (const CheckKeyStats& key : report.keys) {
    keyBlocks += key.blocks;
    // An empty tree has no blocks to be full, so it is passed over before Check_KeyFill is asked.
    // StatisticsJson guards the same call and gives 0.0.
    if (key.blocks == 0) {
      std::printf("  key %d: empty tree\n", key.key);
      continue;
    }
    std::printf("  key %d: depth %d, %s, %s, blocks %s full (%d entries fit in one)\n", key.key,
                key.depth, Text_Count(key.blocks, "key block").c_str(),
                Text_Count(key.leafEntries, "entry").c_str(), Percent(Check_KeyFill(key)).c_str(),
                key.maxEntries);
  }
  std::string records = "  records: " + Number(report.records) + " stored";
  if (report.continuationPieces > 0) {
    records += ", " + Text_Count(report.continuationPieces, "continuation piece");
  }
  std::printf("%s\n", records.c_str());
  if (report.blocked) {
    std::printf("  data blocks: %lld, %s full", static_cast<long long>(report.dataBlocks),
                report.dataBlocks > 0 ? Percent(Check_DataFill(report)).c_str() : "0%");
    // The average divides by the number of data blocks, so it is left out when there are none.
    if (report.dataBlocks > 0) {
      std::printf(", %.1f records per block",
                  static_cast<double>(report.records) / static_cast<double>(report.dataBlocks));
    }
    std::printf("\n");
    std::printf("  key blocks: %lld, space map blocks: %lld, free blocks: %lld",
                static_cast<long long>(report.keyBlocks), static_cast<long long>(report.mapBlocks),
                static_cast<long long>(report.freeBlocks));
    if (report.otherBlocks > 0) {
      std::printf(", other blocks: %lld", static_cast<long long>(report.otherBlocks));
    }
    std::printf("\n");
  } else {
    std::printf("  key blocks: %lld, free blocks on the chain: %lld, deleted record slots: %lld\n",
                static_cast<long long>(keyBlocks), static_cast<long long>(report.freeBlocks),
                static_cast<long long>(report.deletedSlots));
  }
  // Only the number of problems is given here; lqf check prints the list.
  if (!report.problems.empty()) {
    std::printf("  %s found: run lqf check for the list\n",
                Text_Count(static_cast<int64_t>(report.problems.size()), "problem").c_str());
  }
}

// The figures of DescribeStatistics, for programs: fills in percent with
// one decimal.
nlohmann::ordered_json StatisticsJson(const CheckReport& report) {
  // Rounds to one decimal by way of a whole number of tenths: 66.66 becomes 667 tenths and then
  // 66.7.
  auto rounded = [](double value) { return static_cast<double>(std::lround(value * 10)) / 10; };
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  int64_t keyBlocks = 0;
  for (const CheckKeyStats& key : report.keys) {
    keyBlocks += key.blocks;
    keys.push_back({{"key", key.key},
                    {"depth", key.depth},
                    {"blocks", key.blocks},
                    {"entries", key.leafEntries},
                    {"fill_percent", key.blocks > 0 ? rounded(Check_KeyFill(key)) : 0.0},
                    {"entries_per_block", key.maxEntries}});
  }
  nlohmann::ordered_json json;
  json["keys"] = keys;
  json["records"] = report.records;
  json["continuation_pieces"] = report.continuationPieces;
  // The members after this point depend on the format. A reader of the JSON finds data_blocks and
  // space_map_blocks only for blocked files and deleted_record_slots only for fixed ones, while
  // key_blocks and free_blocks are there for both.
  if (report.blocked) {
    json["data_blocks"] = report.dataBlocks;
    json["data_fill_percent"] = report.dataBlocks > 0 ? rounded(Check_DataFill(report)) : 0.0;
    json["records_per_data_block"] =
        report.dataBlocks > 0
            ? rounded(static_cast<double>(report.records) / static_cast<double>(report.dataBlocks))
            : 0.0;
    json["key_blocks"] = report.keyBlocks;
    json["space_map_blocks"] = report.mapBlocks;
    json["free_blocks"] = report.freeBlocks;
    json["other_blocks"] = report.otherBlocks;
  } else {
    json["key_blocks"] = keyBlocks;
    json["free_blocks"] = report.freeBlocks;
    json["deleted_record_slots"] = report.deletedSlots;
  }
  json["problems"] = report.problems.size();
  return json;
}

}  // namespace

// Describes a keyed file in words through one read-only handle. The header is printed before the
// walk starts, so it is already out while a large file is being walked, or if the walk fails.
void Tool_Info(const InfoOptions& options) {
  int32_t handle = Tool_Open(options.path, true);
  DescribeHeader(Admin_HandleLayout(handle), Admin_HandleState(handle, options.path), options.path);
  // The names are optional. The key's name comes first, then the fields' names in their stored
  // order.
  if (std::optional<RecordColumns> columns = Tool_StoredColumns(handle)) {
    std::string names = columns->key;
    for (const std::string& name : columns->fields) names += ", " + name;
    std::printf("\nfield names (kept by lqf): %s\n", names.c_str());
  }
  if (options.statistics) DescribeStatistics(Tool_RunCheck(handle, options.path));
  Tool_Close(handle, options.path);
}

// Serves --json and --as-create for keyed and indexed files. Both outputs start from the same
// CreateOptions, so the command line and the JSON layout describe the same file.
void Tool_InfoLayout(const InfoOptions& options) {
  const lqfadmin_layout layout = Admin_DescribeFile(options.path, nullptr, 0);
  const CreateOptions create = Admin_OptionsOf(layout);
  // The create command needs nothing but the layout, so this returns before any statistics are
  // gathered, even if they were asked for.
  if (options.asCreate) {
    std::printf("%s\n", Tool_CreateCommand(options.path, create).c_str());
    return;
  }
  nlohmann::ordered_json json;
  json["file"] = options.path;
  json["kind"] = layout.kind == LQFADMIN_INDEXED ? "indexed" : "keyed";
  json["records"] = layout.record_count;
  json["layout"] = Tool_LayoutJson(create);
  // An indexed file gets just the members above. Keys, separator and statistics are added for
  // keyed files alone.
  if (layout.kind == LQFADMIN_KEYED) {
    // The member is a number for a separator byte and a string for length-coded fields. Both
    // branches are wrapped in the JSON type because the conditional needs one common type.
    json["separator"] = layout.separator < 0 ? nlohmann::ordered_json("length-coded")
                                             : nlohmann::ordered_json(layout.separator);
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (int32_t k = 0; k < layout.key_count; ++k) {
      const lqfadmin_key& key = layout.keys[k];
      keys.push_back({{"number", k},
                      {"text", Admin_KeyText(Admin_KeyOf(layout, k))},
                      {"length", key.length},
                      {"unique", key.unique != 0},
                      {"duplicates", key.duplicates != 0},
                      {"segments", key.segment_count}});
    }
    json["keys"] = keys;
    json["segment_files"] = layout.segment_files;
    json["dictionary"] = layout.dictionary != 0;
    // The layout was read by path, so a handle is opened just for the walk. It is closed before
    // anything is printed, and a failure on the way therefore leaves no partial JSON on standard
    // output.
    if (options.statistics) {
      const int32_t handle = Tool_Open(options.path, true);
      json["statistics"] = StatisticsJson(Tool_RunCheck(handle, options.path));
      Tool_Close(handle, options.path);
    }
  }
  std::printf("%s\n", json.dump(2).c_str());
}

// Binds the options to fields of a shared structure and returns the function that runs the command
// after parsing.
CommandRun Command_Info(CLI::App& command, CompletionValues&) {
  struct InfoCommand {
    InfoOptions info;
    bool noStats = false;
  };
  // The parser writes into these fields after this function has returned, so they cannot be
  // locals. The returned lambda holds a copy of the pointer, which keeps them alive until the
  // command runs.
  auto c = std::make_shared<InfoCommand>();
  InfoOptions& info = c->info;
  command.add_option("FILE", info.path, "a keyed file")->required();
  command.add_flag("--no-stats", c->noStats, "leave out the statistics (they walk the whole file)");
  CLI::Option* json = command.add_flag(
      "--json", info.json,
      "the layout, the keys, the record count and (without --no-stats) the statistics as one "
      "JSON object");
  command
      .add_flag("--as-create", info.asCreate,
                "the lqf create command that makes an empty file of the same layout")
      ->excludes(json);
  // The JSON and create outputs are chosen first because Tool_InfoLayout handles both kinds of
  // file. Only the output in words needs to tell an indexed file from a keyed one.
  return [c] {
    c->info.statistics = !c->noStats;
    if (c->info.json || c->info.asCreate) {
      Tool_InfoLayout(c->info);
    } else if (Admin_IsIndexed(c->info.path)) {
      Tool_IndexedInfo(c->info);
    } else {
      Tool_Info(c->info);
    }
    return kExitOk;
  };
}
