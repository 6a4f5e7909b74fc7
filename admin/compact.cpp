// compact.cpp - a keyed file rebuilt afresh in a new file of its layout, which
// takes its place (admin/compact.h).
#include "admin/compact.h"

#include <vector>

#include "admin/dictionary.h"
#include "admin/failure.h"
#include "admin/layout.h"
#include "admin/maintain.h"
#include "admin/reading.h"
#include "check/files.h"
#include "frame/filehandle.h"
#include "lqfio32.h"
#include "platform/platform.h"
#include "records/dict.h"
#include "storage/headerlock.h"

namespace {

// Rebuilds a keyed file by walking key 0 and inserting each record into a new file beside it, then
// swaps the two. Admin_Compact holds the original open throughout, while Rebuild makes the copy,
// carries the dictionary over ahead of the records and compares counts before the copy may take
// the name. Errors from the helpers pass up to one catch block, which clears the copy away.
constexpr const char* kCopySuffix = ".compact";

// The bytes of the main file and every segment file of `path`.
int64_t FilesSize(const std::string& path) {
  // A file that can't be opened, or whose length can't be had, adds nothing to the total, so the
  // result suits a report but not a decision. Files_Names lists the main file and the segments up
  // to `s`, hence back() is segment `s` itself.
  int64_t total = 0;
  std::vector<std::string> names{path};
  for (int32_t s : Files_ExistingSegments(path)) names.push_back(Files_Names(path, s).back());
  for (const std::string& name : names) {
    const int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    if (descriptor <= 0) continue;
    total += std::max<int64_t>(0, Os_Length(descriptor));
    Os_Close(descriptor);
  }
  return total;
}

// The dictionary chain, record 0 first; fails for a protected file.
std::vector<Bytes> Dictionary(int32_t handle, const std::string& path) {
  std::vector<Bytes> records = Admin_DictReadOpen(handle, path);
  for (const Bytes& record : records) {
    if (Dict_IsProtection(record.data(), static_cast<int32_t>(record.size())))
      Admin_FailArgument(path +
                         " is protected: a compacted file would not keep its password "
                         "(unprotect it, compact it, protect it again)");
  }
  return records;
}

// Inserts every record of `from`, in the order of key 0, into `to`.
int64_t CopyRecords(int32_t from, int32_t to, const lqfadmin_layout& layout) {
  static const uint8_t kNothing = 0;
  // LQF_ERR_KEY is no failure here: an empty key need not match a stored one. Whether there is a
  // first record shows in the first read, which gives LQF_ERR_EOF for an empty file, and the count
  // returned is 0.
  if (LQF_seek(from, &kNothing, 0, 1) != 0 && LQF_geterrno() != LQF_ERR_KEY)
    Admin_Fail(LQF_geterrno(), "seeking the first record: " + Admin_ErrorWords(LQF_geterrno()));
  const int32_t keyArea = layout.key_area;
  Bytes buffer(static_cast<size_t>(keyArea + layout.max_data + 64));
  int64_t count = 0;
  for (int32_t mode = READ_CURRENT;; mode = READ_NEXT) {
    int32_t got = LQF_read(from, buffer.data(), static_cast<int32_t>(buffer.size()), mode);
    // The null read asks for the whole length, and the second READ_CURRENT fetches the same record
    // again, so none is skipped. The buffer keeps its new size for later records.
    if (got == -2) {  // longer than the buffer: continuation pieces
      const int32_t total = LQF_read(from, nullptr, 0, READ_CURRENT);
      if (total > 0) buffer.resize(static_cast<size_t>(total));
      got = total > 0 ? LQF_read(from, buffer.data(), total, READ_CURRENT) : -1;
    }
    if (got == -1 && LQF_geterrno() == LQF_ERR_EOF) return count;
    // Takes in both a failed read (-1 with an error other than the end) and a record shorter than
    // its key area, which would make the data length below negative.
    if (got < keyArea) {
      Admin_Fail(LQF_geterrno(), "reading the record after " + std::to_string(count) +
                                     " records: " + Admin_ErrorWords(LQF_geterrno()) +
                                     " (lqf check says what is damaged; lqf repair mends it)");
    }
    // The key area comes back at full width, so the key's real length has to be asked for. With a
    // key area of 20, 50 bytes read and a key of 8, the insert gets bytes 0-7 as key and the 30
    // bytes from 20 on as data.
    const int32_t keyLength = std::min(Admin_RecordPlace(from, got - keyArea).keyLength, keyArea);
    if (LQF_insert(to, got > keyArea ? buffer.data() + keyArea : nullptr, got - keyArea,
                   keyLength > 0 ? buffer.data() : nullptr, keyLength) != 0) {
      Admin_Fail(LQF_geterrno(), "storing record " + std::to_string(count + 1) +
                                     " in the new file: " + Admin_ErrorWords(LQF_geterrno()));
    }
    ++count;
  }
}

// Makes the new file and fills it; the records carried over.
int64_t Rebuild(int32_t original, const std::string& path, const std::string& copy) {
  const lqfadmin_layout layout = Admin_HandleLayout(original);
  const std::vector<Bytes> dictionary = Dictionary(original, path);
  CreateOptions create = Admin_OptionsOf(layout);
  create.path = copy;
  Admin_Create(create);
  AdminHandle target(Admin_Open(copy, nullptr, 0, LQF_OPEN_EXCLUSIVE));
  Admin_InFrame(target.value, "copying the dictionary of " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // Appended in chain order, empty records included, so that each keeps its number; record 0 in
    // particular is treated apart by the dictionary code.
    for (const Bytes& record : dictionary)
      DictEdit_Append(file, record.empty() ? nullptr : record.data(),
                      static_cast<int32_t>(record.size()));
    Header_Unlock(file);
  });
  const int64_t count = CopyRecords(original, target.value, layout);
  // Closed before the check, which opens the copy by name and would otherwise meet this exclusive
  // open.
  target.Close(copy);
  // Catches records that key 0 no longer reaches: if the header counts 1000 and the walk found
  // 998, the swap must not happen, or two records would be lost without notice.
  if (count != layout.record_count) {
    Admin_Fail(LQFADMIN_ERR_DAMAGED, path + ": key 0 leads to " + std::to_string(count) +
                                         " records, the header counts " +
                                         std::to_string(layout.record_count) +
                                         " (lqf check says what is damaged; lqf repair mends it)");
  }
  const CheckReport check = Admin_Check(copy, nullptr, 0);
  if (!check.problems.empty() || check.records != count) {
    Admin_Fail(LQFADMIN_ERR_DAMAGED,
               "the compacted copy does not check clean" +
                   (check.problems.empty() ? std::string() : " (" + check.problems.front() + ")"));
  }
  return count;
}

}  // namespace

CompactReport Admin_Compact(const std::string& path) {
  if (Admin_IsIndexed(path))
    Admin_FailArgument(path + " is an indexed file: no record is ever removed from one");
  AdminHandle original(Admin_Open(path, nullptr, 0, LQF_OPEN_READ_ONLY | LQF_OPEN_EXCLUSIVE));
  const std::string copy = path + kCopySuffix;
  // Stands before the try block on purpose: a copy that was there already is reported, not deleted
  // by the cleanup below.
  if (Os_Exists(copy.c_str()) || !Files_ExistingSegments(copy).empty()) {
    Admin_Fail(LQFADMIN_ERR_EXISTS, copy +
                                        " (or one of its segment files) exists: an earlier "
                                        "compaction may have stopped half-way; remove it");
  }
  CompactReport report;
  std::string backup;
  try {
    report.records = Rebuild(original.value, path, copy);
    const std::vector<int32_t> segments = Files_ExistingSegments(copy);
    // Needs the highest segment number, taken from the end of the list; 0 means that the copy is a
    // main file alone. A failure comes back as text and is raised here, inside the try block, so
    // that the copy is removed.
    const std::string why =
        Repair_Replace(path, copy, segments.empty() ? 0 : segments.back(), backup);
    if (!why.empty()) Admin_Fail(LQFADMIN_ERR_SYSTEM, why);
  } catch (...) {
    Files_Remove(copy);
    Files_RemoveJournal(copy);
    throw;
  }
  // Not before the replacement is done: an earlier close would let another program open and change
  // the original after its records were read.
  original.Close(path);
  // The copy, now under the original's name, left its journal behind; the
  // original, now under the backup's name (where no open of ours keeps it from
  // being measured), is given up.
  Files_RemoveJournal(copy);
  report.sizeBefore = FilesSize(backup);
  Files_Remove(backup);
  // `path` names the new file by now, so the same function gives the size after.
  report.sizeAfter = FilesSize(path);
  return report;
}
