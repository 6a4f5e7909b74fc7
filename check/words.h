// words.h - what the checker, salvage and repair share to say what they
// found, and to run one step that may raise without ending the whole walk.
#pragma once

#include <cstdint>
#include <string>

#include "frame/frame.h"

// printf-style text. The check names the C99 formats the text is made with
// (mingw's own printf check would name the Windows C library's).
#if defined(__MINGW32__)
#define LQF_CHECK_PRINTF_FORMAT gnu_printf
#else
#define LQF_CHECK_PRINTF_FORMAT printf
#endif
std::string Check_Words(const char* format, ...)
    __attribute__((format(LQF_CHECK_PRINTF_FORMAT, 1, 2)));
// "error N (text)".
std::string Check_ErrorWords(int32_t number);
// An address as an unsigned number for %X.
inline unsigned Check_Hex(int64_t address) {
  return static_cast<unsigned>(static_cast<uint32_t>(address));
}

// Runs one step that may raise; returns 0, or the error number it raised.
// The thread's current handle must be clear (or the raise would end the
// caller's header-lock period).
template <class Body>
int32_t Check_Guarded(Body&& body) {
  try {
    body();
    return 0;
  } catch (const LqfError& error) {
    return error.number == 0 ? LQF_ERR_FUNCTION : error.number;
  }
}
