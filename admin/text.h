// text.h - record bytes as text and back, and numbers and single bytes given
// as text (the key syntax of lqf create, the command line of the tool).
//
// Text stands for bytes one character each: every character U+0000..U+00FF
// is the byte with that number (so the accented letters of code page 1252 at
// 0xA0..0xFF are typed as themselves), and text is UTF-8. Bytes that have no
// such character are given in hexadecimal. A failure is a wrong argument
// (LQFADMIN_ERR_ARGUMENT) that names `what`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// UTF-8 text whose characters are all U+0000..U+00FF, as bytes. Fails for
// invalid UTF-8 or a character above U+00FF.
Bytes Text_ToBytes(std::string_view text, const std::string& what);
// The bytes as UTF-8 text, one character per byte (the inverse of the above).
std::string Text_FromBytes(const Bytes& bytes);
// One byte: a number (124, 0x7C) or a single character that is not a digit
// ('|').
uint8_t Text_Byte(std::string_view text, const std::string& what);
// "0x8A"-style byte display.
std::string Text_ByteName(int byte);
// A number written in decimal or with 0x; fails when it is not a whole number
// in [low, high].
int64_t Text_Number(std::string_view text, int64_t low, int64_t high, const std::string& what);
// The bytes as a key segment with these flags (SEG_*, lqfadmin.h's
// LQFADMIN_SEG_*) compares them: accents dropped (accent), then upper or
// lower case (upper wins); other flags change nothing here (lqfadmin_fold).
void Admin_Fold(Bytes& bytes, uint16_t flags);
