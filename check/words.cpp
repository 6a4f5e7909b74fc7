// words.cpp - text for the checker, salvage and repair (check/words.h).
#include "check/words.h"

#include <cstdarg>
#include <cstdio>

#include "frame/errors.h"

std::string Check_Words(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Check_ErrorWords(int32_t number) {
  return Check_Words("error %d (%s)", static_cast<int>(number), Error_Text(number));
}
