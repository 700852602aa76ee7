#pragma once

// Data elements as the test peer reads and writes them on a data channel: a 4-byte header
// (type, stream, big-endian payload length of at most DE_MAX_PAYLOAD) and the payload. The
// layout and the type codes are the engine's own (transport/deb_pool.hpp); this file only
// frames and unframes them. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/deb_pool.hpp"

namespace ferrybox::testpeer {

struct Element {
  uint8_t type = 0;
  uint8_t stream = 0;
  std::string payload;
};

// An element carrying `text` followed by its NUL (counted in the length).
[[nodiscard]] Element textElement(uint8_t type, uint8_t stream, std::string_view text);
// The text of a received element: the payload up to its first NUL, or all of it when it has
// none (a missing NUL is tolerated; nothing is read beyond the payload).
[[nodiscard]] std::string elementText(const Element& e);
// Header and payload. Requires payload.size() <= DE_MAX_PAYLOAD.
[[nodiscard]] std::string encodeElement(const Element& e);
// Appends header and payload to `wire` (no copy of the element in between).
void appendElement(std::string& wire, const Element& e);

// Parses a decimal number that fills `text` completely (optionally after leading blanks):
// "12abc", "", "-1" are refused. Pure.
[[nodiscard]] std::optional<int64_t> parseCount(std::string_view text);
// The first and second blank-separated words of a text.
[[nodiscard]] std::string_view firstWord(std::string_view text);
[[nodiscard]] std::string_view secondWord(std::string_view text);

// Cuts a byte stream into elements, whatever the chunking. A caller either feeds bytes it has
// read (each copied once, into its element), or reads straight into place: space() says where
// the next bytes of the stream belong (the rest of a header, or the rest of a payload) and
// commit() counts what was put there. Payload buffers handed back with recycle() are used again,
// so a stream of large elements does not allocate and clear a buffer for each.
class ElementReader {
 public:
  // Appends every complete element to `out`. Returns false, with error() set, when a header
  // announces more than DE_MAX_PAYLOAD bytes; the reader is then unusable.
  [[nodiscard]] bool feed(std::string_view bytes, std::vector<Element>& out);
  // Where the next bytes go; never empty. Valid until the next call on the reader.
  [[nodiscard]] std::span<char> space();
  // Counts `n` bytes (at most space().size()) written at the start of space(); appends a
  // completed element to `out`. False as for feed().
  [[nodiscard]] bool commit(std::size_t n, std::vector<Element>& out);
  // Gives a payload buffer back for a later element.
  void recycle(std::string&& payload);
  [[nodiscard]] const std::string& error() const { return error_; }
  // Bytes of an element not yet complete.
  [[nodiscard]] std::size_t buffered() const { return inPayload_ ? filled_ : headerFilled_; }

 private:
  char header_[DE_HEADER_LENGTH] = {};
  std::size_t headerFilled_ = 0;
  Element current_;         // the element being read once its header is complete; its payload
                            // has its full length from the start
  std::size_t filled_ = 0;  // payload bytes received
  bool inPayload_ = false;
  std::vector<std::string> spare_;  // recycled payload buffers
  std::string error_;
};

}  // namespace ferrybox::testpeer
