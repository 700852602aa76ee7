// The HTTP tunnel's content: a sequence of segments, all integers big-endian:
//   type (1 byte) | sequence number (4) | payload length (3, unsigned 24-bit) | payload
// This module codes segments without any I/O: it builds a request's content in a buffer the
// caller owns (no allocation) and parses a response's content one segment at a time, checking
// every length against the content that is left before waiting for more bytes.
#ifndef FERRYBOX_TRANSPORT_HTTPTRANS_SEGMENTS_HPP
#define FERRYBOX_TRANSPORT_HTTPTRANS_SEGMENTS_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace httptrans {

enum CONTENT_SEGMENT_TYPES : uint8_t {
  TUNNEL_OPEN = 1,
  TUNNEL_DATA = 2,
  TUNNEL_CLOSE = 3,
  TUNNEL_BURST = 4,
  TUNNEL_REQUEST = 5,
  TUNNEL_STATS = 6,
};

inline constexpr size_t kSegmentHeaderSize = 8;
inline constexpr size_t kMaxDataPayload = 32000;      // one TUNNEL_DATA segment
inline constexpr size_t kMaxSessionIdLength = 64;     // the TUNNEL_OPEN payload
inline constexpr size_t kMaxContentLength = 8388608;  // one request's or response's content
inline constexpr uint8_t kTunnelVersion = 2;          // the TUNNEL_REQUEST payload
inline constexpr uint16_t kBurstCapacity = 64;        // what the client offers per response
inline constexpr size_t kMaxBurstSegments = 256;      // data segments in one request
inline constexpr size_t kReducedBurstSegments = 64;   // after a slow response
// Room for the longest start of an exchange (open with a 64-byte identifier, two burst counts).
inline constexpr size_t kMinRequestBuffer = 3 * kSegmentHeaderSize + kMaxSessionIdLength + 4;

// The two burst counts of a request carrying `dataSegments` data segments: included = that
// number (at most 65535); capacity = 64 - included, or 1 when included is 64 or more.
struct burst_counts {
  uint16_t included;
  uint16_t capacity;
};
burst_counts compute_burst_counts(size_t dataSegments);

// Builds one request's content in a caller-owned buffer (at most kMaxContentLength bytes are
// used). Sequence numbers come from the caller's counter, one per segment, across requests.
class request_content {
 public:
  explicit request_content(std::span<uint8_t> buffer);

  // Starts over with empty content.
  void reset();
  // The connect request: one TUNNEL_REQUEST segment carrying kTunnelVersion (9 bytes).
  // Both builders start over and require a buffer of at least kMinRequestBuffer bytes; with a
  // smaller one the content stays empty and `seq` unchanged.
  void build_connect(uint32_t& seq);
  // The start of a poll or data request: TUNNEL_OPEN(sessionId), TUNNEL_BURST "included",
  // TUNNEL_BURST "capacity" (counts filled in by finish()). Requires sessionId.size() <= 64
  // (a longer identifier is cut to 64 bytes).
  void begin_exchange(std::span<const uint8_t> sessionId, uint32_t& seq);
  // Appends one TUNNEL_DATA segment (payload.size() <= kMaxDataPayload). False, with nothing
  // appended and `seq` unchanged, when it does not fit the buffer, when the payload is too long,
  // when no exchange was begun, or when 65535 data segments are already in.
  [[nodiscard]] bool append_data(std::span<const uint8_t> payload, uint32_t& seq);
  // Writes the burst counts of begin_exchange for the data segments appended.
  void finish();

  size_t data_segments() const { return dataSegments_; }
  std::span<const uint8_t> bytes() const { return buffer_.first(size_); }
  // Bytes of content so far: the offset the next segment starts at (for the traces).
  size_t size() const { return size_; }

 private:
  // Writes one segment; returns its payload's offset, or 0 (nothing written) when it does not fit.
  size_t append(uint8_t type, uint32_t seq, std::span<const uint8_t> payload);

  std::span<uint8_t> buffer_;
  size_t size_ = 0;
  size_t dataSegments_ = 0;
  size_t includedAt_ = 0;  // offset of the "included" count, 0 = no exchange begun
  size_t capacityAt_ = 0;
};

// One parsed segment; payload points into the bytes given to parse_segment.
struct segment {
  uint8_t type;
  uint32_t seq;
  std::span<const uint8_t> payload;
};

enum class segment_result {
  complete,       // `out` holds a segment of `consumed` bytes
  need_more,      // the segment is valid so far; more bytes must come
  open_too_long,  // TUNNEL_OPEN payload above kMaxSessionIdLength
  data_too_long,  // TUNNEL_DATA payload above kMaxDataPayload
  past_content,   // the segment's length runs past the content that is left
};

// Parses the segment at the front of `bytes`, which are the first bytes of the `contentLeft`
// bytes of content not yet parsed (bytes.size() <= contentLeft; bytes past contentLeft are not
// looked at). The header's length is checked as soon as its 8 bytes are present, so a segment
// that can never complete is an error at once; fewer than 8 bytes of content left is
// past_content. `consumed` is 0 unless the result is complete; `out` is written only then.
segment_result parse_segment(std::span<const uint8_t> bytes, size_t contentLeft, segment& out,
                             size_t& consumed);

}  // namespace httptrans

#endif  // FERRYBOX_TRANSPORT_HTTPTRANS_SEGMENTS_HPP
