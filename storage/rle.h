// rle.h - run-length compression of the data part of stored records.
//
// A blocked-format file with the compression flag keeps the length field and
// data of every stored record (and continuation piece) in a byte-oriented
// run-length form: a 2-byte big-endian code length L, then L code bytes. The
// key area is never compressed. The encoder falls back to a stored form (code
// 0xF1 followed by the data) whenever the codes would be longer than the data,
// so compressed data is at most one byte longer than the plain data.
//
// Codes (first byte c, then its operand):
//   0x00-0x7F  c literal bytes follow
//   0x80-0xEF  one byte b: c - 0x80 copies of b
//   0xF0       one byte k: k + 111 zero bytes
//   0xF1       first code only: the rest of the code bytes, unchanged
//   others     invalid
#pragma once

#include <cstdint>
#include <span>

// Compresses the length field and data of a record image. `src` starts with
// the 2-byte big-endian data length n (bits 0-14) followed by the n data
// bytes; `dst` receives the 2-byte big-endian code length L followed by the
// L code bytes, and must have room for n + 3 bytes. The two must not overlap.
// Returns L. A length field that claims more bytes than `src` holds, or a
// `dst` shorter than n + 3, raises error 13.
int32_t Rle_Compress(std::span<uint8_t> dst, std::span<const uint8_t> src);

// Expands L code bytes. `src` starts with the stored 2-byte length field
// (whose bits are not read) followed by the code bytes; `dst` receives the
// output length as a 2-byte big-endian number followed by the output. `cap`
// is the most coded output allowed (the file's maximum data length); the
// stored form is copied without comparing it with `cap`, the caller compares
// the resulting length. Returns the output length.
//
// A damaged stream raises error 30 before anything is read past `src` or
// written past `dst`: an invalid code, an operand cut off by the end of the
// code bytes, code bytes beyond `src`, coded output above `cap`, or output that
// does not fit in `dst`.
int32_t Rle_Expand(std::span<uint8_t> dst, int32_t cap, std::span<const uint8_t> src, int32_t L);
