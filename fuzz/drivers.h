// drivers.h - what each fuzz target does with one input, shared by the
// libFuzzer programs (fuzz_*.cpp) and the unit test that runs the committed
// findings (tests/unit/fuzz_regression_test.cpp).
//
// Every driver takes arbitrary bytes and never trusts them. Beyond what the
// sanitizers catch, a driver ends the process with a message on stderr
// (FuzzDrive_Fail, abort) when the library breaks a promise it makes for any
// file: a walk that does not end within as many reads as the file could hold
// entries, the header byte still locked after a call returned, a handle that
// cannot be closed, bytes of a key
// value or a field outside their record, compressed data that does not expand
// back to what was compressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Open + full walks in every key both ways, with LQF_getpos/LQF_setpos along
// the way + storage order both ways + the dictionary records.
// Input: the bytes of a keyed (or any) file.
void FuzzDrive_Open(std::span<const uint8_t> input);

// A few writes, inserts, updates and removals on the file, then a walk.
// Input: kWriteScriptBytes of operations, then the bytes of the file.
inline constexpr size_t kWriteScriptBytes = 16;
void FuzzDrive_Write(std::span<const uint8_t> input);

// The structural checker and the descriptor-table report on the file.
// Input: the bytes of the file.
void FuzzDrive_Check(std::span<const uint8_t> input);

// Record expansion (Rle_Expand, and Rle_Compress back again) and key building
// (Key_LocateField, Key_Build, Key_Collate) over a descriptor table and a
// record image. Input: kRecordTableBytes of descriptor table, 8 bytes of
// settings, then the record image.
inline constexpr size_t kRecordTableBytes = 64;
void FuzzDrive_Record(std::span<const uint8_t> input);

// The driver of a target by its name ("open", "write", "check", "record"),
// or null.
using FuzzDriver = void (*)(std::span<const uint8_t>);
FuzzDriver FuzzDrive_Named(const std::string& name);

// Reports a broken promise and ends the process.
[[noreturn]] void FuzzDrive_Fail(const std::string& what);
