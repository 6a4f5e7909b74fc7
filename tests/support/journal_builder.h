// journal_builder.h - live journals made byte by byte from the journal file's
// layout (storage/journal.h), with valid checksums: a test plants one beside
// a data file to see what recovery makes of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "storage/journal.h"

namespace journal_builder {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

struct Image {
  int32_t segment = 0;
  int64_t offset = 0;
  Bytes bytes;
  bool broken = false;  // its checksum does not hold
};

struct LiveJournal {
  uint64_t nonce = 0x1234567890ABCDEFull;
  OsFileId id;   // the data file it names
  Bytes header;  // the data file's header as the period found it (256 bytes)
  std::array<int64_t, 32> lengths{};
  uint32_t recorded = 0;  // images recorded before the data writes
  std::vector<Image> images;

  // The data file `path` as it is: its identity, header and length; no
  // segment files.
  static LiveJournal Of(const std::string& path) {
    LiveJournal journal;
    const int descriptor = Os_OpenFile(path.c_str(), OsAccess::ReadOnly, OsShare::DenyNone);
    journal.id = Os_FileId(descriptor);
    journal.header.assign(256, 0);
    Os_ReadAt(descriptor, journal.header.data(), 256, 0);
    journal.lengths.fill(-1);
    journal.lengths[0] = Os_Length(descriptor);
    Os_Close(descriptor);
    return journal;
  }

  Bytes Build() const {
    Bytes file(560, 0);
    const char magic[] = "LQFJRNL1";
    std::copy(magic, magic + 8, file.begin());
    Put(file, 8, 1, 4);
    Put(file, 12, nonce, 8);
    Put(file, 20, id.device, 8);
    Put(file, 28, id.inode, 8);
    std::copy(header.begin(), header.end(), file.begin() + 36);
    for (size_t s = 0; s < lengths.size(); ++s)
      Put(file, 292 + 8 * s, static_cast<uint64_t>(lengths[s]), 8);
    Put(file, 548, Journal_Checksum(kJournalChecksumSeed, {file.data() + 12, 536}), 8);
    Put(file, 556, recorded, 4);
    for (const Image& image : images) {
      Bytes head(32, 0);
      Put(head, 0, nonce, 8);
      head[8] = static_cast<uint8_t>(image.segment);
      Put(head, 12, static_cast<uint64_t>(image.offset), 8);
      Put(head, 20, image.bytes.size(), 4);
      uint64_t sum =
          Journal_Checksum(Journal_Checksum(kJournalChecksumSeed, {head.data(), 24}), image.bytes);
      Put(head, 24, image.broken ? ~sum : sum, 8);
      file.insert(file.end(), head.begin(), head.end());
      file.insert(file.end(), image.bytes.begin(), image.bytes.end());
    }
    return file;
  }
};

}  // namespace journal_builder
