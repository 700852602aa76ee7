/*
 * Converts hexadecimal text to bytes, two characters per byte.
 */
#include "bridge/hex_key_converter.hpp"

#include <stdexcept>

namespace halvoric::crypto {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  throw std::invalid_argument("Received invalid hex digit");
}

}  // namespace

std::vector<unsigned char> hex_key_converter::hex_to_byte_vector(std::string_view text) {
  // Length is checked first, so "abc" fails with length_error before any digit is examined.
  if (text.size() % 2 != 0) {
    throw std::length_error("Invalid value specified.");
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // For example, "A0" gives (10 << 4) | 0 = 160.
    bytes.push_back(static_cast<unsigned char>((nibble(text[i]) << 4) | nibble(text[i + 1])));
  }
  return bytes;
}

}  // namespace halvoric::crypto
