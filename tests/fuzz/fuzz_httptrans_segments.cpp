// Fuzz target for the HTTP tunnel's segment parser. The input's first byte sets the largest
// piece in which content "arrives"; the rest is one response's content. Each parse sees only the
// bytes arrived so far, copied into a buffer of exactly that size so that a read past them is
// caught. Checks: consumed never exceeds the bytes given, a complete segment's payload lies inside
// them and within the limits of its type, a parse never waits when all content is present, and
// the segments found are the same as when the content arrives all at once.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/httptrans_segments.hpp"

namespace {

using httptrans::segment_result;

void check(bool ok) {
  if (!ok)
    std::abort();
}

struct found {
  uint8_t type;
  uint32_t seq;
  size_t length;
  bool operator==(const found&) const = default;
};

// Checks one parse of `window` (what has arrived and is not yet parsed).
void check_complete(const std::vector<uint8_t>& window, const httptrans::segment& out,
                    size_t consumed) {
  check(consumed >= httptrans::kSegmentHeaderSize && consumed <= window.size());
  check(out.payload.size() == consumed - httptrans::kSegmentHeaderSize);
  check(out.payload.data() == window.data() + httptrans::kSegmentHeaderSize);
  if (out.type == httptrans::TUNNEL_OPEN)
    check(out.payload.size() <= httptrans::kMaxSessionIdLength);
  if (out.type == httptrans::TUNNEL_DATA)
    check(out.payload.size() <= httptrans::kMaxDataPayload);
}

// Parses `content` arriving in pieces of at most `maxPiece` bytes (sizes taken from the content
// itself; 0 = all at once); returns the segments found and stores the result that ended the parse.
std::vector<found> parse_all(const uint8_t* content, size_t size, size_t maxPiece,
                             segment_result& last) {
  std::vector<found> segments;
  size_t parsed = 0;
  size_t arrived = 0;
  last = segment_result::complete;
  while (parsed < size) {
    const std::vector<uint8_t> window(content + parsed, content + arrived);
    httptrans::segment out{};
    size_t consumed = 0;
    last = httptrans::parse_segment(window, size - parsed, out, consumed);
    if (last == segment_result::complete) {
      check_complete(window, out, consumed);
      segments.push_back({out.type, out.seq, out.payload.size()});
      parsed += consumed;
    } else if (last == segment_result::need_more) {
      check(consumed == 0 && arrived < size);
      const size_t piece = maxPiece == 0 ? size : 1 + content[arrived] % maxPiece;
      arrived += piece < size - arrived ? piece : size - arrived;
    } else {
      check(consumed == 0);
      break;
    }
  }
  return segments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t maxPiece = 1 + data[0];
  segment_result chunkedEnd;
  segment_result wholeEnd;
  const std::vector<found> chunked = parse_all(data + 1, size - 1, maxPiece, chunkedEnd);
  const std::vector<found> whole = parse_all(data + 1, size - 1, 0, wholeEnd);
  check(chunked == whole);
  check(chunkedEnd == wholeEnd);
  return 0;
}
