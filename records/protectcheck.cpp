// protectcheck.cpp - the protection check at open and the field lookup over
// the dictionary (keyedfile/protect.h describes the entry).
#include "records/protectcheck.h"

#include <algorithm>
#include <array>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "keyedfile/cipher.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "keyedfile/protect.h"
#include "records/dict.h"
#include "storage/headerlock.h"

namespace {

constexpr int32_t kField4Buffer = 2;
// The largest record data a dictionary block of the files this library opens
// (8192 bytes at most) can hold.
constexpr int32_t kRecordBuffer = 8192;

enum class Outcome { Open, ReadOnly, Refused };

// The field lookup of the check. A dictionary block that the cache refuses
// (not a dictionary block, unreadable) ends the lookup as a chain that breaks
// off does: no further record. The raise has ended the header-lock period;
// what follows reads nothing more from the file. `damaged` is set when the
// chain could not be followed to its end (a refused block, a loop, a link
// that leads nowhere): the file may then hold a protection entry that was not
// seen, and is opened for reading only, so that plain blocks are never written
// into a file that may be enciphered.
int32_t LookUp(int32_t field, uint8_t* buffer, int32_t size, bool& damaged) {
  ThreadContext* context = Frame_GetContext();
  const int32_t before = context->lastError;
  context->lastError = 0;
  int32_t result = -1;
  try {
    result = ProtectCheck_FindField(field, buffer, size);
    if (result == -1 && context->lastError != 0 && context->lastError != LQF_ERR_KEY)
      damaged = true;
  } catch (const LqfError&) {
    damaged = true;
  }
  context->lastError = before;
  return result;
}

// Steps 1 to 7 of the check, under the header lock.
Outcome Examine(FileHandle* handle, const uint8_t* password, int32_t passwordLength) {
  std::array<uint8_t, kProtectField3Room> field3{};
  bool damaged = false;
  int32_t n = LookUp(kProtectFieldKind, field3.data(), kProtectField3Room, damaged);
  if (n == -2) n = kProtectField3Room - 1;
  if (n <= 0) return damaged ? Outcome::ReadOnly : Outcome::Open;  // not protected, as far as seen

  std::array<uint8_t, kField4Buffer> field4{};
  LookUp(kProtectFieldCheck, field4.data(), kField4Buffer, damaged);
  const uint16_t stored = Bytes_Get16(field4.data());
  if (Protect_EntryCrc(field3.data(), n, &handle->headerImage[kProtectCheckOffset]) != stored)
    return Outcome::Refused;  // a damaged entry: no password opens it

  const uint8_t mask = Protect_BuildValues().passwordMask;
  bool match = password != nullptr && passwordLength != 0 && passwordLength == n - 1 &&
               passwordLength <= kProtectMaxPassword;
  for (int32_t i = 0; match && i < passwordLength; ++i)
    match = field3[static_cast<size_t>(1 + i)] == (password[i] ^ mask);

  const uint8_t kind = field3[0];
  Outcome outcome = Outcome::Open;
  if (!match) {
    if (kind == 0 || kind == 2) return Outcome::Refused;
    if (kind == 1 || kind == 3) outcome = Outcome::ReadOnly;
  }
  if (kind == 2 || kind == 3) {
    std::array<uint8_t, kProtectField3Room - 1> text{};
    Cipher_Start(handle, text.data(), Protect_KeyText(field3.data(), text.data()));
  }
  return outcome;
}

}  // namespace

int32_t ProtectCheck_FindField(int32_t field, uint8_t* buffer, int32_t size) {
  std::array<uint8_t, kRecordBuffer> record;
  for (int32_t n = 1;; ++n) {
    // No further record: the chain ends (3) or cannot be followed (9).
    const int32_t length = Dict_Find(n, record.data(), kRecordBuffer, 1);
    if (length < 0) return -1;
    const int32_t held = std::min(length, kRecordBuffer);
    if (!Dict_IsProtection(record.data(), held)) continue;
    int32_t at = 0;
    int32_t fieldLength = 0;
    if (!Dict_Field(record.data(), held, field, &at, &fieldLength)) return 0;  // missing
    const int32_t present = std::min(fieldLength, held - at);
    const int32_t copied = std::min(present, std::max(size, 0));
    if (copied > 0) std::copy_n(record.data() + at, copied, buffer);
    return fieldLength > size ? -2 : fieldLength;
  }
}

bool ProtectCheck_AtOpen(FileHandle* handle, const void* password, int32_t passwordLength) {
  if (Bytes_Get32(&handle->headerImage[HDR_DICTIONARY_LINK]) == 0) return true;
  ThreadContext* context = Frame_GetContext();
  const int32_t savedError = context->lastError;
  Header_Lock(handle);
  const Outcome outcome = Examine(handle, static_cast<const uint8_t*>(password), passwordLength);
  Header_Unlock(handle);  // (nothing left to do when a lookup's raise ended the period)
  if (outcome == Outcome::Refused) return false;
  if (outcome == Outcome::ReadOnly) handle->stateFlags |= READ_ONLY_OPEN;
  // The walk's "no further record" is no error of the open.
  context->lastError = savedError;
  return true;
}
