/*
 * Finds the first entry of a caller's keyword table that a word abbreviates, scanning in table
 * order. keyword_lookup_cstr measures a NUL-terminated word and defers to keyword_lookup, which
 * skips entries with null text and asks matches whether the word is a long-enough prefix of each
 * keyword.
 */
#include "util/keyword.hpp"

#include <cstring>

namespace {

inline unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool matches(const keyword_entry& entry, const char* word, size_t length, bool ignoreCase) {
  const size_t kwLength = std::strlen(entry.kw_text);
  size_t minimum = entry.kw_min_length;
  // A minimum of 0 or above the keyword's length means the whole keyword, so {"finest", 9} gets a
  // minimum of 6.
  if (minimum == 0 || minimum > kwLength)
    minimum = kwLength;
  // Rejecting words longer than the keyword also keeps the loop below inside kw_text.
  if (length < minimum || length > kwLength)
    return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = static_cast<unsigned char>(word[i]);
    unsigned char b = static_cast<unsigned char>(entry.kw_text[i]);
    if (ignoreCase) {
      a = lowerAscii(a);
      b = lowerAscii(b);
    }
    if (a != b)
      return false;
  }
  return true;
}

}  // namespace

int keyword_lookup(const keyword_entry* table, size_t count, const char* word, size_t length,
                   int flags, int* value) {
  if (table == nullptr || word == nullptr || length == 0)
    return -1;
  const bool ignoreCase = (flags & KW_IGNORE_CASE) != 0;
  for (size_t i = 0; i < count; ++i) {
    if (table[i].kw_text == nullptr)
      continue;
    if (matches(table[i], word, length, ignoreCase)) {
      if (value != nullptr)
        *value = table[i].kw_value;
      return static_cast<int>(i);
    }
  }
  return -1;
}

int keyword_lookup_cstr(const keyword_entry* table, size_t count, const char* word, int flags,
                        int* value) {
  if (word == nullptr)
    return -1;
  return keyword_lookup(table, count, word, std::strlen(word), flags, value);
}
