// dict.h - dictionary records of a keyed file: a chain of records kept apart
// from the data records, read by their number.
#pragma once

#include <cstdint>

struct FileHandle;

// LQF_dict on a keyed file: copies dictionary record `recordNumber` into
// `buffer`; returns its length.
int32_t Dict_Read(FileHandle* handle, int32_t recordNumber, void* buffer, int32_t length);
