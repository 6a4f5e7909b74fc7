// headerfiles.cpp - the structural check: the header and the files.
#include "check/checker.h"

namespace check_detail {

// ---- Pass 1: header and files ---------------------------------------------------

void CheckFilesBlocked(Checker& c) {
  const uint8_t* header = Header(c);
  const int32_t b = c.blockSize;
  int32_t highest = header[HDR_HIGHEST_SEGMENT];
  // An address carries its segment as 256 * segment within one block length, so the segment number
  // must stay below b / 256. With blocks of 1024 bytes, 1024 / 256 - 1 = 3 is the highest, unless
  // the handle's own limit is lower.
  const int32_t fits = std::min<int32_t>(b / 256 - 1, kMaxSegmentFiles - 1);
  if (highest > fits) {
    Problem(c,
            Check_Words("header: the highest segment %d does not fit an address (at most %d with "
                        "blocks of %d bytes)",
                        highest, fits, b));
    highest = fits;
  }
  c.highest = highest;
  // A segment that is skipped below keeps 0 blocks, so BlockPlace then refuses every address in
  // it.
  c.extents.assign(static_cast<size_t>(highest) + 1, 0);

  // The end address lies just past the last block of the last segment.
  const int64_t end = c.endAddress;
  // Stays -1 when the end address is unusable or names another segment; the last segment is then
  // measured by its length alone, like the others.
  int64_t endOffset = -1;
  if (end < 512 + b || (end - 512) % 256 != 0) {
    Problem(c,
            Check_Words("header: the end address 0x%X is not a block address past the first space "
                        "map block",
                        Check_Hex(end)));
  } else {
    // For example, with blocks of 1024 bytes, 0x1000 is 4096 = 512 + 3 * 1024 + 2 * 256: segment
    // 2, just past its three blocks, at file offset 3584.
    const BlockLocation where = Cache_Locate(c.handle, static_cast<int32_t>(end));
    if (where.segment != highest) {
      Problem(c, Check_Words("header: the end address 0x%X lies in segment %d, but header byte 248 "
                             "names segment %d as the last",
                             Check_Hex(end), static_cast<int>(where.segment), highest));
    } else {
      endOffset = where.offset;
    }
  }

  for (int32_t s = 0; s <= highest; ++s) {
    int descriptor = 0;
    if (int32_t error = Guarded([&] { descriptor = Segment_Descriptor(c.handle, s); })) {
      Problem(c, Check_Words("%s (%s): missing or not a segment file: %s", SegmentWords(s).c_str(),
                             Segment_Name(c.handle, s).c_str(), Check_ErrorWords(error).c_str()));
      continue;
    }
    const int64_t length = Os_Length(descriptor);
    if (length < 0) {
      Problem(c, Check_Words("%s: its length cannot be read", SegmentWords(s).c_str()));
      continue;
    }
    // The division drops a partial block at the end, so only whole blocks are counted.
    int64_t blocks = length >= 512 ? (length - 512) / b : 0;
    if (s == highest && endOffset >= 0) {
      if (length != endOffset) {
        Problem(c,
                Check_Words("%s: its length %lld disagrees with the end address 0x%X (file offset "
                            "%lld)",
                            SegmentWords(s).c_str(), static_cast<long long>(length), Check_Hex(end),
                            static_cast<long long>(endOffset)));
      }
      // Takes the smaller count when length and end address disagree: blocks past the end address
      // are not walked, nor are blocks that the file is too short to hold.
      blocks = std::min(blocks, (endOffset - 512) / b);
    } else if (length < 512 || (length - 512) % b != 0) {
      Problem(c,
              Check_Words("%s: its length %lld is not the header area and whole blocks of %d bytes",
                          SegmentWords(s).c_str(), static_cast<long long>(length), b));
    }
    // Every block must have an address.
    blocks = std::min(blocks, (kAddressLimit - 512 - 256 * s) / b);
    // From here on this count decides which block addresses of the segment count as part of the
    // file.
    c.extents[static_cast<size_t>(s)] = blocks;
  }

  // A segment file beyond the last one would make the next segment's creation fail.
  const int32_t next = highest + 1;
  // When the highest segment is already the last that fits, no further one could be addressed, so
  // there is nothing to look for.
  if (next <= fits) {
    const std::string name = Segment_Name(c.handle, next);
    int descriptor = Os_OpenFile(name.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    if (descriptor > 0) {
      Os_Close(descriptor);
      Problem(c, Check_Words(
                     "segment file %d (%s) exists beyond the highest segment %d named by header "
                     "byte 248",
                     next, name.c_str(), highest));
    }
  }
}

// Sets fixedEnd, the limit that IsBlockAddress holds block addresses of this format to.
void CheckFilesFixed(Checker& c) {
  const uint8_t* header = Header(c);
  if (header[HDR_HIGHEST_SEGMENT] != 0) {
    Problem(c,
            Check_Words("header: byte 248 names segment %d, but a fixed-format file has no segment "
                        "files",
                        header[HDR_HIGHEST_SEGMENT]));
  }
  const int64_t length = Os_Length(c.handle->fileDescriptor);
  if (length < 0) {
    Problem(c, "the main file: its length cannot be read");
    // fixedEnd keeps its initial 0 here, so no address passes as a block of the file.
    return;
  }
  if (c.endAddress < 512 || c.endAddress > kFixedEndLimit) {
    Problem(c, Check_Words("header: the end address 0x%X lies outside 512 .. 0x%X",
                           Check_Hex(c.endAddress), kFixedEndLimit));
  } else if (length != c.endAddress) {
    Problem(c, Check_Words("the main file: its length %lld disagrees with the end address 0x%X",
                           static_cast<long long>(length), Check_Hex(c.endAddress)));
  }
  // Only bytes that exist and also lie before the end address are walked. A length of 5000 with an
  // end address of 6000 gives 5000, and a negative end address gives 0.
  c.fixedEnd = std::clamp<int64_t>(std::min(length, c.endAddress), 0, kFixedEndLimit);
}

// For the blocked format this must run after CheckFilesBlocked: the hints are judged with
// BlockPlace, which reads the highest segment and the block counts set there.
void CheckHeader(Checker& c) {
  const uint8_t* header = Header(c);
  const int64_t maxRecords = Bytes_Get32(header + HDR_MAX_RECORDS);
  // A maximum of 0 sets no limit, so the count is not compared with it.
  if (maxRecords != 0 && c.recordCount > maxRecords) {
    Problem(c,
            Check_Words("header: the record count %lld exceeds the maximum record count %lld",
                        static_cast<long long>(c.recordCount), static_cast<long long>(maxRecords)));
  }
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    const uint32_t root = Bytes_Get32(header + HDR_KEY_ROOTS + 4 * k);
    // The root of a defined key is not judged here; the tree walk does that when it follows it.
    if (root != 0 && !KeyDefined(c, k)) {
      Problem(c, Check_Words("key %d: the header holds the root 0x%X for a key that is not defined",
                             k, Check_Hex(root)));
    }
  }
  if (c.blocked) {
    const struct {
      int offset;
      const char* name;
    } hints[] = {{HDR_DATA_HINT, "data-space hint"}, {HDR_FREE_HINT, "free-block hint"}};
    for (const auto& hint : hints) {
      const uint32_t value = Bytes_Get32(header + hint.offset);
      int32_t segment = 0;
      int64_t index = 0;
      // A hint of 0 is accepted as none. A map block heads every group of blockSize - 6 blocks, so
      // its index within the segment is a multiple of that. With blocks of 512 bytes these are
      // indexes 0, 506, 1012 and so on; index 506 of the main file has the address 512 + 506 * 512
      // = 0x3F600.
      if (value != 0 && (!BlockPlace(c, value, segment, index) || index % (c.blockSize - 6) != 0)) {
        Problem(c, Check_Words(
                       "header: the %s 0x%X is not the address of a space map block of the file",
                       hint.name, Check_Hex(value)));
      }
    }
  }
}

}  // namespace check_detail
