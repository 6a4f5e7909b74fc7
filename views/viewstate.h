// viewstate.h - what a view handle keeps beside the common FileHandle fields:
// the interpreter's view object, the record block being delivered, and the
// copies of records saved for LQF_getpos.
#pragma once

#include <cstdint>

// Largest record a view delivers (longer ones are cut), and the size of the
// handle's record images, which hold one record and a little slack.
inline constexpr int32_t kViewMaxData = 8192;
inline constexpr int32_t kViewImageSize = 8201;

// A copy of a record made by LQF_getpos. Its data follows the record in the
// same allocation. `number` is the position value that names it: 1, 2, 3 ...
// in the order the copies were made, per handle, so a value is never an
// address and a stale or foreign value is simply not found.
struct SavedRecord {
  SavedRecord* next = nullptr;  // the handle's copies, newest first
  int32_t number = 0;
  int32_t length = 0;
};

inline uint8_t* SavedRecord_Data(SavedRecord* saved) {
  return reinterpret_cast<uint8_t*>(saved + 1);
}

struct ViewState {
  int32_t viewObject = 0;               // the interpreter's view object; 0 once dropped
  SavedRecord* savedRecords = nullptr;  // every copy made for this handle
  SavedRecord* currentSaved = nullptr;  // the copy holding the current record, if any
  uint8_t* blockText = nullptr;         // the last "ReadBlock$" text, until used up
  const uint8_t* blockNext = nullptr;   // the next record inside blockText
  int32_t blockLeft = 0;                // records of blockText not yet delivered
  int32_t lastSavedNumber = 0;          // number of the newest copy
};
