#pragma once

// Keyword look-up: matches a word given by a user or a peer against a table of keywords, each
// of which may be abbreviated down to a minimum length.
//
// A word matches a keyword when it is at least the keyword's minimum length long, no longer than
// the keyword, and equal to the keyword's first characters. A minimum length equal to the
// keyword's length therefore asks for the whole word. Examples with {"finest", 6}: "finest"
// matches, "fines" and "finestx" do not; with {"application", 4}: "appl", "applic" match.
//
// Pure functions over the caller's table; safe from any thread.

#include <cstddef>

// One keyword of a table.
struct keyword_entry {
  const char* kw_text;   // the keyword, NUL-terminated, never null
  size_t kw_min_length;  // shortest accepted abbreviation; 0 or more than the length means whole
  int kw_value;          // what a match yields
};

// Matching options for `keyword_lookup`.
enum keyword_flags {
  KW_EXACT_CASE = 0,   // the word's characters must equal the keyword's
  KW_IGNORE_CASE = 1,  // ASCII letters are compared without regard to case
};

// Looks `word` (`length` bytes, no terminator needed; may hold any bytes) up in the `count`
// entries of `table`, in table order. On the first entry that matches, stores its `kw_value` in
// `*value` (when `value` is not null) and returns the entry's index. Returns -1, leaving
// `*value` alone, when no entry matches, when the word is empty, or when `table` or `word` is
// null. Bytes outside ASCII never match a keyword letter in another case.
[[nodiscard]] int keyword_lookup(const keyword_entry* table, size_t count, const char* word,
                                 size_t length, int flags, int* value);

// The same for a NUL-terminated word (null counts as no match).
[[nodiscard]] int keyword_lookup_cstr(const keyword_entry* table, size_t count, const char* word,
                                      int flags, int* value);
