/*
 * Escapes through one shared loop: bytes from 0x20 up, other than 0x7F, pass unchanged, LF, CR and
 * tab become two-character escapes, and every other control byte becomes \x followed by two
 * upper-case hex digits.
 */
#include "util/text_escape.hpp"

namespace ferrybox::text {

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

}  // namespace

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string escape_log_line(std::string_view text) {
  // Only one final LF stays raw. A text ending in two LFs keeps the last one and escapes the
  // first.
  const bool endsLine = !text.empty() && text.back() == '\n';
  if (endsLine)
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 1);
  appendEscaped(out, text);
  if (endsLine)
    out += '\n';
  return out;
}

}  // namespace ferrybox::text
