#pragma once

// The datagram side of the transfer server's UDP front: one UDP socket that every client session
// shares, a demultiplexer thread that reads it, and one datagram backend (udptrans_io.hpp) per
// client session.
//
// A client opens its control session and its data session to the same server port from two
// different source ports, so datagrams are keyed by source address and port. The demultiplexer
// thread reads the socket in batches (recvmmsg) and, for a known source, copies each datagram
// into a buffer of that session's pool and queues it on the session's port (one lock per session
// per batch); the session's own UDP thread takes the queue inside its backend `wait` and calls the
// session's receive entry there. The demultiplexer never calls into a session.
//
// A transport connect (first byte 128) of the current version that names this socket's port,
// arriving from an unknown source, is offered to the owner's `NewSourceFn` (on the demultiplexer
// thread; it creates the accepting session and returns its port, or nullptr to refuse). Every
// other datagram from an unknown source is dropped and counted.
//
// Sending goes straight out of the shared socket from the session's UDP thread (sendmsg, or
// sendmmsg for bursts), with the local address of the route when it names one.
//
// Threads and ownership: UdpDemux owns the socket, the thread and the routing table (the table
// is the thread's alone: routes are added on it, and removals from other threads are posted and
// confirmed, so no lock is taken per datagram). A UdpSessionPort is shared (shared_ptr) between
// the table and the front's session; after `unroute` returns, the demultiplexer holds it no more.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transport/udptrans_io.hpp"
#include "transport/udptrans_socket_io.hpp"

namespace ferrybox::testpeer {

class UdpDemux;

// The backend of one client session: sends through the shared socket, waits on its own queue.
class UdpSessionPort {
 public:
  UdpSessionPort(UdpDemux& demux, const sockaddr_in& remote);
  UdpSessionPort(const UdpSessionPort&) = delete;
  UdpSessionPort& operator=(const UdpSessionPort&) = delete;

  // The table a session is created with (udptrans_init_io); valid while this object lives.
  [[nodiscard]] udptrans::udp_io io();
  [[nodiscard]] const sockaddr_in& remote() const { return remote_; }

  // Demultiplexer thread: queues `count` datagrams (copied into buffers of the receiver's
  // pool). Datagrams that find no receiver or no buffer are dropped and counted.
  void push(const uint8_t* const* data, const uint32_t* lens, const udptrans::dgb_pktinfo* info,
            const uint64_t* arrivals, int count);
  // Returns the queued buffers to the pool and forgets the receiver: call once the port is
  // unrouted and before the session (and its pool) is destroyed.
  void detach();

  [[nodiscard]] int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static udptrans::udp_send_result send(void* ctx, const udptrans::udp_route& route,
                                        const uint8_t* data, size_t len);
  static udptrans::udp_send_result sendBurst(void* ctx, const udptrans::udp_route& route,
                                             const udptrans::udp_datagram_ref* dgs, int count);
  static void setReceiver(void* ctx, const udptrans::udp_receiver& receiver);
  static udptrans::udp_wait_result wait(void* ctx, uint64_t deadlineUs);
  static void wake(void* ctx);
  static uint64_t nowUs(void* ctx);
  static int setDontFragment(void* ctx, bool on);
  void returnQueued();  // with lock_ held

  static const udptrans::udp_io_ops kOps;

  UdpDemux& demux_;
  sockaddr_in remote_;
  std::mutex lock_;
  std::condition_variable arrived_;
  udptrans::udp_receiver receiver_;
  udptrans::datagram_buffer* head_ = nullptr;
  udptrans::datagram_buffer* tail_ = nullptr;
  bool woken_ = false;
  bool dontFragment_ = false;  // this session's wish (the UDP thread's alone)
  std::atomic<int64_t> dropped_{0};
};

struct UdpDemuxStats {
  int64_t datagrams = 0;        // read from the socket
  int64_t routed = 0;           // queued to a session
  int64_t strangers = 0;        // from an unknown source and not an acceptable connect
  int64_t refusedSources = 0;   // acceptable connects the owner refused (session limit)
  int64_t truncated = 0;        // longer than a datagram may be
  int64_t sessionsCreated = 0;  // ports the owner created for new sources
};

class UdpDemux {
 public:
  // Called on the demultiplexer thread for an acceptable connect from an unknown source. Returns
  // the port to route that source to (the connect is queued on it), or nullptr to drop it.
  using NewSourceFn = std::function<std::shared_ptr<UdpSessionPort>(const sockaddr_in& source)>;

  explicit UdpDemux(NewSourceFn onNewSource);
  ~UdpDemux();  // stop()
  UdpDemux(const UdpDemux&) = delete;
  UdpDemux& operator=(const UdpDemux&) = delete;

  // Binds a UDP socket to host:port (numeric IPv4; port 0 lets the system pick) and starts the
  // thread. Returns "" or an error text (a failed bind also leaves its errno in `*bindError`).
  // Call once.
  [[nodiscard]] std::string start(const std::string& host, uint16_t port, int* bindError = nullptr);
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }
  // Any thread but the demultiplexer's: removes the route of `source` and returns once the
  // thread will not touch its port again (at once when the thread has ended).
  void unroute(const sockaddr_in& source);
  // Ends the thread and closes the socket. Idempotent.
  void stop();
  [[nodiscard]] UdpDemuxStats stats() const;

  // Used by the ports: the socket (sending) and the don't-fragment option, which belongs to
  // the socket and so is on while any session wants it.
  int changeDontFragment(bool on);

  static constexpr int kBatch = 64;

 private:
  void run();
  void applyRemovals();
  [[nodiscard]] int receive();
  void route(int count, const udptrans::udp_read_time& read);
  // Queues the datagrams of this batch that go to the same port as datagram `first`.
  void deliverRun(int first, int count, UdpSessionPort* const* targets, bool* done);
  [[nodiscard]] bool acceptableConnect(const uint8_t* data, uint32_t len) const;

  NewSourceFn onNewSource_;
  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::unordered_map<uint64_t, std::shared_ptr<UdpSessionPort>> routes_;  // thread's alone

  // Posted removals and their confirmation.
  std::mutex removalLock_;
  std::condition_variable removalDone_;
  std::vector<uint64_t> removals_;
  std::atomic<bool> removalsPending_{false};
  uint64_t removalsPosted_ = 0;
  uint64_t removalsApplied_ = 0;
  bool threadEnded_ = false;

  std::mutex dfLock_;
  int dfUsers_ = 0;

  // Receive scratch, allocated once by start(): kBatch datagram slots and their headers.
  struct RecvBatch;
  std::unique_ptr<RecvBatch> batch_;
  std::atomic<int64_t> datagrams_{0}, routed_{0}, strangers_{0}, refused_{0}, truncated_{0},
      created_{0};
};

// The routing key of an IPv4 source: address and port.
[[nodiscard]] uint64_t sourceKey(const sockaddr_in& source);
// "a.b.c.d:port".
[[nodiscard]] std::string sourceText(const sockaddr_in& source);

}  // namespace ferrybox::testpeer
