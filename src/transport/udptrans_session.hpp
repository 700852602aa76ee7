#pragma once
// The "mxwan" session as applications use it: a session over one UDP socket (or any datagram
// backend), its UDP thread, and the socket-like calls on its connections (create, listen,
// accept, connect, send, recv, select, shutdown, destroy).
//
// Every call returns 0 (or a count or an id) on success and -1 on failure with the error
// number set in category 2 (SetErrorNum(err, ERRNUM_CAT_SOCKET), runtime/common.hpp), as the
// channel's UDP binding and BIO expect. Connection ids are 0 .. maxConnections - 1.
//
// Threads: any thread may call any function; the session lock (a plain mutex) guards
// everything and is released while a caller waits. The session's UDP thread runs the
// session_core (udptrans_session_core.hpp) and waits on the backend with the lock released.
// There is no timer thread: the backend's wait ends at the core's next due time with
// microsecond precision.
//
// A failure is never reported as end of stream: udptrans_recv returns 0 only on a connection
// whose peer shut it down; when the session fails or leaves SES_CONNECTED, every waiter is
// woken, select reports every connection readable and writable (SES_TERMINATING: select fails
// with the session's error), and recv/send give the error.
//
// Accepting side: udptrans_session_accept(sess, 0) starts accepting and returns EINPROGRESS;
// create the listener then (udptrans_create + udptrans_listen) and finish with
// udptrans_session_wait_connected, so that the listener is in place before a peer completes.
//
// Rules for callers: one thread sends on a connection at a time (bytes of concurrent senders
// on one connection may interleave); udptrans_term is the last call and no other thread may be
// inside a call of the session then; the trace routine is called with the session lock held
// and must not call back into the session.
#include <atomic>
#include <cstdint>

#include "transport/udptrans_io.hpp"
#include "transport/udptrans_routing.hpp"
#include "transport/udptrans_session_core.hpp"
#include "transport/udptrans_trace.hpp"

namespace udptrans {

struct udp_session;
typedef udp_session* UDP_SESSION;

// Everything a session is created with.
struct udp_session_options {
  session_settings session;      // protocol timings and sizes (tests shorten them)
  int maxConnections = 1;        // 1..32
  udp_trace_fn trace = nullptr;  // none: no trace
  void* traceCtx = nullptr;
  uint32_t traceMask = kDefaultTraceMask;  // classes traced (udptrans_trace.hpp)
  int recvQueueMaxPkts = 245098;           // per connection (500 MB / 2040)
  uint64_t closeWaitLimitUs = 10000000;    // longest single wait of a disconnect
};

// A session over an open UDP socket (IPv4 or IPv6): the socket backend with packet
// information is created on it. With closeSocketOnTermination the session closes it at the
// end. nullptr on failure with the error number set (12 on memory).
UDP_SESSION udptrans_init_ex2(int udpSock, int maxConnections, udp_trace_fn traceRtn,
                              void* traceCtx, int closeSocketOnTermination);
// The same with every setting given.
UDP_SESSION udptrans_init_socket(int udpSock, bool closeSocketOnTermination,
                                 const udp_session_options& options);
// A session over another backend (the test link, the test peer's demultiplexer). The backend
// must outlive the session.
UDP_SESSION udptrans_init_io(udp_io io, const udp_session_options& options);

// Set-up. timeOut in ms: negative = no limit, 0 = start and fail with EINPROGRESS at once
// (finish with udptrans_session_wait_connected). Only on an idle session (else EISCONN). Every
// failure (time-out, refusal, abort) leaves the session idle. A numeric host is used as it is;
// a name is resolved by the runtime's resolver (10 tries 100 ms apart, one address); a routing
// entry matching the host sends the set-up to its relay instead.
int udptrans_session_connect(UDP_SESSION sess, int rmtUdpPort, const char* rmtHost,
                             const char* applTag, int timeOut);
// Connect to an address already resolved (the binding resolves the host itself).
int udptrans_session_connect_addr(UDP_SESSION sess, const sockaddr* addr, socklen_t addrLen,
                                  const char* targetHost, const char* applTag, int timeOut);
int udptrans_session_accept(UDP_SESSION sess, int timeOut);
// 0 once connected; EINVAL on an idle session, ECONNABORTED after the connection phase. A
// time-out of this wait alone (ETIMEDOUT) leaves the set-up running; a failed set-up leaves the
// session idle.
int udptrans_session_wait_connected(UDP_SESSION sess, int timeOut);
// Ends the wait of a set-up in progress, in every connection-phase state, with ETIMEDOUT
// (the set-up fails and the session is idle again).
int udptrans_abort_session_connection(UDP_SESSION sess);
// Clean close; timeOut in ms (negative: 10 shutdown attempts). Connecting or accepting
// sessions are reset to idle at once; a connected one drains and closes, and the call waits
// (at most closeWaitLimitUs per wait) and returns the session's final error (0: clean).
int udptrans_session_disconnect(UDP_SESSION sess, int timeOut);
// Commands of UDP_CTL_CMDS; cmdArg points to an int, except for CMD_SET_ROUTING_INFO (a
// ROUTING_INFO, udptrans_routing.hpp) and CMD_DUMP_TRACE (no argument: lines go to the trace
// routine as they happen, so there is nothing kept to print; it returns 0). Settings that the
// running core cannot change (send queue cap, loss tolerance, tickle figures, port change)
// apply from the next set-up.
int udptrans_cntrl(UDP_SESSION sess, int cmd, void* cmdArg);
// Ends the session: a peer that still counts on it gets a transport reset (so its waiters see
// ECONNRESET at once), the UDP thread is joined, every connection and buffer is freed, and the
// socket is closed when the session owns it.
void udptrans_term(UDP_SESSION sess);

// udptrans_stats of a session or of one connection.
struct udptrans_stats {
  int64_t pkts_sent, pkts_resent, pkts_acked, pkts_received;
  int64_t pkts_rejected_dup, pkts_rejected_left, pkts_rejected_right;
  int64_t bytes_sent, bytes_resent, bytes_acked, bytes_received;
  int send_window_filled_count, recv_window_hwm, send_window_hwm;
};
int udptrans_get_session_stats(UDP_SESSION sess, udptrans_stats* stats);
int udptrans_get_connection_stats(UDP_SESSION sess, int lclCid, udptrans_stats* stats);
udp_session_state udptrans_session_state(UDP_SESSION sess);

enum UDP_CTL_CMDS {
  CMD_SET_TRACE_MASK = 1,
  CMD_GET_TRACE_MASK = 2,
  CMD_GET_UDP_PORT = 3,
  CMD_DUMP_TRACE = 4,
  CMD_SET_MAX_BANDWIDTH = 5,
  CMD_GET_MAX_BANDWIDTH = 6,
  CMD_SET_MIN_BANDWIDTH = 7,
  CMD_GET_MIN_BANDWIDTH = 8,
  CMD_SET_ROUTING_INFO = 9,
  CMD_SET_AGGRESSIVENESS = 10,
  CMD_GET_AGGRESSIVENESS = 11,
  CMD_GET_MTU_SIZE = 12,
  CMD_SET_MTU_SIZE = 13,
  CMD_GET_RECV_BUFFER_SIZE = 14,
  CMD_SET_RECV_BUFFER_SIZE = 15,
  CMD_GET_SEND_BUFFER_SIZE = 16,
  CMD_SET_SEND_BUFFER_SIZE = 17,
  CMD_GET_BURST_QUANTUM = 18,
  CMD_SET_BURST_QUANTUM = 19,
  CMD_GET_RECV_QUEUE_CAP = 20,
  CMD_SET_RECV_QUEUE_CAP = 21,
  CMD_GET_SEND_QUEUE_CAP = 22,
  CMD_SET_SEND_QUEUE_CAP = 23,
  CMD_GET_CNCT_PORT_CHNG_OK = 24,
  CMD_SET_CNCT_PORT_CHNG_OK = 25,
  CMD_GET_PKT_LOSS_TOLERANCE = 26,
  CMD_SET_PKT_LOSS_TOLERANCE = 27,
  CMD_GET_TICKLE_THRESHOLD = 28,
  CMD_SET_TICKLE_THRESHOLD = 29,
  CMD_GET_TICKLE_INTERVAL = 30,
  CMD_SET_TICKLE_INTERVAL = 31,
  CMD_SET_NO_DRAIN_ON_CLOSE = 32,
};

// Connections.
enum CONNECTION_STATES {
  IDLE = 0,
  INITIALIZING = 1,
  LISTENING = 2,
  CONNECTING = 3,
  CONNECTED = 4,
  CLOSING = 5,
  CLOSE_WAIT = 6,
  CLOSED = 7,
};
const char* connection_state_text(int state);
enum CONNECTION_MODES { BLOCKING = 0, NONBLOCKING = 1 };

// A set of connection ids (32 per word).
struct cnct_set {
  uint32_t bits[8] = {};  // ids 0..255
};
inline void CNCT_ZERO(cnct_set* s) {
  *s = cnct_set{};
}
inline void CNCT_SET(int id, cnct_set* s) {
  s->bits[id >> 5] |= 1u << (id & 31);
}
inline void CNCT_CLR(int id, cnct_set* s) {
  s->bits[id >> 5] &= ~(1u << (id & 31));
}
inline bool CNCT_ISSET(int id, const cnct_set* s) {
  return (s->bits[id >> 5] >> (id & 31)) & 1u;
}

int udptrans_create(UDP_SESSION sess);
int udptrans_listen(UDP_SESSION sess, int lclCid, int queueLength);
int udptrans_accept(UDP_SESSION sess, int lclCid);
int udptrans_connect(UDP_SESSION sess, int lclCid, int serverCid);
// Blocking connect with a limit (ms, negative = none): ETIMEDOUT when it passes.
int udptrans_connect_timed(UDP_SESSION sess, int lclCid, int serverCid, int timeOut);
int udptrans_send(UDP_SESSION sess, int lclCid, const void* buffer, int length);
int udptrans_recv(UDP_SESSION sess, int lclCid, void* buffer, int length);
// 0 with the sets reduced to the ready connections, 1 when interrupted, -1 on error.
int udptrans_select(UDP_SESSION sess, cnct_set* rdCnctSet, cnct_set* wrCnctSet, int timeOut,
                    std::atomic<int>* interruptCtrl);
// Sets the interrupt word to 1 and wakes a select waiting with it.
int udptrans_select_interrupt(UDP_SESSION sess, std::atomic<int>* interruptCtrl);
int udptrans_set_connection_mode(UDP_SESSION sess, int lclCid, int mode);
int udptrans_get_connection_error_status(UDP_SESSION sess, int lclCid, int* errNo);
int udptrans_get_connection_pending(UDP_SESSION sess, int lclCid);
int udptrans_shutdown(UDP_SESSION sess, int lclCid);
int udptrans_destroy(UDP_SESSION sess, int lclCid);

}  // namespace udptrans
