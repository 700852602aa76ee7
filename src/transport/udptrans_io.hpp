#pragma once
// The datagram I/O seam of a UDP transport session: how a session sends datagrams, how
// received datagrams reach it, how its waiting thread is woken, and which clock it reads.
//
// A backend is one const `udp_io_ops` table plus a context (`udp_io`). Backends: the real
// socket (udptrans_socket_io.hpp), the in-process impairment link of the tests, and a
// demultiplexer that shares one socket between sessions.
//
// Sending: `send` and `send_burst` hand datagrams to the backend for one remote (`udp_route`).
// Results tell apart "sent", "would block" (the socket is full; keep the packet for the next
// turn), "message too big" (EMSGSIZE: larger than the path allows with don't-fragment on, or
// larger than any datagram) and any other error with its errno.
//
// Receiving is injected: the backend fills a `datagram_buffer` from the receiver's pool (bytes,
// source address, packet information, arrival time on `now_us`'s clock) and calls the
// receiver's entry on the thread that runs `wait`. The entry returns true when it keeps the
// buffer (it then owns it and returns it to the same pool later), false to leave it with the
// backend for reuse. Datagrams longer than a buffer holds are never delivered (counted by the
// backend).
//
// Waiting: `wait` waits until `deadline_us`, a wake-up or input, delivering input as above,
// and returns why it stopped. `wake` may be called from any thread; a wake-up given while
// nobody waits ends the next wait at once. Every wake-up is one event however many were given.
//
// Threads: `send`, `send_burst`, `set_dont_fragment` and `wait` belong to one thread at a time
// (the session's UDP thread); `wake` and `now_us` may be called from any thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "transport/udptrans_pool.hpp"

namespace udptrans {

// Outcome of a send.
enum UDP_IO_STATUS {
  UDP_IO_SENT = 0,     // every datagram was taken
  UDP_IO_WOULD_BLOCK,  // the socket is full (EAGAIN, ENOBUFS, EINTR, EPROTO, EALREADY)
  UDP_IO_MSG_TOO_BIG,  // EMSGSIZE: not sent, and never will be at this size
  UDP_IO_ERROR,        // anything else; `error` holds the errno
};

struct udp_send_result {
  UDP_IO_STATUS status = UDP_IO_SENT;
  int sent = 0;   // datagrams taken, from the front of the burst
  int error = 0;  // errno of the first datagram not taken (0 when all were)
};

// Where a datagram goes: the remote address and, optionally, the local address it must leave
// from (the address the peer sent to, from the packet information of its datagram).
struct udp_route {
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  dgb_pktinfo local{};  // family 0: the system chooses
};

// One datagram of a burst: `len` bytes at `data`.
struct udp_datagram_ref {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// The session's receive entry.
struct udp_receiver {
  void* ctx = nullptr;
  // Called with a filled buffer; returns true when the entry keeps it.
  bool (*on_datagram)(void* ctx, datagram_buffer* dgb) = nullptr;
  datagram_pool* pool = nullptr;  // where the backend takes receive buffers from
};

// Why a wait ended.
enum UDP_WAIT_STATUS {
  UDP_WAIT_TIMEOUT = 0,  // the deadline passed with nothing received
  UDP_WAIT_RECEIVED,     // datagrams were delivered (the socket is drained or the deadline came)
  UDP_WAIT_WOKEN,        // a wake-up (datagrams may have been delivered too)
  UDP_WAIT_NO_BUFFERS,   // input waits but the receiver's pool has no buffer
  UDP_WAIT_ERROR,        // a read or wait error; `error` holds the errno
  UDP_WAIT_UNREACHABLE,  // the network answered a datagram sent to `unreachable` with an
                         // error (ICMP port or host unreachable): `error` holds the errno
};

struct udp_wait_result {
  UDP_WAIT_STATUS status = UDP_WAIT_TIMEOUT;
  int received = 0;  // datagrams delivered during this wait
  int error = 0;
  sockaddr_storage unreachable{};  // with UDP_WAIT_UNREACHABLE: where the refused datagram went
};

inline constexpr uint64_t kWaitForever = UINT64_MAX;

// One table per backend, const, every slot filled.
struct udp_io_ops {
  // Sends `len` bytes as one datagram to `route`.
  udp_send_result (*send)(void* ctx, const udp_route& route, const uint8_t* data, size_t len);
  // Sends `count` datagrams to `route` in order and stops at the first one not taken.
  udp_send_result (*send_burst)(void* ctx, const udp_route& route, const udp_datagram_ref* dgs,
                                int count);
  // Installs the receive entry (before the first wait; not while a wait runs).
  void (*set_receiver)(void* ctx, const udp_receiver& receiver);
  // Waits for input or a wake-up until `deadline_us` (now_us clock; kWaitForever = no limit;
  // a deadline already passed reads what is there without blocking).
  udp_wait_result (*wait)(void* ctx, uint64_t deadline_us);
  // Ends the current or next wait (any thread).
  void (*wake)(void* ctx);
  // Monotonic microseconds (any thread).
  uint64_t (*now_us)(void* ctx);
  // Don't-fragment on (path MTU discovery "do": oversized datagrams give EMSGSIZE) or off
  // (the system default: oversized datagrams are fragmented). Returns 0 or an errno.
  int (*set_dont_fragment)(void* ctx, bool on);
};

// A backend as the session holds it.
struct udp_io {
  const udp_io_ops* ops = nullptr;
  void* ctx = nullptr;

  udp_send_result send(const udp_route& r, const uint8_t* d, size_t n) const {
    return ops->send(ctx, r, d, n);
  }
  udp_send_result send_burst(const udp_route& r, const udp_datagram_ref* dgs, int n) const {
    return ops->send_burst(ctx, r, dgs, n);
  }
  void set_receiver(const udp_receiver& rcv) const { ops->set_receiver(ctx, rcv); }
  udp_wait_result wait(uint64_t deadline_us) const { return ops->wait(ctx, deadline_us); }
  void wake() const { ops->wake(ctx); }
  uint64_t now_us() const { return ops->now_us(ctx); }
  int set_dont_fragment(bool on) const { return ops->set_dont_fragment(ctx, on); }
};

// How a send errno is reported (EINTR is retried by the backends before it gets here).
UDP_IO_STATUS udp_classify_send_errno(int err);

// Fills `route` from a socket address (IPv4 or IPv6); false for any other family or length.
bool udp_route_set_remote(udp_route* route, const sockaddr* addr, socklen_t len);

// The length of a socket address by its family (0 for an unknown family).
socklen_t udp_sockaddr_len(const sockaddr_storage& addr);

}  // namespace udptrans
