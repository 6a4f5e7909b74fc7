// firstpiece.cpp - keys whose segments reach past a record's first piece: the
// segment's bytes located in the whole data, as the library would locate them
// in the first piece (keyindex/keyvalue.h).
#include "admin/firstpiece.h"

#include <algorithm>

#include "keyindex/keyvalue.h"

uint32_t Admin_KeysPastFirstPiece(const lqfadmin_layout& layout, std::span<const uint8_t> data) {
  if (layout.kind != LQFADMIN_KEYED || !layout.blocked) return 0;
  const auto first = static_cast<size_t>(std::max(layout.max_data, 0));
  if (data.size() <= first) return 0;
  uint32_t keys = 0;
  const int32_t count = std::clamp(layout.segment_count, 0, LQFADMIN_MAX_SEGMENTS);
  for (int32_t s = 0; s < count; ++s) {
    const lqfadmin_segment& segment = layout.segments[s];
    if (segment.field == LQFADMIN_FIELD_KEY_AREA || segment.key < 0 ||
        segment.key >= LQFADMIN_MAX_KEYS)
      continue;
    const KeyField field = Key_LocateDataField(data, segment.field, layout.separator);
    const auto offset = static_cast<size_t>(std::max(segment.offset, 0));
    // A segment that takes nothing from the whole data takes nothing from
    // the first piece either.
    if (offset >= field.length) continue;
    const size_t taken = std::min<size_t>(field.length - offset, std::max(segment.length, 0));
    if (taken > 0 && field.start + offset + taken > first) keys |= 1u << segment.key;
  }
  return keys;
}

std::string Admin_PastFirstPieceWords(const lqfadmin_layout& layout, uint32_t keys) {
  std::string names;
  int named = 0;
  for (int k = 0; k < LQFADMIN_MAX_KEYS; ++k) {
    if (!(keys & (1u << k))) continue;
    names += (named++ == 0 ? "key " : ", key ") + std::to_string(k);
  }
  const std::string first = std::to_string(layout.max_data);
  return names + (named == 1 ? " takes" : " take") + " data past the first " + first +
         " bytes, the record's first piece; keys are built from that piece alone (the rest is "
         "in continuation pieces), so " +
         (named == 1 ? "its value is" : "their values are") + " cut short or empty";
}
