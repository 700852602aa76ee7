// The connections of a UDP transport session (see the header for the rules).
#include "transport/udptrans_connections.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace udptrans {

namespace {

// Offsets inside the 8-byte connection packet header.
constexpr size_t kTypeOffset = 4;
// Byte 6 of the header holds the sender's connection id and byte 7 the receiver's; deliver indexes
// the table by the target and answers a refused connect by swapping the two.
constexpr size_t kSrcOffset = 6;
constexpr size_t kTgtOffset = 7;
// A fixed stack array of this many pointers receives each dgb_get_batch call in send_begin, so a
// large send takes its buffers over several rounds.
constexpr int kBatchChunk = 64;  // buffers taken from the pool per call
// session_state_changed marks all three events on every slot in use, so every waiter wakes and
// rechecks the session.
constexpr uint8_t kAllEvents = CNCT_EV_RECV | CNCT_EV_SEND | CNCT_EV_SHUT;
constexpr int kMaxDisconnectAttempts = 10;
constexpr int kMinDisconnectAttempts = 2;
// Added to the receiver's round trip to give the interval between shutdown repeats that
// disconnect_attempts divides the time-out by.
constexpr int64_t kShutdownRepeatExtraUs = 20000;
constexpr int64_t kUsPerMs = 1000;

// Indexed directly by the state value, so the entries follow the states' numeric order from IDLE
// to CLOSED.
const char* const kConnectionStateText[] = {"idle",      "initializing", "listening",  "connecting",
                                            "connected", "closing",      "close wait", "closed"};

// post only passes single event bits, so any value other than receive or send is named shutdown.
const char* event_text(uint8_t ev) {
  switch (ev) {
    case CNCT_EV_RECV:
      return "receive";
    case CNCT_EV_SEND:
      return "send";
    default:
      return "shutdown";
  }
}

// The bytes after the 8-byte header. This is zero for a header-only packet and negative for a
// datagram shorter than the header, which deliver rejects before calling this.
int payload_of(const datagram_buffer* dgb) {
  return static_cast<int>(dgb->dgb_dg_len) - static_cast<int>(kCpktHeaderSize);
}

}  // namespace

// Values outside IDLE..CLOSED give "unknown" instead of indexing past the table.
const char* connection_state_text(int state) {
  if (state < IDLE || state > CLOSED) {
    return "unknown";
  }
  return kConnectionStateText[state];
}

// A negative time-out gives the maximum of 10. Otherwise the repeat interval is the round trip
// (negative taken as 0) plus 20 ms, and the time-out is divided by it. For example, 100 ms with a
// 5000 us round trip gives 100000 / 25000 = 4 attempts. 10 ms with no round trip gives 0, which
// becomes 2. 1000 ms with no round trip gives 50, which is cut to 10.
int disconnect_attempts(int timeOutMs, int64_t receiverRoundTripUs) {
  if (timeOutMs < 0) {
    return kMaxDisconnectAttempts;
  }
  const int64_t repeat = std::max<int64_t>(receiverRoundTripUs, 0) + kShutdownRepeatExtraUs;
  const int64_t attempts = static_cast<int64_t>(timeOutMs) * kUsPerMs / repeat;
  if (attempts < 1) {
    return kMinDisconnectAttempts;
  }
  return static_cast<int>(std::min<int64_t>(attempts, kMaxDisconnectAttempts));
}

// Clamps max_connections to 1..kMaxConnectionIds and sizes the vector once, so references into
// table_ stay valid. Each slot's lclCid is its index. core_ and pool_ stay unset until attach.
connection_table::connection_table(const connections_settings& settings, udp_io io,
                                   cnct_waiters* waiters, const udp_tracer* tracer)
    : cfg_(settings), io_(io), waiters_(waiters), tracer_(tracer) {
  cfg_.max_connections = std::clamp(cfg_.max_connections, 1, kMaxConnectionIds);
  table_.resize(static_cast<size_t>(cfg_.max_connections));
  for (size_t i = 0; i < table_.size(); ++i) {
    table_[i].lclCid = static_cast<uint16_t>(i);
  }
}

// Returns any unread received datagrams to the pool; release_receive_queue skips the return when
// attach never set pool_.
connection_table::~connection_table() {
  for (connection& c : table_) {
    release_receive_queue(c);
  }
}

// writable, readiness, fill_tail and the send path dereference core_ without a null check, so
// attach must come before them.
void connection_table::attach(session_core* core) {
  core_ = core;
  pool_ = core->pool();
}

// ---- helpers ---------------------------------------------------------------------------------

int connection_table::session_error(int fallback) const {
  // Returns a positive errno, which callers negate. This is the session's last error, or
  // `fallback` when there is no core or the core reports 0.
  const int err = core_ != nullptr ? core_->last_error() : 0;
  return err != 0 ? err : fallback;
}

// Gives 0 only while the session is between SES_CONNECTING and SES_CONNECTED. It gives -ENETDOWN
// with no core, and otherwise the negated session error, defaulting to ENETDOWN. send_begin and
// shutdown_start turn -ENETDOWN into ECONNABORTED.
int connection_table::session_check() const {
  if (core_ == nullptr) {
    return -ENETDOWN;
  }
  const udp_session_state st = core_->state();
  if (st >= SES_CONNECTING && st <= SES_CONNECTED) {
    return 0;
  }
  return -session_error(ENETDOWN);
}

// Ids past the slots ever used, and IDLE slots, both count as absent, so a released cid gives
// nullptr instead of a reused entry's data.
connection* connection_table::active_entry(int cid) {
  if (cid < 0 || cid >= table_size_ || table_[cid].state == IDLE) {
    return nullptr;
  }
  return &table_[cid];
}

// Read-only twin of active_entry, with the same range and IDLE rules.
const connection* connection_table::get(int cid) const {
  if (cid < 0 || cid >= table_size_ || table_[cid].state == IDLE) {
    return nullptr;
  }
  return &table_[cid];
}

// Every state change passes here so the trace shows each transition; it posts no event itself.
void connection_table::set_state(connection& c, int state) {
  c.state = static_cast<uint8_t>(state);
  if (tracer_ != nullptr) {
    tracer_->line(TRC_STATE, "The cid %d state is now %s", c.lclCid, connection_state_text(state));
  }
}

// Steps one bit at a time, shifting left from CNCT_EV_RECV up to CNCT_EV_SHUT. A requested event
// is first recorded in `posted` and cleared again when waiters_->post returns true, so the bit
// remains only when the waiters did not take it; take_posted consumes it later.
void connection_table::post(connection& c, uint8_t events) {
  for (uint8_t ev = CNCT_EV_RECV; ev <= CNCT_EV_SHUT; ev = static_cast<uint8_t>(ev << 1)) {
    if ((events & ev) == 0) {
      continue;
    }
    if (tracer_ != nullptr) {
      tracer_->line(TRC_EVENT_POST, "Posting the %s event of cid %d", event_text(ev), c.lclCid);
    }
    c.posted |= ev;
    if (waiters_ != nullptr && waiters_->post(c.lclCid, static_cast<cnct_event>(ev))) {
      c.posted &= static_cast<uint8_t>(~ev);
    }
  }
}

// Consumes one recorded event. It returns false for a cid not in use or an event not recorded.
bool connection_table::take_posted(int cid, cnct_event ev) {
  connection* c = active_entry(cid);
  if (c == nullptr || (c->posted & ev) == 0) {
    return false;
  }
  c->posted &= static_cast<uint8_t>(~ev);
  return true;
}

// Reuses the lowest IDLE slot below table_size_, or else grows table_size_ up to max_connections.
// It returns -1 when neither is possible. The slot is reset to defaults, but its generation is one
// above the former occupant's (for example 5 becomes 6). send_commit uses this to reject a batch
// built for an earlier connection in the same slot.
int connection_table::allocate_entry() {
  int id = -1;
  for (int i = 0; i < table_size_; ++i) {
    if (table_[i].state == IDLE) {
      id = i;
      break;
    }
  }
  if (id < 0) {
    if (table_size_ >= cfg_.max_connections) {
      return -1;
    }
    id = table_size_++;
  }
  connection& c = table_[id];
  const uint32_t generation = c.generation + 1;
  c = connection{};
  c.lclCid = static_cast<uint16_t>(id);
  c.generation = generation;
  if (tracer_ != nullptr) {
    tracer_->line(TRC_CONNECTION_ALLOC, "Connection %d allocated", id);
  }
  return id;
}

// Hands the whole chain back in one call and zeroes the queue head, tail and counters.
void connection_table::release_receive_queue(connection& c) {
  if (c.rq_head != nullptr && pool_ != nullptr) {
    dgb_put_chain(pool_, c.rq_head);
  }
  c.rq_head = c.rq_tail = nullptr;
  c.rq_len = 0;
  c.rq_bytes = 0;
}

// An accepted-but-not-yet-taken connection leaves its listener's queue here, so accept never
// returns a released id; listener -1 means it is in no queue.
void connection_table::remove_from_accept_queue(connection& c) {
  if (c.listener < 0) {
    return;
  }
  std::vector<int>& q = table_[c.listener].accept_queue;
  q.erase(std::remove(q.begin(), q.end(), static_cast<int>(c.lclCid)), q.end());
  c.listener = -1;
}

// An active slot drops its unread data and leaves any accept queue. A listener first copies and
// clears its accept queue and unlinks each queued connection. Only then does it half-close them as
// destroyed, so no queued release touches the listener's queue while it is walked. Those still in
// use afterwards get a receive event. The slot is then reset, keeping its generation for
// allocate_entry to raise.
void connection_table::release(int cid) {
  connection& c = table_[cid];
  if (c.type == CNCT_ACTIVE) {
    release_receive_queue(c);
    remove_from_accept_queue(c);
  } else {
    const std::vector<int> queued = c.accept_queue;
    c.accept_queue.clear();
    for (int id : queued) {
      table_[id].listener = -1;
      half_close(id, true);
      if (table_[id].state != IDLE) {
        post(table_[id], CNCT_EV_RECV);
      }
    }
  }
  const uint32_t generation = c.generation;
  c = connection{};
  c.lclCid = static_cast<uint16_t>(cid);
  c.generation = generation;
  set_state(c, IDLE);
  if (tracer_ != nullptr) {
    tracer_->line(TRC_CONNECTION_ALLOC, "Connection %d released", cid);
  }
}

// Turns `dgb` into an 8-byte header-only packet with sequence 0 and queues it for sending.
// dgb_dg_cid is set to the local source id so packet_sent can attribute the packet. If the packet
// cannot be queued, the buffer goes back to the pool, so the caller never owns `dgb` afterwards.
// It returns true only when the packet was queued, and then wakes the I/O side.
bool connection_table::answer_with(datagram_buffer* dgb, cpkt_type type, uint8_t src, uint8_t tgt) {
  connection_pkt hdr;
  hdr.sequence = 0;
  hdr.type = type;
  hdr.src_id = src;
  hdr.tgt_id = tgt;
  encode_cpkt_header(hdr, std::span<uint8_t>(dgb->dgb_dg, kCpktHeaderSize));
  dgb->dgb_next = nullptr;
  dgb->dgb_dg_ptr = dgb->dgb_dg;
  dgb->dgb_dg_len = static_cast<int16_t>(kCpktHeaderSize);
  dgb->dgb_dg_cid = src;
  dgb->dgb_time_to_live = 0;
  dgb->dgb_snd_rcv_time = 0;
  if (core_ == nullptr || !core_->enqueue(dgb, dgb, 1, io_.now_us())) {
    dgb_put(pool_, dgb);
    return false;
  }
  io_.wake();
  return true;
}

// Sends a header-only control packet in `reuse` or a fresh pool buffer. It gives -ENOBUFS when the
// pool has none and the negated session error (default ECONNABORTED) when the session refuses the
// packet.
int connection_table::queue_control(connection& c, cpkt_type type, uint8_t target,
                                    datagram_buffer* reuse) {
  datagram_buffer* dgb = reuse != nullptr ? reuse : dgb_get(pool_);
  if (dgb == nullptr) {
    if (tracer_ != nullptr) {
      tracer_->line(TRC_BUFFERS | TRC_ERRORS,
                    "No datagram buffer available to send a %s packet %d->%d", pkt_kind_text(type),
                    c.lclCid, target);
    }
    return -ENOBUFS;
  }
  if (!answer_with(dgb, type, static_cast<uint8_t>(c.lclCid), target)) {
    return -session_error(ECONNABORTED);
  }
  return 0;
}

// ---- in-order delivery -----------------------------------------------------------------------

void connection_table::discard_taken(datagram_buffer* dgb, pkt_discard_reason reason) {
  // Only traces the discard, naming the local target before the remote source. deliver reports
  // these buffers as taken because they are reused for the reset reply.
  if (tracer_ != nullptr) {
    tracer_->line(TRC_CONNECTION_PKT, "Discarding received %s packet %d<-%d: %s",
                  pkt_kind_text(dgb->dgb_dg[kTypeOffset]), dgb->dgb_dg[kTgtOffset],
                  dgb->dgb_dg[kSrcOffset], pkt_discard_reason_text(reason));
  }
}

// Listeners and connections without a peer id accept any source. A connecting side also accepts
// the connect reply from any source, because connect_to_listener answers from the newly allocated
// id rather than the server id stored in rmtCid. Every other packet must come from rmtCid.
bool connection_table::source_ok(const connection& c, uint8_t type, uint8_t src) const {
  if (c.type == CNCT_PASSIVE || c.rmtCid == kNoPeerCid) {
    return true;
  }
  if (c.state == CONNECTING && type == CPKT_CONNECT) {
    return true;  // the reply comes from the peer's new connection
  }
  return src == c.rmtCid;
}

// On `dropped` the caller still owns the buffer and `*reason` says why. On `taken` the buffer was
// queued, reused for a reply, or returned to the pool. On `queue_full` it is untouched. The header
// length check comes first because offsets 4 to 7 are read right after.
deliver_result connection_table::deliver(datagram_buffer* dgb, pkt_discard_reason* reason) {
  if (dgb->dgb_dg_len < static_cast<int16_t>(kCpktHeaderSize)) {
    *reason = PKT_DISCARD_SHORT_HEADER;
    return deliver_result::dropped;
  }
  const uint8_t type = dgb->dgb_dg[kTypeOffset];
  const uint8_t src = dgb->dgb_dg[kSrcOffset];
  const uint8_t tgt = dgb->dgb_dg[kTgtOffset];
  // A target id at or above table_size_ was never allocated, so it is reported as a bad target; an
  // allocated slot that is idle, initializing or closed is reported as wrong state.
  const bool known = tgt < table_size_;
  const uint8_t st = known ? table_[tgt].state : static_cast<uint8_t>(IDLE);
  if (!known || st == IDLE || st == INITIALIZING || st == CLOSED) {
    *reason = known ? PKT_DISCARD_WRONG_STATE : PKT_DISCARD_BAD_CONNECTION_TARGET_ID;
    if (type != CPKT_CONNECT) {
      return deliver_result::dropped;
    }
    // A connect nobody takes is refused, so the connecting side does not wait for ever.
    discard_taken(dgb, *reason);
    // The reset's source is the id the connect aimed at and its target is the connecting side's
    // id, so that side can match it to its pending connect.
    answer_with(dgb, CPKT_RESET, tgt, src);
    return deliver_result::taken;
  }
  connection& c = table_[tgt];
  if (!source_ok(c, type, src)) {
    *reason = PKT_DISCARD_BAD_CONNECTION_SOURCE_ID;
    return deliver_result::dropped;
  }
  switch (type) {
    case CPKT_DATA:
      return deliver_data(c, dgb, reason);
    case CPKT_CONNECT:
      return deliver_connect(c, dgb, reason);
    case CPKT_SHUTDOWN:
    case CPKT_RESET: {
      // Both deliver_shutdown and deliver_reset may release `c`; the packet carries no payload, so
      // its buffer is returned either way.
      const bool used = type == CPKT_SHUTDOWN ? deliver_shutdown(c) : deliver_reset(c);
      if (!used) {
        *reason = PKT_DISCARD_WRONG_STATE;
        return deliver_result::dropped;
      }
      dgb_put(pool_, dgb);
      return deliver_result::taken;
    }
    case CPKT_MEASUREMENT:
      *reason = PKT_DISCARD_MEASUREMENT;
      return deliver_result::dropped;
    default:
      *reason = PKT_DISCARD_INVALID;
      return deliver_result::dropped;
  }
}

// Data is accepted while CONNECTED, and while CLOSING because only the local side has shut down. A
// full queue returns queue_full with the buffer untouched. recv later calls resume_delivery once
// the queue drops below recv_queue_max_pkts. dgb_dg_ptr is moved past the header, and recv
// advances it for partial reads.
deliver_result connection_table::deliver_data(connection& c, datagram_buffer* dgb,
                                              pkt_discard_reason* reason) {
  if (c.state != CONNECTED && c.state != CLOSING) {
    *reason = PKT_DISCARD_WRONG_STATE;
    return deliver_result::dropped;
  }
  const int payload = payload_of(dgb);
  if (payload <= 0) {
    *reason = PKT_DISCARD_INVALID;
    return deliver_result::dropped;
  }
  if (c.rq_len >= cfg_.recv_queue_max_pkts) {
    if (tracer_ != nullptr) {
      tracer_->line(TRC_FLOW_WINDOW | TRC_WINDOWS, "The %d<-%d receive queue is full at %d packets",
                    c.lclCid, c.rmtCid, c.rq_len);
    }
    return deliver_result::queue_full;
  }
  dgb->dgb_dg_ptr = dgb->dgb_dg + kCpktHeaderSize;
  dgb->dgb_next = nullptr;
  if (c.rq_tail != nullptr) {
    c.rq_tail->dgb_next = dgb;
  } else {
    c.rq_head = dgb;
  }
  c.rq_tail = dgb;
  c.rq_len += 1;
  // rq_bytes counts unread payload bytes only; recv lowers it and pending reports it.
  c.rq_bytes += payload;
  c.data_pkts_received += 1;
  c.bytes_received += payload;
  post(c, CNCT_EV_RECV);
  return deliver_result::taken;
}

// A listener turns the connect into a new connection. A connecting side treats it as the reply and
// records the peer's new id. Clearing EINPROGRESS makes connect_status return 0, and the send
// event wakes a writer waiting for the outcome.
deliver_result connection_table::deliver_connect(connection& c, datagram_buffer* dgb,
                                                 pkt_discard_reason* reason) {
  const uint8_t src = dgb->dgb_dg[kSrcOffset];
  if (c.state == LISTENING) {
    connect_to_listener(c, dgb);
    return deliver_result::taken;
  }
  if (c.state != CONNECTING) {
    *reason = PKT_DISCARD_WRONG_STATE;
    return deliver_result::dropped;
  }
  c.rmtCid = src;
  c.last_error = 0;
  set_state(c, CONNECTED);
  post(c, CNCT_EV_SEND);
  dgb_put(pool_, dgb);
  return deliver_result::taken;
}

// When the accept queue is at accept_queue_max or no slot is free, the datagram is reused to send
// a reset. Otherwise the new slot is CONNECTED at once and linked to the listener. The reply
// connect is sent from the new id, so the peer's source_ok accepts it. If that reply cannot be
// queued, the new slot is released, which also removes it from the accept queue. Every path
// consumes `dgb`.
void connection_table::connect_to_listener(connection& lst, datagram_buffer* dgb) {
  const uint8_t src = dgb->dgb_dg[kSrcOffset];
  const uint8_t lid = static_cast<uint8_t>(lst.lclCid);
  if (static_cast<int>(lst.accept_queue.size()) >= lst.accept_queue_max) {
    discard_taken(dgb, PKT_DISCARD_LISTEN_QUEUE_FULL);
    answer_with(dgb, CPKT_RESET, lid, src);
    return;
  }
  const int id = allocate_entry();
  if (id < 0) {
    discard_taken(dgb, PKT_DISCARD_NO_AVAILABLE_CONNECTIONS);
    answer_with(dgb, CPKT_RESET, lid, src);
    return;
  }
  connection& n = table_[id];
  n.type = CNCT_ACTIVE;
  n.rmtCid = src;
  n.listener = lst.lclCid;
  lst.accept_queue.push_back(id);
  set_state(n, CONNECTED);
  if (!answer_with(dgb, CPKT_CONNECT, static_cast<uint8_t>(id), src)) {
    release(id);  // the session no longer sends: nothing to accept
    return;
  }
  post(lst, CNCT_EV_RECV);
}

// CONNECTED goes to CLOSE_WAIT because the peer has stopped sending but the local side may still
// send. CLOSING goes to CLOSED because both sides are done, and the slot is freed now only if the
// application already destroyed it and the local shutdown has gone out; otherwise packet_sent
// frees it. A shutdown while connecting is a refusal. Other states return false, which gives a
// wrong-state discard.
bool connection_table::deliver_shutdown(connection& c) {
  switch (c.state) {
    case CONNECTED:
      set_state(c, CLOSE_WAIT);
      post(c, CNCT_EV_RECV | CNCT_EV_SEND);
      return true;
    case CLOSING:
      set_state(c, CLOSED);
      post(c, CNCT_EV_RECV | CNCT_EV_SEND);
      if (c.released_by_app && !c.shutdown_pending) {
        release(c.lclCid);
      }
      return true;
    case CONNECTING:
      c.last_error = ECONNREFUSED;
      set_state(c, CLOSE_WAIT);
      post(c, CNCT_EV_SEND);
      return true;
    default:
      return false;
  }
}

// A CONNECTED connection still in an accept queue is freed silently because no application holds
// it yet. Otherwise a reset records ECONNRESET and moves to CLOSE_WAIT. CLOSING is freed at once,
// so later calls on that cid get -EINVAL. While connecting, a reset is a refusal and goes straight
// to CLOSED.
bool connection_table::deliver_reset(connection& c) {
  switch (c.state) {
    case CONNECTED:
      if (c.listener >= 0) {
        release(c.lclCid);
        return true;
      }
      c.last_error = ECONNRESET;
      set_state(c, CLOSE_WAIT);
      post(c, CNCT_EV_RECV | CNCT_EV_SEND);
      return true;
    case CLOSING:
      release(c.lclCid);
      return true;
    case CONNECTING:
      c.last_error = ECONNREFUSED;
      set_state(c, CLOSED);
      post(c, CNCT_EV_SEND);
      return true;
    default:
      return false;
  }
}

// The connection comes from dgb_dg_cid. Data packets update the send counters. The first shutdown
// sent while one is pending clears the flag, which turns shutdown_sent true, and posts the
// shutdown event. The slot is freed when destroy asked for it from CLOSE_WAIT, or when the
// application released it and the peer's shutdown already arrived. A shutdown with nothing pending
// is ignored.
void connection_table::packet_sent(const datagram_buffer* dgb) {
  const int cid = dgb->dgb_dg_cid;
  if (cid < 0 || cid >= table_size_ || table_[cid].state == IDLE) {
    return;
  }
  connection& c = table_[cid];
  const uint8_t type = dgb->dgb_dg[kTypeOffset];
  if (type == CPKT_DATA) {
    c.data_pkts_sent += 1;
    c.bytes_sent += payload_of(dgb);
  } else if (type == CPKT_SHUTDOWN && c.shutdown_pending) {
    c.shutdown_pending = false;
    post(c, CNCT_EV_SHUT);
    if (c.destroy_when_sent || (c.released_by_app && c.state == CLOSED)) {
      release(cid);
    }
  }
}

// Wakes writers in the same states send_begin accepts, CONNECTED and CLOSE_WAIT, so a blocked send
// retries.
void connection_table::send_room() {
  for (int i = 0; i < table_size_; ++i) {
    connection& c = table_[i];
    if (c.type == CNCT_ACTIVE && (c.state == CONNECTED || c.state == CLOSE_WAIT)) {
      post(c, CNCT_EV_SEND);
    }
  }
}

// Posts a receive event to every active connection from CONNECTED through CLOSED.
void connection_table::ack_built() {
  for (int i = 0; i < table_size_; ++i) {
    connection& c = table_[i];
    if (c.type == CNCT_ACTIVE && c.state >= CONNECTED && c.state <= CLOSED) {
      post(c, CNCT_EV_RECV);
    }
  }
}

// Blocked calls cannot tell which event matters after a session change, so every event is marked
// on every slot in use and all waiters are woken to recheck.
void connection_table::session_state_changed(udp_session_state state, int error) {
  (void)state;  // the core traces its state changes
  (void)error;
  for (int i = 0; i < table_size_; ++i) {
    if (table_[i].state != IDLE) {
      table_[i].posted |= kAllEvents;
    }
  }
  if (waiters_ != nullptr) {
    waiters_->post_all();
  }
}

// ---- calls -----------------------------------------------------------------------------------

int connection_table::create() {
  // A new connection starts active, blocking and INITIALIZING; -ENOMEM means every slot up to
  // max_connections is taken.
  if (const int r = session_check(); r != 0) {
    return r;
  }
  const int id = allocate_entry();
  if (id < 0) {
    return -ENOMEM;
  }
  connection& c = table_[id];
  c.type = CNCT_ACTIVE;
  c.mode = BLOCKING;
  set_state(c, INITIALIZING);
  return id;
}

// Only an INITIALIZING slot can listen. queueLength is clamped to 1..kMaxAcceptQueue (0 becomes
// 1). Reserving the full maximum means push_back in connect_to_listener does not reallocate for
// any clamped limit.
int connection_table::listen(int cid, int queueLength) {
  if (const int r = session_check(); r != 0) {
    return r;
  }
  connection* c = active_entry(cid);
  if (c == nullptr || c->state != INITIALIZING) {
    return -EINVAL;
  }
  c->type = CNCT_PASSIVE;
  c->accept_queue_max = std::clamp(queueLength, 1, kMaxAcceptQueue);
  c->accept_queue.reserve(kMaxAcceptQueue);
  set_state(*c, LISTENING);
  return 0;
}

// Takes queued connections first in, first out, and returns -EAGAIN when none is waiting. Clearing
// `listener` means a later reset no longer frees the connection silently, and release no longer
// searches the queue.
int connection_table::accept(int cid) {
  if (const int r = session_check(); r != 0) {
    return r;
  }
  connection* c = active_entry(cid);
  if (c == nullptr || c->state != LISTENING) {
    return -EINVAL;
  }
  if (c->accept_queue.empty()) {
    return -EAGAIN;
  }
  const int id = c->accept_queue.front();
  c->accept_queue.erase(c->accept_queue.begin());
  table_[id].listener = -1;
  return id;
}

// The connect is queued before any state change, so when queuing fails the slot stays INITIALIZING
// and may try again. rmtCid holds the server id only until the reply replaces it with the peer's
// new id. EINPROGRESS marks the wait that connect_status and readiness test.
int connection_table::connect_start(int cid, int serverCid) {
  if (const int r = session_check(); r != 0) {
    return r;
  }
  connection* c = active_entry(cid);
  if (c == nullptr || c->type != CNCT_ACTIVE || c->state != INITIALIZING || serverCid < 0 ||
      serverCid > kMaxPeerCid) {
    return -EINVAL;
  }
  if (const int r = queue_control(*c, CPKT_CONNECT, static_cast<uint8_t>(serverCid), nullptr);
      r != 0) {
    return r;
  }
  c->rmtCid = static_cast<uint16_t>(serverCid);
  c->last_error = EINPROGRESS;
  set_state(*c, CONNECTING);
  return 0;
}

// Returns 0 once connected with no error, and the session's error when the session has left
// SES_CONNECTING..SES_CONNECTED. It returns -EINPROGRESS while the reply is awaited. Any other
// outcome returns the recorded error, for example -ECONNREFUSED after a refusing shutdown left
// CLOSE_WAIT. A still-CONNECTING slot is moved to CLOSING first.
int connection_table::connect_status(int cid) {
  connection* c = active_entry(cid);
  if (c == nullptr) {
    return -EINVAL;
  }
  if (c->state >= CONNECTED && c->last_error == 0) {
    return 0;
  }
  if (core_ == nullptr || core_->state() > SES_CONNECTED || core_->state() < SES_CONNECTING) {
    return -session_error(ECONNABORTED);
  }
  if (c->state == CONNECTING && c->last_error == EINPROGRESS) {
    return -EINPROGRESS;
  }
  const int err = c->last_error != 0 ? c->last_error : ECONNABORTED;
  if (c->state == CONNECTING) {
    set_state(*c, CLOSING);
  }
  return -err;
}

// Records `err` for a connect that is still waiting and leaves CONNECTING, so the next
// connect_status returns -err.
void connection_table::connect_give_up(int cid, int err) {
  connection* c = active_entry(cid);
  if (c != nullptr && c->state == CONNECTING) {
    c->last_error = err;
    set_state(*c, CLOSING);
  }
}

// Appends into the last queued datagram when it is a data packet of this connection with room
// below header plus payload size, which saves datagrams. For example, with payload 1000 and a
// 608-byte tail, room is 400, so a 1500-byte send puts 400 bytes here.
int connection_table::fill_tail(connection& c, const uint8_t* data, int length) {
  datagram_buffer* t = core_->send_queue_tail();
  if (t == nullptr || t->dgb_dg_cid != c.lclCid || t->dgb_dg[kTypeOffset] != CPKT_DATA) {
    return 0;
  }
  const int room = static_cast<int>(kCpktHeaderSize) + core_->payload_size() - t->dgb_dg_len;
  if (room <= 0) {
    return 0;
  }
  const int n = std::min(room, length);
  memcpy(t->dgb_dg + t->dgb_dg_len, data, static_cast<size_t>(n));
  t->dgb_dg_len = static_cast<int16_t>(t->dgb_dg_len + n);
  return n;
}

// The first of three phases: it reserves buffers but copies nothing beyond the tail fill. The
// datagrams wanted are the remaining bytes divided by payload, rounded up. For example, 2100 bytes
// at 1000 per datagram need 3. That count is limited by free send queue slots and by what the pool
// yields. If only 2 buffers come, `bytes` is 2000 and the send is partial. The cid, generation and
// peer are captured for send_fill and send_commit.
int connection_table::send_begin(int cid, const void* data, int length, send_batch* batch) {
  *batch = send_batch{};
  if (const int r = session_check(); r != 0) {
    return r == -ENETDOWN ? -session_error(ECONNABORTED) : r;
  }
  connection* c = active_entry(cid);
  if (c == nullptr || length < 0) {
    return -EINVAL;
  }
  if (c->state == CONNECTING) {
    return c->last_error == EINPROGRESS ? -EAGAIN : -c->last_error;
  }
  if (c->state != CONNECTED && c->state != CLOSE_WAIT) {
    return -EINVAL;
  }
  if (length == 0) {
    return 0;
  }
  if (core_->state() != SES_CONNECTED) {
    return -EAGAIN;  // the session's set-up still runs
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  batch->cid = cid;
  batch->generation = c->generation;
  batch->peer = static_cast<uint8_t>(c->rmtCid);
  batch->payload = core_->payload_size();
  batch->tail_bytes = fill_tail(*c, bytes, length);
  const int remaining = length - batch->tail_bytes;
  const int wanted = (remaining + batch->payload - 1) / batch->payload;
  int room = std::min(wanted, core_->send_queue_cap() - core_->send_queue_count());
  datagram_buffer* chunk[kBatchChunk];
  while (room > 0) {
    const int got = dgb_get_batch(pool_, chunk, std::min(room, kBatchChunk));
    for (int i = 0; i < got; ++i) {
      if (batch->tail != nullptr) {
        batch->tail->dgb_next = chunk[i];
      } else {
        batch->head = chunk[i];
      }
      batch->tail = chunk[i];
    }
    batch->count += got;
    room -= got;
    if (got == 0) {
      break;
    }
  }
  batch->bytes = std::min(remaining, batch->count * static_cast<int>(batch->payload));
  if (batch->tail_bytes == 0 && batch->count == 0) {
    // Nothing was accepted; a send whose bytes all went into the tail returns 0 here and reports
    // them through send_commit.
    return -EAGAIN;
  }
  return 0;
}

// `data` must be the same pointer given to send_begin; copying resumes after the bytes fill_tail
// took. Each reserved buffer gets a data header and up to `payload` bytes, and only the last may
// be short.
void connection_table::send_fill(send_batch* batch, const void* data) {
  const auto* src = static_cast<const uint8_t*>(data) + batch->tail_bytes;
  int left = batch->bytes;
  connection_pkt hdr;
  hdr.type = CPKT_DATA;
  hdr.src_id = static_cast<uint8_t>(batch->cid);
  hdr.tgt_id = batch->peer;
  for (datagram_buffer* d = batch->head; d != nullptr; d = d->dgb_next) {
    const int n = std::min(left, static_cast<int>(batch->payload));
    encode_cpkt_header(hdr, std::span<uint8_t>(d->dgb_dg, kCpktHeaderSize));
    memcpy(d->dgb_dg + kCpktHeaderSize, src, static_cast<size_t>(n));
    d->dgb_dg_len = static_cast<int16_t>(kCpktHeaderSize + static_cast<size_t>(n));
    d->dgb_dg_cid = static_cast<int16_t>(batch->cid);
    d->dgb_dg_ptr = d->dgb_dg;
    src += n;
    left -= n;
  }
}

// Rechecks that the slot still holds the same generation in a sendable state and that the session
// is connected, since the connection may have been released after send_begin. On failure the
// buffers go back to the pool, but tail bytes already appended still count as sent. Success
// returns the accepted total, which may be below the requested length.
int connection_table::send_commit(send_batch* batch) {
  if (batch->count == 0) {
    return batch->tail_bytes;
  }
  const connection* c = batch->cid >= 0 && batch->cid < table_size_ ? &table_[batch->cid] : nullptr;
  const bool same = c != nullptr && c->generation == batch->generation &&
                    (c->state == CONNECTED || c->state == CLOSE_WAIT);
  if (!same || core_->state() != SES_CONNECTED ||
      !core_->enqueue(batch->head, batch->tail, batch->count, io_.now_us())) {
    dgb_put_chain(pool_, batch->head);
    batch->head = batch->tail = nullptr;
    batch->count = 0;
    return batch->tail_bytes > 0 ? batch->tail_bytes : -session_error(ECONNABORTED);
  }
  io_.wake();
  return batch->tail_bytes + batch->bytes;
}

// Runs the three send phases in one call; a zero length returns send_begin's result without
// touching buffers.
int connection_table::send(int cid, const void* data, int length) {
  send_batch batch;
  const int r = send_begin(cid, data, length, &batch);
  if (r != 0 || length == 0) {
    return r;
  }
  send_fill(&batch, data);
  return send_commit(&batch);
}

// Also allowed in SES_CLOSE_WAIT so queued data can be read while the session ends. CLOSING and
// CLOSED stay readable only while the application still holds the slot. Reads cross datagram
// boundaries. For example, a 1500-byte read over two 1000-byte datagrams frees the first and
// leaves the second's pointer 500 bytes in. Emptied buffers are returned together, and a stalled
// delivery resumes once the queue is below its limit.
int connection_table::recv(int cid, void* buffer, int length) {
  const udp_session_state st = core_ != nullptr ? core_->state() : SES_IDLE;
  if (!((st >= SES_CONNECTING && st <= SES_CONNECTED) || st == SES_CLOSE_WAIT)) {
    return -session_error(ECONNABORTED);
  }
  connection* c = active_entry(cid);
  const bool readable_state = c != nullptr && c->type == CNCT_ACTIVE &&
                              (c->state == CONNECTED || c->state == CLOSE_WAIT ||
                               ((c->state == CLOSING || c->state == CLOSED) &&
                                !c->destroy_when_sent && !c->released_by_app));
  if (!readable_state || length < 0) {
    return -EINVAL;
  }
  if (length == 0) {
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  int copied = 0;
  datagram_buffer* emptied = nullptr;
  while (copied < length && c->rq_head != nullptr) {
    datagram_buffer* d = c->rq_head;
    const int avail = static_cast<int>(d->dgb_dg + d->dgb_dg_len - d->dgb_dg_ptr);
    const int n = std::min(avail, length - copied);
    memcpy(out + copied, d->dgb_dg_ptr, static_cast<size_t>(n));
    d->dgb_dg_ptr += n;
    copied += n;
    c->rq_bytes -= n;
    if (n == avail) {
      c->rq_head = d->dgb_next;
      if (c->rq_head == nullptr) {
        c->rq_tail = nullptr;
      }
      c->rq_len -= 1;
      d->dgb_next = emptied;
      emptied = d;
    }
  }
  if (emptied != nullptr) {
    dgb_put_chain(pool_, emptied);
    if (core_->delivery_stalled() && c->rq_len < cfg_.recv_queue_max_pkts) {
      core_->resume_delivery(io_.now_us());
      io_.wake();
    }
  }
  if (copied > 0) {
    return copied;
  }
  if (c->state == CLOSE_WAIT || c->state == CLOSED) {
    return c->last_error != 0 ? -c->last_error : 0;  // 0 only after the peer's shutdown
  }
  if (st == SES_CLOSE_WAIT) {
    return -session_error(ECONNABORTED);
  }
  return -EAGAIN;
}

// Writable only while the session is connected, the send queue is under half its capacity (for
// example 49 of 100, not 50), and a buffer can be had.
bool connection_table::writable() const {
  if (core_->state() != SES_CONNECTED || core_->send_queue_count() >= core_->send_queue_cap() / 2) {
    return false;
  }
  datagram_buffer* probe = dgb_get(pool_);  // makes a new block when the free list is empty
  if (probe == nullptr) {
    return false;
  }
  dgb_put(pool_, probe);
  return true;
}

// A session past SES_CONNECTED marks both directions ready so calls return at once. A connecting
// slot is writable once the outcome is known. CLOSE_WAIT is always readable because recv then
// returns data, the end or the error. CLOSED is ready both ways.
bool connection_table::readiness(const connection& c, bool* rd, bool* wr) const {
  *rd = *wr = false;
  if (core_->state() > SES_CONNECTED) {
    *rd = *wr = true;  // the session is ending: every call gives its end or error now
    return true;
  }
  switch (c.state) {
    case LISTENING:
      *rd = !c.accept_queue.empty();
      break;
    case CONNECTING:
      *wr = c.last_error != EINPROGRESS;
      break;
    case CONNECTED:
      *rd = c.rq_len > 0;
      *wr = writable();
      break;
    case CLOSING:
      *rd = c.rq_len > 0;
      break;
    case CLOSE_WAIT:
      *rd = true;
      *wr = writable();
      break;
    case CLOSED:
      *rd = *wr = true;
      break;
    default:
      break;
  }
  return *rd || *wr;
}

// Does not block: it reports current readiness only. An id asked for in either set that is not in
// use gives -EBADF, possibly after earlier ids were marked. Each id counts once, even when ready
// both ways.
int connection_table::select(const cnct_set* rd, const cnct_set* wr, cnct_set* rdReady,
                             cnct_set* wrReady) {
  CNCT_ZERO(rdReady);
  CNCT_ZERO(wrReady);
  if (core_ == nullptr || core_->state() == SES_IDLE) {
    return -session_error(ENETDOWN);
  }
  if (core_->state() == SES_TERMINATING) {
    return -session_error(ECONNABORTED);
  }
  int ready = 0;
  for (int id = 0; id < kMaxConnectionIds; ++id) {
    const bool wantRd = rd != nullptr && CNCT_ISSET(id, rd);
    const bool wantWr = wr != nullptr && CNCT_ISSET(id, wr);
    if (!wantRd && !wantWr) {
      continue;
    }
    const connection* c = get(id);
    if (c == nullptr) {
      return -EBADF;
    }
    bool r = false;
    bool w = false;
    readiness(*c, &r, &w);
    if (wantRd && r) {
      CNCT_SET(id, rdReady);
    }
    if (wantWr && w) {
      CNCT_SET(id, wrReady);
    }
    ready += (wantRd && r) || (wantWr && w) ? 1 : 0;
  }
  return ready;
}

// `cid` must be a valid index; it is not checked. Open connections queue a shutdown to rmtCid, and
// a queuing failure returns the error with the state unchanged. From CLOSE_WAIT both directions
// are finished, so the state becomes CLOSED. From CONNECTING or CONNECTED it becomes CLOSING. The
// `destroying` flag is stored so packet_sent or deliver_shutdown frees the slot later. Already
// closing slots are freed at once when destroying.
int connection_table::half_close(int cid, bool destroying) {
  connection& c = table_[cid];
  switch (c.state) {
    case CONNECTING:
    case CONNECTED:
    case CLOSE_WAIT: {
      const int r = queue_control(c, CPKT_SHUTDOWN, static_cast<uint8_t>(c.rmtCid), nullptr);
      if (r != 0) {
        return r;
      }
      c.shutdown_pending = true;
      if (c.state == CLOSE_WAIT) {
        c.destroy_when_sent = destroying;
        set_state(c, CLOSED);
      } else {
        c.released_by_app = destroying;
        set_state(c, CLOSING);
      }
      return 0;
    }
    case CLOSING:
    case CLOSED:
      if (destroying) {
        release(cid);
      }
      return 0;
    default:  // INITIALIZING, LISTENING
      if (destroying) {
        release(cid);
      } else {
        set_state(c, CLOSED);
      }
      return 0;
  }
}

// An application half close: only an active connection in CONNECTED or CLOSE_WAIT may shut down,
// and a CLOSE_WAIT caused by a reset reports its recorded error instead.
int connection_table::shutdown_start(int cid) {
  if (const int r = session_check(); r != 0) {
    return r == -ENETDOWN ? -session_error(ECONNABORTED) : r;
  }
  connection* c = active_entry(cid);
  if (c == nullptr || c->type != CNCT_ACTIVE) {
    return -EINVAL;
  }
  if (c->state == CLOSE_WAIT && c->last_error != 0) {
    return -c->last_error;
  }
  if (c->state != CONNECTED && c->state != CLOSE_WAIT) {
    return -EINVAL;
  }
  return half_close(cid, false);
}

// True once packet_sent has seen the shutdown go out, or when the slot is no longer in use.
bool connection_table::shutdown_sent(int cid) const {
  const connection* c = get(cid);
  return c == nullptr || !c->shutdown_pending;
}

// Returns 0 for any cid in use. A running session gets a graceful shutdown; when the session is
// not running or the shutdown cannot be queued, the slot is released immediately.
int connection_table::destroy(int cid) {
  if (active_entry(cid) == nullptr) {
    return -EINVAL;
  }
  const udp_session_state st = core_ != nullptr ? core_->state() : SES_IDLE;
  if (st < SES_CONNECTING || st > SES_CONNECTED || half_close(cid, true) != 0) {
    if (table_[cid].state != IDLE) {
      release(cid);
    }
  }
  return 0;
}

// Only stores the mode, and only in states INITIALIZING through CLOSE_WAIT, so a CLOSED slot is
// rejected.
int connection_table::set_mode(int cid, int mode) {
  connection* c = active_entry(cid);
  if (c == nullptr || c->state < INITIALIZING || c->state > CLOSE_WAIT ||
      (mode != BLOCKING && mode != NONBLOCKING)) {
    return -EINVAL;
  }
  c->mode = static_cast<uint8_t>(mode);
  return 0;
}

// A listener always reports 0; active connections report last_error, including EINPROGRESS while
// connecting.
int connection_table::error_status(int cid, int* errNo) const {
  const connection* c = get(cid);
  if (c == nullptr || errNo == nullptr) {
    return -EINVAL;
  }
  *errNo = c->type == CNCT_PASSIVE ? 0 : c->last_error;
  return 0;
}

// Unread payload bytes, capped at INT32_MAX to fit the int result; listeners and connections not
// yet CONNECTED give -EINVAL.
int connection_table::pending(int cid) const {
  const connection* c = get(cid);
  if (c == nullptr || c->type != CNCT_ACTIVE || c->state < CONNECTED) {
    return -EINVAL;
  }
  return static_cast<int>(std::min<int64_t>(c->rq_bytes, INT32_MAX));
}

}  // namespace udptrans
