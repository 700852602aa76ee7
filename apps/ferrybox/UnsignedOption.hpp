#pragma once

#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace Halvoric::Qrv {

// The value of an unsigned numeric option. The option parser's own conversion accepts "-1"
// for unsigned types and wraps it to the type's maximum; values of this type accept only
// decimal digits within the type's range and report anything else as an invalid value.
template <typename T>
struct UnsignedOption {
  static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
  T value{};
};

// Parses `text` strictly: one or more ASCII digits, no sign, no blanks, no overflow.
template <typename T>
bool parseUnsigned(const std::string& text, T& out) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Found by argument-dependent look-up when the option parser converts a value.
template <typename T>
void validate(boost::any& store, const std::vector<std::string>& tokens, UnsignedOption<T>*, int) {
  boost::program_options::validators::check_first_occurrence(store);
  const std::string& text = boost::program_options::validators::get_single_string(tokens);
  UnsignedOption<T> parsed;
  if (!parseUnsigned(text, parsed.value)) {
    throw boost::program_options::invalid_option_value(text);
  }
  store = parsed;
}

}  // namespace Halvoric::Qrv
