#pragma once
// The engine of one "mxwan" session without threads: everything a session does between two
// waits of its UDP thread. It owns the handshake, both windows, the round-trip estimator, the
// send-rate control and the path MTU phase of the session, reads and writes datagrams through a
// udp_io backend, and hands in-order connection packets to a delegate (the connection layer).
//
// Driving it: received datagrams are given to `on_datagram` (the backend's receive entry; it
// only links the buffer to the inbound list), then `run(now)` processes them, fires what is
// due (handshake repeats, acknowledgements, NAKs, the send loop, path MTU, closing) and returns
// the time it wants to run next. The UDP thread does this under the session lock and waits on
// the backend (lock released) until that time; tests step it in virtual time over the
// in-process link (tests/support/udp_link_shim.hpp) with no thread at all.
//
// Threads: none of its own. Every member is called with the owner's lock held, except
// `on_datagram`, which the backend calls on the thread that runs the waits; that thread is the
// only one that calls `run`, and it passes the inbound list over under the lock.
//
// Buffers: every datagram buffer comes from the pool given at creation. Connection packets to
// send are queued by the delegate's callers (`enqueue`) with their 8-byte header filled except
// the sequence; the core numbers them, keeps them in the send window until acknowledged and
// then returns them to the pool. Received connection packets stay in the receive window until
// the delegate takes them.
#include <array>
#include <cstdint>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_handshake.hpp"
#include "transport/udptrans_io.hpp"
#include "transport/udptrans_pmtu.hpp"
#include "transport/udptrans_pool.hpp"
#include "transport/udptrans_rate.hpp"
#include "transport/udptrans_recv_window.hpp"
#include "transport/udptrans_rtt.hpp"
#include "transport/udptrans_send_window.hpp"

namespace udptrans {

// Timings and sizes of a session. Defaults are the protocol's; tests shorten the timings.
struct session_settings {
  handshake_settings handshake;  // ports, host name, tag, negotiation, random source, retries
  udp_rate_settings rate;        // aggressiveness, ceiling and floor, loss tolerance, tickle
  udp_pmtu_settings pmtu;
  recv_window_settings recv;
  send_window_settings send;
  uint64_t ack_interval_us = 10000;         // while packets arrive
  uint64_t idle_ack_interval_us = 3000000;  // when nothing arrived since the last ACK
  uint64_t burst_quantum_us = 1000;         // 0: one packet per turn of the send loop
  uint32_t send_queue_max_pkts = 17156;     // 35 MB / 2040
  uint64_t report_interval_us = 1000000;
  uint64_t shutdown_extra_us = 20000;       // shutdown repeat = receiver round trip + this
  uint64_t stalled_probe_min_us = 1000000;  // probe of a peer that reported itself stalled
  bool no_drain_on_close = false;
  // A keepalive is answered only when none was sent within this time: two ends that both answer
  // keepalives would otherwise bounce one between them for ever.
  uint64_t keepalive_answer_gap_us = 1000000;
  // Optional trace of key lines (state changes, discards, aborts, rate control); called
  // synchronously under the owner's lock with one finished line.
  void (*trace)(void* ctx, const char* line) = nullptr;
  void* trace_ctx = nullptr;
};

// What the delegate made of an in-order connection packet.
enum class deliver_result : uint8_t {
  taken,       // the delegate owns the buffer now
  dropped,     // not used (the core traces the reason and returns the buffer to the pool)
  queue_full,  // the target's receive queue is at its cap: the packet stays, delivery stops
};

// The connection layer as the core sees it. Every call comes from `run`, under the lock.
class session_delegate {
 public:
  virtual ~session_delegate() = default;
  // The next in-order connection packet (header at dgb_dg, dgb_dg_len bytes, the source
  // already checked). On `dropped`, `*reason` says why.
  virtual deliver_result deliver(datagram_buffer* dgb, pkt_discard_reason* reason) = 0;
  // A queued connection packet went out for the first time (shutdown events, destroy when
  // sent, per-connection counters). The buffer stays the core's.
  virtual void packet_sent(const datagram_buffer* dgb) = 0;
  // The send queue fell below half its cap: connections waiting to send may go on.
  virtual void send_room() = 0;
  // An acknowledgement was built: receive events of connections CONNECTED..CLOSED.
  virtual void ack_built() = 0;
  // The session entered `state` (connected, close wait, terminating...) with `error`
  // (0 when none): waiters of the session and of every connection are woken.
  virtual void session_state_changed(udp_session_state state, int error) = 0;
};

// Counters of a session (udptrans_stats and more).
struct session_counters {
  int64_t pkts_sent = 0, pkts_resent = 0, pkts_acked = 0, pkts_received = 0;
  int64_t pkts_rejected_dup = 0, pkts_rejected_left = 0, pkts_rejected_right = 0;
  int64_t bytes_sent = 0, bytes_resent = 0, bytes_acked = 0, bytes_received = 0;
  int64_t send_window_filled_count = 0;
  int64_t transport_sent[9] = {};                       // by type - TPKT_CONNECT
  int64_t transport_received[9] = {};                   // by type - TPKT_CONNECT
  int64_t discarded[PKT_DISCARD_MEASUREMENT + 1] = {};  // by reason
  int64_t socket_full = 0;
  int64_t stalled_probes = 0;
  int64_t acks_sent = 0, naks_sent = 0;  // connection-level acknowledgements (not the handshake's)
};

class session_core {
 public:
  session_core(const session_settings& settings, udp_io io, datagram_pool* pool,
               session_delegate* delegate);
  ~session_core();  // returns every buffer it holds to the pool
  session_core(const session_core&) = delete;
  session_core& operator=(const session_core&) = delete;

  // The receive entry to install on the backend (ctx = this).
  udp_receiver receiver();
  static bool on_datagram(void* ctx, datagram_buffer* dgb);

  // Set-up. Only in SES_IDLE (else EISCONN). The outcome shows in state() / last_error().
  int start_connect(uint64_t now, const udp_endpoint& remote, const char* target_host);
  int start_accept(uint64_t now);
  // Processes the inbound list, fires what is due at `now`, sends; returns the next time it
  // wants to run (kNoTimer: only input or a wake-up).
  uint64_t run(uint64_t now);

  // Closing: the steps of a disconnect with `attempts` shutdown sends (1..10). Returns 0 when
  // the close began (or finished at once), else the error (ENOTCONN in SES_IDLE, EINVAL).
  int disconnect(uint64_t now, int attempts);
  // Fatal end: SES_TERMINATING with `error`; the delegate is told.
  void abort(int error);
  // Ends a set-up in progress (any connection-phase state) with ETIMEDOUT.
  void abort_connect();

  // Sending (the delegate's callers). Packets are linked through dgb_next, `count` of them.
  // Returns false (nothing taken) when the session does not send any more.
  bool enqueue(datagram_buffer* head, datagram_buffer* tail, int count, uint64_t now);
  // The last queued packet, still unsent (nullptr when the queue is empty): the only one that
  // may be filled up further, under the lock.
  datagram_buffer* send_queue_tail() { return sendq_tail_; }
  int send_queue_count() const { return sendq_count_; }
  int send_queue_cap() const { return static_cast<int>(cfg_.send_queue_max_pkts); }
  // The delegate freed room in a receive queue that had stopped delivery: deliver again soon.
  void resume_delivery(uint64_t now);
  bool delivery_stalled() const { return recv_stalled_; }

  // Settings that may change while connected (udptrans_cntrl).
  void set_max_bandwidth(int64_t bytes_per_second);
  void set_min_bandwidth(int64_t bytes_per_second);
  void set_aggressiveness(int level);
  void set_no_drain(bool on) { cfg_.no_drain_on_close = on; }
  void set_burst_quantum(uint64_t us) { cfg_.burst_quantum_us = us; }

  udp_session_state state() const { return state_; }
  int last_error() const { return error_; }
  uint16_t payload_size() const { return payload_; }
  datagram_pool* pool() const { return pool_; }
  const session_counters& counters() const { return counters_; }
  const udp_endpoint& remote() const { return hs_.remote(); }
  const udp_rate_state& rate() const { return *rate_; }
  const udp_rtt_state& rtt() const { return rtt_; }
  int64_t receiver_round_trip_us() const { return receiver_rtt_; }
  const send_window& sender_window() const { return send_; }
  const recv_window& receiver_window() const { return recv_; }
  // True while received datagrams wait for `run` (the owner runs it at once).
  bool has_inbound() const { return inbound_head_ != nullptr; }
  // Shutdown sends left in SES_CLOSING.
  int shutdown_attempts_left() const { return close_attempts_left_; }

 private:
  // One datagram of the send burst being assembled.
  struct burst_item {
    datagram_buffer* dgb = nullptr;
    uint32_t seq = 0;
    // The pacing interval of the capture interval the packet was sent in (a burst may cross
    // into the next one, whose interval can be far longer, as after a measurement burst).
    uint64_t pace_us = 0;
  };
  static constexpr int kMaxBurst = 1024;
  // Buffers returned to the pool under one pool lock (acknowledged packets, discarded
  // arrivals): never one lock per packet.
  static constexpr int kReleaseBatch = 256;

  // udptrans_session_core.cpp: set-up, dispatch, lifecycle
  bool process_datagram(uint64_t now, datagram_buffer* dgb);
  bool dispatch(uint64_t now, datagram_buffer* dgb, const decoded_packet& pkt,
                const udp_endpoint& src);
  void apply_handshake(uint64_t now, const hs_output& out);
  void on_established(uint64_t now);
  void enter_connected(uint64_t now);
  void set_state(udp_session_state s);
  void discard(int reason, uint8_t type);
  void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void reset_session();
  void release_all();
  void set_route(const udp_endpoint& ep, const dgb_pktinfo* local);
  bool send_transport(const uint8_t* data, size_t len);
  bool send_transport_to(const udp_endpoint& to, const uint8_t* data, size_t len);
  void send_type_only(transport_type type);
  void on_shutdown_pkt(uint64_t now);
  void on_reset_pkt(uint64_t now);
  void on_keepalive_pkt(uint64_t now);
  uint64_t next_time(uint64_t now) const;
  bool setup_state() const;
  bool ack_state() const;
  bool sending_state() const;
  // udptrans_session_core_pmtu.cpp
  void start_pmtu(uint64_t now);
  void on_pmtu_pkt(uint64_t now, const transport_pmtu& pkt);
  void pmtu_timers(uint64_t now);
  void send_pmtu_packet(const udp_pmtu_packet& p, bool* refused);
  void pmtu_server_send_probes(uint64_t now);
  void pmtu_server_complete(uint64_t now);
  bool pmtu_client_result(uint64_t now, const transport_ack& ack);
  void finish_pmtu(uint64_t now);
  // udptrans_session_core_recv.cpp: receiving side
  bool on_cpkt(uint64_t now, datagram_buffer* dgb, const connection_pkt& pkt);
  void deliver_in_order();
  void ack_timer(uint64_t now);
  void send_ack(uint64_t now, int64_t bandwidth);
  void send_nak(uint64_t now);
  void on_ack2_pkt(uint64_t now, const transport_ack2& pkt);
  void sync_recv_window();
  // udptrans_session_core_send.cpp: sending side and closing
  void on_ack_pkt(uint64_t now, const transport_ack& ack, const udp_endpoint& src);
  void process_ack(uint64_t now, const transport_ack& ack);
  void on_nak_pkt(uint64_t now, const transport_nak& nak);
  void send_loop(uint64_t now);
  void note_send_blocked();
  bool add_resend(uint64_t now, burst_item* item, bool counted);
  bool take_new_packet(uint64_t now, burst_item* item);
  void overdue_resend(uint64_t now, int* n);
  void flush_burst(uint64_t now, int n);
  int burst_size() const;
  uint64_t overdue_delay() const;
  udp_rate_send_view send_view() const;
  bool held_in_window(uint32_t seq) const;
  bool send_work_ready() const;
  void close_steps(uint64_t now);
  static void release_acked(void* ctx, void* pkt);
  static void release_buffer(void* ctx, void* pkt);
  void release_later(datagram_buffer* dgb);  // into releasing_, flushed when it is full
  void release_flush();                      // releasing_ back to the pool

  // implementation state: see udptrans_session_core.cpp
  session_settings cfg_;
  udp_io io_;
  datagram_pool* pool_;
  session_delegate* delegate_;
  handshake hs_;
  recv_window recv_;
  send_window send_;
  udp_rtt_state rtt_{};
  udp_rate_state* rate_ = nullptr;  // large (about 90 KB): allocated once per session
  udp_pmtu_server pmtu_server_{};
  udp_pmtu_client pmtu_client_{};
  udp_session_state state_ = SES_IDLE;
  int error_ = 0;
  uint16_t payload_ = 1024;
  int64_t receiver_rtt_ = 20000;
  bool recv_stalled_ = false;
  datagram_buffer* inbound_head_ = nullptr;
  datagram_buffer* inbound_tail_ = nullptr;
  datagram_buffer* sendq_head_ = nullptr;
  datagram_buffer* sendq_tail_ = nullptr;
  int sendq_count_ = 0;
  session_counters counters_;

  udp_route route_{};
  udp_endpoint route_ep_{};
  const datagram_buffer* current_dgb_ = nullptr;  // the datagram being dispatched
  uint8_t version_ = kProtocolVersion;
  pmtu_role pmtu_role_ = pmtu_role::none;
  bool windows_ready_ = false;
  uint64_t hs_timer_ = kNoTimer;
  // receiving side
  uint64_t ack_interval_us_ = 10000;
  uint64_t next_ack_time_ = kNoTimer;
  uint16_t ack_seq_next_ = 0;
  uint16_t last_ack_sent_seq_ = 0;
  bool ack_answered_ = true;
  bool ack_now_ = false;
  bool arrived_since_ack_ = false;
  bool any_ack_sent_ = false;
  uint32_t last_ack_cum_ = 0, last_ack_window_ = 0;
  uint8_t last_ack_flags_ = 0;
  uint32_t pkts_since_ack_ = 0, pkts_in_last_ack_interval_ = 0;
  // sending side
  bool have_last_ack_recvd_ = false;
  uint16_t last_ack_recvd_ = 0;
  bool remote_recv_stalled_ = false;
  bool send_stalled_ = false;
  bool send_idle_ = true;
  uint64_t pace_at_ = 0;              // the next paced send slot
  uint64_t blocked_until_ = 0;        // socket full: no send before this
  uint64_t next_ack_exp_ = kNoTimer;  // acknowledgement overdue: resend the newest packet
  uint64_t stalled_probe_at_ = 0;
  uint64_t report_next_ = 0;
  int64_t report_pkts_ = 0;
  std::array<burst_item, kMaxBurst> blocked_{};
  int blocked_count_ = 0;
  std::array<burst_item, kMaxBurst> burst_{};
  std::array<udp_datagram_ref, kMaxBurst> burst_refs_{};
  std::array<uint32_t, kMaxNakEntries> nak_entries_{};
  std::array<datagram_buffer*, kReleaseBatch> releasing_{};
  int releasing_count_ = 0;
  bool keepalive_sent_ = false;
  uint64_t keepalive_sent_at_ = 0;
  // closing
  int close_attempts_left_ = 0;
  uint64_t close_next_ = kNoTimer;
};

}  // namespace udptrans
