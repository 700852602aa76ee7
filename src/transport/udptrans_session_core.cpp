// The engine of one UDP transport session without threads: set-up, dispatch of received
// datagrams, state changes and the session's lifecycle (see udptrans_session_core.hpp). The
// receiving side lives in udptrans_session_core_recv.cpp, the sending side and closing in
// udptrans_session_core_send.cpp, the path MTU phase in udptrans_session_core_pmtu.cpp.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "transport/udptrans_session_core.hpp"
#include "transport/udptrans_trace.hpp"

namespace udptrans {

namespace {

constexpr int kTransportSendTries = 4;  // a full socket is retried this often, then dropped
// disconnect clamps the caller's attempts into this range: 0 becomes 1 and 25 becomes 10.
constexpr int kMinShutdownAttempts = 1;
constexpr int kMaxShutdownAttempts = 10;

// Adapts the rate control's trace callback to the session's own trace. ctx is the core's cfg_ (see
// the constructor), so the settings' trace pointer is read at each call.
void rate_trace_hook(void* ctx, const char* line) {
  const auto* cfg = static_cast<const session_settings*>(ctx);
  if (cfg->trace != nullptr)
    cfg->trace(cfg->trace_ctx, line);
}

}  // namespace

session_core::session_core(const session_settings& settings, udp_io io, datagram_pool* pool,
                           session_delegate* delegate)
    : cfg_(settings),
      io_(io),
      pool_(pool),
      delegate_(delegate),
      hs_(settings.handshake),
      recv_(settings.recv),
      send_(settings.send) {
  // payload_ still holds its default initializer at this point. on_established initializes the
  // rate state again with the negotiated size.
  udp_rtt_init(&rtt_);
  rate_ = new udp_rate_state();
  rate_->trace = cfg_.trace != nullptr ? &rate_trace_hook : nullptr;
  // This points at the core's own copy of the settings, so the hook stays valid for as long as the
  // core lives.
  rate_->traceCtx = &cfg_;
  udp_rate_init(rate_, cfg_.rate, payload_);
  ack_interval_us_ = cfg_.ack_interval_us;
  // Keeps send_queue_cap() at 1 or more: a configured 0 becomes 1.
  cfg_.send_queue_max_pkts = std::max<uint32_t>(cfg_.send_queue_max_pkts, 1);
  // The receive entry is installed last, once the rest of the core is set up.
  io_.set_receiver(receiver());
}

session_core::~session_core() {
  // Buffers go back to pool_, so the pool given at creation must still exist when the core is
  // destroyed.
  release_all();
  delete rate_;
}

udp_receiver session_core::receiver() {
  return udp_receiver{this, &session_core::on_datagram, pool_};
}

// Appends to the tail of the singly linked inbound list in constant time. dgb_next is cleared
// first so the list stays terminated. Every buffer is accepted here; run decides whether it is
// processed or released.
bool session_core::on_datagram(void* ctx, datagram_buffer* dgb) {
  auto* self = static_cast<session_core*>(ctx);
  dgb->dgb_next = nullptr;
  if (self->inbound_tail_ != nullptr)
    self->inbound_tail_->dgb_next = dgb;
  else
    self->inbound_head_ = dgb;
  self->inbound_tail_ = dgb;
  return true;
}

// Has the (ctx, pkt) shape that the window resets take as their release callback. ctx is the core.
void session_core::release_buffer(void* ctx, void* pkt) {
  dgb_put(static_cast<session_core*>(ctx)->pool_, static_cast<datagram_buffer*>(pkt));
}

void session_core::release_later(datagram_buffer* dgb) {
  // On entry releasing_count_ is below kReleaseBatch, because the array is flushed as soon as it
  // fills. With kReleaseBatch = 256, the pool sees one batch per 256 buffers.
  releasing_[releasing_count_++] = dgb;
  if (releasing_count_ == kReleaseBatch)
    release_flush();
}

void session_core::release_flush() {
  dgb_put_batch(pool_, releasing_.data(), releasing_count_);
  // Resets the count so releasing_ can be refilled. run calls this after its loop for any
  // remainder.
  releasing_count_ = 0;
}

// Every buffer the core holds goes back to the pool (inbound list, send queue, both windows).
// Blocked packets are held by the send window, so they are not returned twice.
void session_core::release_all() {
  dgb_put_chain(pool_, inbound_head_);
  inbound_head_ = inbound_tail_ = nullptr;
  dgb_put_chain(pool_, sendq_head_);
  sendq_head_ = sendq_tail_ = nullptr;
  sendq_count_ = 0;
  blocked_count_ = 0;
  // Restarting both windows at sequence 0 with release_buffer returns each buffer they hold to
  // pool_ one at a time, not through the batch.
  recv_.reset(0, &release_buffer, this);
  send_.reset(0, &release_buffer, this);
}

void session_core::trace(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  trace_vline(cfg_.trace, cfg_.trace_ctx, fmt, ap);
  va_end(ap);
}

void session_core::discard(int reason, uint8_t type) {
  // The counters array has PKT_DISCARD_MEASUREMENT + 1 entries. A reason outside that range is
  // still traced but not counted.
  if (reason >= 0 && reason <= PKT_DISCARD_MEASUREMENT)
    ++counters_.discarded[reason];
  trace("Discarding received %s packet: %s\n", pkt_kind_text(type),
        pkt_discard_reason_text(reason));
}

void session_core::set_state(udp_session_state s) {
  // Setting the same state again is a no-op, so the delegate hears only real changes. The delegate
  // gets error_ as it stands, so callers set error_ before calling this (see abort and
  // on_shutdown_pkt).
  if (s == state_)
    return;
  state_ = s;
  trace("The session state is now %s\n", session_state_text(s));
  delegate_->session_state_changed(s, error_);
}

bool session_core::setup_state() const {
  // The four handshake states. Only in these do handshake timers fire and CONNECT or REDIRECT
  // packets reach the handshake.
  return state_ == SES_CONNECTING || state_ == SES_CONNECT_CMPLT_WAIT || state_ == SES_ACCEPTING ||
         state_ == SES_ACCEPT_CMPLT_WAIT;
}

bool session_core::ack_state() const {
  // windows_ready_ is set by on_established and cleared by reset_session. No acknowledgement is
  // due before the windows have their initial sequences.
  if (!windows_ready_)
    return false;
  // The range test covers every state whose value lies between SES_CONNECTED and SES_CLOSE_WAIT.
  return state_ == SES_PMTU_DETERMINATION_CLIENT || state_ == SES_PMTU_RESULT_WAIT_CLIENT ||
         (state_ >= SES_CONNECTED && state_ <= SES_CLOSE_WAIT);
}

bool session_core::sending_state() const {
  if (state_ == SES_CONNECTED || state_ == SES_CLOSE_PENDING)
    return true;
  // In SES_CLOSING, sending goes on only while draining is enabled; set_no_drain can change this
  // while connected.
  return state_ == SES_CLOSING && !cfg_.no_drain_on_close;
}

// ---- routes and transport sends ----

void session_core::set_route(const udp_endpoint& ep, const dgb_pktinfo* local) {
  // Zero-initialized: an endpoint of any other family leaves remote zeroed with length 0.
  udp_route r{};
  if (ep.family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port goes into network byte order; the address bytes are copied as they are (4 for IPv4,
    // 16 for IPv6).
    in.sin_port = htons(ep.port);
    std::memcpy(&in.sin_addr, ep.address.data(), sizeof in.sin_addr);
    std::memcpy(&r.remote, &in, sizeof in);
    r.remoteLen = sizeof in;
  } else if (ep.family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(ep.port);
    std::memcpy(&in6.sin6_addr, ep.address.data(), sizeof in6.sin6_addr);
    std::memcpy(&r.remote, &in6, sizeof in6);
    r.remoteLen = sizeof in6;
  }
  // The received datagram's local interface info is kept only when its family matches the remote;
  // otherwise local stays zeroed.
  if (local != nullptr && local->family == ep.family)
    r.local = *local;
  route_ = r;
  // route_ep_ is kept alongside route_ so that send_transport_to can tell whether a target is the
  // current route.
  route_ep_ = ep;
}

bool session_core::send_transport(const uint8_t* data, size_t len) {
  // Only statuses other than sent, too big or error are retried. Example: three such results
  // followed by a send return true, and socket_full is not counted.
  for (int i = 0; i < kTransportSendTries; ++i) {
    const udp_send_result r = io_.send(route_, data, len);
    if (r.status == UDP_IO_SENT) {
      // data[0] is the packet type, so len must be at least 1. Only types TPKT_CONNECT..TPKT_PMTU
      // are counted, indexed from TPKT_CONNECT.
      if (data[0] >= TPKT_CONNECT && data[0] <= TPKT_PMTU)
        ++counters_.transport_sent[data[0] - TPKT_CONNECT];
      return true;
    }
    if (r.status == UDP_IO_MSG_TOO_BIG)
      return false;  // a path MTU probe larger than the path: not an error
    if (r.status == UDP_IO_ERROR) {
      trace("Error writing to the UDP socket: %s\n", std::strerror(r.error));
      // EIO stands in for a zero errno, so error_ is never 0 after this abort.
      abort(r.error != 0 ? r.error : EIO);
      return false;
    }
  }
  // All kTransportSendTries tries ended with another status: the datagram is dropped without
  // ending the session.
  ++counters_.socket_full;
  trace("The UDP socket is full\n");
  return false;
}

// Sends to an endpoint that may not be the remote (a refusal during accept).
bool session_core::send_transport_to(const udp_endpoint& to, const uint8_t* data, size_t len) {
  if (to == route_ep_)
    return send_transport(data, len);
  // The session's route is saved and restored, so a one-off send such as a refusal does not
  // redirect later traffic.
  const udp_route saved = route_;
  const udp_endpoint saved_ep = route_ep_;
  set_route(to, nullptr);
  const bool ok = send_transport(data, len);
  route_ = saved;
  route_ep_ = saved_ep;
  return ok;
}

void session_core::send_type_only(transport_type type) {
  uint8_t b[1];
  // Sends only when the encoder produced exactly one byte.
  if (encode_type_only(type, b) == 1)
    send_transport(b, 1);
}

// ---- set-up ----

int session_core::start_connect(uint64_t now, const udp_endpoint& remote, const char* target_host) {
  if (state_ != SES_IDLE)
    return EISCONN;
  // error_ stays EINPROGRESS while the set-up runs; the outcome shows later through state() and
  // last_error().
  error_ = EINPROGRESS;
  // The route is set before the handshake starts, so its first CONNECT goes to remote.
  set_route(remote, nullptr);
  apply_handshake(now, hs_.start_connect(now, remote, target_host));
  // Nonzero only when the handshake already failed and abort moved the session to SES_TERMINATING.
  return state_ == SES_TERMINATING ? error_ : 0;
}

int session_core::start_accept(uint64_t now) {
  if (state_ != SES_IDLE)
    return EISCONN;
  error_ = EINPROGRESS;
  // No route is set here: apply_handshake sets it once the handshake knows the remote.
  apply_handshake(now, hs_.start_accept(now));
  return state_ == SES_TERMINATING ? error_ : 0;
}

// Carries out what the handshake asked for after one event.
void session_core::apply_handshake(uint64_t now, const hs_output& out) {
  // current_dgb_ is null for timer-driven output, so only a datagram being dispatched is counted
  // as discarded.
  if (out.discard != PKT_DISCARD_NONE && current_dgb_ != nullptr)
    discard(out.discard, current_dgb_->dgb_dg[0]);
  // The route follows the handshake's remote whenever it changes, using the arriving datagram's
  // local info when there is one.
  if (hs_.remote_known() && !(hs_.remote() == route_ep_))
    set_route(hs_.remote(), current_dgb_ != nullptr ? &current_dgb_->pktIfInfo : nullptr);
  uint8_t buf[kCnctSize];
  size_t len = 0;
  switch (out.send) {
    case hs_send::connect:
      len = encode_cnct(out.cnct, buf);
      break;
    case hs_send::ack:
      len = encode_ack(out.ack, buf);
      break;
    case hs_send::ack2:
      len = encode_ack2(out.ack2, buf);
      break;
    case hs_send::reset:
      len = encode_type_only(TPKT_RESET, buf);
      break;
    case hs_send::keepalive:
      len = encode_type_only(TPKT_KEEPALIVE, buf);
      break;
    case hs_send::none:
      break;
  }
  if (len > 0)
    send_transport_to(out.send_to, buf, len);
  // Replaced on every event; run calls on_timer once now reaches this time in a set-up state.
  hs_timer_ = out.timer_at;
  // A failure reported as EISCONN does not abort the session; it falls through to the branches
  // below like any other output.
  if (out.failed && out.error != EISCONN) {
    abort(out.error);
  } else if (out.established) {
    on_established(now);
  } else if (setup_state() || state_ == SES_IDLE) {
    if (hs_.state() != SES_TERMINATING)
      set_state(hs_.state());
  }
}

// The set-up is established: windows, round trip and rate control start from its result.
void session_core::on_established(uint64_t now) {
  const hs_established& r = hs_.result();
  // Version and payload are taken before the rate state is initialized again below, because both
  // feed udp_rate_init.
  version_ = r.protocol_version;
  payload_ = r.payload_size;
  pmtu_role_ = r.pmtu;
  // The receive window starts at the peer's initial sequence and the send window at our own.
  recv_.reset(r.peer_initial_sequence, &release_buffer, this);
  send_.reset(r.own_initial_sequence, &release_buffer, this);
  send_.set_peer_window(r.peer_window);
  udp_rtt_init(&rtt_);
  udp_rtt_seed(&rtt_, r.round_trip_us);
  receiver_rtt_ = rtt_.receiverRoundTripTime;
  // This copy of the configured rate settings gets the negotiated version; cfg_ itself keeps the
  // configured values.
  udp_rate_settings rs = cfg_.rate;
  rs.protocolVersion = version_;
  udp_rate_init(rate_, rs, payload_);
  // set_state has not run yet, so the state still tells which side completed the handshake.
  if (state_ == SES_ACCEPT_CMPLT_WAIT) {  // the accepting side
    // The peer's handshake acknowledgement is the last one processed: a late copy of it is
    // never taken for a new acknowledgement.
    have_last_ack_recvd_ = true;
    last_ack_recvd_ = r.handshake_ack_seq;
    rate_->recvWindowSize = static_cast<int>(r.peer_window);
    // The accepting side starts with the idle interval, 3 s by default instead of 10 ms.
    ack_interval_us_ = cfg_.idle_ack_interval_us;
  } else {
    have_last_ack_recvd_ = false;
    // The next acknowledgement number follows the handshake's one and wraps as uint16_t: 65535
    // becomes 0.
    ack_seq_next_ = static_cast<uint16_t>(r.handshake_ack_seq + 1);
    compute_new_recv_window_size(rate_, RWC_CONNECT, &rtt_);
    ack_interval_us_ = cfg_.ack_interval_us;
  }
  // Runs after either branch has set the rate state's receive window size.
  sync_recv_window();
  // Set only after both windows have their initial sequences, which ack_state requires.
  windows_ready_ = true;
  ack_answered_ = true;
  any_ack_sent_ = false;
  pace_at_ = now;
  report_next_ = now + cfg_.report_interval_us;
  // The PMTU phase, when there is one, precedes SES_CONNECTED.
  if (r.pmtu == pmtu_role::none)
    enter_connected(now);
  else
    start_pmtu(now);
}

// Entering SES_CONNECTED: the receive-rate base is set and the first capture interval starts.
void session_core::enter_connected(uint64_t now) {
  // The receive and send rate bases start at now.
  udp_rate_recv_reset_base(rate_, now);
  initialize_send_rate_info(rate_, now, send_view());
  // With the defaults, the first acknowledgement is due 3 s from now on the accepting side and 10
  // ms from now on the connecting side.
  next_ack_time_ = now + ack_interval_us_;
  pace_at_ = now;
  set_state(SES_CONNECTED);
}

// ---- inbound ----

uint64_t session_core::run(uint64_t now) {
  datagram_buffer* list = inbound_head_;
  // The list is detached before processing. Each buffer is unlinked from it so the windows only
  // ever see a lone buffer.
  inbound_head_ = inbound_tail_ = nullptr;
  while (list != nullptr) {
    datagram_buffer* dgb = list;
    list = list->dgb_next;
    dgb->dgb_next = nullptr;
    // In SES_IDLE or SES_TERMINATING every datagram is released unread. Otherwise it is released
    // only when process_datagram reports that the core did not keep it.
    if (state_ == SES_IDLE || state_ == SES_TERMINATING || !process_datagram(now, dgb))
      release_later(dgb);
  }
  release_flush();
  // Order per run: handshake timer, PMTU timers, acknowledgements, send loop, closing steps, then
  // the next wake-up time.
  if (setup_state() && now >= hs_timer_)
    apply_handshake(now, hs_.on_timer(now));
  pmtu_timers(now);
  if (ack_state() && (ack_now_ || now >= next_ack_time_))
    ack_timer(now);
  // Cleared on every run, even when ack_state() kept the acknowledgement from firing.
  ack_now_ = false;
  send_loop(now);
  close_steps(now);
  return next_time(now);
}

// Decodes and source-checks one datagram; true when the core keeps the buffer.
bool session_core::process_datagram(uint64_t now, datagram_buffer* dgb) {
  // A negative length counts as 0, and an empty datagram gets type 0. The decoder checks the
  // packet against the current payload size.
  const size_t len = dgb->dgb_dg_len > 0 ? static_cast<size_t>(dgb->dgb_dg_len) : 0;
  const uint8_t type = len > 0 ? dgb->dgb_dg[0] : 0;
  decoded_packet pkt;
  const pkt_discard_reason why = decode_packet({dgb->dgb_dg, len}, payload_, &pkt);
  if (why != PKT_DISCARD_NONE) {
    discard(why, type);
    return false;
  }
  udp_endpoint src;
  endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&dgb->pktSrcAddr),
                         sizeof dgb->pktSrcAddr, &src);
  const pkt_discard_reason bad = hs_.check_source(src, type);
  if (bad != PKT_DISCARD_NONE) {
    discard(bad, type);
    return false;
  }
  // Counted only after the decode and source checks both pass.
  if (type >= TPKT_CONNECT && type <= TPKT_PMTU)
    ++counters_.transport_received[type - TPKT_CONNECT];
  // current_dgb_ is set only while dispatching, so apply_handshake can reach this datagram's local
  // info and discard counters.
  current_dgb_ = dgb;
  const bool kept = dispatch(now, dgb, pkt, src);
  current_dgb_ = nullptr;
  return kept;
}

// Only connection packets can be kept (their result comes from on_cpkt). Every other kind returns
// false, and run releases that buffer.
bool session_core::dispatch(uint64_t now, datagram_buffer* dgb, const decoded_packet& pkt,
                            const udp_endpoint& src) {
  const uint8_t type = dgb->dgb_dg[0];
  if (const auto* c = std::get_if<connection_pkt>(&pkt))
    return on_cpkt(now, dgb, *c);
  if (const auto* a = std::get_if<transport_ack>(&pkt)) {
    on_ack_pkt(now, *a, src);
  } else if (const auto* a2 = std::get_if<transport_ack2>(&pkt)) {
    // In SES_CONNECT_CMPLT_WAIT an ACK2 belongs to the handshake; in any other state it goes to
    // the connection level.
    if (state_ == SES_CONNECT_CMPLT_WAIT)
      apply_handshake(now, hs_.on_ack2(now, *a2, src));
    else
      on_ack2_pkt(now, *a2);
  } else if (const auto* n = std::get_if<transport_nak>(&pkt)) {
    on_nak_pkt(now, *n);
  } else if (const auto* cn = std::get_if<transport_cnct>(&pkt)) {
    if (setup_state())
      apply_handshake(now, hs_.on_connect(now, *cn, src));
    else
      discard(PKT_DISCARD_WRONG_STATE, type);
  } else if (const auto* rd = std::get_if<transport_redirect>(&pkt)) {
    if (setup_state())
      apply_handshake(now, hs_.on_redirect(now, *rd, src));
    else
      discard(PKT_DISCARD_WRONG_STATE, type);
  } else if (const auto* pm = std::get_if<transport_pmtu>(&pkt)) {
    // In SES_CONNECT_CMPLT_WAIT a PMTU packet is first applied to the handshake and then also
    // handled as a PMTU packet.
    if (state_ == SES_CONNECT_CMPLT_WAIT)
      apply_handshake(now, hs_.on_pmtu(now, src));
    on_pmtu_pkt(now, *pm);
  } else if (std::holds_alternative<transport_shtdn>(pkt)) {
    on_shutdown_pkt(now);
  } else if (std::holds_alternative<transport_rst>(pkt)) {
    on_reset_pkt(now);
  } else if (std::holds_alternative<transport_kpalv>(pkt)) {
    on_keepalive_pkt(now);
  }
  return false;
}

// ---- shutdown, reset, keepalive received ----

void session_core::on_shutdown_pkt(uint64_t now) {
  switch (state_) {
    case SES_CONNECTING:
    case SES_CONNECT_CMPLT_WAIT:
    case SES_ACCEPT_CMPLT_WAIT:
      apply_handshake(now, hs_.on_shutdown(now, hs_.remote()));
      return;
    case SES_PMTU_DETERMINATION_SERVER:
    case SES_PMTU_DETERMINATION_CLIENT:
    case SES_PMTU_RESULT_WAIT_CLIENT:
      abort(ECONNRESET);
      return;
    // The peer closed first. error_ is set before the state change so the delegate sees
    // ECONNRESET, and the session stays in SES_CLOSE_WAIT until disconnect ends it.
    case SES_CONNECTED:
      error_ = ECONNRESET;
      send_type_only(TPKT_SHUTDOWN);
      set_state(SES_CLOSE_WAIT);
      return;
    // Both ends are closing at once: we answer and terminate.
    case SES_CLOSE_PENDING:
      send_type_only(TPKT_SHUTDOWN);
      set_state(SES_TERMINATING);
      return;
    case SES_CLOSING:
      set_state(SES_TERMINATING);  // the peer answered our shutdown: a clean close
      return;
    case SES_CLOSE_WAIT:
      send_type_only(TPKT_SHUTDOWN);  // our answer was lost: the peer asks again
      return;
    // Any other state, such as SES_ACCEPTING or SES_TERMINATING.
    default:
      discard(PKT_DISCARD_WRONG_STATE, TPKT_SHUTDOWN);
  }
}

void session_core::on_reset_pkt(uint64_t now) {
  switch (state_) {
    case SES_CONNECTING:
    case SES_CONNECT_CMPLT_WAIT:
    case SES_ACCEPT_CMPLT_WAIT:
      apply_handshake(now, hs_.on_reset(now, hs_.remote()));
      return;
    // A reset counts only once a peer is known.
    case SES_ACCEPTING:
    case SES_IDLE:
    case SES_TERMINATING:
      discard(PKT_DISCARD_WRONG_STATE, TPKT_RESET);
      return;
    default:
      abort(ECONNRESET);
  }
}

void session_core::on_keepalive_pkt(uint64_t now) {
  if (state_ == SES_IDLE || state_ == SES_ACCEPTING || state_ == SES_TERMINATING) {
    discard(PKT_DISCARD_WRONG_STATE, TPKT_KEEPALIVE);
    return;
  }
  // Example with the default 1 s gap: a keepalive arriving 0.4 s after ours gets no reply. One
  // arriving after 1.2 s is answered and starts the gap again.
  if (keepalive_sent_ && now - keepalive_sent_at_ < cfg_.keepalive_answer_gap_us)
    return;  // most likely the answer to our own answer
  keepalive_sent_ = true;
  keepalive_sent_at_ = now;
  send_type_only(TPKT_KEEPALIVE);
}

// ---- lifecycle ----

void session_core::abort(int error) {
  // Once terminating, later errors are ignored, so the first error is the one kept.
  if (state_ == SES_TERMINATING)
    return;
  if (setup_state()) {
    // abort takes no time argument, so the backend's clock supplies it for the handshake.
    const uint64_t now = io_.now_us();
    const hs_output out = hs_.abort(now, error);
    if (out.send == hs_send::reset)
      send_type_only(TPKT_RESET);
  }
  // error_ is set before set_state so the delegate receives this error.
  error_ = error;
  trace("UDP transport aborted: %s\n", std::strerror(error));
  set_state(SES_TERMINATING);
}

void session_core::abort_connect() {
  // The PMTU states count as part of connecting; in other states this does nothing.
  const bool connection_phase = setup_state() || state_ == SES_PMTU_DETERMINATION_SERVER ||
                                state_ == SES_PMTU_DETERMINATION_CLIENT ||
                                state_ == SES_PMTU_RESULT_WAIT_CLIENT;
  if (connection_phase)
    abort(ETIMEDOUT);
}

// Back to SES_IDLE: every buffer returned, sequences and set-up forgotten.
void session_core::reset_session() {
  // Buffers are returned and the handshake forgotten before the state change, so the delegate sees
  // SES_IDLE only with nothing held.
  release_all();
  hs_.reset();
  windows_ready_ = false;
  pmtu_role_ = pmtu_role::none;
  payload_ = cfg_.handshake.payload_size;
  hs_timer_ = next_ack_time_ = next_ack_exp_ = close_next_ = kNoTimer;
  recv_stalled_ = remote_recv_stalled_ = send_stalled_ = false;
  // The rate state is initialized again from cfg_.rate, which keeps bandwidth and aggressiveness
  // changes made while connected.
  udp_rate_init(rate_, cfg_.rate, payload_);
  set_state(SES_IDLE);
}

int session_core::disconnect(uint64_t now, int attempts) {
  // Cleared first so the state change reports no error.
  error_ = 0;
  switch (state_) {
    case SES_IDLE:
      return ENOTCONN;
    case SES_CONNECTING:
      // CONNECTING: the peer is told with a RESET and the session is idle at once. ACCEPTING has
      // no peer yet.
      send_type_only(TPKT_RESET);
      reset_session();
      return 0;
    case SES_ACCEPTING:
      reset_session();
      return 0;
    case SES_CLOSE_WAIT:
      // The peer has already shut down, so the session ends here.
      set_state(SES_TERMINATING);
      return 0;
    case SES_CONNECT_CMPLT_WAIT:
    case SES_ACCEPT_CMPLT_WAIT:
    case SES_PMTU_DETERMINATION_SERVER:
    case SES_PMTU_DETERMINATION_CLIENT:
    case SES_PMTU_RESULT_WAIT_CLIENT:
    case SES_CONNECTED:
      close_attempts_left_ = std::clamp(attempts, kMinShutdownAttempts, kMaxShutdownAttempts);
      set_state(SES_CLOSE_PENDING);
      // The first closing step runs at once instead of waiting for the next run.
      close_steps(now);
      return 0;
    // For example SES_CLOSE_PENDING, SES_CLOSING or SES_TERMINATING.
    default:
      return EINVAL;
  }
}

// ---- settings while connected ----

void session_core::set_max_bandwidth(int64_t bytes_per_second) {
  // Stored in cfg_ as well as the live state, so the value survives a later udp_rate_init in
  // reset_session or on_established.
  cfg_.rate.udpMaxBandwidth = bytes_per_second;
  udp_rate_set_max_bandwidth(rate_, bytes_per_second);
}

void session_core::set_min_bandwidth(int64_t bytes_per_second) {
  cfg_.rate.udpMinBandwidth = bytes_per_second;
  udp_rate_set_min_bandwidth(rate_, bytes_per_second);
}

void session_core::set_aggressiveness(int level) {
  // Clamped to 0..2 (5 becomes 2) and written straight into the live rate settings.
  cfg_.rate.udpAggressiveness = std::clamp(level, 0, 2);
  rate_->cfg.udpAggressiveness = cfg_.rate.udpAggressiveness;
}

// ---- when to run next ----

uint64_t session_core::next_time(uint64_t now) const {
  uint64_t t = kNoTimer;
  if (state_ == SES_IDLE || state_ == SES_TERMINATING)
    return t;
  // Datagrams already waiting mean run is due now.
  if (inbound_head_ != nullptr)
    return now;
  if (setup_state())
    t = std::min(t, hs_timer_);
  if (state_ == SES_PMTU_DETERMINATION_SERVER)
    t = std::min(t, udp_pmtu_server_next_time(&pmtu_server_));
  if (state_ == SES_PMTU_DETERMINATION_CLIENT || state_ == SES_PMTU_RESULT_WAIT_CLIENT)
    t = std::min(t, pmtu_client_.nextSendTime);
  if (ack_state())
    t = std::min(t, next_ack_time_);
  if (sending_state()) {
    if (send_work_ready())
      t = std::min(t, std::max({pace_at_, blocked_until_, now}));
    else if (send_.unacked() > 0)
      t = std::min(t, std::max(next_ack_exp_, now));
  }
  if (state_ == SES_CLOSING)
    t = std::min(t, close_next_);
  return t;
}

}  // namespace udptrans
