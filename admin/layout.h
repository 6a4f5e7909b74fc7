// layout.h - the layout of keyed and indexed files as the administration
// library makes and describes them: the options of a new file, the key
// syntax of lqf create (also lqfadmin_create's), the bytes of a new file, and
// the layout of an existing one (lqfadmin_layout) read back into the same
// options, so that a file can be made like another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/text.h"
#include "lqfadmin.h"

struct FileHandle;

// One key segment as the key descriptor table holds it.
struct SegmentSpec {
  int field = -1;  // 0 the whole data, 1..254 that field, 255 the key area
  int offset = 0;  // bytes skipped at the start of the field, 0..4095
  int length = 0;  // 1..127
  bool descending = false;
  uint16_t flags = 0;    // SEG_* (keyindex/keyvalue.h)
  uint8_t nullByte = 0;  // what a null segment consists of (null-empty, null-single)
};

struct KeySpec {
  std::vector<SegmentSpec> segments;
};

struct CreateOptions {
  std::string path;
  bool force = false;    // replace an existing file
  bool indexed = false;  // an indexed file instead of a keyed one
  int32_t recordLength = 0;
  std::string magic = "[Tzrkey]";
  bool fixed = false;  // the fixed format instead of the blocked format
  int32_t blockSize = 4096;
  int32_t keyAreaLength = 16;
  std::optional<int32_t> maxDataLength;  // unset: a default that fits the format
  uint32_t maxRecords = 0;
  int32_t fillPercent = 10;
  std::optional<int32_t> separator;  // own separator byte (else 0x8A)
  bool lengthCoded = false;
  bool padSegments = false;
  bool compressed = false;
  bool checkBytes = false;
  bool alwaysLock = false;
  uint32_t lastAutoNumber = 0;
  std::vector<KeySpec> keys;  // none: key 0 over the whole key area
};

// One key in the syntax of lqf create --key: segments joined by '+', each a
// comma-separated list of settings (field=, offset=, length=, null=) and flag
// names. Fails (a wrong argument) with the reason.
KeySpec Admin_ParseKey(std::string_view text, int keyNumber);
// A key in that syntax (Admin_ParseKey reads it back as the same key).
std::string Admin_KeyText(const KeySpec& key);
// The names of the segment flags, as Admin_ParseKey reads them.
std::string Admin_FlagNames(uint16_t flags, bool descending);
// What the segment flags do, in words ("compared in upper case; ...").
std::string Admin_FlagMeanings(uint16_t flags);
// The new file's bytes: a keyed file's 512-byte header area and, in the
// blocked format, the first space map block; an indexed file's 512 bytes.
// Fails (a wrong argument) for a combination the format cannot hold, saying
// why.
Bytes Admin_LayoutFile(const CreateOptions& options);
Bytes Admin_LayoutIndexed(const CreateOptions& options);
// The default maximum data length for the options' format.
int32_t Admin_DefaultMaxData(const CreateOptions& options);

// Makes the new, empty file options.path (create.cpp). Without `force` an
// existing file is never touched (LQFADMIN_ERR_EXISTS). With it, the new file
// is made beside the old one (FILE.new) with the old file's permissions and
// renamed over it, so that a program that still has the old file open keeps
// its own; one that has it open through the library makes the replacement
// fail instead. A symbolic link is replaced, never followed. Segment files of
// the replaced file (FILE.001 ...) are removed, and their names returned.
std::vector<std::string> Admin_Create(const CreateOptions& options);

// The layout of the file open on `handle` (describe.cpp), under the header
// lock the caller holds or with the header the open read.
lqfadmin_layout Admin_Describe(FileHandle* handle);
// The same for a file by name: opened for reading with `password`, read, and
// closed.
lqfadmin_layout Admin_DescribeFile(const std::string& path, const void* password,
                                   int32_t passwordLength);
// The options that make an empty file of this layout (Admin_Create), with
// the layout's last automatic number.
CreateOptions Admin_OptionsOf(const lqfadmin_layout& layout);
// The keys of a layout as Admin_ParseKey reads them.
KeySpec Admin_KeyOf(const lqfadmin_layout& layout, int32_t key);
