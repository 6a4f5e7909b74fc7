// segments.cpp - naming, creating and opening segment files, following link
// files.
#include "keyedfile/segments.h"

#include <array>
#include <cstring>
#include <string_view>

#include "frame/frame.h"
#include "keyedfile/handle.h"
#include "keyedfile/header.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kSegmentMark = "seg]";
constexpr std::string_view kLinkMark = "lnk]";
constexpr int kLinkNameOffset = 8;
constexpr int kLinkNameLength = 60;

int OpenSegmentFile(FileHandle* handle, std::string name) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadWrite, OsShare::DenyNone);
    if (descriptor <= 0 && (handle->stateFlags & READ_ONLY_OPEN))
      descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    if (descriptor <= 0) Frame_Raise(LQF_ERR_SEGMENT);
    std::array<uint8_t, kHeaderSize> header{};
    if (Os_ReadAt(descriptor, header.data(), header.size(), 0) != kHeaderSize) {
      Os_Close(descriptor);
      Frame_Raise(LQF_ERR_SEGMENT);
    }
    std::string_view mark(reinterpret_cast<const char*>(header.data() + 4), 4);
    if (mark == kSegmentMark) return descriptor;
    Os_Close(descriptor);
    if (mark != kLinkMark) Frame_Raise(LQF_ERR_SEGMENT);
    std::string_view target(reinterpret_cast<const char*>(header.data() + kLinkNameOffset),
                            kLinkNameLength);
    target = target.substr(0, target.find('\0'));
    while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
    if (target.empty()) Frame_Raise(LQF_ERR_SEGMENT);
    name.assign(target);
  }
  // A chain of links this long is a loop or a damaged file.
  Frame_Raise(LQF_ERR_SEGMENT);
}

// A file of segment n's name beyond the highest segment that a change taken
// back (or cut short by a crash) left: empty, or a segment file's header area
// and nothing after it. It holds no block, and is made again in place.
int OpenLeftover(const std::string& name) {
  const int descriptor = Os_OpenOwnFile(name.c_str(), OsAccess::ReadWrite);
  if (descriptor <= 0) return descriptor;
  const int64_t length = Os_Length(descriptor);
  std::array<uint8_t, 8> mark{};
  const bool bare =
      length == kHeaderAreaSize &&
      Os_ReadAt(descriptor, mark.data(), mark.size(), 0) == static_cast<int64_t>(mark.size()) &&
      std::string_view(reinterpret_cast<const char*>(mark.data() + 4), 4) == kSegmentMark;
  if (length == 0 || bare) return descriptor;
  Os_Close(descriptor);
  return OS_OPEN_FAILED;
}

}  // namespace

std::string Segment_Name(const FileHandle* handle, int32_t segment) {
  return Segment_NameOf(handle->path.data(), segment);
}

std::string Segment_NameOf(std::string_view mainName, int32_t segment) {
  std::string name(mainName);
  name += '.';
  name += static_cast<char>('0' + segment / 100 % 10);
  name += static_cast<char>('0' + segment % 100 / 10);
  name += static_cast<char>('0' + segment % 10);
  return name;
}

uint32_t Segment_OrderKey(const FileHandle* handle, int32_t address) {
  if (handle->headerImage[HDR_HIGHEST_SEGMENT] == 0) return static_cast<uint32_t>(address);
  uint32_t x = (static_cast<uint32_t>(address) - 512u) & 0x7FFFFF00u;
  uint32_t segment = (x % static_cast<uint32_t>(handle->blockSize)) / 256;
  return (segment << 24) | ((static_cast<uint32_t>(address) - 512u) >> 8);
}

int Segment_Descriptor(FileHandle* handle, int32_t segment) {
  if (segment < 0 || segment >= kMaxSegmentFiles) Frame_Raise(LQF_ERR_SEGMENT);
  int descriptor = handle->segmentDescriptors[segment];
  if (descriptor > 0) return descriptor;
  if (segment > handle->headerImage[HDR_HIGHEST_SEGMENT]) Frame_Raise(LQF_ERR_SEGMENT);
  descriptor = OpenSegmentFile(handle, Segment_Name(handle, segment));
  handle->segmentDescriptors[segment] = descriptor;
  return descriptor;
}

int Segment_Create(FileHandle* handle, int32_t segment, bool syncFolder) {
  if (segment <= handle->headerImage[HDR_HIGHEST_SEGMENT] || segment >= kMaxSegmentFiles)
    Frame_Raise(LQF_ERR_SEGMENT);
  std::string name = Segment_Name(handle, segment);
  // A descriptor still open on a segment file of this number is one whose
  // making was taken back.
  Segment_Forget(handle, segment);
  int created = Os_CreateFile(name.c_str(), handle->fileDescriptor);
  if (created <= 0) created = OpenLeftover(name);
  if (created <= 0) Frame_Raise(LQF_ERR_SEGMENT);
  // The new name survives a power loss only once its folder is synced.
  if (syncFolder && !Os_SyncFolder(name.c_str())) {
    Os_Close(created);
    Os_RemoveFile(name.c_str());
    Frame_Raise(LQF_ERR_WRITE);
  }
  std::array<uint8_t, kHeaderAreaSize> area{};
  Os_ReadAt(handle->fileDescriptor, area.data(), area.size(), 0);
  std::memcpy(area.data() + 4, "seg", 3);
  int64_t written = Os_WriteAt(created, area.data(), area.size(), 0);
  Os_Close(created);
  if (written != kHeaderAreaSize) {
    // A half-made segment file would stand in the way of every later try.
    Os_RemoveFile(name.c_str());
    Frame_Raise(written == OS_SEEK_FAILED ? LQF_ERR_SEEK : LQF_ERR_WRITE);
  }
  if (segment == 1) handle->sizeLimit = Segment_MainLength(handle);
  handle->headerImage[HDR_HIGHEST_SEGMENT] = static_cast<uint8_t>(segment);
  handle->stateFlags |= HEADER_CHANGED;
  return Segment_Descriptor(handle, segment);
}

void Segment_Forget(FileHandle* handle, int32_t segment) {
  int& descriptor = handle->segmentDescriptors[static_cast<size_t>(segment)];
  if (segment > 0 && descriptor > 0) Os_Close(descriptor);
  if (segment > 0) descriptor = 0;
}

int32_t Segment_MainLength(const FileHandle* handle) {
  int64_t length = Os_Length(handle->fileDescriptor);
  if (length < 0) return 0;
  return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(length);
}
