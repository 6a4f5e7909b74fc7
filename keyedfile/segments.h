// segments.h - segment files and link files of a blocked-format keyed file.
//
// Segment 0 is the main file; segment n (1 and up) is the file named like the
// main file followed by "." and three digits (FILE.001). Its first 512 bytes
// are a copy of the main file's header area at the time it was created, with
// bytes 4..6 replaced so that bytes 4..7 read "seg]"; its blocks follow at
// offset 512. A link file stands in for a segment file: bytes 4..7 read "lnk]"
// and bytes 8..67 name the file to use instead (blank-padded).
// Header byte 248 holds the highest segment number in use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct FileHandle;

// Longest chain of link files followed before the segment is refused.
inline constexpr int kMaxLinkHops = 8;

// The name of segment file n.
std::string Segment_Name(const FileHandle* handle, int32_t segment);
// The name of segment file n of the keyed file named `mainName`.
std::string Segment_NameOf(std::string_view mainName, int32_t segment);
// A value that orders addresses across segment files (segment first).
uint32_t Segment_OrderKey(const FileHandle* handle, int32_t address);
// The descriptor of segment n, opened on first use (error 28 when n is above
// the highest segment or the file cannot be opened or is not a segment).
int Segment_Descriptor(FileHandle* handle, int32_t segment);
// Creates segment file n (n above the highest segment) and opens it. A file
// of its name that holds no block (left by a change taken back) is made
// again in place; anything else there is error 28. With `syncFolder` the
// folder is synced once the file is made (LQF_SYNC=1).
int Segment_Create(FileHandle* handle, int32_t segment, bool syncFolder = false);
// Closes the handle's descriptor of segment file n (n above 0), if open.
void Segment_Forget(FileHandle* handle, int32_t segment);
// Current length of the main file, as a size limit.
int32_t Segment_MainLength(const FileHandle* handle);
