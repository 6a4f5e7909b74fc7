// view.cpp - opening views and their record operations (not in this build
// yet: a name with "@" is refused with "Bad internal function code").
#include "views/view.h"

#include "frame/frame.h"

int32_t View_Open(const char*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
void View_Read(FileHandle*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t View_Seek(FileHandle*, const void*, int32_t, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t View_GetPos(FileHandle*) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t View_SetPos(FileHandle*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
int32_t View_ReadDict(FileHandle*, int32_t, void*, int32_t) { Frame_Raise(LQF_ERR_FUNCTION); }
void View_Close(FileHandle*) {}
