// indexed.cpp - indexed files (not in this build yet: every operation is
// refused with "Bad internal function code").
#include "records/indexed.h"

#include "frame/frame.h"
#include "platform/platform.h"

int32_t Indexed_Open(const char*, int descriptor, const uint8_t*, bool) {
  Os_Close(descriptor);
  Frame_Raise(LQF_ERR_FUNCTION);
}
void Indexed_Step(FileHandle*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t Indexed_Seek(FileHandle*, const void*, int32_t, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t Indexed_Write(FileHandle*, const void*, int32_t, const void*, int32_t) {
  Frame_Raise(LQF_ERR_FUNCTION);
}
