// firstpiece.h - keys whose segments reach past a record's first piece. A
// blocked file stores at most max_data bytes of a record's data in the record
// itself and the rest in continuation pieces; every key value is built from
// the record itself, so a segment over data that lies past those bytes takes
// it cut short, or nothing at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "lqfadmin.h"

// The keys of `layout` (bit k for key k) that a record with this data would
// get from its first piece only, with a value other than its whole data
// gives. 0 for a fixed-format or indexed file, whose records are one piece.
uint32_t Admin_KeysPastFirstPiece(const lqfadmin_layout& layout, std::span<const uint8_t> data);

// The warning for those keys: "key 1 takes data past the first 200 bytes, ...".
std::string Admin_PastFirstPieceWords(const lqfadmin_layout& layout, uint32_t keys);
