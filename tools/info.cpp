// info.cpp - lqf info: a keyed file's header and keys in words, as the library
// reads them at open, and (unless --no-stats) the shape of its trees and
// blocks from a walk over the whole file.
#include <cstdio>
#include <string>

#include "check/check.h"
#include "frame/bytes.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "platform/platform.h"
#include "storage/journal.h"
#include "tools/commands.h"

namespace {

void Line(const char* name, const std::string& value) {
  std::printf("%-17s %s\n", name, value.c_str());
}

std::string Number(int64_t value) {
  return std::to_string(value);
}

std::string Percent(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", value);
  return text;
}

std::string SegmentWords(const FileHandle& file, size_t s) {
  int field = file.segFields[s];
  int offset = file.segOffsets[s];
  int length = file.segLengths[s] & 0x7F;
  std::string words;
  if (field == 255) {
    words = "key area, bytes " + Number(offset) + ".." + Number(offset + length - 1);
  } else {
    words = (field == 0 ? std::string("whole data") : "field " + Number(field)) + ", " +
            Number(length) + " bytes from byte " + Number(offset);
  }
  words += (file.segLengths[s] & SEG_DESCENDING) ? ", descending" : ", ascending";
  uint16_t flags = file.segFlags[s];
  if (flags != 0) words += "; " + Admin_FlagMeanings(flags);
  if (flags & (SEG_NULL_EMPTY | SEG_NULL_SINGLE)) {
    words += "; null byte " + Text_ByteName(file.segNullBytes[s]);
  }
  return words;
}

std::string JournalWords(const std::string& path) {
  const JournalSettings settings = Journal_Settings();
  std::string words = Journal_PathOf(path);
  switch (Journal_Probe(path)) {
    case JournalState::None:
      words += " (none yet)";
      break;
    case JournalState::Empty:
      words += " (empty)";
      break;
    case JournalState::Live:
      words += " (LIVE: a writer stopped in the middle of a change; lqf recover puts it back)";
      break;
    case JournalState::Unreadable:
      words += " (cannot be read)";
      break;
  }
  words += settings.enabled ? "; journal on" : "; journal OFF (LQF_JOURNAL=off)";
  words += settings.sync ? ", synced to disk (LQF_SYNC=1)" : ", not synced (LQF_SYNC=1 syncs)";
  return words;
}

void DescribeHeader(const FileHandle& file, const std::string& path) {
  const uint8_t* header = file.headerImage.data();
  Line("file", path);
  Line("journal", JournalWords(path));
  Line("magic", std::string(reinterpret_cast<const char*>(header), 8));
  bool blocked = file.blockDataSize != 0;
  if (blocked) {
    Line("format", "blocked: records in data blocks of " + Number(file.blockSize) + " bytes");
    Line("", "a data block takes no new records once its free room is below " +
                 Number(static_cast<int8_t>(header[HDR_FILL_PERCENT])) + "% of it (" +
                 Number(file.fillThreshold) + " bytes)");
  } else {
    Line("format", "fixed: every record in a slot of " + Number(file.recordImageSize) +
                       " bytes; key blocks of " + Number(file.blockSize) + " bytes");
  }
  Line("key area", Number(file.keyAreaLength) + " bytes in front of every record's data");
  if (file.maxDataLength == 0) {
    Line("data", "none: records are keys only");
  } else if (blocked) {
    Line("data", "at most " + Number(file.maxDataLength) +
                     " bytes per stored record; longer data continues in further pieces");
  } else {
    Line("data", "at most " + Number(file.maxDataLength) + " bytes per record");
  }
  uint32_t limit = Bytes_Get32(header + HDR_MAX_RECORDS);
  Line("records", Number(Bytes_Get32(header + HDR_RECORD_COUNT)) +
                      (limit == 0 ? " (no limit)" : " (at most " + Number(limit) + ")"));
  if (file.separator < 0) {
    Line("fields", "length-coded");
  } else if (file.fileFlags & FILE_OWN_SEPARATOR) {
    Line("fields", "separated by " + Text_ByteName(file.separator) + " " +
                       Text_Quote(Bytes{static_cast<uint8_t>(file.separator)}));
  } else {
    Line("fields", "separated by 0x8A (the default separator)");
  }
  Line("key segments", (file.fileFlags & FILE_PAD_SEGMENTS)
                           ? "fixed width: every segment padded to its full length"
                           : "variable width: the last segment of a key is not padded");
  Line("compression", (file.fileFlags2 & FILE2_COMPRESSED) ? "on (run-length)" : "off");
  if (header[HDR_FILE_FLAGS] & FILE_CHECK_BYTES) {
    Line("check bytes", (file.fileFlags & FILE_CHECK_BYTES)
                            ? "maintained"
                            : "maintained, but they do not match (cleared at the next write)");
  } else {
    Line("check bytes", "not maintained");
  }
  if (header[HDR_FILE_FLAGS_2] & FILE2_ALWAYS_LOCK) {
    Line("reads", "always under the header lock; updates store the record afresh");
  }
  Line("change counter", Number(Header_GetCounter(header)));
  Line("last auto number", Number(Bytes_Get32(header + HDR_LAST_AUTO_NUMBER)));
  Line("end address", Number(Bytes_Get32(header + HDR_END_ADDRESS)));
  int segments = header[HDR_HIGHEST_SEGMENT];
  if (segments == 0) {
    Line("segment files", "none");
  } else {
    std::string names;
    for (int n = 1; n <= segments; ++n) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".%03d", n);
      std::string name = std::string(file.path.data()) + suffix;
      bool present = Os_Exists(name.c_str());
      names += (n > 1 ? ", " : "") + name + (present ? "" : " (missing)");
    }
    Line("segment files", Number(segments) + ": " + names);
  }
  if (Bytes_Get32(header + HDR_DICTIONARY_LINK) != 0) {
    Line("dictionary", "starts at " + Number(Bytes_Get32(header + HDR_DICTIONARY_LINK)));
  }

  std::printf("\nkeys\n");
  if (header[HDR_DESCRIPTORS + 3] == 0) {
    std::printf("  (no key descriptors: key 0 is the whole key area)\n");
  }
  for (int k = 0; k <= file.highestKey; ++k) {
    size_t key = static_cast<size_t>(k);
    int length = file.keyLengths[key];
    std::string kind;
    if (k == 0) {
      kind = (file.keyFlags[0] & KEY_DUPLICATES)
                 ? "primary, duplicates allowed, " + Number(length) +
                       " bytes (with a 4-byte sequence suffix)"
                 : "primary, unique, " + Number(length) + " bytes";
    } else {
      kind = std::string("alternate, ") +
             ((file.keyFlags[key] & KEY_UNIQUE) ? "unique" : "duplicates allowed") + ", " +
             Number(length) + " bytes (with a 4-byte record address)";
    }
    std::printf("  key %d: %s\n", k, kind.c_str());
    size_t first = static_cast<size_t>(file.firstSegments[key]);
    for (size_t s = first; s < first + file.segmentCounts[key]; ++s) {
      std::printf("    segment %zu: %s\n", s - first + 1, SegmentWords(file, s).c_str());
    }
  }
}

void DescribeStatistics(const CheckReport& report) {
  std::printf("\nstatistics (from a walk over the whole file)\n");
  int64_t keyBlocks = 0;
  for (const CheckKeyStats& key : report.keys) {
    keyBlocks += key.blocks;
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
    std::printf("  data blocks: %lld, %s full\n", static_cast<long long>(report.dataBlocks),
                report.dataBlocks > 0 ? Percent(Check_DataFill(report)).c_str() : "0%");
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
  if (!report.problems.empty()) {
    std::printf("  %s found: run lqf check for the list\n",
                Text_Count(static_cast<int64_t>(report.problems.size()), "problem").c_str());
  }
}

}  // namespace

void Tool_Info(const InfoOptions& options) {
  int32_t handle = Tool_Open(options.path, true);
  Tool_WithHandle(handle, "reading the header",
                  [&](FileHandle* file) { DescribeHeader(*file, options.path); });
  if (options.statistics) DescribeStatistics(Tool_RunCheck(handle, options.path));
  Tool_Close(handle, options.path);
}

void Tool_InfoLayout(const InfoOptions& options) {
  const lqfadmin_layout layout = Admin_DescribeFile(options.path, nullptr, 0);
  const CreateOptions create = Admin_OptionsOf(layout);
  if (options.asCreate) {
    std::printf("%s\n", Tool_CreateCommand(options.path, create).c_str());
    return;
  }
  nlohmann::ordered_json json;
  json["file"] = options.path;
  json["kind"] = layout.kind == LQFADMIN_INDEXED ? "indexed" : "keyed";
  json["records"] = layout.record_count;
  json["layout"] = Tool_LayoutJson(create);
  if (layout.kind == LQFADMIN_KEYED) {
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
  }
  std::printf("%s\n", json.dump(2).c_str());
}
