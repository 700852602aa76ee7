/*
 * Turns integers into decimal text with snprintf and the fixed-width inttypes macros, and turns
 * text into integers with strtoull or strtoll. The parsers add range and sign checks and map the C
 * error signals (no digits read, ERANGE) to the std::invalid_argument and std::out_of_range the
 * header names. The unsigned parsers share parseUnsigned, while stoi and stoui parse into a wider
 * type and then narrow to 32 bits. The two escaping functions hand the text to the text_escape
 * helpers unchanged.
 */
#include "library/StringUtilities.hpp"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "util/text_escape.hpp"

namespace Halvoric::Qrv {

namespace {

std::string formatU32(uint32_t value) {
  // 16 bytes hold the longest 32-bit value, "4294967295" (10 digits), plus the terminating NUL.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%" PRIu32, value);
  return buffer;
}

std::string formatU64(uint64_t value) {
  // 32 bytes hold the 20 digits of the largest 64-bit unsigned value plus the NUL.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return buffer;
}

std::string formatI64(int64_t value) {
  // The widest signed value, "-9223372036854775808", is 20 characters plus the NUL, so 32 bytes
  // never truncate.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  return buffer;
}

bool startsNegative(const char* text) {
  // Skips the same leading white space strtoull skips in the C locale (space and tab through
  // carriage return), so a '-' after blanks is still seen.
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  return *text == '-';
}

// strtoull with the checks shared by the unsigned parsers.
unsigned long long parseUnsigned(const std::string& text, size_t* idx, int base, const char* name) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno only on failure, so it is cleared first; a stale ERANGE from earlier code
  // would otherwise raise a false out_of_range.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, base);
  if (end == begin) {
    throw std::invalid_argument(name);
  }
  // strtoull accepts a sign and wraps a negative value around, so "-1" returns ULLONG_MAX without
  // ERANGE; the sign check turns that into out_of_range, while "-0" gives 0 and passes.
  if (errno == ERANGE || (value != 0 && startsNegative(begin))) {
    throw std::out_of_range(name);
  }
  if (idx != nullptr) {
    *idx = static_cast<size_t>(end - begin);
  }
  return value;
}

}  // namespace

std::string StringUtilities::convertToString(int value) {
  // The cast keeps the bit pattern: -1 becomes 4294967295, and INT_MIN becomes "2147483648".
  return formatU32(static_cast<uint32_t>(value));
}
std::string StringUtilities::convertToString(unsigned int value) {
  return formatU32(value);
}
std::string StringUtilities::convertToString(short value) {
  return convertToString(static_cast<int>(value));
}
std::string StringUtilities::convertToString(unsigned short value) {
  // Widening to int keeps every unsigned short value (0 to 65535) positive, so it prints
  // unchanged.
  return convertToString(static_cast<int>(value));
}
std::string StringUtilities::convertToString(long value) {
  return formatI64(value);
}
std::string StringUtilities::convertToString(unsigned long value) {
  return formatU64(value);
}
std::string StringUtilities::convertToString(long long value) {
  return formatI64(value);
}
std::string StringUtilities::convertToString(unsigned long long value) {
  return formatU64(value);
}

unsigned long StringUtilities::stoul(const std::string& text, size_t* idx, int base) {
  // Holds only where long is 64 bits, so the unsigned long long result returns without narrowing.
  static_assert(sizeof(unsigned long) == sizeof(unsigned long long));
  return parseUnsigned(text, idx, base, "stoul");
}

unsigned long long StringUtilities::stoull(const std::string& text, size_t* idx, int base) {
  return parseUnsigned(text, idx, base, "stoull");
}

int StringUtilities::stoi(const std::string& text, size_t* idx) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) {
    throw std::invalid_argument("stoi");
  }
  // strtoll reads the full 64-bit range, so "3000000000" parses without ERANGE; the INT_MAX bound
  // rejects it.
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw std::out_of_range("stoi");
  }
  if (idx != nullptr) {
    *idx = static_cast<size_t>(end - begin);
  }
  return static_cast<int>(value);
}

unsigned int StringUtilities::stoui(const std::string& text, size_t* idx, int base) {
  size_t used = 0;
  const unsigned long long value = parseUnsigned(text, &used, base, "stoui");
  // "4294967296" parses into the 64-bit value without error but exceeds 32 bits; idx is written
  // only after this check passes, so a failed call leaves it untouched.
  if (value > UINT32_MAX) {
    throw std::out_of_range("stoui");
  }
  if (idx != nullptr) {
    *idx = used;
  }
  return static_cast<unsigned int>(value);
}

std::string StringUtilities::escapeControlCharacters(std::string_view text) {
  return ferrybox::text::escape_control_chars(text);
}

std::string StringUtilities::escapeLogLine(std::string_view text) {
  return ferrybox::text::escape_log_line(text);
}

}  // namespace Halvoric::Qrv
