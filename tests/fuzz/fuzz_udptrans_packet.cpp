// Fuzz target for the UDP transport's packet decoders. The first byte picks the session payload
// size the decoders are given; the rest is one received datagram. Every accepted packet must
// satisfy the decoders' guarantees and, where an encoder exists, encode back to bytes that
// decode to the same fields. Accepted NAKs are also fed to a send window holding a few packets.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_send_window.hpp"
#include "transport/udptrans_seq.hpp"

namespace {

using namespace udptrans;

void check(bool ok) {
  if (!ok)
    std::abort();
}

template <size_t N>
void checkTerminated(const std::array<char, N>& field) {
  check(std::memchr(field.data(), 0, N) != nullptr);
}

void checkNak(const transport_nak& nak, uint16_t payload) {
  check(nak.entry_count > 0 && nak.entries.size() == 4u * nak.entry_count);
  check(nak.entry_count <= kMaxNakEntries && 4u * nak.entry_count <= payload);
  nak_range_reader reader(nak);
  nak_range r;
  size_t ranges = 0;
  while (reader.next(&r)) {
    check(seq_valid(r.first) && seq_valid(r.last) && seq_ahead_or_equal(r.last, r.first));
    ++ranges;
  }
  check(ranges <= nak.entry_count);
  // A send window holding 1..20 (5 acknowledged) resends only what it holds, once per range.
  static send_window window = [] {
    send_window w;
    return w;
  }();
  static std::array<int, 20> tokens{};
  window.reset(1);
  for (int& t : tokens) {
    uint32_t seq = 0;
    check(window.push(&t, &seq));
  }
  check(window.on_ack(5, nullptr, nullptr) == ack_outcome::released);
  window.on_nak(nak);
  resend_item item;
  size_t resends = 0;
  while (window.next_loss(&item)) {
    check(item.seq >= 6 && item.seq <= 20);
    check(item.pkt == &tokens[item.seq - 1]);
    check(++resends <= 15u * ranges);
  }
}

void checkRoundTrip(const decoded_packet& p, std::span<const uint8_t> dg, uint16_t payload) {
  std::array<uint8_t, kMaxDatagram> out{};
  if (const auto* c = std::get_if<transport_cnct>(&p)) {
    checkTerminated(c->src_host_name);
    checkTerminated(c->tgt_host_name);
    checkTerminated(c->application_tag);
    const size_t n = encode_cnct(*c, out);
    check(n == (c->protocol_version >= kProtocolVersion ? kCnctSize : kCnctShortSize));
    check(std::memcmp(out.data(), dg.data(), 24) == 0);
  } else if (const auto* a = std::get_if<transport_ack>(&p)) {
    check(encode_ack(*a, out) == kAckSize && std::memcmp(out.data(), dg.data(), kAckSize) == 0);
  } else if (const auto* k = std::get_if<transport_ack2>(&p)) {
    check(encode_ack2(*k, out) == kAck2Size);
    check(std::memcmp(out.data() + 2, dg.data() + 2, 6) == 0);
  } else if (const auto* cp = std::get_if<connection_pkt>(&p)) {
    check(seq_valid(cp->sequence) && cp->type <= CPKT_MEASUREMENT);
    check(cp->payload.size() <= (payload_size_acceptable(payload) ? payload : kMaxPayload));
    check(encode_cpkt_header(*cp, out) == kCpktHeaderSize);
    check(std::memcmp(out.data(), dg.data(), kCpktHeaderSize) == 0);
  } else if (const auto* m = std::get_if<transport_pmtu>(&p)) {
    check(payload_size_acceptable(m->payload_len) && dg.size() == kPmtuHeaderSize + m->payload_len);
    check(encode_pmtu(*m, out) == dg.size());
  } else if (const auto* r = std::get_if<transport_redirect>(&p)) {
    check(r->redirected_port != 0 && encode_redirect(*r, out) == kRedirectSize);
  } else if (const auto* nak = std::get_if<transport_nak>(&p)) {
    checkNak(*nak, payload_size_acceptable(payload) ? payload : kMaxPayload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  static constexpr uint16_t kPayloads[] = {0, 336, 528, 1024, 1430, 1464, 2040, 2041};
  const uint16_t payload = kPayloads[data[0] % std::size(kPayloads)];
  const std::span<const uint8_t> dg(data + 1, size - 1);
  decoded_packet p;
  const pkt_discard_reason r = decode_packet(dg, payload, &p);
  check(r == PKT_DISCARD_NONE || r == PKT_DISCARD_INVALID || r == PKT_DISCARD_SHORT_HEADER);
  if (r == PKT_DISCARD_NONE) {
    check(!dg.empty() && dg.size() <= kMaxDatagram);
    checkRoundTrip(p, dg, payload);
  }
  return 0;
}
