#pragma once
// The session object behind UDP_SESSION, shared by the files of the threaded API
// (udptrans_session.cpp: life, set-up, closing, the UDP thread and the waits;
// udptrans_session_calls.cpp: the connection calls; udptrans_session_cntrl.cpp: udptrans_cntrl
// and the statistics).
//
// Threads and ownership: `lock` guards every member below it except the tracer (any thread)
// and the backend's wake/clock. The UDP thread (`thread`) exists while a set-up or a session
// runs (`core` non-null); it runs the core under the lock and waits on the backend with the
// lock released. Application threads wait with the lock released on `state_cv` (set-up and
// closing) or on their own wait block's condition variable (connection events), linked into
// `waiters` for the time of the wait. The session owns its pool, the socket backend when it
// made one, the core and the connection table.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/namesrv_rtns.hpp"
#include "transport/udptrans_connections.hpp"
#include "transport/udptrans_routing.hpp"
#include "transport/udptrans_session.hpp"
#include "transport/udptrans_socket_io.hpp"

namespace udptrans {

// One waiting application thread: the connections whose events end its wait, its interrupt
// word (select), and whether it was woken.
struct wait_block {
  wait_block* next = nullptr;
  wait_block* prev = nullptr;
  cnct_set rd;  // receive events
  cnct_set wr;  // send events
  cnct_set sh;  // shutdown events
  std::atomic<int>* interrupt = nullptr;
  bool posted = false;
  std::condition_variable cv;
};

struct udp_session final : public cnct_waiters {
  explicit udp_session(const udp_session_options& options);
  ~udp_session() override = default;

  bool post(int cid, cnct_event ev) override;
  void post_all() override;

  std::mutex lock;
  std::condition_variable state_cv;
  udp_session_options opts;
  udp_tracer tracer;
  udp_socket_io* sockio = nullptr;  // owned when the session made the backend
  udp_io io{};
  datagram_pool* pool = nullptr;
  std::unique_ptr<connection_table> cnx;
  std::unique_ptr<session_core> core;
  std::thread thread;
  uint64_t run_epoch = 0;  // grows with every core the session makes
  bool stop_thread = false;
  bool joining = false;  // a caller is joining the UDP thread (lock released meanwhile)
  bool setup_aborted = false;
  int last_error = 0;  // the error of the last set-up or close, kept across a reset
  wait_block* waiters = nullptr;
  routing_table routes;
  bool relayed = false;
  int family = 0;  // of the socket (0: any)
  int fd = -1;     // the socket, when the backend is a socket
  uint16_t local_port = 0;
  char local_host[NS_LOCALHOSTNAME_SIZE] = {};
  std::string app_tag;
  int recv_buffer_bytes = 0;  // wanted socket buffer sizes
  int send_buffer_bytes = 0;
  // The network refusing datagrams to the remote of a running session: since when, and how
  // many packets had been heard from the peer then (see handle_unreachable).
  bool refused = false;
  uint64_t refused_since_us = 0;
  int64_t refused_heard = 0;
};

using steady = std::chrono::steady_clock;

// Waiting (session lock held on entry and on return, released while waiting).
// The deadline of a wait of `timeOutMs` (negative: none, time_point::max()).
steady::time_point deadline_after(int timeOutMs);
// One wait on `cv` until notified (or woken spuriously) or `deadline` passes (time_point::max():
// no limit). False when the deadline passed.
bool wait_once(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               steady::time_point deadline);
// Links `b`, waits until it is posted or `deadline` passes, unlinks it. True when posted.
bool wait_on(udp_session* s, std::unique_lock<std::mutex>& lk, wait_block* b,
             steady::time_point deadline);
// Waits for event `ev` of `cid` unless it was posted meanwhile (the flag is cleared either
// way); false when `deadline` passed. Requires s->cnx.
bool wait_event(udp_session* s, std::unique_lock<std::mutex>& lk, int cid, cnct_event ev,
                steady::time_point deadline);
// True when `cid` is in blocking mode (or not in use).
bool blocking(udp_session* s, int cid);

// The settings a new core is made with (the options plus the session's identity).
session_settings core_settings(udp_session* s);
// Traces an API entry; the exit helpers trace the exit and set the error number.
void api_entry(udp_session* s, const char* name, int64_t p2, int64_t p3);
int api_exit(udp_session* s, const char* name, int rv);
int api_fail(udp_session* s, const char* name, int err);
// The exit of a call whose step answered r: r >= 0 succeeds with r, a negative r fails with -r.
int api_result(udp_session* s, const char* name, int r);

// The frame every session call shares: traces the entry; a null session or `argsOk` false
// fails with EINVAL; otherwise body(lk) runs with the session lock held in lk and its answer
// (already traced through api_exit / api_fail / api_result) is the call's.
template <class Body>
int session_call(udp_session* s, const char* name, int64_t p2, int64_t p3, bool argsOk,
                 Body&& body) {
  api_entry(s, name, p2, p3);
  if (s == nullptr || !argsOk) {
    return api_fail(s, name, EINVAL);
  }
  std::unique_lock<std::mutex> lk(s->lock);
  return body(lk);
}

}  // namespace udptrans
