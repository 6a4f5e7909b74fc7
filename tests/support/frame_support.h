// frame_support.h - calling the library's internals from tests the way an
// export does: inside an entry frame, so that a raised error comes back as a
// number instead of an exception.
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "lqfio32.h"

// Runs `body` in an entry frame; returns 0, or the error number it raised.
template <class Body>
int32_t RaisedBy(Body&& body) {
  int32_t result = Frame_Entry(Frame_GetContext(), [&]() -> int32_t {
    body();
    return 0;
  });
  return result == -1 ? LQF_geterrno() : 0;
}

// The FileHandle behind an open handle value (null when it names none).
inline FileHandle* HandleOf(int32_t value) {
  FileHandle* handle = nullptr;
  RaisedBy([&] { handle = Frame_CheckHandle(value); });
  return handle;
}
