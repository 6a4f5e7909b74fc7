// lqfadmin.cpp - the C interface of the administration library
// (include/lqfadmin.h): each function runs the library's C++ operation, and a
// failure, which is an AdminError there, becomes -1 with the calling thread's
// error number and sentence kept for lqfadmin_errno and lqfadmin_strerror.
#include "lqfadmin.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "admin/backup.h"
#include "admin/clash.h"
#include "admin/compact.h"
#include "admin/failure.h"
#include "admin/firstpiece.h"
#include "admin/layout.h"
#include "admin/maintain.h"
#include "admin/reading.h"
#include "platform/platform.h"

namespace {

// Each thread has its own number and sentence, so one thread's failure never overwrites another's.
// Guard writes them only in its handlers and a success does not reset them, so they describe the
// latest failure on this thread and mean something only right after a call that gave -1.
thread_local int32_t g_errno = 0;
thread_local std::string g_message;

// Runs `body`; a failure sets the thread's error and gives -1.
template <class Body>
int32_t Guard(Body&& body) noexcept {
  // The function is noexcept and callers may be plain C, so an exception has to end here. The
  // handlers run from specific to general: std::bad_alloc derives from std::exception and would
  // get the system error number if the general handler stood first.
  try {
    // The body's own result passes through unchanged, which is how 0, 1, a count or a text length
    // reaches the caller. A body must therefore keep -1 for failure.
    return body();
  } catch (const AdminError& error) {
    g_errno = error.number;
    g_message = error.message;
  } catch (const std::bad_alloc&) {
    g_errno = LQF_ERR_MEMORY;
    g_message = "no memory left";
  } catch (const std::exception& error) {
    g_errno = LQFADMIN_ERR_SYSTEM;
    g_message = error.what();
  } catch (...) {
    g_errno = LQF_ERR_FUNCTION;
    g_message = "an internal error";
  }
  return -1;
}

std::string Path(const char* path, const char* what = "path") {
  // Null and "" are refused alike, before a std::string is built from the pointer, since building
  // one from null is undefined. `what` names the argument at fault: a missing copy name reads
  // "copy: no file name".
  if (path == nullptr || *path == 0) Admin_FailArgument(std::string(what) + ": no file name");
  return path;
}

Bytes BytesOf(const void* data, int32_t length, const char* what) {
  // Null is accepted only with length 0 and gives empty bytes. Null with length 5 fails as "key: a
  // length of 5 without bytes", and a real pointer with length -1 as "key: a length of -1".
  if (length < 0 || (data == nullptr && length > 0)) {
    Admin_FailArgument(std::string(what) + ": a length of " + std::to_string(length) +
                       (data == nullptr ? " without bytes" : ""));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  return length > 0 ? Bytes(bytes, bytes + length) : Bytes();
}

// A copy of a password, overwritten when it goes out of scope.
struct Secret {
  Bytes bytes;
  Secret(const void* data, int32_t length, const char* what) : bytes(BytesOf(data, length, what)) {}
  // A copied Secret would put the password in a second buffer, so copying is ruled out and one
  // destructor answers for one buffer.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) Os_WipeMemory(bytes.data(), bytes.size());
  }
};

// Copies `words` into `text` (`size` bytes), cut to fit and zero-terminated;
// their whole length.
int32_t CopyText(const std::string& words, char* text, int32_t size) {
  // One byte is kept for the terminator: "abcdef" into size 5 stores "abcd" and a zero, and the
  // result is still 6. A result of `size` or more therefore means the text was cut. A caller can
  // pass null and 0 first to learn the length, then allocate that plus one.
  if (text != nullptr && size > 0) {
    const size_t copied = std::min(words.size(), static_cast<size_t>(size - 1));
    std::memcpy(text, words.data(), copied);
    text[copied] = 0;
  }
  return static_cast<int32_t>(words.size());
}

void Report(lqfadmin_report_fn report, void* context, const char* kind,
            const std::vector<std::string>& lines) {
  if (report == nullptr) return;
  // The text pointers belong to `lines`, which the calling function destroys on return, so a
  // callback must copy what it wants to keep.
  for (const std::string& line : lines) report(context, kind, line.c_str());
}

lqfadmin_recovery Recovery(int64_t expected, int64_t found, int64_t kept, int64_t lost) {
  // The public counts are 32-bit and unsigned. Clamping keeps -1 from turning into 4294967295 and
  // makes 5000000000 stop at 4294967295 instead of wrapping to a small number.
  auto count = [](int64_t n) {
    return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX));
  };
  return {count(expected), count(found), count(kept), count(lost)};
}

}  // namespace

extern "C" {

int32_t lqfadmin_errno(void) {
  return g_errno;
}

const char* lqfadmin_strerror(void) {
  // The pointer leads into this thread's message, which the next failure on the thread may
  // reallocate or overwrite. Copy the text before calling on.
  return g_message.c_str();
}

const char* lqfadmin_version(void) {
  return LQFIO32_VERSION;
}

const char* lqfadmin_error_text(int32_t number) {
  return Admin_ErrorText(number);
}

void lqfadmin_create_defaults(lqfadmin_create_options* options) {
  if (options == nullptr) return;
  // The numbers are taken from a default CreateOptions, so the C defaults follow a change to that
  // struct. All fields not set here stay zero or null, which lqfadmin_create reads as off, none
  // or, for `magic`, the built-in default.
  const CreateOptions defaults;
  *options = lqfadmin_create_options{};
  options->block_size = defaults.blockSize;
  options->key_area = defaults.keyAreaLength;
  // Zero is a value a caller may ask for, so -1 stands for unset here and in `separator`.
  // lqfadmin_create then leaves the optional empty and the layout code chooses.
  options->max_data = -1;
  options->fill_percent = defaults.fillPercent;
  options->separator = -1;
}

int32_t lqfadmin_create(const char* path, const lqfadmin_create_options* options) {
  return Guard([&] {
    if (options == nullptr) Admin_FailArgument("no options");
    CreateOptions create;
    create.path = Path(path);
    create.force = options->force != 0;
    create.indexed = options->indexed != 0;
    create.recordLength = options->record_length;
    // Null keeps the default of CreateOptions, while an empty string replaces it.
    if (options->magic != nullptr) create.magic = options->magic;
    create.fixed = options->fixed != 0;
    create.blockSize = options->block_size;
    create.keyAreaLength = options->key_area;
    if (options->max_data >= 0) create.maxDataLength = options->max_data;
    create.maxRecords = options->max_records;
    create.fillPercent = options->fill_percent;
    if (options->separator >= 0) create.separator = options->separator;
    create.lengthCoded = options->length_coded != 0;
    create.padSegments = options->fixed_width_keys != 0;
    create.compressed = options->compress != 0;
    create.checkBytes = options->check_bytes != 0;
    create.alwaysLock = options->always_lock != 0;
    create.lastAutoNumber = options->last_auto_number;
    // Zero keys is valid even with a null array: `create.keys` stays empty, which means key 0 over
    // the whole key area.
    if (options->key_count < 0 || (options->key_count > 0 && options->keys == nullptr))
      Admin_FailArgument("keys: " + std::to_string(options->key_count) + " keys without texts");
    for (int32_t k = 0; k < options->key_count; ++k) {
      const char* text = options->keys[k];
      if (text == nullptr) Admin_FailArgument("key " + std::to_string(k) + ": no text");
      // The position in the array is the key's number. All texts are parsed before Admin_Create
      // runs, so a bad one fails before a file is made or replaced.
      create.keys.push_back(Admin_ParseKey(text, k));
    }
    Admin_Create(create);
    return 0;
  });
}

int32_t lqfadmin_describe(const char* path, const void* password, int32_t password_length,
                          lqfadmin_layout* layout) {
  return Guard([&] {
    // Checked before the file is opened. The caller's struct is assigned only once the description
    // has succeeded, so a failure leaves it as it was.
    if (layout == nullptr) Admin_FailArgument("no layout to fill");
    *layout = Admin_DescribeFile(Path(path), password, password_length);
    return 0;
  });
}

int32_t lqfadmin_describe_state(const char* path, const void* password, int32_t password_length,
                                lqfadmin_state* state) {
  return Guard([&] {
    if (state == nullptr) Admin_FailArgument("no state to fill");
    *state = Admin_DescribeState(Path(path), password, password_length);
    return 0;
  });
}

int32_t lqfadmin_journal_path(const char* path, char* text, int32_t size) {
  return Guard([&] { return CopyText(Admin_JournalPath(Path(path)), text, size); });
}

int32_t lqfadmin_fold(uint32_t flags, void* bytes, int32_t length) {
  return Guard([&] {
    // Folding works on a copy, so the caller's bytes stay as they were if it fails. The result is
    // copied back over the same buffer, so it must not be longer than `length`.
    Bytes folded = BytesOf(bytes, length, "bytes");
    Admin_Fold(folded, static_cast<uint16_t>(flags));
    if (!folded.empty()) std::memcpy(bytes, folded.data(), folded.size());
    return 0;
  });
}

int32_t lqfadmin_key_text(const lqfadmin_layout* layout, int32_t key, char* text, int32_t size) {
  return Guard([&] {
    // The layout comes from the caller, so its `key_count` alone is not trusted as a bound:
    // LQFADMIN_MAX_KEYS limits the index as well.
    if (layout == nullptr || key < 0 || key >= layout->key_count || key >= LQFADMIN_MAX_KEYS ||
        layout->kind != LQFADMIN_KEYED)
      Admin_FailArgument("key " + std::to_string(key) + ": the layout has no such key");
    return CopyText(Admin_KeyText(Admin_KeyOf(*layout, key)), text, size);
  });
}

int32_t lqfadmin_create_like(const char* path, const lqfadmin_layout* layout, int32_t force) {
  return Guard([&] {
    if (layout == nullptr) Admin_FailArgument("no layout");
    CreateOptions create = Admin_OptionsOf(*layout);
    // Path and force are set after the conversion, since they come from this call and not from the
    // layout.
    create.path = Path(path);
    create.force = force != 0;
    Admin_Create(create);
    return 0;
  });
}

int32_t lqfadmin_check(const char* path, const void* password, int32_t password_length,
                       lqfadmin_report_fn report, void* context) {
  return Guard([&] {
    const CheckReport result = Admin_Check(Path(path), password, password_length);
    Report(report, context, "problem", result.problems);
    // Problems found are a result, not a failure: the count is returned, with 0 for none, and -1
    // means the check itself could not be carried out.
    return static_cast<int32_t>(result.problems.size());
  });
}

int32_t lqfadmin_recover(const char* path) {
  return Guard([&] { return Admin_Recover(Path(path)) ? 1 : 0; });
}

int32_t lqfadmin_salvage(const char* path, const void* password, int32_t password_length,
                         lqfadmin_record_fn record, lqfadmin_report_fn report, void* context) {
  return lqfadmin_salvage_counted(path, password, password_length, record, report, context,
                                  nullptr);
}

int32_t lqfadmin_salvage_counted(const char* path, const void* password, int32_t password_length,
                                 lqfadmin_record_fn record, lqfadmin_report_fn report,
                                 void* context, lqfadmin_recovery* counts) {
  return Guard([&] {
    const SalvageReport result =
        Admin_Salvage(Path(path), password, password_length, [&](const SalvageRecord& found) {
          if (record == nullptr) return;
          record(context, found.key.data(), static_cast<int32_t>(found.key.size()),
                 found.data.data(), static_cast<int32_t>(found.data.size()));
        });
    // A refusal ends the call before skips are reported or `counts` is filled.
    if (!result.refused.empty()) Admin_Fail(LQFADMIN_ERR_DAMAGED, path + (": " + result.refused));
    Report(report, context, "skipped", result.skipped);
    if (result.unlisted > 0) {
      Report(report, context, "skipped",
             {std::to_string(result.unlisted) + " more skips not listed"});
    }
    if (counts != nullptr)
      *counts = Recovery(result.expected, result.records, result.records, result.lost);
    return static_cast<int32_t>(result.records);
  });
}

int32_t lqfadmin_repair(const char* path, const void* password, int32_t password_length,
                        lqfadmin_report_fn report, void* context) {
  return lqfadmin_repair_counted(path, password, password_length, report, context, nullptr);
}

int32_t lqfadmin_repair_counted(const char* path, const void* password, int32_t password_length,
                                lqfadmin_report_fn report, void* context,
                                lqfadmin_recovery* counts) {
  return Guard([&] {
    const RepairReport result = Admin_Repair(Path(path), password, password_length);
    // The reports go out before the test of `replaced`, so a caller whose repair fails still
    // learns what was changed, dropped and found wrong. `counts` is filled only on success.
    Report(report, context, "changed", result.fixes);
    Report(report, context, "dropped", result.dropped);
    Report(report, context, "problem", result.check.problems);
    if (!result.replaced)
      Admin_Fail(LQFADMIN_ERR_DAMAGED, "repairing " + std::string(path) + ": " + result.failure);
    if (counts != nullptr) {
      *counts = Recovery(result.salvage.expected, result.salvage.records, result.kept, result.lost);
    }
    return 0;
  });
}

int32_t lqfadmin_backup(const char* path, const char* copy, const void* password,
                        int32_t password_length) {
  return Guard([&] {
    Admin_Backup(Path(path), Path(copy, "copy"), password, password_length);
    return 0;
  });
}

int32_t lqfadmin_compact(const char* path, lqfadmin_compaction* result) {
  return Guard([&] {
    const CompactReport report = Admin_Compact(Path(path));
    if (result != nullptr) {
      result->size_before = report.sizeBefore;
      result->size_after = report.sizeAfter;
      result->records = static_cast<uint32_t>(report.records);
    }
    return 0;
  });
}

int32_t lqfadmin_keys_past_first_piece(const lqfadmin_layout* layout, const void* data,
                                       int32_t data_length) {
  return Guard([&] {
    if (layout == nullptr) Admin_FailArgument("no layout");
    const Bytes bytes = BytesOf(data, data_length, "data");
    return static_cast<int32_t>(Admin_KeysPastFirstPiece(*layout, bytes));
  });
}

int32_t lqfadmin_find_clash(const char* path, const void* key, int32_t key_length, const void* data,
                            int32_t data_length, lqfadmin_clash* clash) {
  return Guard([&] {
    const std::string name = Path(path);
    const Bytes keyBytes = BytesOf(key, key_length, "key");
    const Bytes dataBytes = BytesOf(data, data_length, "data");
    AdminHandle handle(Admin_Open(name, nullptr, 0, LQF_OPEN_READ_ONLY));
    std::optional<AdminClash> found;
    // The search runs inside the frame and leaves its result in `found`, which outlives the
    // lambda; the handle is closed before the result is used.
    Admin_InFrame(handle.value, "looking for the clash in " + name,
                  [&](FileHandle* file) { found = Admin_FindClash(file, keyBytes, dataBytes); });
    handle.Close(name);
    // The result alone tells whether there is a clash, 0 or 1, so `clash` may be null.
    if (!found) return 0;
    if (clash != nullptr) {
      *clash = lqfadmin_clash{};
      // Value and holder are cut to the struct's fixed arrays, and the lengths count the bytes
      // copied, not the full size. A length equal to the array's size may therefore mean a cut
      // value. No terminator is added.
      clash->key = found->key;
      clash->value_length =
          static_cast<int32_t>(std::min(found->value.size(), sizeof clash->value));
      std::copy_n(found->value.begin(), clash->value_length, clash->value);
      clash->holder_length =
          static_cast<int32_t>(std::min(found->holder.size(), sizeof clash->holder));
      std::copy_n(found->holder.begin(), clash->holder_length, clash->holder);
    }
    return 1;
  });
}

int32_t lqfadmin_dict_append(const char* path, const void* password, int32_t password_length,
                             const void* data, int32_t length) {
  return Guard([&] {
    return Admin_DictAppend(Path(path), password, password_length, BytesOf(data, length, "data"));
  });
}

int32_t lqfadmin_protect(const char* path, const void* old_password, int32_t old_password_length,
                         int32_t kind, const void* password, int32_t password_length) {
  return Guard([&] {
    // Both copies are wiped on each way out, including an exception from Admin_Protect; if the new
    // password's arguments are refused, the old one is already held and is wiped too.
    const Secret old(old_password, old_password_length, "old password");
    const Secret next(password, password_length, "password");
    return Admin_Protect(Path(path), old.bytes, kind, next.bytes);
  });
}

int32_t lqfadmin_unprotect(const char* path, const void* password, int32_t password_length) {
  return Guard([&] {
    const Secret secret(password, password_length, "password");
    return Admin_Unprotect(Path(path), secret.bytes);
  });
}

}  // extern "C"
