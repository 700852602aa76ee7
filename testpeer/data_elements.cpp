#include "data_elements.hpp"

#include <charconv>

namespace ferrybox::testpeer {

Element textElement(uint8_t type, uint8_t stream, std::string_view text) {
  Element e;
  e.type = type;
  e.stream = stream;
  e.payload.assign(text);
  e.payload.push_back('\0');
  return e;
}

std::string elementText(const Element& e) {
  const std::size_t nul = e.payload.find('\0');
  return e.payload.substr(0, nul);
}

std::string encodeElement(const Element& e) {
  std::string out;
  out.reserve(DE_HEADER_LENGTH + e.payload.size());
  out.push_back(static_cast<char>(e.type));
  out.push_back(static_cast<char>(e.stream));
  out.push_back(static_cast<char>((e.payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(e.payload.size() & 0xff));
  out += e.payload;
  return out;
}

std::optional<int64_t> parseCount(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

std::string_view firstWord(std::string_view text) {
  return text.substr(0, text.find(' '));
}

std::string_view secondWord(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos)
    return {};
  text.remove_prefix(blank + 1);
  return text.substr(0, text.find(' '));
}

bool ElementReader::feed(std::string_view bytes, std::vector<Element>& out) {
  if (!error_.empty())
    return false;
  partial_.append(bytes);
  std::size_t at = 0;
  while (partial_.size() - at >= static_cast<std::size_t>(DE_HEADER_LENGTH)) {
    const auto* h = reinterpret_cast<const uint8_t*>(partial_.data() + at);
    const std::size_t length = (static_cast<std::size_t>(h[2]) << 8) | h[3];
    if (length > static_cast<std::size_t>(DE_MAX_PAYLOAD)) {
      error_ = "element header announces " + std::to_string(length) + " bytes";
      partial_.clear();
      return false;
    }
    if (partial_.size() - at < DE_HEADER_LENGTH + length)
      break;
    Element e;
    e.type = h[0];
    e.stream = h[1];
    e.payload.assign(partial_, at + DE_HEADER_LENGTH, length);
    out.push_back(std::move(e));
    at += DE_HEADER_LENGTH + length;
  }
  partial_.erase(0, at);
  return true;
}

}  // namespace ferrybox::testpeer
