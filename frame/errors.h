// errors.h - the texts of the library's error numbers.
#pragma once

#include <cstdint>

// The static, zero-terminated text of an error number ("Unknown error" for a
// number that has none).
const char* Error_Text(int32_t number);
