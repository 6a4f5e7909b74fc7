// dict.cpp - dictionary records (not in this build yet: refused with "Bad
// internal function code").
#include "records/dict.h"

#include "frame/frame.h"

int32_t Dict_Read(FileHandle*, int32_t, void*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
