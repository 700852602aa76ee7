// Wire codec of the UDP transport (see udptrans_codec.hpp).
#include "transport/udptrans_codec.hpp"

#include <algorithm>
#include <cstring>

#include "transport/udptrans_seq.hpp"

namespace udptrans {

namespace {

// Reads two bytes in big-endian (network) order: bytes 0x01 0x02 give 0x0102, that is 258. put16
// and put32 below write the same order, so an encoded field decodes to its own value.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The limit a data packet's body and a NAK's entry list are checked against: the session's payload
// size when payload_size_acceptable takes it, else kMaxPayload.
uint16_t effective_payload(uint16_t payload_size) {
  return payload_size_acceptable(payload_size) ? payload_size : kMaxPayload;
}

// Copies a fixed text field; false when `require_nul` and the field holds no NUL. The copy is
// always NUL-terminated.
template <size_t N>
bool copy_field(const uint8_t* src, size_t field, std::array<char, N>* dst, bool require_nul) {
  static_assert(N >= 1);
  // The NUL is searched for only inside the field, so a longer text never reads past the field's
  // end.
  const auto* end = static_cast<const uint8_t*>(std::memchr(src, 0, field));
  if (end == nullptr && require_nul)
    return false;
  // The copy stops at the NUL or, without one, at the field's end, and is cut to N - 1 so the last
  // array slot stays NUL. With a 4-char array and the field "abcdef" (no NUL, not required), "abc"
  // is kept.
  const size_t len = std::min(end != nullptr ? static_cast<size_t>(end - src) : field, N - 1);
  dst->fill('\0');
  std::memcpy(dst->data(), src, len);
  return true;
}

template <size_t N>
void put_field(uint8_t* dst, size_t field, const std::array<char, N>& src, bool keep_nul) {
  // With keep_nul the field's last byte is reserved, so the encoded text always ends in a NUL
  // inside the field, as decode_cnct's required host names need; without it a text of full field
  // length fills the field with no NUL.
  const size_t room = keep_nul ? field - 1 : field;
  const size_t len = std::min(::strnlen(src.data(), N), room);
  std::memset(dst, 0, field);
  std::memcpy(dst, src.data(), len);
}

// pkt_discard_reason_text indexes this by the reason number, so entry i is the text for reason i
// and adding a reason means adding its text at the same place.
constexpr const char* kDiscardTexts[] = {
    "Invalid or malformed packet",
    "The listen queue is full",
    "No available connection blocks",
    "The connection is not in the correct state",
    "The packet is a duplicate",
    "The packet sequence is left of the receive window",
    "The packet sequence is right of the receive window",
    "The packet header is incomplete",
    "Invalid target connection ID",
    "Invalid source connection ID",
    "Invalid packet source IP address",
    "Unsupported protocol version requested",
    "Measurement complete",
};

// pkt_kind_text indexes the first array by the connection packet's type and the second by the type
// minus TPKT_CONNECT.
constexpr const char* kCpktKindTexts[] = {"connect", "data", "shutdown", "reset", "measurement"};
constexpr const char* kTpktKindTexts[] = {
    "transport connect", "transport ack",       " transport nak",
    "transport ack2",    "transport keepalive", "transport shutdown",
    "transport reset",   "transport redirect",  "transport pmtu"};

}  // namespace

const char* pkt_discard_reason_text(int reason) {
  if (reason < 0 || reason >= static_cast<int>(std::size(kDiscardTexts)))
    return "Reason unknown";
  return kDiscardTexts[reason];
}

const char* pkt_kind_text(uint8_t type) {
  if (type < std::size(kCpktKindTexts))
    return kCpktKindTexts[type];
  if (type >= TPKT_CONNECT && type <= TPKT_PMTU)
    return kTpktKindTexts[type - TPKT_CONNECT];
  return "unknown";
}

pkt_discard_reason decode_connection_pkt(std::span<const uint8_t> dg, uint16_t payload_size,
                                         connection_pkt* out) {
  // The header fields are filled before the checks below, so on PKT_DISCARD_INVALID the caller
  // still sees the sequence, type and ids it was given.
  if (dg.size() < kCpktHeaderSize)
    return PKT_DISCARD_SHORT_HEADER;
  const size_t body = dg.size() - kCpktHeaderSize;
  const uint8_t* p = dg.data();
  out->sequence = get32(p);
  out->type = p[4];
  out->flags = p[5];
  out->src_id = p[6];
  out->tgt_id = p[7];
  out->payload = dg.subspan(kCpktHeaderSize);
  if (!seq_valid(out->sequence) || out->type > CPKT_MEASUREMENT)
    return PKT_DISCARD_INVALID;
  // Only a data packet carries a body, of at most the effective payload; every other connection
  // packet type must end with its header.
  if (out->type == CPKT_DATA ? body > effective_payload(payload_size) : body != 0)
    return PKT_DISCARD_INVALID;
  return PKT_DISCARD_NONE;
}

pkt_discard_reason decode_cnct(std::span<const uint8_t> dg, transport_cnct* out) {
  if (dg.size() < 2 || dg[0] != TPKT_CONNECT)
    return PKT_DISCARD_INVALID;
  const uint8_t* p = dg.data();
  out->protocol_version = p[1];
  // The version picks the layout: from kProtocolVersion on the packet is the long form with the
  // application tag at offset 280; an older version needs only the short size.
  const bool long_form = out->protocol_version >= kProtocolVersion;
  if (dg.size() < (long_form ? kCnctSize : kCnctShortSize))
    return PKT_DISCARD_INVALID;
  out->max_payload = get16(p + 2);
  out->initial_sequence = get32(p + 4);
  out->flow_window_size = get32(p + 8);
  out->bandwidth = get32(p + 12);
  out->seq_number = get16(p + 16);
  out->flags = get16(p + 18);
  out->src_port = get16(p + 20);
  out->tgt_port = get16(p + 22);
  if (!seq_valid(out->initial_sequence))
    return PKT_DISCARD_INVALID;
  // Both host names must hold a NUL inside their field or the packet is discarded; the application
  // tag is taken without that rule.
  if (!copy_field(p + 24, kHostNameField, &out->src_host_name, true) ||
      !copy_field(p + 152, kHostNameField, &out->tgt_host_name, true))
    return PKT_DISCARD_INVALID;
  // Cleared first so that a short-form packet leaves an empty tag rather than one left from an
  // earlier decode.
  out->application_tag.fill('\0');
  if (long_form)
    copy_field(p + 280, kAppTagField, &out->application_tag, false);
  return PKT_DISCARD_NONE;
}

pkt_discard_reason decode_ack(std::span<const uint8_t> dg, transport_ack* out) {
  if (dg.size() < kAckSize || dg[0] != TPKT_ACK)
    return PKT_DISCARD_INVALID;
  const uint8_t* p = dg.data();
  out->flags = p[1];
  out->ack_seq = get16(p + 2);
  out->cpkt_sequence = get32(p + 4);
  out->round_trip_time = get32(p + 8);
  out->window_size = get32(p + 12);
  out->bandwidth = get32(p + 16);
  return seq_valid(out->cpkt_sequence) ? PKT_DISCARD_NONE : PKT_DISCARD_INVALID;
}

pkt_discard_reason decode_nak(std::span<const uint8_t> dg, uint16_t payload_size,
                              transport_nak* out) {
  if (dg.size() < kNakHeaderSize || dg[0] != TPKT_NAK)
    return PKT_DISCARD_INVALID;
  const uint16_t n = get16(dg.data() + 2);
  // The entry count must be non-zero, its 4-byte entries must fit in the effective payload, and
  // the datagram must be exactly the header plus those entries: trailing bytes are a discard too.
  if (n == 0 || size_t{n} * 4 > effective_payload(payload_size) ||
      dg.size() != kNakHeaderSize + size_t{n} * 4)
    return PKT_DISCARD_INVALID;
  out->entry_count = n;
  out->entries = dg.subspan(kNakHeaderSize);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t e = get32(out->entries.data() + 4 * i);
    if (!seq_valid(e & ~kNakRangeBit))
      return PKT_DISCARD_INVALID;
    if ((e & kNakRangeBit) == 0)
      continue;
    // A range start needs a plain last entry that is not behind it.
    if (i + 1 == n)
      return PKT_DISCARD_INVALID;
    const uint32_t last = get32(out->entries.data() + 4 * (i + 1));
    if (!seq_valid(last) || !seq_ahead_or_equal(last, e & ~kNakRangeBit))
      return PKT_DISCARD_INVALID;
    // Skips the range's last entry, so that entry is never taken as the start of another range.
    ++i;
  }
  return PKT_DISCARD_NONE;
}

// Works on a NAK that decode_nak accepted. A range entry takes the next entry as its end: entries
// [5 with the range bit, 9, 12] give {5, 9} and then {12, 12}.
bool nak_range_reader::next(nak_range* out) {
  if (index_ >= nak_.entry_count)
    return false;
  const uint32_t e = get32(nak_.entries.data() + 4 * index_);
  out->first = e & kSeqMask;
  out->last = out->first;
  ++index_;
  // A range bit on the final entry gives a single sequence instead of reading past the list.
  if ((e & kNakRangeBit) != 0 && index_ < nak_.entry_count) {
    out->last = get32(nak_.entries.data() + 4 * index_) & kSeqMask;
    ++index_;
  }
  return true;
}

pkt_discard_reason decode_ack2(std::span<const uint8_t> dg, transport_ack2* out) {
  if (dg.size() < kAck2Size || dg[0] != TPKT_ACK2)
    return PKT_DISCARD_INVALID;
  out->ack_seq = get16(dg.data() + 2);
  out->next_cnct_seq = get32(dg.data() + 4);
  return seq_valid(out->next_cnct_seq) ? PKT_DISCARD_NONE : PKT_DISCARD_INVALID;
}

pkt_discard_reason decode_redirect(std::span<const uint8_t> dg, transport_redirect* out) {
  if (dg.size() < kRedirectSize || dg[0] != TPKT_REDIRECT)
    return PKT_DISCARD_INVALID;
  out->cnct_seq_number = get16(dg.data() + 2);
  out->redirected_port = get16(dg.data() + 4);
  out->original_tgt_port = get16(dg.data() + 6);
  // A redirect to port 0 is discarded.
  return out->redirected_port != 0 ? PKT_DISCARD_NONE : PKT_DISCARD_INVALID;
}

pkt_discard_reason decode_pmtu(std::span<const uint8_t> dg, transport_pmtu* out) {
  constexpr uint8_t kAllFlags = PMTU_FLAG_PROBE | PMTU_FLAG_ECHO | PMTU_FLAG_CONFIRM;
  if (dg.size() < kPmtuHeaderSize || dg[0] != TPKT_PMTU)
    return PKT_DISCARD_INVALID;
  out->flags = dg[1];
  out->sequence = get16(dg.data() + 2);
  out->payload_len = get16(dg.data() + 4);
  // The flags must name at least one of probe, echo and confirm and nothing else; the datagram
  // must be exactly the header plus payload_len bytes.
  if (out->flags == 0 || (out->flags & ~kAllFlags) != 0)
    return PKT_DISCARD_INVALID;
  if (!payload_size_acceptable(out->payload_len) || dg.size() != kPmtuHeaderSize + out->payload_len)
    return PKT_DISCARD_INVALID;
  return PKT_DISCARD_NONE;
}

namespace {

// emplace gives the variant a fresh T before decoding, so out holds that type even when the
// decoder rejects the packet.
template <typename T>
pkt_discard_reason decode_into(pkt_discard_reason (*fn)(std::span<const uint8_t>, T*),
                               std::span<const uint8_t> dg, decoded_packet* out) {
  return fn(dg, &out->emplace<T>());
}

// Keepalive, shutdown and reset carry nothing but their type byte; bytes after it are not looked
// at.
pkt_discard_reason decode_type_only(uint8_t type, decoded_packet* out) {
  switch (type) {
    case TPKT_KEEPALIVE:
      out->emplace<transport_kpalv>();
      return PKT_DISCARD_NONE;
    case TPKT_SHUTDOWN:
      out->emplace<transport_shtdn>();
      return PKT_DISCARD_NONE;
    case TPKT_RESET:
      out->emplace<transport_rst>();
      return PKT_DISCARD_NONE;
    default:
      return PKT_DISCARD_INVALID;  // relay commands and unknown types
  }
}

}  // namespace

pkt_discard_reason decode_packet(std::span<const uint8_t> dg, uint16_t payload_size,
                                 decoded_packet* out) {
  if (dg.empty())
    return PKT_DISCARD_SHORT_HEADER;
  if (dg.size() > kMaxDatagram)
    return PKT_DISCARD_INVALID;
  const uint8_t type = dg[0];
  // A connection packet starts with its 32-bit sequence, so this first byte is the sequence's top
  // byte; any value below kFirstTransportType goes to the connection packet decoder.
  if (type < kFirstTransportType)
    return decode_connection_pkt(dg, payload_size, &out->emplace<connection_pkt>());
  switch (type) {
    case TPKT_CONNECT:
      return decode_into(decode_cnct, dg, out);
    case TPKT_ACK:
      return decode_into(decode_ack, dg, out);
    case TPKT_NAK:
      return decode_nak(dg, payload_size, &out->emplace<transport_nak>());
    case TPKT_ACK2:
      return decode_into(decode_ack2, dg, out);
    case TPKT_REDIRECT:
      return decode_into(decode_redirect, dg, out);
    case TPKT_PMTU:
      return decode_into(decode_pmtu, dg, out);
    default:
      return decode_type_only(type, out);
  }
}

// Writes only the header and returns its size; the caller places the payload after it. 0 when the
// buffer is too small or the sequence is not valid.
size_t encode_cpkt_header(const connection_pkt& pkt, std::span<uint8_t> out) {
  if (out.size() < kCpktHeaderSize || !seq_valid(pkt.sequence))
    return 0;
  put32(out.data(), pkt.sequence);
  out[4] = pkt.type;
  out[5] = pkt.flags;
  out[6] = pkt.src_id;
  out[7] = pkt.tgt_id;
  return kCpktHeaderSize;
}

size_t encode_cnct(const transport_cnct& pkt, std::span<uint8_t> out) {
  // The same version rule as decode_cnct chooses the long or short size, so a packet encoded here
  // decodes with the same layout.
  const bool long_form = pkt.protocol_version >= kProtocolVersion;
  const size_t size = long_form ? kCnctSize : kCnctShortSize;
  if (out.size() < size || !seq_valid(pkt.initial_sequence))
    return 0;
  uint8_t* p = out.data();
  p[0] = TPKT_CONNECT;
  p[1] = pkt.protocol_version;
  put16(p + 2, pkt.max_payload);
  put32(p + 4, pkt.initial_sequence);
  put32(p + 8, pkt.flow_window_size);
  put32(p + 12, pkt.bandwidth);
  put16(p + 16, pkt.seq_number);
  put16(p + 18, pkt.flags);
  put16(p + 20, pkt.src_port);
  put16(p + 22, pkt.tgt_port);
  put_field(p + 24, kHostNameField, pkt.src_host_name, true);
  put_field(p + 152, kHostNameField, pkt.tgt_host_name, true);
  if (long_form)
    put_field(p + 280, kAppTagField, pkt.application_tag, false);
  return size;
}

size_t encode_ack(const transport_ack& pkt, std::span<uint8_t> out) {
  if (out.size() < kAckSize || !seq_valid(pkt.cpkt_sequence))
    return 0;
  uint8_t* p = out.data();
  p[0] = TPKT_ACK;
  p[1] = pkt.flags;
  put16(p + 2, pkt.ack_seq);
  put32(p + 4, pkt.cpkt_sequence);
  put32(p + 8, pkt.round_trip_time);
  put32(p + 12, pkt.window_size);
  put32(p + 16, pkt.bandwidth);
  return kAckSize;
}

// Entries are written as given, range bits included, so the caller must lay out each range as a
// start with the bit followed by its last sequence; 0 for no entries, more than kMaxNakEntries, or
// too small a buffer.
size_t encode_nak(std::span<const uint32_t> entries, std::span<uint8_t> out) {
  const size_t size = kNakHeaderSize + 4 * entries.size();
  if (entries.empty() || entries.size() > kMaxNakEntries || out.size() < size)
    return 0;
  out[0] = TPKT_NAK;
  out[1] = 0;
  put16(out.data() + 2, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i)
    put32(out.data() + kNakHeaderSize + 4 * i, entries[i]);
  return size;
}

size_t encode_ack2(const transport_ack2& pkt, std::span<uint8_t> out) {
  if (out.size() < kAck2Size || !seq_valid(pkt.next_cnct_seq))
    return 0;
  out[0] = TPKT_ACK2;
  out[1] = 0;
  put16(out.data() + 2, pkt.ack_seq);
  put32(out.data() + 4, pkt.next_cnct_seq);
  return kAck2Size;
}

// One byte is written, and only for the three types that carry no body; any other type gives 0.
size_t encode_type_only(transport_type type, std::span<uint8_t> out) {
  if (out.empty() || (type != TPKT_KEEPALIVE && type != TPKT_SHUTDOWN && type != TPKT_RESET))
    return 0;
  out[0] = type;
  return 1;
}

size_t encode_redirect(const transport_redirect& pkt, std::span<uint8_t> out) {
  if (out.size() < kRedirectSize)
    return 0;
  out[0] = TPKT_REDIRECT;
  out[1] = 0;
  put16(out.data() + 2, pkt.cnct_seq_number);
  put16(out.data() + 4, pkt.redirected_port);
  put16(out.data() + 6, pkt.original_tgt_port);
  return kRedirectSize;
}

// The probe's payload is payload_len zero bytes after the header, whose bytes 6 and 7 are written
// as zero; the whole size is returned, or 0 when the payload exceeds kMaxPayload or the buffer is
// too small.
size_t encode_pmtu(const transport_pmtu& pkt, std::span<uint8_t> out) {
  const size_t size = kPmtuHeaderSize + pkt.payload_len;
  if (pkt.payload_len > kMaxPayload || out.size() < size)
    return 0;
  out[0] = TPKT_PMTU;
  out[1] = pkt.flags;
  put16(out.data() + 2, pkt.sequence);
  put16(out.data() + 4, pkt.payload_len);
  put16(out.data() + 6, 0);
  std::memset(out.data() + kPmtuHeaderSize, 0, pkt.payload_len);
  return size;
}

}  // namespace udptrans
