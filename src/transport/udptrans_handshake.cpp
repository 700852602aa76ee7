// Session set-up of the UDP transport, both roles (see the header for the rules).
#include "transport/udptrans_handshake.hpp"

#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include "transport/udptrans_recv_window.hpp"
#include "transport/udptrans_rtt.hpp"
#include "transport/udptrans_seq.hpp"

namespace udptrans {

namespace {

constexpr int kMaxRandomDraws = 8;  // a source yielding 0 this often is broken

// Clears the whole array before copying at most N - 1 characters, so the result is always
// terminated even when `src` is cut off, and a null `src` leaves an empty text; with N = 4 and
// "abcdef" the array holds "abc" and a terminator.
template <size_t N>
void copy_text(std::array<char, N>* dst, const char* src) {
  dst->fill('\0');
  if (src != nullptr)
    std::strncpy(dst->data(), src, N - 1);
}

// A window of 0 becomes 1, so a peer figure can never leave a zero window; larger figures are cut
// to kMaxWindowPackets.
uint32_t clamp_window(uint32_t w) {
  return std::clamp<uint32_t>(w, 1, kMaxWindowPackets);
}

// Bounds both measured gaps and figures reported by the peer; a measured gap of 0 becomes
// RTT_MIN_SAMPLE_US.
int64_t clamp_round_trip(int64_t rtt) {
  return std::clamp<int64_t>(rtt, RTT_MIN_SAMPLE_US, RTT_MAX_PEER_FIGURE_US);
}

// Saturating addition: when now + span would pass kNoTimer the result is kNoTimer - 1, so a huge
// span still yields a real time instead of wrapping to an early one.
uint64_t add_time(uint64_t now, uint64_t span) {
  return span > kNoTimer - now ? kNoTimer - 1 : now + span;
}

}  // namespace

// The table holds one text per state value, in the order of the state enum up to SES_TERMINATING,
// so a new state needs its text at the same position; any value outside that range reads
// "unknown".
const char* session_state_text(int state) {
  static const char* const kTexts[] = {
      "idle",
      "connecting",
      "waiting connection completion",
      "accepting",
      "waiting accept complete",
      "determining path MTU (server)",
      "determining path MTU (client)",
      "waiting results of path MTU determination (client)",
      "connected",
      "close pending",
      "closing",
      "close wait",
      "terminating",
  };
  if (state < 0 || state > SES_TERMINATING)
    return "unknown";
  return kTexts[state];
}

// `address` is taken in host order and stored most significant byte first; 0x7F000001 gives the
// bytes 0x7F, 0, 0, 1. The port is kept as given.
udp_endpoint make_endpoint_v4(uint32_t address, uint16_t port) {
  udp_endpoint ep;
  ep.family = AF_INET;
  ep.address[0] = static_cast<uint8_t>(address >> 24);
  ep.address[1] = static_cast<uint8_t>(address >> 16);
  ep.address[2] = static_cast<uint8_t>(address >> 8);
  ep.address[3] = static_cast<uint8_t>(address);
  ep.port = port;
  return ep;
}

// `out` is cleared first, so a false return leaves an empty endpoint. The socket address is copied
// into a local struct rather than read through a cast, and only when `len` covers the whole
// struct. Address bytes stay in network order and the port is turned into host order, matching
// make_endpoint_v4.
bool endpoint_from_sockaddr(const sockaddr* sa, socklen_t len, udp_endpoint* out) {
  *out = udp_endpoint{};
  if (sa == nullptr)
    return false;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    out->family = AF_INET;
    std::memcpy(out->address.data(), &in.sin_addr, 4);
    out->port = ntohs(in.sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    out->family = AF_INET6;
    std::memcpy(out->address.data(), &in6.sin6_addr, 16);
    out->port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

// Ports are ignored; check_source uses this to accept a reply or redirect from another port of the
// same host.
bool same_address(const udp_endpoint& a, const udp_endpoint& b) {
  return a.family == b.family && a.address == b.address;
}

// getrandom may return fewer bytes than asked, so the loop gathers the rest, and an interrupted
// call is retried; any other failure returns false and leaves `out` untouched.
bool secure_random32(void* /*ctx*/, uint32_t* out) {
  uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *out = v;
  return true;
}

// The two texts are copied into fixed arrays of this object and their pointers in cfg_ are
// cleared, so later code never reads through pointers to the caller's strings. The remaining
// settings are pulled into the ranges the rest of the code relies on.
handshake::handshake(const handshake_settings& settings) : cfg_(settings) {
  copy_text(&local_host_, settings.local_host_name);
  copy_text(&tag_, settings.application_tag);
  cfg_.local_host_name = nullptr;
  cfg_.application_tag = nullptr;
  cfg_.max_connect_attempt = std::min(cfg_.max_connect_attempt, kMaxConnectAttempts);
  cfg_.protocol_version = std::clamp(cfg_.protocol_version, kMinProtocolVersion, kProtocolVersion);
  cfg_.payload_size = std::clamp(cfg_.payload_size, kMinPayload, kMaxPayload);
  cfg_.recv_window = clamp_window(cfg_.recv_window);
}

// The four states in which repeats and the set-up deadline apply; on_timer and abort do nothing
// outside them.
bool handshake::setup_state() const {
  return state_ == SES_CONNECTING || state_ == SES_CONNECT_CMPLT_WAIT || state_ == SES_ACCEPTING ||
         state_ == SES_ACCEPT_CMPLT_WAIT;
}

hs_output handshake::output() const {
  hs_output out;
  // Outside set-up no timer is reported, so after finish or fail the caller gets kNoTimer.
  out.timer_at = setup_state() ? std::min(next_due_, deadline_) : kNoTimer;
  return out;
}

// SES_TERMINATING is not a set-up state, so the output carries no timer; the deadline is left as
// it is but no longer used.
hs_output handshake::fail(int error) {
  error_ = error;
  state_ = SES_TERMINATING;
  next_due_ = kNoTimer;
  hs_output out = output();
  out.failed = true;
  out.error = error;
  return out;
}

void handshake::reset() {
  state_ = SES_IDLE;
  remote_known_ = false;
  remote_ = udp_endpoint{};
  next_due_ = kNoTimer;
  deadline_ = kNoTimer;
  attempt_ = 0;
  error_ = 0;
}

// The PMTU states and SES_CONNECTED are not set-up states, so the returned timer is kNoTimer;
// `established` tells the caller to take result_.
hs_output handshake::finish(pmtu_role role) {
  result_.pmtu = role;
  result_.remote = remote_;
  result_.own_initial_sequence = own_isn_;
  next_due_ = kNoTimer;
  if (role == pmtu_role::server)
    state_ = SES_PMTU_DETERMINATION_SERVER;
  else if (role == pmtu_role::client)
    state_ = SES_PMTU_DETERMINATION_CLIENT;
  else
    state_ = SES_CONNECTED;
  hs_output out = output();
  out.established = true;
  return out;
}

// Common start of both roles: fresh state and a random non-zero 30-bit initial sequence.
hs_output handshake::begin(uint64_t now, udp_session_state state) {
  // A session that is not idle gets EISCONN with its state unchanged and `failed` not set, which
  // is why callers check both `failed` and `error`.
  if (state_ != SES_IDLE) {
    hs_output out = output();
    out.error = EISCONN;
    return out;
  }
  result_ = hs_established{};
  attempt_ = 0;
  error_ = 0;
  own_isn_ = 0;
  // A draw that masks to 0 is drawn again, at most kMaxRandomDraws times; a missing source or a
  // failing call stops the loop at once.
  for (int i = 0; i < kMaxRandomDraws && own_isn_ == 0; ++i) {
    uint32_t r = 0;
    if (cfg_.random == nullptr || !cfg_.random(cfg_.random_ctx, &r))
      break;
    own_isn_ = r & kSeqMask;
  }
  if (own_isn_ == 0)
    return fail(HS_ERR_NO_RANDOM);
  state_ = state;
  // A setup_timeout_us of 0 means no overall deadline.
  deadline_ = cfg_.setup_timeout_us == 0 ? kNoTimer : add_time(now, cfg_.setup_timeout_us);
  next_due_ = kNoTimer;
  return output();
}

hs_output handshake::start_connect(uint64_t now, const udp_endpoint& remote,
                                   const char* target_host) {
  // begin reports a session already in use only through `error`, so both fields are checked before
  // any connect goes out.
  hs_output out = begin(now, SES_CONNECTING);
  if (out.failed || out.error != 0)
    return out;
  remote_ = remote;
  remote_known_ = true;
  copy_text(&target_host_, target_host);
  // The first connect goes out as attempt 0.
  send_attempt(now, &out);
  return out;
}

hs_output handshake::start_accept(uint64_t now) {
  hs_output out = begin(now, SES_ACCEPTING);
  if (!out.failed && out.error == 0) {
    // With the remote unknown, check_source lets a connect from any source through until
    // accept_connect fixes the remote.
    remote_known_ = false;
    remote_ = udp_endpoint{};
  }
  return out;
}

// A connect of this session to the remote with the fields both roles fill alike.
transport_cnct handshake::connect_packet(
    uint8_t version, uint16_t payload, uint16_t seq_number, uint16_t flags,
    const std::array<char, kHostNameField + 1>& target_host) const {
  // `seq_number` carries an attempt number: the own attempt on the connecting side, or the peer's
  // attempt echoed on the accepting side.
  transport_cnct c{};
  c.protocol_version = version;
  c.max_payload = payload;
  c.initial_sequence = own_isn_;
  c.flow_window_size = cfg_.recv_window;
  c.bandwidth = kCnctBandwidth;
  c.seq_number = seq_number;
  c.flags = flags;
  c.src_port = cfg_.local_port;
  c.tgt_port = remote_.port;
  c.src_host_name = local_host_;
  c.tgt_host_name = target_host;
  c.application_tag = tag_;
  return c;
}

// Hands `out` the connect to send and arms the next repeat from `now`.
void handshake::send_connect(uint64_t now, hs_output* out) {
  // Each send re-arms the repeat from `now`, and the reported timer is the earlier of that repeat
  // and the set-up deadline.
  next_due_ = add_time(now, cfg_.connect_retry_interval_us);
  out->send = hs_send::connect;
  out->send_to = remote_;
  out->timer_at = std::min(next_due_, deadline_);
}

// Sends connect attempt `attempt_` to the remote and arms the retry.
void handshake::send_attempt(uint64_t now, hs_output* out) {
  out->cnct =
      connect_packet(cfg_.protocol_version, cfg_.payload_size, attempt_,
                     static_cast<uint16_t>((cfg_.negotiate_payload ? CNCT_FLAG_NEGOTIATE : 0) |
                                           (cfg_.allow_port_change ? CNCT_FLAG_PORT_CHANGE_OK : 0)),
                     target_host_);
  // The send time of each attempt is kept so that a reply or a redirect can measure the round
  // trip.
  attempt_time_[attempt_] = now;
  send_connect(now, out);
}

// Sends (again) the accepting side's reply with the negotiated parameters.
void handshake::send_reply(uint64_t now, hs_output* out) {
  // The reply carries the negotiated version and payload, echoes the peer's attempt number and
  // names the peer's own host as target.
  out->cnct =
      connect_packet(result_.protocol_version, result_.payload_size, peer_attempt_,
                     static_cast<uint16_t>(CNCT_FLAG_REPLY |
                                           (result_.negotiate_payload ? CNCT_FLAG_NEGOTIATE : 0)),
                     result_.peer_host_name);
  // attempt_ counts replies sent; on_connect and on_timer stop sending once it exceeds
  // max_connect_attempt.
  ++attempt_;
  send_connect(now, out);
}

// Payload negotiation and the peer's figures common to both roles (bounds already checked).
void handshake::negotiate(const transport_cnct& peer, uint8_t peer_version) {
  // Three cases: both sides negotiate, giving kNegotiatedPayload; the peer does not, and its
  // payload (capped at kMaxPayload) is used; only the peer negotiates, and the larger of both
  // payloads is used. The version is the lower of both sides, and the round trip starts at the
  // minimum until measured.
  const bool peer_negotiates = (peer.flags & CNCT_FLAG_NEGOTIATE) != 0;
  const uint16_t peer_payload = std::min(peer.max_payload, kMaxPayload);
  result_.protocol_version = std::min(peer_version, cfg_.protocol_version);
  if (cfg_.negotiate_payload && peer_negotiates) {
    result_.payload_size = kNegotiatedPayload;
    result_.negotiate_payload = true;
  } else if (!peer_negotiates) {
    result_.payload_size = peer_payload;
    result_.negotiate_payload = false;
  } else {
    result_.payload_size = std::max(cfg_.payload_size, peer_payload);
    result_.negotiate_payload = false;
  }
  result_.peer_initial_sequence = peer.initial_sequence;
  result_.peer_window = clamp_window(peer.flow_window_size);
  result_.round_trip_us = RTT_MIN_SAMPLE_US;
}

// Parameters refused: a reset to the sender; the connecting side fails, the accepting side
// goes on accepting.
hs_output handshake::refuse(const udp_endpoint& src, bool fail_setup) {
  // Only the connecting side fails; the accepting side keeps its state and reports the refusal in
  // refused_error beside the reset.
  hs_output out = fail_setup ? fail(HS_ERR_PARAMS_REFUSED) : output();
  out.send = hs_send::reset;
  out.send_to = src;
  if (!fail_setup)
    out.refused_error = HS_ERR_PARAMS_REFUSED;
  return out;
}

pkt_discard_reason handshake::check_source(const udp_endpoint& src, uint8_t type) const {
  // Before a remote is known every source passes.
  if (!remote_known_ || source_matches(remote_, src))
    return PKT_DISCARD_NONE;
  // Port changes allowed: the reply or a redirect may come from another port of the same host.
  if (state_ == SES_CONNECTING && cfg_.allow_port_change && same_address(remote_, src) &&
      (type == TPKT_CONNECT || type == TPKT_REDIRECT))
    return PKT_DISCARD_NONE;
  return PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS;
}

hs_output handshake::on_connect(uint64_t now, const transport_cnct& pkt, const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_CONNECT)) != PKT_DISCARD_NONE)
    return out;
  switch (state_) {
    case SES_ACCEPTING:
      return accept_connect(now, pkt, src);
    case SES_CONNECTING:
      return take_reply(now, pkt, src);
    case SES_ACCEPT_CMPLT_WAIT:
      // A repeated connect: the reply was lost, send it again.
      if ((pkt.flags & CNCT_FLAG_REPLY) == 0 && attempt_ <= cfg_.max_connect_attempt) {
        peer_attempt_ = pkt.seq_number;
        send_reply(now, &out);
        return out;
      }
      break;
    default:
      break;
  }
  out.discard = PKT_DISCARD_WRONG_STATE;
  return out;
}

// Accepting side: the first acceptable connect fixes the remote and the parameters.
hs_output handshake::accept_connect(uint64_t now, const transport_cnct& pkt,
                                    const udp_endpoint& src) {
  hs_output out = output();
  if ((pkt.flags & CNCT_FLAG_REPLY) != 0) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // The connect must target this session's port and, when a host check is set, a host it accepts;
  // otherwise it is dropped without a reset.
  if (pkt.tgt_port != cfg_.local_port ||
      (cfg_.is_local_host != nullptr &&
       !cfg_.is_local_host(cfg_.local_host_ctx, pkt.tgt_host_name.data()))) {
    out.discard = PKT_DISCARD_INVALID;
    return out;
  }
  // Too old a version or too small a payload is refused with a reset, yet the session stays in
  // SES_ACCEPTING for a later connect.
  if (pkt.protocol_version < kMinProtocolVersion || pkt.max_payload < kMinPayload)
    return refuse(src, false);
  // The peer's version is first capped at the highest own version, so negotiate never yields more
  // than kProtocolVersion.
  negotiate(pkt, std::min(pkt.protocol_version, kProtocolVersion));
  result_.peer_host_name = pkt.src_host_name;
  result_.peer_application_tag = pkt.application_tag;
  remote_ = src;  // the packet's real source: address translation may change the port
  remote_known_ = true;
  peer_attempt_ = pkt.seq_number;
  attempt_ = 0;
  state_ = SES_ACCEPT_CMPLT_WAIT;
  send_reply(now, &out);
  return out;
}

// Connecting side: the accepting side's reply.
hs_output handshake::take_reply(uint64_t now, const transport_cnct& pkt, const udp_endpoint& src) {
  hs_output out = output();
  if ((pkt.flags & CNCT_FLAG_REPLY) == 0) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // Stricter than the accepting side: a version above kProtocolVersion is refused too, and any
  // refusal here ends the set-up.
  if (pkt.protocol_version < kMinProtocolVersion || pkt.protocol_version > kProtocolVersion ||
      !payload_size_acceptable(pkt.max_payload))
    return refuse(src, true);
  negotiate(pkt, pkt.protocol_version);
  if (!source_matches(remote_, src))
    remote_ = src;  // only reachable with port changes allowed (check_source)
  // The round trip is measured from the latest attempt's send time; a clock that did not advance
  // gives 0, which the clamp raises to the minimum.
  const uint64_t sent = attempt_time_[attempt_];
  result_.round_trip_us = clamp_round_trip(now > sent ? static_cast<int64_t>(now - sent) : 0);
  result_.peer_host_name = pkt.src_host_name;
  result_.peer_application_tag = pkt.application_tag;
  result_.handshake_ack_seq = 0;
  // hs_ack_ is kept for repeats by on_timer; its cpkt_sequence echoes the peer's initial sequence,
  // which on_ack on the other side compares with its own.
  hs_ack_ = transport_ack{};
  hs_ack_.ack_seq = result_.handshake_ack_seq;
  hs_ack_.cpkt_sequence = result_.peer_initial_sequence;
  hs_ack_.round_trip_time = static_cast<uint32_t>(result_.round_trip_us);
  hs_ack_.window_size = cfg_.recv_window;
  state_ = SES_CONNECT_CMPLT_WAIT;
  // The ack is repeated after one round trip plus ack_repeat_extra_us unless an ack2 or other
  // connection packet arrives first.
  next_due_ =
      add_time(now, static_cast<uint64_t>(result_.round_trip_us) + cfg_.ack_repeat_extra_us);
  out = output();
  out.send = hs_send::ack;
  out.ack = hs_ack_;
  out.send_to = remote_;
  return out;
}

hs_output handshake::on_ack(uint64_t /*now*/, const transport_ack& pkt, const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_ACK)) != PKT_DISCARD_NONE)
    return out;
  if (state_ != SES_ACCEPT_CMPLT_WAIT) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // An ack not echoing this side's initial sequence belongs to no connect of this set-up and is
  // dropped.
  if (pkt.cpkt_sequence != own_isn_) {
    out.discard = PKT_DISCARD_INVALID;
    return out;
  }
  // The accepting side adopts the round trip and window reported by the connecting side instead of
  // measuring its own.
  result_.round_trip_us = clamp_round_trip(pkt.round_trip_time);
  result_.peer_window = clamp_window(pkt.window_size);
  result_.handshake_ack_seq = pkt.ack_seq;
  out = finish(result_.protocol_version >= kPmtuProtocolVersion ? pmtu_role::server
                                                                : pmtu_role::none);
  out.send = hs_send::ack2;
  out.ack2.ack_seq = pkt.ack_seq;
  out.ack2.next_cnct_seq = own_isn_;
  out.send_to = remote_;
  return out;
}

hs_output handshake::on_ack2(uint64_t /*now*/, const transport_ack2& /*pkt*/,
                             const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_ACK2)) != PKT_DISCARD_NONE)
    return out;
  if (state_ != SES_CONNECT_CMPLT_WAIT) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // The connecting side becomes PMTU client only with a version supporting it; otherwise it is
  // connected at once.
  return finish(result_.protocol_version >= kPmtuProtocolVersion ? pmtu_role::client
                                                                 : pmtu_role::none);
}

hs_output handshake::on_connection_packet(uint64_t now, const udp_endpoint& src) {
  hs_output out = output();
  // Type 0 matches none of the types for which check_source allows a port change.
  if ((out.discard = check_source(src, 0)) != PKT_DISCARD_NONE)
    return out;
  if (state_ != SES_CONNECT_CMPLT_WAIT) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // Any other connection packet in this state shows the peer has finished, so it completes the
  // set-up as a lost ack2 would.
  return on_ack2(now, transport_ack2{}, src);
}

hs_output handshake::on_pmtu(uint64_t /*now*/, const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_PMTU)) != PKT_DISCARD_NONE)
    return out;
  if (state_ != SES_CONNECT_CMPLT_WAIT || result_.protocol_version < kPmtuProtocolVersion) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // A PMTU packet shows the server already runs PMTU determination, so the client finishes in its
  // PMTU role.
  return finish(pmtu_role::client);
}

hs_output handshake::on_redirect(uint64_t now, const transport_redirect& pkt,
                                 const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_REDIRECT)) != PKT_DISCARD_NONE)
    return out;
  if (state_ != SES_CONNECTING || !cfg_.allow_port_change) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  // A redirect must name a port, refer to the current remote port and to an attempt already sent.
  if (pkt.redirected_port == 0 || pkt.original_tgt_port != remote_.port ||
      pkt.cnct_seq_number > attempt_) {
    out.discard = PKT_DISCARD_INVALID;
    return out;
  }
  const uint64_t sent = attempt_time_[pkt.cnct_seq_number];
  result_.round_trip_us = clamp_round_trip(now > sent ? static_cast<int64_t>(now - sent) : 0);
  remote_.port = pkt.redirected_port;
  // A redirect costs one attempt: at the limit the set-up fails, otherwise the next attempt goes
  // to the new port at once.
  if (attempt_ >= cfg_.max_connect_attempt)
    return fail(HS_ERR_TIMED_OUT);
  ++attempt_;
  send_attempt(now, &out);
  return out;
}

hs_output handshake::on_reset(uint64_t /*now*/, const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_RESET)) != PKT_DISCARD_NONE)
    return out;
  // A reset before any reply is a refusal; once parameters were exchanged it is a reset of the
  // set-up.
  if (state_ == SES_CONNECTING)
    return fail(HS_ERR_CONN_REFUSED);
  if (state_ == SES_CONNECT_CMPLT_WAIT || state_ == SES_ACCEPT_CMPLT_WAIT)
    return fail(HS_ERR_CONN_RESET);
  out.discard = PKT_DISCARD_WRONG_STATE;
  return out;
}

hs_output handshake::on_shutdown(uint64_t now, const udp_endpoint& src) {
  // During set-up a shutdown ends it exactly as a reset does.
  return on_reset(now, src);
}

hs_output handshake::on_keepalive(uint64_t /*now*/, const udp_endpoint& src) {
  hs_output out = output();
  if ((out.discard = check_source(src, TPKT_KEEPALIVE)) != PKT_DISCARD_NONE)
    return out;
  // Keepalives are answered in every other state, including after finish, so the peer still hears
  // from this side.
  if (state_ == SES_IDLE || state_ == SES_ACCEPTING || state_ == SES_TERMINATING) {
    out.discard = PKT_DISCARD_WRONG_STATE;
    return out;
  }
  out.send = hs_send::keepalive;
  out.send_to = remote_;
  return out;
}

hs_output handshake::on_timer(uint64_t now) {
  if (!setup_state())
    return output();
  // The deadline is checked before repeats, so a due repeat is never sent past it.
  if (now >= deadline_)
    return fail(HS_ERR_TIMED_OUT);
  hs_output out = output();
  if (now < next_due_)
    return out;
  switch (state_) {
    case SES_CONNECTING:
      // Attempts 0 to max_connect_attempt are sent, one more than the setting; the accepting
      // side's reply count reaches the same total through its greater-than test.
      if (attempt_ >= cfg_.max_connect_attempt)
        return fail(HS_ERR_TIMED_OUT);
      ++attempt_;
      send_attempt(now, &out);
      break;
    case SES_ACCEPT_CMPLT_WAIT:
      if (attempt_ > cfg_.max_connect_attempt)
        return fail(HS_ERR_TIMED_OUT);
      send_reply(now, &out);
      break;
    case SES_CONNECT_CMPLT_WAIT:
      // The ack has no attempt limit; only the set-up deadline ends its repeats.
      next_due_ =
          add_time(now, static_cast<uint64_t>(result_.round_trip_us) + cfg_.ack_repeat_extra_us);
      out = output();
      out.send = hs_send::ack;
      out.ack = hs_ack_;
      out.send_to = remote_;
      break;
    default:
      break;
  }
  return out;
}

hs_output handshake::abort(uint64_t /*now*/, int error) {
  if (!setup_state())
    return output();
  // The peer is told with a reset only when known; an accepting session that has had no connect
  // sends nothing.
  const bool tell_peer = remote_known_;
  hs_output out = fail(error);
  if (tell_peer) {
    out.send = hs_send::reset;
    out.send_to = remote_;
  }
  return out;
}

}  // namespace udptrans
