// handle.h - the keyed file's work on a FileHandle (frame/filehandle.h): taking a
// header image and laying out the variable area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/filehandle.h"

// Gives the handle the header image `header` (read, or put back) and the
// values it keeps from it: the record count, the last automatic number, and
// the size limit when the number of segment files changed.
void Handle_TakeHeader(FileHandle* handle, const std::array<uint8_t, 256>& header);

// Lays out the variable area: the four key value buffers of keySize bytes
// each, then `images` record images of imageSize bytes (recordImage,
// newImage and, with three, scratchImage), all zero; no position yet.
inline void Handle_LayOutBuffers(FileHandle* handle, size_t keySize, size_t imageSize, int images) {
  handle->variableArea.assign(4 * keySize + static_cast<size_t>(images) * imageSize, 0);
  uint8_t* area = handle->variableArea.data();
  handle->foundKey = area;
  handle->workKey = area + keySize;
  handle->workKey2 = area + 2 * keySize;
  handle->positionKey = area + 3 * keySize;
  handle->recordImage = area + 4 * keySize;
  handle->newImage = handle->recordImage + imageSize;
  if (images > 2) handle->scratchImage = handle->newImage + imageSize;
  handle->positionKey[0] = 0xFF;
}
