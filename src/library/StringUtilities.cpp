#include "library/StringUtilities.hpp"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Halvoric::Qrv {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

std::string formatU32(uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%" PRIu32, value);
  return buffer;
}

std::string formatU64(uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return buffer;
}

std::string formatI64(int64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, value);
  return buffer;
}

bool startsNegative(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
    ++text;
  }
  return *text == '-';
}

// strtoull with the checks shared by the unsigned parsers.
unsigned long long parseUnsigned(const std::string& text, size_t* idx, int base, const char* name) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, base);
  if (end == begin) {
    throw std::invalid_argument(name);
  }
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
  return formatU32(static_cast<uint32_t>(value));
}
std::string StringUtilities::convertToString(unsigned int value) {
  return formatU32(value);
}
std::string StringUtilities::convertToString(short value) {
  return convertToString(static_cast<int>(value));
}
std::string StringUtilities::convertToString(unsigned short value) {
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
  if (value > UINT32_MAX) {
    throw std::out_of_range("stoui");
  }
  if (idx != nullptr) {
    *idx = used;
  }
  return static_cast<unsigned int>(value);
}

std::string StringUtilities::escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string StringUtilities::escapeLogLine(std::string_view text) {
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size() + 1);
  appendEscaped(out, text);
  if (endsLine) {
    out += '\n';
  }
  return out;
}

}  // namespace Halvoric::Qrv
