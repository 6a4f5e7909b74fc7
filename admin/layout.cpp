// layout.cpp - the layout of a new file: the key syntax of lqf create, and
// the bytes of a new, empty keyed or indexed file laid out as the open
// expects it, with every header choice taken from CreateOptions.
//
// What a keyed file starts with:
//
//   offset 0     the 256-byte header: sizes, flags, the key descriptor table
//   offset 256   the second header block: descriptor entries 33..96 when the
//                keys need more than 32 entries, else zero
//   offset 512   blocked format: the first space map block (type 0xFC, its own
//                address 512, entry 0 = 0xFC for itself, every other entry
//                free); the end address is 512 + B
//                fixed format: nothing; the end address is 512, and the first
//                record and key block go after it as the storage layer decides
#include "admin/layout.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin/failure.h"
#include "frame/bytes.h"
#include "keyedfile/header.h"
#include "keyindex/keyvalue.h"
#include "storage/cache.h"
#include "storage/space.h"

namespace {

// Turns key texts and CreateOptions into the bytes of a new, empty file, and turns keys back into
// text. Admin_ParseKey reads one key into a KeySpec; Admin_LayoutFile then checks the sizes,
// encodes the keys as 4-byte descriptor entries, fills the header, places the table and, in the
// blocked format, adds the first space map block. The checks on sizes and keys come before the
// file buffer is made, and a wrong choice ends in Admin_FailArgument. The steps depend on their
// order: the key checks need the checked data length, and the file flags are complete only once
// the number of entries is known.
constexpr int kMaxKeyAreaLength = 127;  // the key length byte of a stored record has 7 bits
constexpr int kMaxDataLength = 32767;   // the data length field has 15 bits
constexpr int kMaxSegmentLength = 127;
constexpr int kMaxSegmentOffset = 4095;
// 32 entries in the header plus 64 in the second header block make 96.
constexpr int kMaxEntries = kDescriptorEntries + kSecondBlockEntries;
// Field numbers share one byte with two special values: 0 is the whole data and 255 the key area,
// which leaves 1 to 254 for numbered fields.
constexpr int kFieldWholeData = 0;
constexpr int kFieldKeyArea = 255;
// An indexed file's header (records/indexed.h), big-endian.
constexpr int kIndexedRecordLengthAt = 8;  // 16-bit
constexpr int kIndexedMaximumAt = 10;      // 32-bit
constexpr int kIndexedCountAt = 14;        // 32-bit
constexpr int32_t kMaxIndexedRecordLength = 32767;

// One table serves both directions: Admin_ParseKey looks names up in it, and Admin_FlagNames and
// Admin_FlagMeanings print from it. The list of flags in the parser's error message is written out
// by hand and has to follow a change here.
struct FlagName {
  const char* name;
  uint16_t flag;
  const char* meaning;
};

// Readable names of the segment flags.
constexpr FlagName kFlagNames[] = {
    {"unique", SEG_UNIQUE, "unique alternate key"},
    {"upper", SEG_UPPER_CASE, "compared in upper case"},
    {"lower", SEG_LOWER_CASE, "compared in lower case"},
    {"accent", SEG_ACCENT_FOLD, "accents ignored"},
    {"reverse", SEG_REVERSE, "bytes reversed (little-endian number)"},
    {"dups", SEG_DUPLICATES, "duplicates allowed (with a sequence suffix)"},
    {"null-empty", SEG_NULL_EMPTY, "a null segment leaves the record out of this key"},
    {"null-single", SEG_NULL_SINGLE,
     "a null segment leaves the record out of this key (one-segment keys)"},
    {"autonumber-int", SEG_AUTO_BINARY, "automatic number, binary little-endian"},
    {"zero-ends", SEG_ZERO_ENDS, "text ends at its first zero byte"},
    {"autonumber-zero", SEG_AUTO_DECIMAL, "automatic number, digits filled with zeros"},
    {"autonumber-blank", SEG_AUTO_DECIMAL_2, "automatic number, digits filled with blanks"},
    {"signed", SEG_SIGNED, "signed number (bit 7 of the first byte flipped)"},
};

// Keys are counted from 0 and segments from 1 in messages, so Where(1, 0) gives "key 1, segment
// 1".
std::string Where(int key, size_t segment) {
  return "key " + std::to_string(key) + ", segment " + std::to_string(segment + 1);
}

// The numbers 0 and 255 are accepted too and mean the same as data and key.
int ParseField(std::string_view value, const std::string& where) {
  if (value == "key" || value == "area" || value == "key-area") return kFieldKeyArea;
  if (value == "data") return kFieldWholeData;
  return static_cast<int>(Text_Number(value, 0, 255, where + ": field"));
}

uint16_t AutoNumberFlags(uint16_t flags) {
  return flags & (SEG_AUTO_BINARY | SEG_AUTO_DECIMAL | SEG_AUTO_DECIMAL_2);
}

// The checks on one key that need only the key itself.
void CheckKey(const KeySpec& key, int keyNumber) {
  for (size_t s = 0; s < key.segments.size(); ++s) {
    const SegmentSpec& segment = key.segments[s];
    std::string where = Where(keyNumber, s);
    // Parsing accepts only 0 to 255, so a negative field marks a segment whose text never named
    // one.
    if (segment.field < 0) {
      Admin_FailArgument(where +
                         ": no field= given (key for the key area, data for the whole "
                         "data, or a field number 1..254)");
    }
    // The descriptor's length byte uses its top bit (0x80) for descending order, which leaves 0x7F
    // = 127 as the longest length.
    if (segment.length < 1 || segment.length > kMaxSegmentLength) {
      Admin_FailArgument(where + ": length=" + std::to_string(segment.length) +
                         ": a segment takes 1 to 127 bytes (7 bits of its descriptor)");
    }
    // The descriptor has 12 bits for the offset: eight in its own byte and four beside the key
    // number, so 0xFFF = 4095 is the limit.
    if (segment.offset < 0 || segment.offset > kMaxSegmentOffset) {
      Admin_FailArgument(where + ": offset=" + std::to_string(segment.offset) +
                         ": a segment starts at most 4095 bytes into its field");
    }
    uint16_t flags = segment.flags;
    if ((flags & SEG_UPPER_CASE) && (flags & SEG_LOWER_CASE)) {
      Admin_FailArgument(where + ": upper and lower exclude each other");
    }
    uint16_t automatic = AutoNumberFlags(flags);
    // Clearing the lowest set bit leaves something only when more than one is set: binary 0110 &
    // 0101 = 0100 is refused, 0100 & 0011 = 0 passes.
    if (automatic != 0 && (automatic & (automatic - 1)) != 0) {
      Admin_FailArgument(where +
                         ": a segment holds one kind of automatic number (autonumber-int, "
                         "autonumber-zero or autonumber-blank)");
    }
    if ((flags & SEG_AUTO_BINARY) && segment.length != 1 && segment.length != 2 &&
        segment.length != 4) {
      Admin_FailArgument(where +
                         ": autonumber-int needs length 1, 2 or 4 (the binary number's "
                         "size), not " +
                         std::to_string(segment.length));
    }
    if ((flags & SEG_UNIQUE) && keyNumber == 0) {
      Admin_FailArgument(where +
                         ": unique is for alternate keys; key 0 is unique already "
                         "unless it has dups");
    }
    // Because of this rule the four suffix bytes that DescriptorEntries adds for dups are counted
    // at most once, and only for key 0.
    if ((flags & SEG_DUPLICATES) && (keyNumber != 0 || s != 0)) {
      Admin_FailArgument(where +
                         ": dups goes on key 0's first segment only (alternate keys "
                         "allow duplicates unless they are unique)");
    }
    if ((flags & (SEG_NULL_EMPTY | SEG_NULL_SINGLE)) && keyNumber == 0) {
      Admin_FailArgument(where +
                         ": null-empty and null-single are for alternate keys; key 0 "
                         "indexes every record");
    }
    // This depends on the number of segments, so the check can run only when the whole key has
    // been read.
    if ((flags & SEG_NULL_SINGLE) && key.segments.size() != 1) {
      Admin_FailArgument(where +
                         ": null-single acts only in a key of exactly one segment "
                         "(use null-empty)");
    }
    // Only a nonzero null byte can be noticed here; null=0 looks the same as no setting and passes
    // without either flag.
    if (segment.nullByte != 0 && !(flags & (SEG_NULL_EMPTY | SEG_NULL_SINGLE))) {
      Admin_FailArgument(where + ": null= matters only with null-empty or null-single");
    }
  }
}

}  // namespace

// Descending order is not one of the flag bits (the descriptor keeps it in the length byte), so it
// comes as a separate argument and is printed first.
std::string Admin_FlagNames(uint16_t flags, bool descending) {
  std::string names;
  if (descending) names = "desc";
  for (const FlagName& flag : kFlagNames) {
    if (flags & flag.flag) {
      if (!names.empty()) names += ",";
      names += flag.name;
    }
  }
  uint16_t known = 0;
  for (const FlagName& flag : kFlagNames) known |= flag.flag;
  // Bits without a name are shown together as one hexadecimal number instead of being lost.
  // Admin_ParseKey does not read that form back.
  if (flags & ~known) {
    if (!names.empty()) names += ",";
    char other[16];
    std::snprintf(other, sizeof other, "0x%04X", flags & ~known);
    names += other;
  }
  return names;
}

// Unlike Admin_FlagNames, this leaves out bits that have no name, and it says nothing about
// descending order.
std::string Admin_FlagMeanings(uint16_t flags) {
  std::string meanings;
  for (const FlagName& flag : kFlagNames) {
    if (flags & flag.flag) {
      if (!meanings.empty()) meanings += "; ";
      meanings += flag.meaning;
    }
  }
  return meanings;
}

// A plus sign separates segments and a comma separates the items of one segment.
// "field=key,length=8+field=2,length=10,desc" gives two segments: 8 bytes of the key area, then 10
// bytes of field 2 in descending order. Items may come in any order; a repeated setting takes the
// last value, while flags add up.
KeySpec Admin_ParseKey(std::string_view text, int keyNumber) {
  KeySpec key;
  size_t start = 0;
  // The comparison includes the end of the text so that an empty text or a trailing plus still
  // yields one empty part, which is then refused. After the last part, start is size + 1 and the
  // loop ends.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    std::string where = Where(keyNumber, key.segments.size());
    if (part.empty()) Admin_FailArgument(where + ": empty segment in '" + std::string(text) + "'");
    SegmentSpec segment;
    size_t itemStart = 0;
    while (itemStart <= part.size()) {
      size_t itemEnd = part.find(',', itemStart);
      if (itemEnd == std::string_view::npos) itemEnd = part.size();
      std::string_view item = part.substr(itemStart, itemEnd - itemStart);
      itemStart = itemEnd + 1;
      // Empty items are skipped, so a doubled or trailing comma does no harm. A part made of
      // commas alone gets no field and fails in CheckKey.
      if (item.empty()) continue;
      size_t equals = item.find('=');
      if (equals != std::string_view::npos) {
        std::string_view name = item.substr(0, equals);
        std::string_view value = item.substr(equals + 1);
        if (name == "field") {
          segment.field = ParseField(value, where);
        } else if (name == "offset") {
          // The range is wider than a descriptor can hold, so a value such as 5000 reaches
          // CheckKey and gets the message that explains the 4095 limit.
          segment.offset = static_cast<int>(Text_Number(value, 0, 65535, where + ": offset"));
        } else if (name == "length" || name == "len") {
          segment.length = static_cast<int>(Text_Number(value, 0, 65535, where + ": length"));
        } else if (name == "null") {
          segment.nullByte = Text_Byte(value, where + ": null");
        } else {
          Admin_FailArgument(where + ": unknown setting '" + std::string(name) +
                             "' (field=, offset=, length=, null=)");
        }
        continue;
      }
      if (item == "desc" || item == "descending") {
        segment.descending = true;
        continue;
      }
      bool known = false;
      for (const FlagName& flag : kFlagNames) {
        if (item == flag.name) {
          segment.flags |= flag.flag;
          known = true;
        }
      }
      if (!known) {
        Admin_FailArgument(
            where + ": unknown flag '" + std::string(item) +
            "' (desc, upper, lower, accent, reverse, signed, unique, dups, null-empty, "
            "null-single, autonumber-int, autonumber-zero, autonumber-blank, "
            "zero-ends)");
      }
    }
    key.segments.push_back(segment);
    start = end + 1;
  }
  // Checked here so that a mistake is reported while the key text is being read, before other
  // options are looked at.
  CheckKey(key, keyNumber);
  return key;
}

int32_t Admin_DefaultMaxData(const CreateOptions& options) {
  if (options.fixed) return 256;
  // The same sum as the limit in CheckedMaxData. The smallest block with the longest key area and
  // compression still leaves 1024 - 17 - 127 - 1 = 879, so for sizes that pass the checks the
  // default is 512.
  int32_t fits = options.blockSize - 17 - options.keyAreaLength - (options.compressed ? 1 : 0);
  return fits < 512 ? fits : 512;
}

namespace {

// The sizes and the file-wide choices, each checked; the longest data part
// (--max-data, or the default) is returned.
int32_t CheckedMaxData(const CreateOptions& options) {
  const int32_t B = options.blockSize;
  // The header stores the size as B / 1024 - 1 in one byte, so only whole multiples of 1024 can be
  // expressed.
  if (B < 1024 || B > 8192 || B % 1024 != 0) {
    Admin_FailArgument("--block-size " + std::to_string(B) +
                       ": blocks are 1024 to 8192 bytes, a multiple of 1024");
  }
  const int32_t K = options.keyAreaLength;
  if (K < 0 || K > kMaxKeyAreaLength) {
    Admin_FailArgument("--key-area " + std::to_string(K) +
                       ": the key area holds 0 to 127 bytes (a stored record keeps its "
                       "key length in 7 bits)");
  }
  // The default is worked out from the block size and key area, which is why both are checked
  // first. A length given by the caller goes through the same checks below.
  const int32_t M = options.maxDataLength.value_or(Admin_DefaultMaxData(options));
  if (M < 0 || M > kMaxDataLength) {
    Admin_FailArgument("--max-data " + std::to_string(M) +
                       ": the data length of a stored record is 0 to 32767 bytes");
  }
  if (options.fixed && options.compressed) {
    Admin_FailArgument(
        "--compress needs the blocked format: fixed-format records are never "
        "compressed");
  }
  if (!options.fixed) {
    // A stored record with its link to a continuation piece and its slot
    // entry must fit in a new data block (B - 8 free bytes).
    int32_t most = B - 17 - K - (options.compressed ? 1 : 0);
    // With 1024-byte blocks, a 10-byte key area and compression, most is 1024 - 17 - 10 - 1 = 996,
    // so 997 is refused. Fixed-format files skip this limit.
    if (M > most) {
      Admin_FailArgument("--max-data " + std::to_string(M) +
                         ": a stored record must fit in one data block; " + "with " +
                         std::to_string(B) + "-byte blocks and a " + std::to_string(K) +
                         "-byte key area it holds at most " + std::to_string(most < 0 ? 0 : most) +
                         " data bytes (longer data continues in further pieces by itself)");
    }
  }
  if (options.fillPercent < 0 || options.fillPercent > 100) {
    Admin_FailArgument("--fill " + std::to_string(options.fillPercent) +
                       ": a percentage of the data block, 0 to 100");
  }
  // Keeps the top bit of the 32-bit header field clear, so the number also fits a signed 32-bit
  // integer.
  if (options.maxRecords > 0x7FFFFFFFu) {
    Admin_FailArgument("--max-records: at most 2147483647");
  }
  if (options.separator && options.lengthCoded) {
    Admin_FailArgument(
        "--separator and --length-coded exclude each other: length-coded "
        "fields have no separator");
  }
  // The separator is held in a type wider than a byte, and PutHeader casts it; without this check
  // 256 would be stored as 0.
  if (options.separator && (*options.separator < 0 || *options.separator > 255)) {
    Admin_FailArgument("--separator: a byte, 0 to 255");
  }
  // The key number has the low four bits of a descriptor's first byte, so 15 is the highest that
  // can be written.
  if (options.keys.size() > 16) {
    Admin_FailArgument(std::to_string(options.keys.size()) +
                       " keys given: a keyed file has at most 16 keys (0 to 15)");
  }
  // No keys are allowed as long as there is a key area: the descriptor table then stays empty,
  // which stands for the default key over the key area.
  if (options.keys.empty() && K == 0) {
    Admin_FailArgument(
        "no --key and no key area: key 0 would be empty (give --key-area N for "
        "the default key over the key area, or --key)");
  }

  return M;
}

// The descriptor entries, key by key, each key checked against the sizes.
std::vector<std::array<uint8_t, 4>> DescriptorEntries(const CreateOptions& options, int32_t M) {
  const int32_t B = options.blockSize;
  const int32_t K = options.keyAreaLength;
  std::vector<std::array<uint8_t, 4>> entries;
  for (size_t k = 0; k < options.keys.size(); ++k) {
    const KeySpec& key = options.keys[k];
    int keyNumber = static_cast<int>(k);
    if (key.segments.empty()) Admin_FailArgument("key " + std::to_string(k) + " has no segment");
    // Repeats the check made when parsing, because options.keys can also hold keys that did not
    // come from Admin_ParseKey. The packing below relies on the ranges it enforces.
    CheckKey(key, keyNumber);
    // The length counted here is that of the stored key value, not just of its segments: two
    // segments of 10 and 6 bytes make 16 for key 0 and 20 for an alternate key.
    int length = keyNumber == 0 ? 0 : 4;  // alternate keys carry the record address
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const SegmentSpec& segment = key.segments[s];
      std::string where = Where(keyNumber, s);
      length += segment.length;
      // With an 8-byte key area, offset 6 and length 4 would read bytes 6..9 and is refused;
      // length 2 reads 6..7 and passes.
      if (segment.field == kFieldKeyArea && segment.offset + segment.length > K) {
        Admin_FailArgument(where + ": reads key area bytes " + std::to_string(segment.offset) +
                           ".." + std::to_string(segment.offset + segment.length - 1) +
                           ", but the key area has " + std::to_string(K) + " bytes");
      }
      // Every field other than the key area lies in the record's data, so with M = 0 such a
      // segment could never have a value.
      if (segment.field != kFieldKeyArea && M == 0) {
        Admin_FailArgument(where +
                           ": reads the record's data, but --max-data 0 makes a file "
                           "whose records have no data");
      }
      if (segment.flags & SEG_DUPLICATES) length += 4;  // the sequence suffix
      // The offset is split over two bytes. Key 2, field 3, offset 291 (0x123), length 10,
      // descending gives 0x12, 0x03, 0x23, 0x8A: the high offset bits sit above the key number,
      // and 0x80 is added to the length.
      entries.push_back({static_cast<uint8_t>(keyNumber | ((segment.offset >> 8) << 4)),
                         static_cast<uint8_t>(segment.field),
                         static_cast<uint8_t>(segment.offset & 0xFF),
                         static_cast<uint8_t>(segment.length | (segment.descending ? 0x80 : 0))});
      // The extension entry must directly follow its segment's entry, since it carries no key or
      // segment number of its own. The flags go in low byte first, then the null byte. A plain
      // segment takes one entry and one with flags takes two.
      if (segment.flags != 0 || segment.nullByte != 0) {
        entries.push_back({DESC_EXTENSION, static_cast<uint8_t>(segment.flags & 0xFF),
                           static_cast<uint8_t>(segment.flags >> 8), segment.nullByte});
      }
    }
    if (length > kKeyLengthLimit) {
      Admin_FailArgument("key " + std::to_string(k) + " is " + std::to_string(length) +
                         " bytes long" + (keyNumber == 0 ? "" : " with its 4-byte record address") +
                         ": a key value holds at most " + std::to_string(kKeyLengthLimit) +
                         " bytes");
    }
    // Key blocks must hold at least three entries of 5 + K bytes for a split.
    if ((B - 6) / (length + 5) < 3) {
      // The division rounds down. With B = 1024, values of 334 bytes pass this test (1018 / 339 =
      // 3), while 335 bytes fail (1018 / 340 = 2).
      Admin_FailArgument("key " + std::to_string(k) + ": its " + std::to_string(length) +
                         "-byte values are too long for " + std::to_string(B) +
                         "-byte key blocks (at least three entries must fit)");
    }
  }
  // Counted in entries, not segments: 48 segments with flags fill all 96 entries, and one more
  // segment is refused.
  if (static_cast<int>(entries.size()) > kMaxEntries) {
    Admin_FailArgument("the keys need " + std::to_string(entries.size()) +
                       " descriptor entries (one per segment, one more per segment with flags or a "
                       "null byte): the header holds at most 96");
  }

  return entries;
}

// The header's sizes, flags and settings; its file flags are returned, to be
// completed by the descriptor table.
uint8_t PutHeader(uint8_t* header, const CreateOptions& options, int32_t M) {
  const int32_t B = options.blockSize;
  const int32_t K = options.keyAreaLength;
  // Copies exactly 8 bytes without looking at the string's length; Admin_LayoutFile has already
  // made sure that it is one of the two keyed magics.
  std::memcpy(header + HDR_MAGIC, options.magic.data(), 8);
  Bytes_Put16(header + HDR_MAX_DATA_LENGTH, static_cast<uint32_t>(M));
  Bytes_Put32(header + HDR_MAX_RECORDS, options.maxRecords);
  Bytes_Put32(header + HDR_RECORD_COUNT, 0);
  Bytes_Put16(header + HDR_KEY_AREA_LENGTH, static_cast<uint32_t>(K));
  // The end address is where the file stops, so it must agree with the buffer size chosen in
  // Admin_LayoutFile: 512 for fixed format, 512 + 4096 = 4608 for blocked format with 4096-byte
  // blocks.
  Bytes_Put32(header + HDR_END_ADDRESS,
              static_cast<uint32_t>(kHeaderAreaSize + (options.fixed ? 0 : B)));
  // 1024 is stored as 0, 4096 as 3 and 8192 as 7.
  header[HDR_BLOCK_SIZE_CODE] = static_cast<uint8_t>(B / 1024 - 1);
  uint8_t fileFlags = 0;
  if (!options.fixed) fileFlags |= FILE_BLOCKED;
  if (options.padSegments) fileFlags |= FILE_PAD_SEGMENTS;
  if (options.separator) {
    // The flag is needed besides the byte because 0 is a valid separator and could not be told
    // from a header without its own one.
    fileFlags |= FILE_OWN_SEPARATOR;
    header[HDR_SEPARATOR] = static_cast<uint8_t>(*options.separator);
  }
  if (options.lengthCoded) fileFlags |= FILE_LENGTH_CODED;
  if (options.checkBytes) fileFlags |= FILE_CHECK_BYTES;
  header[HDR_FILL_PERCENT] = static_cast<uint8_t>(options.fillPercent);
  Bytes_Put32(header + HDR_LAST_AUTO_NUMBER, options.lastAutoNumber);
  if (options.checkBytes) FileHeader_SetCheckBytes(header);
  uint8_t fileFlags2 = 0;
  if (options.compressed) fileFlags2 |= FILE2_COMPRESSED;
  if (options.alwaysLock) fileFlags2 |= FILE2_ALWAYS_LOCK;
  header[HDR_FILE_FLAGS_2] = fileFlags2;

  // Returned instead of stored because FILE_SECOND_BLOCK depends on the number of descriptor
  // entries, which this function is not given.
  return fileFlags;
}

// The table: the first 32 entries in the header, the rest in the second
// header block. An end entry follows the last one unless the entries fill
// their room exactly (32 entries, or 96), which ends the table by itself.
void PutDescriptorTable(Bytes& file, const std::vector<std::array<uint8_t, 4>>& entries) {
  // Entry 31 is the last in the header, 124 bytes into its table; entry 32 is the first in the
  // second block.
  auto entryOffset = [](size_t e) {
    return e < static_cast<size_t>(kDescriptorEntries)
               ? HDR_DESCRIPTORS + 4 * e
               : HDR_SECOND_BLOCK + 4 * (e - static_cast<size_t>(kDescriptorEntries));
  };
  for (size_t e = 0; e < entries.size(); ++e) {
    std::memcpy(&file[entryOffset(e)], entries[e].data(), 4);
  }
  // With 33 entries the end mark goes 4 bytes into the second block. With 96 it would land just
  // past that block, on the space map or beyond a fixed file's buffer. An empty table gets no end
  // mark and stays zero.
  if (!entries.empty() && entries.size() != static_cast<size_t>(kDescriptorEntries) &&
      entries.size() != static_cast<size_t>(kMaxEntries)) {
    file[entryOffset(entries.size())] = DESC_END;
  }
}

}  // namespace

Bytes Admin_LayoutFile(const CreateOptions& options) {
  // Indexed files have no keys, blocks or map, so they branch off before the keyed checks, which
  // would refuse them for their magic.
  if (options.indexed) return Admin_LayoutIndexed(options);
  if (options.magic != kMagicKeyed1 && options.magic != kMagicKeyed2) {
    Admin_FailArgument("--magic must be [Tzrkey] or [Hwokey] (the two magics of keyed files)");
  }
  const int32_t M = CheckedMaxData(options);
  const std::vector<std::array<uint8_t, 4>> entries = DescriptorEntries(options, M);

  const int32_t B = options.blockSize;
  // The buffer starts as zeros, and the code relies on it: header fields that are not set, unused
  // descriptor room and the free entries of the space map are never written.
  Bytes file(kHeaderAreaSize + (options.fixed ? 0 : B), 0);
  uint8_t fileFlags = PutHeader(file.data(), options, M);
  // Set only from the 33rd entry on; exactly 32 entries fit in the header and leave the second
  // block unused.
  if (entries.size() > static_cast<size_t>(kDescriptorEntries)) fileFlags |= FILE_SECOND_BLOCK;
  PutDescriptorTable(file, entries);
  file[HDR_FILE_FLAGS] = fileFlags;

  if (!options.fixed) {
    uint8_t* map = file.data() + kHeaderAreaSize;
    map[0] = BLOCK_SPACE_MAP;
    // The block records its own address, which is 512 because it comes right after the header
    // area.
    Bytes_Put32(map + 1, kHeaderAreaSize);
    map[kMapFirstEntry] = BLOCK_SPACE_MAP;  // the map block itself
  }
  return file;
}

Bytes Admin_LayoutIndexed(const CreateOptions& options) {
  // kMagicKeyed1 is taken as no choice made and becomes kMagicIndexed1. The other keyed magic is
  // not translated and is refused below.
  std::string magic = options.magic == kMagicKeyed1 ? std::string(kMagicIndexed1) : options.magic;
  if (magic != kMagicIndexed1 && magic != kMagicIndexed2) {
    Admin_FailArgument("--magic of an indexed file must be [Tzrind] or [Hwoind]");
  }
  if (options.recordLength < 1 || options.recordLength > kMaxIndexedRecordLength) {
    Admin_FailArgument("--record-length " + std::to_string(options.recordLength) +
                       ": an indexed file's record length is 1 to 32767 bytes");
  }
  // An empty indexed file is just the 512-byte header area; there is no first block to prepare.
  Bytes file(kHeaderAreaSize, 0);
  std::memcpy(file.data(), magic.data(), 8);
  Bytes_Put16(file.data() + kIndexedRecordLengthAt, static_cast<uint16_t>(options.recordLength));
  Bytes_Put32(file.data() + kIndexedMaximumAt, options.maxRecords);
  Bytes_Put32(file.data() + kIndexedCountAt, 0);
  return file;
}

// Writes a key in the syntax that Admin_ParseKey reads. Offset 0 and null byte 0 are left out
// because leaving them out means the same. Key area bytes 0..7 in descending order come out as
// "field=key,length=8,desc".
std::string Admin_KeyText(const KeySpec& key) {
  std::string text;
  for (const SegmentSpec& segment : key.segments) {
    if (!text.empty()) text += "+";
    text += "field=";
    text += segment.field == kFieldKeyArea     ? std::string("key")
            : segment.field == kFieldWholeData ? std::string("data")
                                               : std::to_string(segment.field);
    if (segment.offset != 0) text += ",offset=" + std::to_string(segment.offset);
    text += ",length=" + std::to_string(segment.length);
    if (segment.nullByte != 0) text += ",null=" + Text_ByteName(segment.nullByte);
    const std::string flags = Admin_FlagNames(segment.flags, segment.descending);
    if (!flags.empty()) text += "," + flags;
  }
  return text;
}
