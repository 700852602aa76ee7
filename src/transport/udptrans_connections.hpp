#pragma once
// The connections of a UDP transport session: the connection table, the rules that in-order
// connection packets apply to it (the session_core's delegate), and the steps of the
// socket-like calls (create, listen, accept, connect, send, recv, select, shutdown, destroy)
// without any waiting. The threaded API (udptrans_session.cpp) turns a step that answers
// "would wait" into a wait on the connection's events; tests drive the steps directly over two
// cores in virtual time.
//
// Steps return a value >= 0 on success and a negative errno on failure; -EAGAIN means "nothing
// possible now" (a blocking caller waits for the matching event and tries again).
//
// Rules beyond the plain table of packet effects, all deliberate:
//   - a packet whose target id is outside the table is discarded ("Invalid target connection
//     ID"); a packet from another connection than the one a connection is paired with is
//     discarded ("Invalid source connection ID"), except a connect answering a connect;
//   - the reply to a peer's connect (and every reset sent back) is written into the buffer
//     that carried the connect, so a reply never lacks a buffer and a connect is never
//     consumed without an answer;
//   - recv gives 0 (end of stream) only for a connection the peer shut down; a connection
//     reset by the peer, or one whose session failed or left its working states, gives the
//     error (the session's error, else ECONNABORTED);
//   - a recv that lowers a receive queue while the session's delivery is stalled on a full
//     queue asks the core to deliver again and wakes the session's thread;
//   - the tail packet of the session send queue is filled up only here, under the lock, while
//     it is still queued; new packets are filled by the caller between `send_begin` and
//     `send_commit` (lock released) and are queued only if the connection is still the same;
//   - a session state change marks every event of every connection posted and wakes every
//     waiter, so readers, writers and selects see the end at once; once the session has left
//     SES_CONNECTED every connection is reported readable and writable by select.
//
// Threads: every member is called with the session lock held (the core's delegate calls come
// from core.run on the session's thread, under the same lock). Nothing here waits.
// Ownership: buffers in receive queues are the table's and go back to the core's pool.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "transport/udptrans_session.hpp"
#include "transport/udptrans_session_core.hpp"
#include "transport/udptrans_trace.hpp"

namespace udptrans {

// Events of a connection (also the kinds of wait).
enum cnct_event : uint8_t {
  CNCT_EV_RECV = 1,
  CNCT_EV_SEND = 2,
  CNCT_EV_SHUT = 4,
};

// Who waits for connection events (the threaded session). Called under the lock.
class cnct_waiters {
 public:
  virtual ~cnct_waiters() = default;
  // Wakes every waiter not yet woken whose set for `ev` holds `cid`; true when one was woken.
  virtual bool post(int cid, cnct_event ev) = 0;
  // Wakes every waiter (a session state change).
  virtual void post_all() = 0;
};

inline constexpr int kMaxConnectionIds = 256;  // ids travel in one byte
inline constexpr int kMaxAcceptQueue = 16;
inline constexpr uint16_t kNoPeerCid = 0xFFFF;
inline constexpr int kMaxPeerCid = 255;

enum connection_type : uint8_t { CNCT_ACTIVE = 0, CNCT_PASSIVE = 1 };

// One entry of the table.
struct connection {
  connection_type type = CNCT_ACTIVE;
  uint16_t lclCid = 0;
  uint16_t rmtCid = kNoPeerCid;
  uint8_t state = IDLE;
  uint8_t mode = BLOCKING;
  uint8_t posted = 0;              // cnct_event bits posted while nobody waited
  uint32_t generation = 0;         // grows with every allocation of the entry
  bool destroy_when_sent = false;  // free once its shutdown packet went out
  bool released_by_app = false;    // destroyed by the application while the close runs
  bool shutdown_pending = false;   // a shutdown packet is queued and not yet sent
  int last_error = 0;
  // active
  int listener = -1;  // the listener whose accept queue holds it
  int64_t data_pkts_received = 0, bytes_received = 0, data_pkts_sent = 0, bytes_sent = 0;
  datagram_buffer* rq_head = nullptr;
  datagram_buffer* rq_tail = nullptr;
  int rq_len = 0;  // packets
  int64_t rq_bytes = 0;
  // passive
  std::vector<int> accept_queue;  // ids, oldest first (capacity reserved at listen)
  int accept_queue_max = 0;
};

// New packets of one send, filled by the caller with the lock released.
struct send_batch {
  int cid = -1;
  uint32_t generation = 0;
  uint8_t peer = 0;
  uint16_t payload = 0;
  int tail_bytes = 0;  // bytes that went into the tail packet (already queued)
  datagram_buffer* head = nullptr;
  datagram_buffer* tail = nullptr;
  int count = 0;
  int bytes = 0;  // bytes the new packets carry
};

struct connections_settings {
  int max_connections = 1;  // 1..kMaxConnectionIds
  int recv_queue_max_pkts = 245098;
};

class connection_table final : public session_delegate {
 public:
  // `io` gives the clock and wakes the session's thread; `waiters` and `tracer` may be null.
  connection_table(const connections_settings& settings, udp_io io, cnct_waiters* waiters,
                   const udp_tracer* tracer);
  ~connection_table() override;  // returns every queued buffer to the pool
  connection_table(const connection_table&) = delete;
  connection_table& operator=(const connection_table&) = delete;

  // The core whose packets this table receives and whose send queue it fills (before use).
  void attach(session_core* core);
  void set_recv_queue_cap(int pkts) { cfg_.recv_queue_max_pkts = pkts; }

  // session_delegate
  deliver_result deliver(datagram_buffer* dgb, pkt_discard_reason* reason) override;
  void packet_sent(const datagram_buffer* dgb) override;
  void send_room() override;
  void ack_built() override;
  void session_state_changed(udp_session_state state, int error) override;

  // Steps of the calls. `cid` is checked by each (EINVAL outside the table).
  int create();
  int listen(int cid, int queueLength);
  int accept(int cid);  // the accepted id, or -EAGAIN
  int connect_start(int cid, int serverCid);
  int connect_status(int cid);                      // 0 connected, -EINPROGRESS, or the failure
  void connect_give_up(int cid, int err);           // a blocking connect that stopped waiting
  int send(int cid, const void* data, int length);  // begin + fill + commit in one step
  int send_begin(int cid, const void* data, int length, send_batch* batch);
  static void send_fill(send_batch* batch, const void* data);
  int send_commit(send_batch* batch);
  int recv(int cid, void* buffer, int length);
  // Ready sets for select: the count of ready ids (0: none), or -EBADF / the session's error.
  int select(const cnct_set* rd, const cnct_set* wr, cnct_set* rdReady, cnct_set* wrReady);
  int shutdown_start(int cid);
  bool shutdown_sent(int cid) const;  // the shutdown packet of shutdown_start went out
  int destroy(int cid);
  int set_mode(int cid, int mode);
  int error_status(int cid, int* errNo) const;
  int pending(int cid) const;

  // Clears the posted flag `ev` of `cid`; true when it was set.
  bool take_posted(int cid, cnct_event ev);
  const connection* get(int cid) const;
  int table_size() const { return table_size_; }
  // 0 when the session is in its working states (SES_CONNECTING .. SES_CONNECTED), else the
  // negative error the calls fail with.
  int session_check() const;

 private:
  connection* active_entry(int cid);
  int session_error(int fallback) const;
  void set_state(connection& c, int state);
  void post(connection& c, uint8_t events);
  int allocate_entry();
  void release(int cid);
  void release_receive_queue(connection& c);
  void remove_from_accept_queue(connection& c);
  int half_close(int cid, bool destroying);
  int queue_control(connection& c, cpkt_type type, uint8_t target, datagram_buffer* reuse);
  bool answer_with(datagram_buffer* dgb, cpkt_type type, uint8_t src, uint8_t tgt);
  deliver_result deliver_data(connection& c, datagram_buffer* dgb, pkt_discard_reason* reason);
  deliver_result deliver_connect(connection& c, datagram_buffer* dgb, pkt_discard_reason* reason);
  void connect_to_listener(connection& lst, datagram_buffer* dgb);
  bool deliver_shutdown(connection& c);
  bool deliver_reset(connection& c);
  void discard_taken(datagram_buffer* dgb, pkt_discard_reason reason);
  bool source_ok(const connection& c, uint8_t type, uint8_t src) const;
  bool writable() const;  // the session send queue and the pool have room
  bool readiness(const connection& c, bool* rd, bool* wr) const;
  int fill_tail(connection& c, const uint8_t* data, int length);

  connections_settings cfg_;
  udp_io io_;
  cnct_waiters* waiters_;
  const udp_tracer* tracer_;
  session_core* core_ = nullptr;
  datagram_pool* pool_ = nullptr;
  std::vector<connection> table_;
  int table_size_ = 0;
};

// Shutdown attempts of a disconnect: timeOut ms over (receiver round trip + 20 000 µs), at
// least 2 when that is below 1, at most 10; a negative timeOut gives 10.
int disconnect_attempts(int timeOutMs, int64_t receiverRoundTripUs);

}  // namespace udptrans
