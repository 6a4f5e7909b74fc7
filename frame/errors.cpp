// errors.cpp - the fixed texts of the error numbers 0 to 40, returned by
// LQF_strerr exactly as they stand. Numbers 32, 34, 36, 37 and 39 are never
// raised by this library; their texts are kept for callers that know them.
#include "frame/errors.h"

#include <array>
#include <cstddef>

namespace {
constexpr std::array<const char*, 41> kErrorTexts = {
    "Okay",
    "Can't open data file",
    "Bad file handle number",
    "Invalid key specified",
    "End of file reached",
    "Bad file type -- Not a KEYED file",
    "Key number invalid",
    "Length invalid",
    "No system memory available",
    "File error : Offset error",
    "File error : Read of key buffer failed",
    "File error : Key header address invalid",
    "File error : Key size invalid",
    "File error : Record size invalid",
    "File error : Seek failed",
    "File error : Read failed",
    "File error : Truncated read",
    "Bad internal function code",
    "File type is indexed",
    "Write command failed",
    "Keyed Io returned bad address",
    "Deleted record chain corrupted",
    "No EOF marker found in keyed file",
    "File header or record busy -- retry later",
    "File full",
    nullptr,  // 25 has no text
    "Duplicate key not allowed",
    "File error : Record length invalid",
    "File error : Invalid Segment number",
    "Unable to access Indexed file header",
    "File error : Decompression failed",
    "File error : Password Incorrect",
    "Bad record offset",
    "File does not exist",
    "Unknown operator in restrict routine",
    "Access Violation: File is in Read Only mode",
    "Begin transaction without ending previous transaction",
    "Rollback/Commit without Begin transaction",
    "File header is busy -- retry later",
    "Required information missing",
    "Views object version wrong",
};
}  // namespace

const char* Error_Text(int32_t number) {
  if (number < 0 || number >= static_cast<int32_t>(kErrorTexts.size()) ||
      kErrorTexts[static_cast<size_t>(number)] == nullptr)
    return "Unknown error";
  return kErrorTexts[static_cast<size_t>(number)];
}
