// double.h - the test double of the interpreter library: a real shared
// library, loaded by the view code as it would load the interpreter, that
// serves records from a script the test gives it and records every call.
//
// The test reaches the double's state through its export TzrDouble_State
// (dlopen the same file, dlsym). Calls into the double are expected one at a
// time; `overlaps` counts calls that began while another was still inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lqfviews.h"

struct DoubleState {
  // --- Script --------------------------------------------------------------
  // Texts returned by successive "ReadBlock$" calls; once used up, the call
  // succeeds without a text.
  std::vector<std::string> blocks;
  // "ReadFirst$": the key bytes as passed -> the record; other keys get no text.
  std::map<std::string, std::string> records;
  // "GetFakeDictEntry$": entry number -> text; other numbers get no text.
  std::map<int32_t, std::string> dictionary;
  // Names whose request fails (TzrCommand returns 0 with a text result): a
  // method ("Open", "ReadBlock$" ...), the member "Version" or the class
  // "*views/view".
  std::set<std::string> failing;
  // The result of the member "Version": its type (TZR_INTEGER, TZR_DOUBLE,
  // TZR_TEXT) and value, and what TzrCommand returns for the query.
  int32_t versionType = TZR_INTEGER;
  int32_t versionInteger = 1;
  double versionDouble = 0;
  int32_t querySuccess = 1;

  // --- Record --------------------------------------------------------------
  // One line per call: "TzrInitializeViews", or the request: its code, " #"
  // and the object when there is one, the name, then each argument as
  // " [text]" (exactly its length in bytes) or " (integer)".
  std::vector<std::string> log;
  int32_t initializeCalls = 0;
  int32_t unInitializeCalls = 0;
  int32_t nextObject = 7;  // handle of the next view object
  int32_t lastObject = 0;
  std::atomic<int32_t> inside{0};
  std::atomic<int32_t> overlaps{0};
  std::mutex mutex;  // the double's own consistency, should calls overlap
};

using DoubleStateFunction = DoubleState* (*)();

// Clears the script and the log; the counts of the process stay.
inline void Double_Reset(DoubleState& state) {
  std::lock_guard<std::mutex> hold(state.mutex);
  state.blocks.clear();
  state.records.clear();
  state.dictionary.clear();
  state.failing.clear();
  state.versionType = TZR_INTEGER;
  state.versionInteger = 1;
  state.versionDouble = 0;
  state.querySuccess = 1;
  state.log.clear();
}
