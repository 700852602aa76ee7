#pragma once
// Wire codec of the UDP transport: the connection packet header and every transport packet the
// session sends or accepts, in network byte order. Pure functions over byte spans; no I/O, no
// allocation.
//
// Decoders take the received datagram and return PKT_DISCARD_NONE with the typed packet filled,
// or the discard reason the session traces. They check every length and every bound that a
// datagram can be judged by alone: the 2048-byte datagram limit, the sizes of the fixed packets,
// 30-bit sequences, host names terminated inside their fields, NAK entry counts against the
// datagram length and the payload size, NAK ranges, path MTU probe sizes. Bounds that depend on
// the session's state (the sequences actually sent, connection ids in use) are the windows' and
// the session's to check.
//
// Encoders write into the caller's buffer and return the bytes written, or 0 when the buffer is
// too small or the packet cannot be represented.
//
// Threads: no shared state; any thread may call any function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace udptrans {

inline constexpr size_t kMaxDatagram = 2048;
inline constexpr size_t kCpktHeaderSize = 8;
inline constexpr uint16_t kMinPayload = 336;   // smallest payload a session may use
inline constexpr uint16_t kMaxPayload = 2040;  // kMaxDatagram - kCpktHeaderSize
inline constexpr uint8_t kProtocolVersion = 7;
inline constexpr uint8_t kFirstTransportType = 128;  // type bytes below are connection packets

// Connection packet types (`cpkt_type`).
enum cpkt_type : uint8_t {
  CPKT_CONNECT = 0,
  CPKT_DATA = 1,
  CPKT_SHUTDOWN = 2,
  CPKT_RESET = 3,
  CPKT_MEASUREMENT = 4,
};

// Measurement marks (`cpkt_flags`).
inline constexpr uint8_t CPKT_FLAG_MEASURE_FIRST = 1;
inline constexpr uint8_t CPKT_FLAG_MEASURE_LAST = 2;
inline constexpr uint8_t CPKT_FLAG_MEASURE_INSIDE = 4;

// Transport packet types (the first byte).
enum transport_type : uint8_t {
  TPKT_CONNECT = 128,
  TPKT_ACK = 129,
  TPKT_NAK = 130,
  TPKT_ACK2 = 131,
  TPKT_KEEPALIVE = 132,
  TPKT_SHUTDOWN = 133,
  TPKT_RESET = 134,
  TPKT_REDIRECT = 135,
  TPKT_PMTU = 136,
};

// Fixed sizes on the wire.
inline constexpr size_t kCnctSize = 344;       // version 7 and above
inline constexpr size_t kCnctShortSize = 280;  // below version 7 (no application tag)
inline constexpr size_t kAckSize = 20;
inline constexpr size_t kAck2Size = 8;
inline constexpr size_t kNakHeaderSize = 4;
inline constexpr size_t kRedirectSize = 8;
inline constexpr size_t kPmtuHeaderSize = 8;
inline constexpr size_t kHostNameField = 128;
inline constexpr size_t kAppTagField = 64;

// Connect flags (`cnct_flags`).
inline constexpr uint16_t CNCT_FLAG_REPLY = 1;
inline constexpr uint16_t CNCT_FLAG_NEGOTIATE = 2;
inline constexpr uint16_t CNCT_FLAG_PORT_CHANGE_OK = 4;
inline constexpr uint32_t kCnctBandwidth = 4000;  // the value every connect carries

// Acknowledgement flags (`ack_flags`).
inline constexpr uint8_t ACK_FLAG_RECV_STALLED = 1;

// NAK entries: bit 31 marks the first sequence of a range; the next entry is its last.
inline constexpr uint32_t kNakRangeBit = 0x80000000u;
inline constexpr size_t kMaxNakEntries = kMaxPayload / 4;  // 510

// Path MTU flags (`pmtu_flags`).
inline constexpr uint8_t PMTU_FLAG_PROBE = 1;
inline constexpr uint8_t PMTU_FLAG_ECHO = 2;
inline constexpr uint8_t PMTU_FLAG_CONFIRM = 4;

// Why a received packet is not used (the values appear in traces).
enum pkt_discard_reason : int {
  PKT_DISCARD_NONE = -1,  // accepted
  PKT_DISCARD_INVALID = 0,
  PKT_DISCARD_LISTEN_QUEUE_FULL = 1,
  PKT_DISCARD_NO_AVAILABLE_CONNECTIONS = 2,
  PKT_DISCARD_WRONG_STATE = 3,
  PKT_DISCARD_DUPLICATE = 4,
  PKT_DISCARD_LEFT_OF_RECV_WINDOW = 5,
  PKT_DISCARD_RIGHT_OF_RECV_WINDOW = 6,
  PKT_DISCARD_SHORT_HEADER = 7,
  PKT_DISCARD_BAD_CONNECTION_TARGET_ID = 8,
  PKT_DISCARD_BAD_CONNECTION_SOURCE_ID = 9,
  PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS = 10,
  PKT_DISCARD_UNSUPPORTED_VERSION = 11,
  PKT_DISCARD_MEASUREMENT = 12,
};

// Trace text of a discard reason ("Reason unknown" for other values).
const char* pkt_discard_reason_text(int reason);
// Trace name of a packet kind by its first byte ("unknown" for other values).
const char* pkt_kind_text(uint8_t type);

// Connection packet: the header, and a view of the payload inside the decoded datagram.
struct connection_pkt {
  uint32_t sequence = 0;  // 30-bit
  uint8_t type = CPKT_DATA;
  uint8_t flags = 0;
  uint8_t src_id = 0;
  uint8_t tgt_id = 0;
  std::span<const uint8_t> payload;  // data packets only; points into the datagram
};

struct transport_cnct {
  uint8_t protocol_version = kProtocolVersion;
  uint16_t max_payload = 0;
  uint32_t initial_sequence = 0;  // 30-bit
  uint32_t flow_window_size = 0;
  uint32_t bandwidth = kCnctBandwidth;
  uint16_t seq_number = 0;  // attempt number
  uint16_t flags = 0;
  uint16_t src_port = 0;
  uint16_t tgt_port = 0;
  std::array<char, kHostNameField + 1> src_host_name{};  // always NUL-terminated
  std::array<char, kHostNameField + 1> tgt_host_name{};  // always NUL-terminated
  std::array<char, kAppTagField + 1> application_tag{};  // always NUL-terminated
};

struct transport_ack {
  uint8_t flags = 0;
  uint16_t ack_seq = 0;
  uint32_t cpkt_sequence = 0;  // 30-bit, cumulative
  uint32_t round_trip_time = 0;
  uint32_t window_size = 0;  // raw peer figure: the send window clamps it
  uint32_t bandwidth = 0;
};

// A validated NAK: `entry_count` raw 4-byte entries inside the decoded datagram. Every entry is
// a 30-bit sequence, possibly with kNakRangeBit; a range start is never the last entry, its end
// carries no range bit and is not behind its start.
struct transport_nak {
  uint16_t entry_count = 0;
  std::span<const uint8_t> entries;  // 4 × entry_count bytes
};

// One lost sequence or range from a NAK (first == last for a single sequence).
struct nak_range {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Walks the ranges of a validated NAK in order.
class nak_range_reader {
 public:
  explicit nak_range_reader(const transport_nak& nak) : nak_(nak) {}
  // Fills `out` with the next range; false once every entry is consumed.
  bool next(nak_range* out);

 private:
  transport_nak nak_;
  size_t index_ = 0;
};

struct transport_ack2 {
  uint16_t ack_seq = 0;
  uint32_t next_cnct_seq = 0;  // 30-bit
};

struct transport_kpalv {};
struct transport_shtdn {};
struct transport_rst {};

struct transport_redirect {
  uint16_t cnct_seq_number = 0;
  uint16_t redirected_port = 0;  // never 0 once decoded
  uint16_t original_tgt_port = 0;
};

struct transport_pmtu {
  uint8_t flags = 0;  // a non-empty combination of PMTU_FLAG_*
  uint16_t sequence = 0;
  uint16_t payload_len = 0;  // kMinPayload .. kMaxPayload once decoded
};

using decoded_packet = std::variant<connection_pkt, transport_cnct, transport_ack, transport_nak,
                                    transport_ack2, transport_kpalv, transport_shtdn, transport_rst,
                                    transport_redirect, transport_pmtu>;

// Decodes one received datagram. `payload_size` is the session's current payload size (it
// bounds data payloads and NAK entry counts; values outside kMinPayload..kMaxPayload are taken
// as kMaxPayload). On PKT_DISCARD_NONE `*out` holds the packet (spans point into `dg`, which
// must outlive them); otherwise `*out` is unspecified.
[[nodiscard]] pkt_discard_reason decode_packet(std::span<const uint8_t> dg, uint16_t payload_size,
                                               decoded_packet* out);

// The decoders behind decode_packet, each for a datagram whose first byte is its type.
[[nodiscard]] pkt_discard_reason decode_connection_pkt(std::span<const uint8_t> dg,
                                                       uint16_t payload_size, connection_pkt* out);
[[nodiscard]] pkt_discard_reason decode_cnct(std::span<const uint8_t> dg, transport_cnct* out);
[[nodiscard]] pkt_discard_reason decode_ack(std::span<const uint8_t> dg, transport_ack* out);
[[nodiscard]] pkt_discard_reason decode_nak(std::span<const uint8_t> dg, uint16_t payload_size,
                                            transport_nak* out);
[[nodiscard]] pkt_discard_reason decode_ack2(std::span<const uint8_t> dg, transport_ack2* out);
[[nodiscard]] pkt_discard_reason decode_redirect(std::span<const uint8_t> dg,
                                                 transport_redirect* out);
[[nodiscard]] pkt_discard_reason decode_pmtu(std::span<const uint8_t> dg, transport_pmtu* out);

// True when a peer's payload size may be used (kMinPayload .. kMaxPayload).
constexpr bool payload_size_acceptable(uint32_t payload) {
  return payload >= kMinPayload && payload <= kMaxPayload;
}

// Encoders. Each returns the bytes written into `out`, or 0 when `out` is too small or a field
// cannot be represented (a sequence beyond 30 bits, a payload over kMaxPayload).
//
// The connection packet header only (8 bytes); the payload follows it in the caller's buffer.
size_t encode_cpkt_header(const connection_pkt& pkt, std::span<uint8_t> out);
// A connect: 344 bytes from version 7 on, the 280-byte form below. Host names and the tag are
// cut to fit their fields with a terminating NUL (the tag may fill its 64 bytes).
size_t encode_cnct(const transport_cnct& pkt, std::span<uint8_t> out);
size_t encode_ack(const transport_ack& pkt, std::span<uint8_t> out);
// A NAK from raw entries (sequences with kNakRangeBit on range starts); at most kMaxNakEntries.
size_t encode_nak(std::span<const uint32_t> entries, std::span<uint8_t> out);
size_t encode_ack2(const transport_ack2& pkt, std::span<uint8_t> out);
// Keepalive, shutdown and reset: the type byte alone.
size_t encode_type_only(transport_type type, std::span<uint8_t> out);
size_t encode_redirect(const transport_redirect& pkt, std::span<uint8_t> out);
// A path MTU packet: the header and `payload_len` zero bytes of padding.
size_t encode_pmtu(const transport_pmtu& pkt, std::span<uint8_t> out);

}  // namespace udptrans
