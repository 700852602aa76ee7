// The HTTP tunnel's segment coding: request content built in place, response content parsed one
// segment at a time with every length checked before more bytes are awaited.
#include "transport/httptrans_segments.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace httptrans {

namespace {

// Each TUNNEL_BURST segment carries one 2-byte count, so the two counts of an exchange take 4
// payload bytes in all.
constexpr size_t kBurstPayloadSize = 2;
// The largest payload the 3-byte length field can express, 16777215; append refuses anything above
// it before writing a byte.
constexpr size_t kMaxSegmentLength = 0xFFFFFF;  // the 24-bit length field
// The 2-byte burst count field caps the "included" count, and append_data refuses data segments
// beyond it.
constexpr uint16_t kMaxBurstCount = std::numeric_limits<uint16_t>::max();

// Writes the low `width` bytes of value, most significant first: 0x0102 with width 2 gives 01 02,
// with width 3 gives 00 01 02; higher bytes of value are dropped.
void put_be(uint8_t* at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// Reads `width` bytes most significant first, the reverse of put_be; width must stay at 4 or below
// to fit the uint32_t.
uint32_t get_be(const uint8_t* at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | at[i];
  return value;
}

// The most content one request may hold in `buffer`.
size_t content_limit(std::span<uint8_t> buffer) {
  return std::min(buffer.size(), kMaxContentLength);
}

}  // namespace

burst_counts compute_burst_counts(size_t dataSegments) {
  const auto included = static_cast<uint16_t>(std::min<size_t>(dataSegments, kMaxBurstCount));
  // 10 data segments give {10, 54}; 64 or 70 give {64, 1} or {70, 1}; 100000 is clamped to 65535
  // with capacity 1, so capacity is never 0.
  const uint16_t capacity =
      included >= kBurstCapacity ? uint16_t{1} : static_cast<uint16_t>(kBurstCapacity - included);
  return {included, capacity};
}

request_content::request_content(std::span<uint8_t> buffer) : buffer_(buffer) {}

void request_content::reset() {
  size_ = 0;
  dataSegments_ = 0;
  includedAt_ = 0;
  capacityAt_ = 0;
}

size_t request_content::append(uint8_t type, uint32_t seq, std::span<const uint8_t> payload) {
  const size_t total = kSegmentHeaderSize + payload.size();
  // size_ never exceeds the limit, so the subtraction cannot wrap; a 100-byte payload needs 108
  // bytes of room.
  if (payload.size() > kMaxSegmentLength || total > content_limit(buffer_) - size_)
    return 0;
  uint8_t* at = buffer_.data() + size_;
  at[0] = type;
  put_be(at + 1, seq, 4);
  put_be(at + 5, payload.size(), 3);
  std::copy(payload.begin(), payload.end(), at + kSegmentHeaderSize);
  // The payload always sits at least kSegmentHeaderSize bytes in, so 0 is free to signal failure
  // to callers.
  const size_t payloadAt = size_ + kSegmentHeaderSize;
  size_ += total;
  return payloadAt;
}

void request_content::build_connect(uint32_t& seq) {
  reset();
  const std::array<uint8_t, 1> version{kTunnelVersion};
  // seq advances only when the 9-byte segment was actually written.
  if (append(TUNNEL_REQUEST, seq, version) != 0)
    ++seq;
}

void request_content::begin_exchange(std::span<const uint8_t> sessionId, uint32_t& seq) {
  reset();
  sessionId = sessionId.first(std::min(sessionId.size(), kMaxSessionIdLength));
  // With a 64-byte identifier this is 24 + 64 + 4 = 92 bytes, kMinRequestBuffer; checking it up
  // front means none of the three appends below can fail partway.
  const size_t headSize = 3 * kSegmentHeaderSize + sessionId.size() + 2 * kBurstPayloadSize;
  if (headSize > content_limit(buffer_))
    return;
  const std::array<uint8_t, kBurstPayloadSize> zeroCount{};
  append(TUNNEL_OPEN, seq++, sessionId);
  // The burst payload offsets are kept so finish() can overwrite the zero placeholders once the
  // data count is known.
  includedAt_ = append(TUNNEL_BURST, seq++, zeroCount);
  capacityAt_ = append(TUNNEL_BURST, seq++, zeroCount);
}

bool request_content::append_data(std::span<const uint8_t> payload, uint32_t& seq) {
  // includedAt_ stays 0 until begin_exchange wrote its segments, so data can never precede the
  // open and burst segments.
  if (includedAt_ == 0 || payload.size() > kMaxDataPayload || dataSegments_ >= kMaxBurstCount)
    return false;
  if (append(TUNNEL_DATA, seq, payload) == 0)
    return false;
  ++seq;
  ++dataSegments_;
  return true;
}

void request_content::finish() {
  if (includedAt_ == 0)
    return;
  const burst_counts counts = compute_burst_counts(dataSegments_);
  // Each call rewrites both counts from the current data count, so appending more data and calling
  // finish again stays consistent.
  put_be(buffer_.data() + includedAt_, counts.included, kBurstPayloadSize);
  put_be(buffer_.data() + capacityAt_, counts.capacity, kBurstPayloadSize);
}

segment_result parse_segment(std::span<const uint8_t> bytes, size_t contentLeft, segment& out,
                             size_t& consumed) {
  consumed = 0;
  // Bytes past the content left are never looked at, even if the caller passed more.
  bytes = bytes.first(std::min(bytes.size(), contentLeft));
  if (contentLeft < kSegmentHeaderSize)
    return segment_result::past_content;
  if (bytes.size() < kSegmentHeaderSize)
    return segment_result::need_more;
  const uint8_t type = bytes[0];
  const size_t length = get_be(bytes.data() + 5, 3);
  if (type == TUNNEL_OPEN && length > kMaxSessionIdLength)
    return segment_result::open_too_long;
  if (type == TUNNEL_DATA && length > kMaxDataPayload)
    return segment_result::data_too_long;
  // contentLeft is at least 8 here, so this cannot wrap; with 20 bytes left a header giving length
  // 16 is past_content as soon as its 8 header bytes arrive.
  if (length > contentLeft - kSegmentHeaderSize)
    return segment_result::past_content;
  if (bytes.size() - kSegmentHeaderSize < length)
    return segment_result::need_more;
  out = {type, get_be(bytes.data() + 1, 4), bytes.subspan(kSegmentHeaderSize, length)};
  consumed = kSegmentHeaderSize + length;
  return segment_result::complete;
}

}  // namespace httptrans
