/*
 * Bounded helpers for NUL-terminated text and fixed-width fields. Copies and appends truncate to
 * the destination size but return the full wanted length, so a result at or above size signals
 * truncation. str_copy and str_append both go through str_copy_n, which stops at a NUL within the
 * given length. Many routines treat null text as empty, case folding covers ASCII letters only,
 * and trimming shifts the kept bytes to the start in place.
 */
#include "util/strrtns.hpp"

#include <cstring>

namespace {

inline unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns limit when no NUL lies in the first limit bytes, which lets callers spot an unterminated
// buffer.
size_t boundedLength(const char* text, size_t limit) {
  const void* nul = std::memchr(text, '\0', limit);
  return nul == nullptr ? limit : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

template <typename Pred>
size_t trimIf(char* text, Pred drop) {
  if (text == nullptr)
    return 0;
  size_t length = std::strlen(text);
  size_t start = 0;
  while (start < length && drop(static_cast<unsigned char>(text[start])))
    ++start;
  // The length > start test stops the tail scan at the head, so an all-dropped string gives kept 0
  // and becomes empty.
  while (length > start && drop(static_cast<unsigned char>(text[length - 1])))
    --length;
  const size_t kept = length - start;
  // memmove is used because the source and destination overlap.
  if (start > 0)
    std::memmove(text, text + start, kept);
  text[kept] = '\0';
  return kept;
}

}  // namespace

size_t str_copy(char* dst, size_t size, const char* src) {
  if (src == nullptr)
    src = "";
  return str_copy_n(dst, size, src, std::strlen(src));
}

size_t str_copy_n(char* dst, size_t size, const char* src, size_t length) {
  const size_t n = (src == nullptr) ? 0 : boundedLength(src, length);
  if (dst != nullptr && size > 0) {
    // One byte is kept for the terminator: with size 4 and n 6, three bytes are copied and 6 is
    // still returned.
    const size_t copied = n < size - 1 ? n : size - 1;
    if (copied > 0)
      std::memmove(dst, src, copied);
    dst[copied] = '\0';
  }
  return n;
}

size_t str_append(char* dst, size_t size, const char* src) {
  if (src == nullptr)
    src = "";
  const size_t srcLength = std::strlen(src);
  if (dst == nullptr)
    return size + srcLength;
  const size_t used = boundedLength(dst, size);
  // A dst with no NUL in its first size bytes is already full, so nothing is written and the sum
  // still reports truncation.
  if (used == size)
    return size + srcLength;
  str_copy_n(dst + used, size - used, src, srcLength);
  return used + srcLength;
}

int str_fits(const char* src, size_t size) {
  if (src == nullptr)
    src = "";
  // Returns 1 only when src and its NUL fit, so "abc" needs size 4.
  return boundedLength(src, size) < size ? 1 : 0;
}

void str_lower(char* text) {
  if (text == nullptr)
    return;
  for (; *text != '\0'; ++text)
    if (*text >= 'A' && *text <= 'Z')
      *text = static_cast<char>(*text - 'A' + 'a');
}

void str_upper(char* text) {
  if (text == nullptr)
    return;
  for (; *text != '\0'; ++text)
    if (*text >= 'a' && *text <= 'z')
      *text = static_cast<char>(*text - 'a' + 'A');
}

int str_ncasecmp(const char* a, const char* b, size_t n) {
  if (a == nullptr)
    a = "";
  if (b == nullptr)
    b = "";
  for (size_t i = 0; i < n; ++i) {
    const int ca = lowerAscii(static_cast<unsigned char>(a[i]));
    const int cb = lowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb)
      return ca - cb;
    // Both strings ended at the same place.
    if (ca == 0)
      return 0;
  }
  return 0;
}

int str_casecmp(const char* a, const char* b) {
  // size_t(-1) lets the comparison run until a difference or the shared terminator.
  return str_ncasecmp(a, b, static_cast<size_t>(-1));
}

int str_starts_with_nocase(const char* text, const char* prefix) {
  if (prefix == nullptr)
    return 1;
  return str_ncasecmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

size_t str_trim(char* text) {
  return trimIf(text, isSpace);
}

size_t str_trim_chars(char* text, const char* set) {
  if (set == nullptr || *set == '\0')
    return text == nullptr ? 0 : std::strlen(text);
  return trimIf(text, [set](unsigned char c) { return std::strchr(set, c) != nullptr; });
}

size_t str_replace_char(char* text, size_t length, char from, char to) {
  if (text == nullptr)
    return 0;
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == from) {
      text[i] = to;
      ++count;
    }
  }
  return count;
}

int str_contains_any(const char* text, size_t length, const char* set) {
  if (text == nullptr || set == nullptr)
    return 0;
  const size_t setLength = std::strlen(set);
  for (size_t i = 0; i < length; ++i)
    if (std::memchr(set, text[i], setLength) != nullptr)
      return 1;
  return 0;
}

size_t str_hex(const void* data, size_t length, char* out, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (out != nullptr && size > 0) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    size_t pos = 0;
    // pos + 2 < size leaves room for two digits and the NUL, so size 5 holds two bytes as four
    // digits.
    for (size_t i = 0; i < length && bytes != nullptr && pos + 2 < size; ++i) {
      out[pos++] = kDigits[bytes[i] >> 4];
      out[pos++] = kDigits[bytes[i] & 0x0F];
    }
    out[pos] = '\0';
  }
  // The full digit count is returned even when output was cut short or out is null.
  return 2 * length;
}

long str_field_length(const char* field, size_t field_size) {
  if (field == nullptr)
    return -1;
  const size_t n = boundedLength(field, field_size);
  // A field with no NUL inside its width counts as unterminated.
  return n == field_size ? -1 : static_cast<long>(n);
}

int str_to_field(char* field, size_t field_size, const char* src, char pad) {
  if (field == nullptr || src == nullptr)
    return -1;
  const size_t length = std::strlen(src);
  // A NUL pad needs a spare byte so the field ends in a NUL, while any other pad may fill the
  // width exactly.
  if (length > field_size || (pad == '\0' && length == field_size))
    return -1;
  std::memcpy(field, src, length);
  std::memset(field + length, pad, field_size - length);
  return 0;
}

size_t str_from_field(char* dst, size_t size, const char* field, size_t field_size) {
  size_t length = field == nullptr ? 0 : boundedLength(field, field_size);
  // Trailing spaces of a space-padded field are dropped before copying.
  while (length > 0 && field[length - 1] == ' ')
    --length;
  return str_copy_n(dst, size, field, length);
}
