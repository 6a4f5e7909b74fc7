// protect.cpp - the protection check at open (not in this build yet: every
// file opens as if it carried no protection entry).
#include "keyedfile/protect.h"

bool Protect_Check(FileHandle*, const void*, int32_t) { return true; }
