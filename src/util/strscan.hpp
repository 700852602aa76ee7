#pragma once

// Tokenising of texts received from peers and users, and strict decimal numbers.
//
// A scanner walks a byte range (no terminator needed, NUL bytes are ordinary bytes) and hands
// out blank-separated tokens one at a time into a caller's fixed buffer. Numbers are read with
// full checks: digits only, no white space, no trailing characters, no overflow.
//
// Pure functions over caller-owned state; one scanner must not be used by two threads at once.

#include <cstddef>
#include <cstdint>

// Scanner state: the bytes not yet scanned. Fill it with `strscan_init`.
struct strscan_ctx {
  const char* ss_next;  // next byte to look at
  const char* ss_end;   // one past the last byte
};

// Results of `strscan_token` and `strscan_rest` below zero.
enum strscan_result {
  STRSCAN_END = -1,        // no token left (only separators remained)
  STRSCAN_TOO_LONG = -2,   // the token did not fit the buffer
  STRSCAN_BAD_QUOTE = -3,  // a quoted part was not closed before the end
  STRSCAN_BAD_ARG = -4,    // a null scanner or buffer, or a buffer of size 0
};

// Options of `strscan_token`.
enum strscan_flags {
  STRSCAN_PLAIN = 0,   // a token is a run of bytes other than separators
  STRSCAN_QUOTES = 1,  // double or single quotes group separators into a token; the quotes are
                       // dropped, and inside a quoted part a backslash keeps the next byte
                       // when that byte is the closing quote or a backslash
};

// Separators between tokens: blank, tab, CR and LF.

// Starts a scan of the `length` bytes at `text` (null only with length 0).
void strscan_init(strscan_ctx* ctx, const char* text, size_t length);

// Skips separators and copies the next token into `out` of `size` bytes, NUL-terminated.
// Returns the token's length (0 only for an empty quoted token such as ""), STRSCAN_END when no
// token is left, or another negative `strscan_result`. On STRSCAN_TOO_LONG the scanner has moved
// past the whole token and `out` holds its first size - 1 bytes; on STRSCAN_BAD_QUOTE the scanner
// is at the end and `out` holds what was read. A token may contain NUL bytes only as ordinary bytes
// of the copy; callers that need a C string should refuse a token whose strlen differs from the
// result.
[[nodiscard]] int strscan_token(strscan_ctx* ctx, char* out, size_t size, int flags);

// Skips separators and copies everything left, with trailing separators removed, into `out`.
// Returns its length (0 when nothing is left), STRSCAN_TOO_LONG (cut copy) or STRSCAN_BAD_ARG. The
// scanner ends at the end.
[[nodiscard]] int strscan_rest(strscan_ctx* ctx, char* out, size_t size);

// Results of the number readers.
enum strscan_number_result {
  STRSCAN_NUM_OK = 0,
  STRSCAN_NUM_SYNTAX = -1,  // empty, a sign where none is allowed, or a byte that is no digit
  STRSCAN_NUM_RANGE = -2,   // digits only, but the value lies outside the allowed range
};

// Reads the `length` bytes at `text` as an unsigned decimal number of at most `max`.
// Only the digits 0-9 are allowed (leading zeros are fine). Stores the value in `*value` on
// STRSCAN_NUM_OK and leaves it alone otherwise.
[[nodiscard]] int strscan_u64(const char* text, size_t length, uint64_t max, uint64_t* value);

// Reads a signed decimal number (an optional leading '-' then digits only) within
// [min, max]. Stores the value on STRSCAN_NUM_OK only.
[[nodiscard]] int strscan_i64(const char* text, size_t length, int64_t min, int64_t max,
                              int64_t* value);

// Reads the next token (plain) as an unsigned decimal of at most `max`. Returns a
// `strscan_number_result`; a missing token is STRSCAN_NUM_SYNTAX. The scanner moves past the
// token either way.
[[nodiscard]] int strscan_next_u64(strscan_ctx* ctx, uint64_t max, uint64_t* value);
