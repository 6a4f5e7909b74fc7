// keyzero.h - the key 0 value of a record that is already stored, as key 0's
// tree holds it: with duplicates allowed on key 0 every entry carries a
// 4-byte sequence suffix that cannot be built from the record, so the record's
// own entry is looked up among its equals.
#pragma once

#include <cstdint>
#include <span>

struct FileHandle;

// The key 0 value of the record at `address` whose image is `image`, as the
// record's own entry in key 0's tree holds it, into `value`. The value is
// built from the image; with duplicates the entry carrying it is found among
// its equals. `entry`, when not null, is a key 0 entry that points at the
// record (the one the position stands on): taken when it carries the value
// built, which spares the search. Error 3 when no entry of that value points
// at the record: nothing may be changed in its name. The position is as it
// was. Key 0 must be selected.
void KeyZero_OwnValue(FileHandle* handle, const uint8_t* image, int32_t address,
                      const uint8_t* entry, std::span<uint8_t> value);

// In a file whose records have no data (M = 0) a record is only its key area,
// and the key area lives only in key 0's entry. Fills the record image from
// key 0's value `value` as a read returns the record: the value's bytes as
// the key area, its length byte (at most K) as the key length.
void KeyZero_KeyOnlyImage(const FileHandle* handle, const uint8_t* value, uint8_t* image);

// Gives `value` (key 0 built from `image` without a sequence suffix) the
// sequence suffix of `oldValue` (key 0 of `oldImage`, with its suffix), at the
// place where the suffix stands in a value built from `image`.
void KeyZero_TakeOverSuffix(FileHandle* handle, const uint8_t* image, uint8_t* value,
                            const uint8_t* oldImage, const uint8_t* oldValue);
