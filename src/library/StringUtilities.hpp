// Number-to-text conversions, checked text-to-number parsers, and the escaping of text from
// outside before it is shown.
#ifndef FERRYBOX_LIBRARY_STRINGUTILITIES_HPP
#define FERRYBOX_LIBRARY_STRINGUTILITIES_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace Halvoric::Qrv {

// Stateless; every function may be called from any thread.
class StringUtilities {
 public:
  // 32-bit and smaller values print as unsigned 32-bit decimal: a signed value prints as its
  // two's-complement bit pattern (-1 -> "4294967295"), a 16-bit value through the same path.
  static std::string convertToString(int value);
  static std::string convertToString(unsigned int value);
  static std::string convertToString(short value);
  static std::string convertToString(unsigned short value);
  // 64-bit values print in decimal with their sign.
  static std::string convertToString(long value);
  static std::string convertToString(unsigned long value);
  static std::string convertToString(long long value);
  static std::string convertToString(unsigned long long value);

  // Parsers. Leading white space and a sign are accepted as strtoul/strtol accept them; idx
  // (when not null) receives the number of characters used. They throw std::invalid_argument
  // when no digit is read and std::out_of_range when the value does not fit, both with the
  // function's name ("stoul", "stoull", "stoi", "stoui") as what(). The unsigned parsers refuse
  // a negative value other than zero with std::out_of_range instead of wrapping it around.
  static unsigned long stoul(const std::string& text, size_t* idx = nullptr, int base = 10);
  static unsigned long long stoull(const std::string& text, size_t* idx = nullptr, int base = 10);
  // Base 10; out of range outside the 32-bit signed range.
  static int stoi(const std::string& text, size_t* idx = nullptr);
  // Unsigned 32-bit; out of range above 4294967295.
  static unsigned int stoui(const std::string& text, size_t* idx = nullptr, int base = 10);

  // `text` with every control character (bytes below 0x20, and 0x7F) written as an escape:
  // "\n", "\r", "\t", or "\xHH" for the others; every other byte is kept. Text from outside
  // (names of files and objects, server messages) goes through it before it is shown, so it can
  // neither break a line nor steer a terminal.
  [[nodiscard]] static std::string escapeControlCharacters(std::string_view text);
  // The same for a log line: one line feed that ends the text is kept as it is (a log line
  // carries its own); every other control character is escaped.
  [[nodiscard]] static std::string escapeLogLine(std::string_view text);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_STRINGUTILITIES_HPP
