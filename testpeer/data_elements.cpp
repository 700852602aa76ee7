/*
 * Frames and unframes data elements made of a 4-byte header (type, stream, big-endian length) and
 * a payload. ElementReader alternates between filling its header buffer and filling a payload
 * sized from that header, and emits each complete element. Callers either push bytes through
 * feed() or write into space() and report them with commit(). Buffers passed to recycle() are
 * reused for later payloads.
 */
#include "data_elements.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ferrybox::testpeer {

Element textElement(uint8_t type, uint8_t stream, std::string_view text) {
  Element e;
  e.type = type;
  e.stream = stream;
  e.payload.assign(text);
  // The NUL is part of the payload, so the announced length is the text length plus one: "ab"
  // gives a 3-byte payload.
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
  appendElement(out, e);
  return out;
}

void appendElement(std::string& wire, const Element& e) {
  const char header[DE_HEADER_LENGTH] = {static_cast<char>(e.type), static_cast<char>(e.stream),
                                         static_cast<char>((e.payload.size() >> 8) & 0xff),
                                         static_cast<char>(e.payload.size() & 0xff)};
  wire.append(header, sizeof header);
  wire += e.payload;
}

std::optional<int64_t> parseCount(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no leading '+' and stops at the first non-digit, so "12abc" leaves end
  // short of the text and "" fails; "-1" parses but is refused by the sign check.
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
  while (!bytes.empty()) {
    // space() is never empty, so each pass consumes at least one byte and the loop ends.
    const std::span<char> to = space();
    const std::size_t take = std::min(bytes.size(), to.size());
    std::memcpy(to.data(), bytes.data(), take);
    bytes.remove_prefix(take);
    if (!commit(take, out))
      return false;
  }
  return true;
}

std::span<char> ElementReader::space() {
  if (inPayload_)
    return {current_.payload.data() + filled_, current_.payload.size() - filled_};
  return {header_ + headerFilled_, sizeof header_ - headerFilled_};
}

bool ElementReader::commit(std::size_t n, std::vector<Element>& out) {
  if (!error_.empty())
    return false;
  if (!inPayload_) {
    headerFilled_ += std::min(n, sizeof header_ - headerFilled_);
    if (headerFilled_ < sizeof header_)
      return true;
    headerFilled_ = 0;
    const auto* h = reinterpret_cast<const uint8_t*>(header_);
    // Bytes 2 and 3 form the big-endian length: 0x01 0x00 gives 256.
    const std::size_t length = (static_cast<std::size_t>(h[2]) << 8) | h[3];
    if (length > static_cast<std::size_t>(DE_MAX_PAYLOAD)) {
      error_ = "element header announces " + std::to_string(length) + " bytes";
      return false;
    }
    current_.type = h[0];
    current_.stream = h[1];
    // A spare is taken only when it already has room for the length, so resize() below does not
    // reallocate.
    if (!spare_.empty() && spare_.back().capacity() >= length) {
      current_.payload = std::move(spare_.back());
      spare_.pop_back();
    }
    current_.payload.resize(length);
    filled_ = 0;
    inPayload_ = true;
  } else {
    filled_ += std::min(n, current_.payload.size() - filled_);
  }
  // This is reached directly after the header when the length is zero, so an empty element is
  // emitted without any payload bytes.
  if (filled_ == current_.payload.size()) {
    out.push_back(std::move(current_));
    current_ = Element{};
    filled_ = 0;
    inPayload_ = false;
  }
  return true;
}

void ElementReader::recycle(std::string&& payload) {
  constexpr std::size_t kSpares = 4;
  if (spare_.size() < kSpares && payload.capacity() > 0)
    spare_.push_back(std::move(payload));
}

}  // namespace ferrybox::testpeer
