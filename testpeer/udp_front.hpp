#pragma once

// The transfer server's "mxwan" front: UDP transport sessions on the listener's port, each
// accepted connection bridged to a stream socket that the ordinary conversation code serves.
//
// Every client session (a transport connect from a new source address and port, see
// udp_demux.hpp) gets an accepting session over its own port of the demultiplexer, and one
// thread that, in order:
//   1. waits for the session set-up (at most `setupTimeoutMs`);
//   2. waits (same limit, counted afresh) for one connection on its listeners: connection id 0
//      takes a control channel, ids 1..dataChannelIds the data channel that a control session
//      announced with that number ("data_channel_port: n"); a connect to any other id is refused
//      by the session (reset);
//   3. closes the listeners, bridges the connection to a socketpair (udp_bridge.hpp) and runs the
//      owner's serve function on the stream end; when it returns, waits up to `lingerMs` for the
//      client to end its side, disconnects the session (at most `disconnectMs`) and removes it.
// At most `maxSessions` sessions live at once; further new sources are dropped until one ends.
//
// Threads and ownership: the front owns the demultiplexer, the sessions and their threads (one
// session thread plus two pump threads per bridged connection, plus the session's own UDP
// thread); stop() ends them all. The serve function runs on session threads, concurrently.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "transport/udptrans_session.hpp"
#include "udp_demux.hpp"

namespace ferrybox::testpeer {

struct UdpFrontSettings {
  std::string host = "127.0.0.1";  // numeric IPv4 address
  uint16_t port = 0;               // 0: the system picks one
  int maxSessions = 64;
  int dataChannelIds = 15;             // data channel ids 1..this are listened on (at most 30)
  int setupTimeoutMs = 30000;          // session set-up, and then the first connection
  int lingerMs = 5000;                 // after the conversation: the client's end of the connection
  int disconnectMs = 5000;             // the session's closing handshake
  int stopDisconnectMs = 500;          // the same when the server stops
  udptrans::session_settings session;  // protocol timings of the accepting sessions
};

// What a served connection is.
struct UdpChannel {
  int listenerId = 0;  // 0: a control channel; n > 0: the data channel announced as n
  std::string peer;    // the client session's "address:port"
  // Sets the rate control's aggressiveness (0..2) of this connection's session.
  std::function<void(int level)> setAggressiveness;
};

// Serves one bridged connection on the stream socket `fd` (the callee owns and closes it).
using UdpServeFn = std::function<void(int fd, const UdpChannel& channel)>;

struct UdpFrontStats {
  UdpDemuxStats demux;
  int liveSessions = 0;
  int64_t served = 0;         // connections handed to the serve function
  int64_t setupFailures = 0;  // sessions that ended before a connection was served
};

class UdpFront {
 public:
  static constexpr int kMaxDataChannelIds = 30;  // listeners 0..30 plus the accepted connection

  UdpFront(UdpFrontSettings settings, UdpServeFn serve);
  ~UdpFront();  // stop()
  UdpFront(const UdpFront&) = delete;
  UdpFront& operator=(const UdpFront&) = delete;

  // Binds the UDP socket and starts the demultiplexer. Returns "" or an error text (a failed
  // bind also leaves its errno in `*bindError`). Call once.
  [[nodiscard]] std::string start(int* bindError = nullptr);
  [[nodiscard]] uint16_t port() const { return demux_.port(); }
  // Ends every session (set-ups, bridges, conversations' streams) and the demultiplexer, and
  // joins all threads. Idempotent; call from the owner.
  void stop();
  [[nodiscard]] UdpFrontStats stats();

 private:
  struct Session;

  std::shared_ptr<UdpSessionPort> onNewSource(const sockaddr_in& source);
  [[nodiscard]] bool openListeners(udptrans::UDP_SESSION session);
  void runSession(Session& s);
  [[nodiscard]] bool acceptConnection(Session& s, int& cid, int& listenerId);
  void serveConnection(Session& s, int cid, int listenerId);
  void closeSession(Session& s);
  void reapFinished();
  static void abortSession(Session& s);

  UdpFrontSettings settings_;
  UdpServeFn serve_;
  UdpDemux demux_;
  std::mutex lock_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Session>> sessions_;
  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> setupFailures_{0};
};

}  // namespace ferrybox::testpeer
