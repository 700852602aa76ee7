#pragma once
// Session set-up of the UDP transport, both roles, as a pure state machine: no sockets, no
// threads, no clock. The session shell feeds it events (start, a decoded packet with its source
// endpoint, the timer at `now` in monotonic microseconds) and carries out what each event
// returns in an `hs_output`: at most one packet to send (to `send_to`), the time the set-up
// timer is due next, and whether the set-up is established (with the negotiated parameters in
// `result()`) or failed (with an error code).
//
// Connecting side: sends connect attempts 0, 1, 2 ... every 3 s and fails with ETIMEDOUT when
// the attempt number would pass 10 (11 attempts). Flags: 2 while negotiating the payload, 4 when
// a reply may come from another port. A reply above version 7, below version 3 or with a payload
// outside 336..2040 is answered with a reset and fails the set-up with 92. On a good reply it
// sends the handshake acknowledgement (cumulative sequence = the peer's initial sequence, round
// trip = the connect round trip, at least 20 000 µs) and repeats it every round trip + 20 000 µs
// until the peer's acknowledgement of acknowledgement (or, below version 6, its first
// connection packet; from version 6 on also its first path MTU packet) arrives. A redirect is
// taken only while connecting, only with port changes allowed, only when it names the current
// remote port and an attempt actually sent, never to port 0; it moves the remote port, takes the
// round trip from the attempt it names and sends the next attempt at once (it counts against the
// attempt limit, so redirects cannot loop for ever).
//
// Accepting side: takes the first connect whose target port is the local port and whose target
// host is local (by the injected predicate); a version below 3 or a payload below 336 is
// answered with a reset and error 92 and the side keeps accepting; a version above 7 is lowered
// to 7 and a payload above 2040 to 2040. It replies (flags 1, plus 2 when negotiating) with the
// negotiated version and payload, repeats the reply for every repeated connect and every 3 s,
// and is established on the acknowledgement that names its initial sequence; it answers that
// with an acknowledgement of acknowledgement. The reply is repeated at most as often as a
// connecting side tries (11 sends); then the set-up fails with ETIMEDOUT.
//
// Payload negotiation: both negotiating gives 1430 (the path MTU phase refines it); a peer that
// does not negotiate imposes its payload; a non-negotiating side facing a negotiating peer takes
// the larger payload. From version 6 on the path MTU phase follows: the accepting side is its
// server, the connecting side its client.
//
// Safety: the initial sequence is a non-zero 30-bit number drawn from the injected random
// source (secure_random32 reads the kernel's CSPRNG). Once the remote is known, every packet
// from another address or port is discarded with PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS
// (`check_source`); the only exceptions are a connect reply (any source) and a redirect (same
// address, any port) while connecting with port changes allowed. Peer windows are clamped to
// 1..99 999 and peer round-trip figures to 20 000 µs..60 s.
//
// Ownership and threads: a machine belongs to one session and is used under its lock. Nothing
// allocates; the settings' text fields are copied at construction.
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include "transport/udptrans_codec.hpp"

namespace udptrans {

// Session states, as traced.
enum udp_session_state : int {
  SES_IDLE = 0,
  SES_CONNECTING = 1,
  SES_CONNECT_CMPLT_WAIT = 2,
  SES_ACCEPTING = 3,
  SES_ACCEPT_CMPLT_WAIT = 4,
  SES_PMTU_DETERMINATION_SERVER = 5,
  SES_PMTU_DETERMINATION_CLIENT = 6,
  SES_PMTU_RESULT_WAIT_CLIENT = 7,
  SES_CONNECTED = 8,
  SES_CLOSE_PENDING = 9,
  SES_CLOSING = 10,
  SES_CLOSE_WAIT = 11,
  SES_TERMINATING = 12,
};

// Trace text of a session state ("unknown" for other values).
const char* session_state_text(int state);

// Error codes a set-up ends with (category 2 numbers).
inline constexpr int HS_ERR_PARAMS_REFUSED = ENOPROTOOPT;  // 92: version or payload refused
inline constexpr int HS_ERR_CONN_ABORTED = ECONNABORTED;   // 103
inline constexpr int HS_ERR_CONN_RESET = ECONNRESET;       // 104
inline constexpr int HS_ERR_TIMED_OUT = ETIMEDOUT;         // 110
inline constexpr int HS_ERR_CONN_REFUSED = ECONNREFUSED;   // 111
inline constexpr int HS_ERR_NO_RANDOM = EAGAIN;            // 11: the random source failed
static_assert(HS_ERR_PARAMS_REFUSED == 92 && HS_ERR_TIMED_OUT == 110);

inline constexpr uint8_t kMinProtocolVersion = 3;     // older connects are refused
inline constexpr uint8_t kPmtuProtocolVersion = 6;    // path MTU phase from this version on
inline constexpr uint16_t kNegotiatedPayload = 1430;  // both sides negotiate
inline constexpr uint16_t kMaxConnectAttempts = 64;   // bound of the attempt limit setting
inline constexpr uint64_t kNoTimer = UINT64_MAX;

// A UDP endpoint as the session compares them.
struct udp_endpoint {
  uint8_t family = 0;                 // 0 none, AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // IPv4 uses the first 4 bytes, the rest stay 0
  uint16_t port = 0;                  // host byte order
  friend bool operator==(const udp_endpoint&, const udp_endpoint&) = default;
};

// An IPv4 endpoint from a host-order address (0x7F000001 = 127.0.0.1) and port.
udp_endpoint make_endpoint_v4(uint32_t address, uint16_t port);
// The endpoint of a received packet's source address; false for a family other than IPv4/IPv6.
bool endpoint_from_sockaddr(const sockaddr* sa, socklen_t len, udp_endpoint* out);
// Same family and address bytes (ports not compared).
bool same_address(const udp_endpoint& a, const udp_endpoint& b);
// True when `src` is `remote` (family, address and port).
inline bool source_matches(const udp_endpoint& remote, const udp_endpoint& src) {
  return remote == src;
}

// Random source: writes 32 random bits to *out, false on failure.
using random32_fn = bool (*)(void* ctx, uint32_t* out);
// Random source reading the kernel's CSPRNG (getrandom); ctx unused.
bool secure_random32(void* ctx, uint32_t* out);
// True when `name` names the local host (the accepting side's target host check).
using local_host_fn = bool (*)(void* ctx, const char* name);

struct handshake_settings {
  uint64_t connect_retry_interval_us = 3000000;  // connect attempts and reply repeats
  uint16_t max_connect_attempt = 10;     // the attempt numbered above this fails (11 attempts)
  uint64_t ack_repeat_extra_us = 20000;  // handshake ACK repeat = round trip + this
  uint64_t setup_timeout_us = 0;         // whole set-up from start; 0 = no limit
  uint8_t protocol_version = kProtocolVersion;
  uint16_t payload_size = 1024;
  bool negotiate_payload = true;
  bool allow_port_change = false;  // reply and redirects may come from another port
  uint32_t recv_window = 128;      // window announced in the connect
  uint16_t local_port = 0;         // own UDP port (host order)
  const char* local_host_name = "";
  const char* application_tag = "";
  random32_fn random = secure_random32;
  void* random_ctx = nullptr;
  local_host_fn is_local_host = nullptr;  // accepting side; none = target host not checked
  void* local_host_ctx = nullptr;
};

enum class pmtu_role : uint8_t { none, server, client };

// What an established set-up negotiated.
struct hs_established {
  uint8_t protocol_version = 0;
  uint16_t payload_size = 0;
  bool negotiate_payload = false;  // the path MTU phase probes the size table
  uint32_t own_initial_sequence = 0;
  uint32_t peer_initial_sequence = 0;  // next sequence to receive
  uint32_t peer_window = 0;            // send window and initial receive window, 1..99 999
  udp_endpoint remote;
  pmtu_role pmtu = pmtu_role::none;  // none: the session is connected at once
  int64_t round_trip_us = 0;         // seeds every round-trip figure (>= 20 000)
  uint16_t handshake_ack_seq = 0;    // ACK number the handshake used (later ones are newer)
  std::array<char, kHostNameField + 1> peer_host_name{};
  std::array<char, kAppTagField + 1> peer_application_tag{};
};

enum class hs_send : uint8_t { none, connect, reset, ack, ack2, keepalive };

// What the caller does after one event.
struct hs_output {
  pkt_discard_reason discard = PKT_DISCARD_NONE;  // the packet was not used, and why
  hs_send send = hs_send::none;                   // packet to send to `send_to`
  udp_endpoint send_to;
  transport_cnct cnct;           // send == connect
  transport_ack ack;             // send == ack
  transport_ack2 ack2;           // send == ack2
  uint64_t timer_at = kNoTimer;  // when on_timer is due next
  int refused_error = 0;         // accepting side: parameters refused (reset sent), still accepting
  bool established = false;      // result() holds the parameters; state() the state to enter
  bool failed = false;           // the set-up ended with `error`
  int error = 0;                 // with failed; EISCONN alone: a start outside SES_IDLE, ignored
};

class handshake {
 public:
  explicit handshake(const handshake_settings& settings);

  // Starts a connect to `remote` (already resolved, or the relay); `target_host` is the server's
  // name, sent even when relayed. Fails at once (HS_ERR_NO_RANDOM) when the random source does.
  hs_output start_connect(uint64_t now, const udp_endpoint& remote, const char* target_host);
  // Starts accepting: the remote is learnt from the first acceptable connect. The settings'
  // local_port must be the socket's port: connects for another port are discarded.
  hs_output start_accept(uint64_t now);
  // Back to SES_IDLE (the session was reset): remote forgotten, nothing pending.
  void reset();

  // Decoded packets with their source endpoint.
  hs_output on_connect(uint64_t now, const transport_cnct& pkt, const udp_endpoint& src);
  hs_output on_ack(uint64_t now, const transport_ack& pkt, const udp_endpoint& src);
  hs_output on_ack2(uint64_t now, const transport_ack2& pkt, const udp_endpoint& src);
  hs_output on_redirect(uint64_t now, const transport_redirect& pkt, const udp_endpoint& src);
  hs_output on_reset(uint64_t now, const udp_endpoint& src);
  hs_output on_shutdown(uint64_t now, const udp_endpoint& src);
  hs_output on_keepalive(uint64_t now, const udp_endpoint& src);
  // The peer's first connection packet or path MTU packet while waiting for completion; once
  // established the packet itself is the receive window's or the path MTU client's to handle.
  hs_output on_connection_packet(uint64_t now, const udp_endpoint& src);
  hs_output on_pmtu(uint64_t now, const udp_endpoint& src);
  // Timer at `now`: repeats, attempt limit, set-up time-out.
  hs_output on_timer(uint64_t now);
  // Ends a set-up in progress with `error`; a reset goes to the remote when it is known.
  hs_output abort(uint64_t now, int error);

  // PKT_DISCARD_NONE when a packet of `type` from `src` may be used in the current state,
  // PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS otherwise. Every packet goes through it.
  pkt_discard_reason check_source(const udp_endpoint& src, uint8_t type) const;

  udp_session_state state() const { return state_; }
  bool remote_known() const { return remote_known_; }
  const udp_endpoint& remote() const { return remote_; }
  uint32_t initial_sequence() const { return own_isn_; }
  uint16_t attempt() const { return attempt_; }
  int error() const { return error_; }
  const hs_established& result() const { return result_; }

 private:
  hs_output begin(uint64_t now, udp_session_state state);
  hs_output accept_connect(uint64_t now, const transport_cnct& pkt, const udp_endpoint& src);
  hs_output take_reply(uint64_t now, const transport_cnct& pkt, const udp_endpoint& src);
  hs_output refuse(const udp_endpoint& src, bool fail);
  hs_output finish(pmtu_role role);
  hs_output fail(int error);
  hs_output output() const;
  void negotiate(const transport_cnct& peer, uint8_t peer_version);
  transport_cnct connect_packet(uint8_t version, uint16_t payload, uint16_t seq_number,
                                uint16_t flags,
                                const std::array<char, kHostNameField + 1>& target_host) const;
  void send_connect(uint64_t now, hs_output* out);
  void send_attempt(uint64_t now, hs_output* out);
  void send_reply(uint64_t now, hs_output* out);
  bool setup_state() const;

  handshake_settings cfg_;
  std::array<char, kHostNameField + 1> local_host_{};
  std::array<char, kHostNameField + 1> target_host_{};
  std::array<char, kAppTagField + 1> tag_{};
  udp_session_state state_ = SES_IDLE;
  bool remote_known_ = false;
  udp_endpoint remote_;
  uint32_t own_isn_ = 0;
  uint16_t attempt_ = 0;  // connect attempts, or reply sends on the accepting side
  std::array<uint64_t, kMaxConnectAttempts + 1> attempt_time_{};
  uint64_t next_due_ = kNoTimer;
  uint64_t deadline_ = kNoTimer;
  uint16_t peer_attempt_ = 0;  // the peer's attempt number the reply echoes
  transport_ack hs_ack_;       // connecting side's handshake acknowledgement
  int error_ = 0;
  hs_established result_;
};

}  // namespace udptrans
