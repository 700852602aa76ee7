#pragma once

// Bounded string routines for the engine's fixed-size character fields (host names of 128
// bytes, paths of 4096 bytes, record fields padded to their size, ...).
//
// Every routine that writes takes the destination's full size in bytes and never writes
// outside it; every routine that reads a fixed field stops at the field's end even when no NUL
// is inside it. Letters are compared and converted as ASCII, whatever the locale. All routines
// are pure (they touch only what the caller passes) and safe from any thread.

#include <cstddef>

// Copies the NUL-terminated `src` into `dst` of `size` bytes: at most size - 1 characters,
// always followed by a NUL when size > 0 (nothing is written when size is 0). Returns the length
// of `src`: the copy was cut short exactly when the result is >= size. A null `src` counts as "".
size_t str_copy(char* dst, size_t size, const char* src);

// Like `str_copy`, for the `length` bytes at `src` (which need no terminator); the source ends
// early at a NUL byte inside it. Returns the number of source bytes before that end.
size_t str_copy_n(char* dst, size_t size, const char* src, size_t length);

// Appends the NUL-terminated `src` to the NUL-terminated text in `dst` of `size` bytes, cutting
// it to fit and keeping the terminator. Returns the length the whole text would have had: the
// result was cut short exactly when the result is >= size. When `dst` holds no NUL within
// `size` bytes it is left untouched and the result is size + length of `src`.
size_t str_append(char* dst, size_t size, const char* src);

// 1 when the NUL-terminated `src` fits a field of `size` bytes with its terminator, else 0.
[[nodiscard]] int str_fits(const char* src, size_t size);

// Converts the ASCII letters of the NUL-terminated `text` in place (null is ignored).
void str_lower(char* text);
void str_upper(char* text);

// Compares two NUL-terminated texts without regard to the case of ASCII letters; the result has
// the sign of the first difference (as strcmp). Null counts as "".
[[nodiscard]] int str_casecmp(const char* a, const char* b);
// The same for at most the first `n` characters.
[[nodiscard]] int str_ncasecmp(const char* a, const char* b, size_t n);
// 1 when `text` begins with `prefix` without regard to case, else 0 (null counts as "").
[[nodiscard]] int str_starts_with_nocase(const char* text, const char* prefix);

// Removes leading and trailing ASCII white space (blank, tab, CR, LF, vertical tab, form feed)
// from the NUL-terminated `text` in place. Returns the new length (0 for null).
size_t str_trim(char* text);
// Removes leading and trailing characters found in the NUL-terminated `set`. Returns the new
// length.
size_t str_trim_chars(char* text, const char* set);

// Replaces every byte `from` by `to` in the `length` bytes at `text`. Returns how many were
// replaced. Used, for example, to carry line feeds as 0xFF in a one-line text and back.
size_t str_replace_char(char* text, size_t length, char from, char to);

// 1 when one of the `length` bytes at `text` is a byte of the NUL-terminated `set`, else 0.
[[nodiscard]] int str_contains_any(const char* text, size_t length, const char* set);

// Writes the `length` bytes at `data` as lower-case hexadecimal digits (two a byte) into `out`
// of `size` bytes, NUL-terminated; when it does not fit, only whole bytes that fit are written.
// Returns 2 * length: the text was cut short exactly when the result is >= size.
size_t str_hex(const void* data, size_t length, char* out, size_t size);

// Fixed fields: a field of `field_size` bytes holds a text followed by padding, possibly with no
// NUL at all when the text fills it.

// The offset of the first NUL in the field, or -1 when the field holds none (an unterminated
// text; for fields that must hold a terminated text this is a malformed field).
[[nodiscard]] long str_field_length(const char* field, size_t field_size);

// Stores the NUL-terminated `src` in the field and fills the rest with `pad`. With pad '\0' the
// text must leave room for at least one NUL; with another pad it may fill the field. Returns 0,
// or -1 (the field untouched) when the text does not fit or an argument is null.
[[nodiscard]] int str_to_field(char* field, size_t field_size, const char* src, char pad);

// Copies the field's text (up to its first NUL or its end) into `dst` of `size` bytes without
// its trailing blanks, NUL-terminated as `str_copy` does. Returns the length of that text: the
// copy was cut short exactly when the result is >= size.
size_t str_from_field(char* dst, size_t size, const char* field, size_t field_size);
