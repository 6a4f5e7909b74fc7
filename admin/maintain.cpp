// maintain.cpp - checking, recovering, salvaging and repairing files by name,
// their dictionary records and their protection.
#include "admin/maintain.h"

#include "admin/dictionary.h"
#include "admin/failure.h"
#include "admin/protection.h"
#include "admin/reading.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"
#include "records/dict.h"
#include "storage/headerlock.h"
#include "storage/journal.h"

namespace {

// Fails with an argument error when the file is indexed, and otherwise just returns. A file that
// cannot be read counts as not indexed, so it passes here and the caller's open reports the real
// trouble.
void RefuseIndexed(const std::string& path, const std::string& why) {
  if (Admin_IsIndexed(path)) Admin_FailArgument(path + " is an indexed file: " + why);
}

}  // namespace

bool Admin_IsIndexed(const std::string& path) {
  // A file that cannot be read is left to the library's open, which reports
  // its own error.
  const int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
  if (descriptor <= 0) return false;
  char magic[8] = {};
  const int64_t got = Os_ReadAt(descriptor, magic, sizeof magic, 0);
  Os_Close(descriptor);
  // A file shorter than eight bytes gives a short read. It cannot hold the whole magic, so it
  // counts as not indexed.
  if (got != static_cast<int64_t>(sizeof magic)) return false;
  // The length is passed because the eight bytes fill the array and leave no terminating zero.
  const std::string_view text(magic, sizeof magic);
  return text == kMagicIndexed1 || text == kMagicIndexed2;
}

CheckReport Admin_Check(const std::string& path, const void* password, int32_t passwordLength) {
  CheckReport report;
  // This and the descriptor table check work from the path alone, so they must come before the
  // open. Either one ends the check with its findings as the whole report.
  if (const std::string trouble = Admin_JournalTrouble(path); !trouble.empty()) {
    report.problems.push_back(trouble);
    return report;
  }
  // A table the library refuses keeps the file from being opened at all.
  report.problems = Check_DescriptorTable(path);
  if (!report.problems.empty()) return report;
  RefuseIndexed(path, "the check is for keyed files");
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  // The assignment replaces the report, which loses nothing because the list of problems is empty
  // by now. Admin_HandleCheck takes the header lock itself, so none is taken here.
  report = Admin_HandleCheck(handle.value, path);
  handle.Close(path);
  return report;
}

bool Admin_Recover(const std::string& path, bool force) {
  if (force) {
    std::string why;
    const JournalState state = Journal_Adopt(path, why);
    if (state == JournalState::Damaged || state == JournalState::Refused)
      Admin_Fail(LQFADMIN_ERR_DAMAGED, "the live journal " + Admin_JournalPath(path) +
                                           " is not put back, even with --force: " + why);
  }
  // Probed before the open, because the open puts a live journal back and the evidence is then
  // gone. A journal that is live here and empty afterwards gives true; one that is empty or absent
  // from the start gives false.
  const JournalState state = Journal_Probe(path);
  // Any other state, such as a journal that names another file, stops the recovery before the file
  // is opened for writing.
  if (state != JournalState::None && state != JournalState::Empty && state != JournalState::Live)
    Admin_Fail(LQFADMIN_ERR_DAMAGED, Admin_JournalTrouble(path));
  AdminHandle handle(Admin_Open(path, nullptr, 0, 0));
  handle.Close(path);
  // Never a success for work not done: the journal is empty now.
  const JournalState after = Journal_Probe(path);
  if (after != JournalState::None && after != JournalState::Empty)
    Admin_Fail(LQFADMIN_ERR_DAMAGED, Admin_JournalTrouble(path));
  return state == JournalState::Live;
}

SalvageReport Admin_Salvage(const std::string& path, const void* password, int32_t passwordLength,
                            const SalvageVisit& visit) {
  // Refused before the open, so `visit` is not called for an indexed file.
  RefuseIndexed(path, "every record of it is read by a dump");
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  SalvageReport report;
  Admin_InFrame(handle.value, "salvaging " + path, [&](FileHandle* file) {
    Header_Lock(file);
    report = Salvage_Records(file, visit);
    Header_Unlock(file);
  });
  handle.Close(path);
  return report;
}

RepairReport Admin_Repair(const std::string& path, const void* password, int32_t passwordLength) {
  RefuseIndexed(path, "repair rebuilds keyed files");
  // No handle is opened and no lock taken here: Repair_File gets the path and password and does
  // all the work.
  return Repair_File(path, password, passwordLength);
}

std::vector<Bytes> Admin_DictReadOpen(int32_t handle, const std::string& path) {
  std::vector<Bytes> records;
  Admin_InFrame(handle, "reading the dictionary of " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // The count and the reads share one lock period, so the record numbers from 0 to count - 1
    // still fit the chain while the loop runs.
    const int32_t count = DictEdit_Count(file);
    for (int32_t n = 0; n < count; ++n) {
      // Two calls for each record: the first passes no buffer and its result sizes the vector, the
      // second fills it. For a result of 40 the second call gets a 40-byte buffer.
      Bytes data(static_cast<size_t>(Dict_Find(n, nullptr, 0, 0)));
      Dict_Find(n, data.data(), static_cast<int32_t>(data.size()), 0);
      records.push_back(std::move(data));
    }
    Header_Unlock(file);
  });
  return records;
}

std::vector<Bytes> Admin_DictRead(const std::string& path, const void* password,
                                  int32_t passwordLength) {
  RefuseIndexed(path, "it has no dictionary");
  AdminHandle handle(Admin_Open(path, password, passwordLength, LQF_OPEN_READ_ONLY));
  // Admin_DictReadOpen enters the frame and takes the header lock itself, so this function only
  // opens and closes around it.
  std::vector<Bytes> records = Admin_DictReadOpen(handle.value, path);
  handle.Close(path);
  return records;
}

int32_t Admin_DictAppend(const std::string& path, const void* password, int32_t passwordLength,
                         const Bytes& data) {
  RefuseIndexed(path, "it has no dictionary");
  // Flags of 0 instead of read-only, since the append changes the file.
  AdminHandle handle(Admin_Open(path, password, passwordLength, 0));
  int32_t number = 0;
  Admin_InFrame(handle.value, "appending a dictionary record to " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // An empty record is passed as null with length 0, because data() of an empty vector may or
    // may not be null.
    number = DictEdit_Append(file, data.empty() ? nullptr : data.data(),
                             static_cast<int32_t>(data.size()));
    Header_Unlock(file);
  });
  handle.Close(path);
  return number;
}

int32_t Admin_DictPutNamed(const std::string& path, const Bytes& data) {
  RefuseIndexed(path, "it has no dictionary");
  AdminHandle handle(Admin_Open(path, nullptr, 0, 0));
  int32_t number = 0;
  Admin_InFrame(handle.value, "writing a dictionary record of " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // No name is passed separately, so it has to be part of `data`.
    number = DictEdit_PutNamed(file, data.data(), static_cast<int32_t>(data.size()));
    Header_Unlock(file);
  });
  handle.Close(path);
  return number;
}

int32_t Admin_Protect(const std::string& path, const Bytes& oldPassword, int32_t kind,
                      const Bytes& password) {
  // Tested before the file is touched, so a wrong kind is reported as a bad argument and not as an
  // error raised by Protection_Apply. The password length is left to Protection_Apply, which
  // raises an error for 0 or 9 bytes, for example.
  if (kind < 0 || kind > 3) Admin_FailArgument("kind " + std::to_string(kind) + ": 0 to 3");
  RefuseIndexed(path, "only keyed files can be protected");
  // The open is exclusive because the blocks may change cipher, and any other handle would go on
  // using the state it had at its own open.
  AdminHandle handle(Admin_Open(path, oldPassword.empty() ? nullptr : oldPassword.data(),
                                static_cast<int32_t>(oldPassword.size()), LQF_OPEN_EXCLUSIVE));
  int32_t entry = 0;
  Admin_InFrame(handle.value, "protecting " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // Needs the header lock held by the caller. It writes the entry before converting the blocks,
    // so a file with no room for the entry keeps its blocks unchanged.
    entry = Protection_Apply(file, kind, password.data(), static_cast<int32_t>(password.size()));
    Header_Unlock(file);
  });
  handle.Close(path);
  return entry;
}

int32_t Admin_Unprotect(const std::string& path, const Bytes& password) {
  RefuseIndexed(path, "only keyed files can be protected");
  // The password is needed to open the file; the removal itself works from the cipher state the
  // handle then holds. An empty one is passed as null with length 0.
  AdminHandle handle(Admin_Open(path, password.empty() ? nullptr : password.data(),
                                static_cast<int32_t>(password.size()), LQF_OPEN_EXCLUSIVE));
  int32_t removed = 0;
  Admin_InFrame(handle.value, "unprotecting " + path, [&](FileHandle* file) {
    Header_Lock(file);
    // The blocks are deciphered first and the entries removed last, so a conversion that fails
    // leaves the protection entry in place.
    removed = Protection_Remove(file);
    Header_Unlock(file);
  });
  handle.Close(path);
  return removed;
}
