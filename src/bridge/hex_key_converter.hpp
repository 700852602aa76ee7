// Hexadecimal text to bytes, for the file encryption key and initial counter block.
#ifndef FERRYBOX_BRIDGE_HEX_KEY_CONVERTER_HPP
#define FERRYBOX_BRIDGE_HEX_KEY_CONVERTER_HPP

#include <string_view>
#include <vector>

namespace halvoric::crypto {

class hex_key_converter {
 public:
  // Converts pairs of hexadecimal digits (either case) into bytes, the first digit of a pair
  // being the high nibble. An empty text gives an empty vector.
  // Throws std::length_error "Invalid value specified." for an odd number of characters and
  // std::invalid_argument "Received invalid hex digit" for any other character. The texts of
  // the exceptions never quote the input (it is key material). Any thread.
  static std::vector<unsigned char> hex_to_byte_vector(std::string_view text);
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_HEX_KEY_CONVERTER_HPP
