/*
 * Runs the server's UDP front. For each new client source the demultiplexer reports, it builds an
 * accepting transport session over that source's port and starts a thread that waits for set-up,
 * accepts one connection, bridges it to a stream socket and passes that to the serve function.
 * Sessions sit in `sessions_` under `lock_`. A finished session marks `done` and is joined by
 * reapFinished on the next new source, or by stop. stop aborts the live sessions, joins every
 * session thread and only then stops the demultiplexer.
 */
#include "udp_front.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "http_server.hpp"
#include "runtime/common.hpp"
#include "udp_bridge.hpp"

namespace ferrybox::testpeer {

namespace {

using Clock = std::chrono::steady_clock;

// Listener ids 0..dataChannelIds plus one accepted connection: with the cap of 30 that is 32
// entries, which the static_assert holds within kMaxConnections.
constexpr int kMaxConnections = 32;  // listeners 0..kMaxDataChannelIds plus one accepted
static_assert(UdpFront::kMaxDataChannelIds + 2 <= kMaxConnections);
// Each listener keeps at most one pending connect, since a session serves only one connection.
constexpr int kListenQueue = 1;

// Masks the error number the transport recorded for sockets, so it can be compared with errno
// values such as EINPROGRESS.
int socketError() {
  return GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
}

// Clamped at 0 once the deadline has passed: 300 ms before it gives 300, and 5 ms after it gives
// 0, which callers treat as timed out.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

struct UdpFront::Session {
  sockaddr_in source{};
  std::string peer;
  std::shared_ptr<UdpSessionPort> port;
  std::mutex stateLock;  // guards `session` against its termination while stop() aborts it
  udptrans::UDP_SESSION session = nullptr;
  int listeners = 0;  // ids 0..listeners-1 listen until a connection is accepted
  std::atomic<int> acceptInterrupt{0};
  std::atomic<bool> aborted{false};
  std::atomic<bool> done{false};
  std::mutex bridgeLock;
  UdpBridge* bridge = nullptr;  // while a connection is bridged
  std::thread thread;
};

UdpFront::UdpFront(UdpFrontSettings settings, UdpServeFn serve)
    : settings_(std::move(settings)),
      serve_(std::move(serve)),
      demux_([this](const sockaddr_in& source) { return onNewSource(source); }) {
  // Clamped so openListeners creates at most kMaxDataChannelIds + 1 listeners; a negative count
  // leaves only listener 0 for the control channel.
  if (settings_.dataChannelIds < 0)
    settings_.dataChannelIds = 0;
  if (settings_.dataChannelIds > kMaxDataChannelIds)
    settings_.dataChannelIds = kMaxDataChannelIds;
}

UdpFront::~UdpFront() {
  stop();
}

std::string UdpFront::start(int* bindError) {
  return demux_.start(settings_.host, settings_.port, bindError);
}

bool UdpFront::openListeners(udptrans::UDP_SESSION session) {
  // Relies on the session handing out connection ids in order from 0, so that a listener's id
  // equals its channel number; any other id fails the whole session.
  for (int id = 0; id <= settings_.dataChannelIds; ++id) {
    const int cid = udptrans::udptrans_create(session);
    if (cid != id || udptrans::udptrans_listen(session, cid, kListenQueue) != 0) {
      logLine("udp: cannot listen on connection id " + std::to_string(id) + " (got " +
              std::to_string(cid) + ", error " + std::to_string(socketError()) + ")");
      return false;
    }
  }
  return true;
}

// On the demultiplexer thread: a transport connect from a new source.
std::shared_ptr<UdpSessionPort> UdpFront::onNewSource(const sockaddr_in& source) {
  // Frees the slots of ended sessions before the limit check; it takes `lock_` itself, so it must
  // run before the guard below.
  reapFinished();
  std::lock_guard<std::mutex> g(lock_);
  // A nullptr makes the demultiplexer drop this connect and count it as refused.
  if (stopping_ || static_cast<int>(sessions_.size()) >= settings_.maxSessions)
    return nullptr;
  auto s = std::make_unique<Session>();
  s->source = source;
  s->peer = sourceText(source);
  s->port = std::make_shared<UdpSessionPort>(demux_, source);
  udptrans::udp_session_options options;
  options.session = settings_.session;
  options.session.handshake.local_port = demux_.port();
  options.maxConnections = kMaxConnections;
  s->session = udptrans::udptrans_init_io(s->port->io(), options);
  if (s->session == nullptr) {
    logLine("udp " + s->peer + ": cannot create a session: error " + std::to_string(socketError()));
    return nullptr;
  }
  const int r = udptrans::udptrans_session_accept(s->session, 0);
  if ((r != 0 && socketError() != EINPROGRESS) || !openListeners(s->session)) {
    // This cleanup order puts detach before udptrans_term.
    s->port->detach();
    udptrans::udptrans_term(s->session);
    return nullptr;
  }
  s->listeners = settings_.dataChannelIds + 1;
  std::shared_ptr<UdpSessionPort> port = s->port;
  Session* raw = s.get();
  sessions_.push_back(std::move(s));
  // The thread starts only after the Session is in `sessions_` (still under `lock_`), so stop()
  // always finds it; `raw` stays valid until the thread is joined.
  raw->thread = std::thread([this, raw] { runSession(*raw); });
  return port;
}

bool UdpFront::acceptConnection(Session& s, int& cid, int& listenerId) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(settings_.setupTimeoutMs);
  // The ready set is rebuilt on each pass because select overwrites it; the deadline counts from
  // the end of set-up.
  while (!s.aborted.load()) {
    udptrans::cnct_set ready;
    udptrans::CNCT_ZERO(&ready);
    for (int id = 0; id < s.listeners; ++id)
      udptrans::CNCT_SET(id, &ready);
    const int left = remainingMs(deadline);
    if (left == 0)
      return false;
    // abortSession ends this wait early through `acceptInterrupt`.
    if (udptrans::udptrans_select(s.session, &ready, nullptr, left, &s.acceptInterrupt) != 0)
      return false;  // interrupted, or the session failed
    for (int id = 0; id < s.listeners; ++id) {
      if (!udptrans::CNCT_ISSET(id, &ready))
        continue;
      cid = udptrans::udptrans_accept(s.session, id);
      if (cid < 0)
        return false;
      // One connection per session: later connects find no listener and are refused.
      for (int other = 0; other < s.listeners; ++other)
        (void)udptrans::udptrans_destroy(s.session, other);
      s.listeners = 0;
      listenerId = id;
      return true;
    }
  }
  return false;
}

// The bridge lives on this frame; publishing it under `bridgeLock` lets abortSession reach it from
// stop().
void UdpFront::serveConnection(Session& s, int cid, int listenerId) {
  UdpBridge bridge(s.session, cid);
  std::string error;
  const int fd = bridge.start(error);
  if (fd < 0) {
    logLine("udp " + s.peer + ": " + error);
    return;
  }
  {
    std::lock_guard<std::mutex> g(s.bridgeLock);
    s.bridge = &bridge;
  }
  // An abort that came before `s.bridge` was set found no bridge to abort, so it is applied here
  // instead.
  if (s.aborted.load())
    bridge.abort();
  UdpChannel channel;
  channel.listenerId = listenerId;
  channel.peer = s.peer;
  udptrans::UDP_SESSION session = s.session;
  channel.setAggressiveness = [session](int level) {
    (void)udptrans::udptrans_cntrl(session, udptrans::CMD_SET_AGGRESSIVENESS, &level);
  };
  ++served_;
  serve_(fd, channel);
  // `serve_` has taken ownership of `fd`; finish waits up to lingerMs for the client's side to
  // end.
  bridge.finish(settings_.lingerMs);
  std::lock_guard<std::mutex> g(s.bridgeLock);
  s.bridge = nullptr;
}

void UdpFront::runSession(Session& s) {
  bool served = false;
  if (udptrans::udptrans_session_wait_connected(s.session, settings_.setupTimeoutMs) != 0) {
    logLine("udp " + s.peer + ": session set-up failed: error " + std::to_string(socketError()));
  } else {
    int cid = -1;
    int listenerId = -1;
    if (!acceptConnection(s, cid, listenerId)) {
      logLine("udp " + s.peer + ": no connection was opened on the session");
    } else {
      logLine("udp " + s.peer + ": " +
              (listenerId == 0 ? std::string("control channel")
                               : "data channel " + std::to_string(listenerId)) +
              " on connection " + std::to_string(cid));
      serveConnection(s, cid, listenerId);
      served = true;
    }
  }
  // Counts set-up timeouts, failed set-ups and sessions that opened no connection alike.
  if (!served)
    ++setupFailures_;
  closeSession(s);
}

void UdpFront::closeSession(Session& s) {
  bool stopping = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Read under `lock_` so that a stopping server uses the shorter stopDisconnectMs.
    stopping = stopping_;
  }
  (void)udptrans::udptrans_session_disconnect(
      s.session, stopping ? settings_.stopDisconnectMs : settings_.disconnectMs);
  // The demultiplexer lets go of the port first: nothing is queued into the session's pool
  // once it is being destroyed.
  demux_.unroute(s.source);
  s.port->detach();
  udptrans::UDP_SESSION session = nullptr;
  {
    // Once `session` is cleared under `stateLock`, abortSession, which checks it under the same
    // lock, cannot reach a terminated session.
    std::lock_guard<std::mutex> g(s.stateLock);  // abortSession no longer reaches the session
    session = s.session;
    s.session = nullptr;
  }
  udptrans::udptrans_term(session);
  logLine("udp " + s.peer + ": session ended");
  // Set last: once reapFinished sees `done`, it joins this thread and frees the Session.
  s.done.store(true);
}

// Called by stop() with `lock_` held.
void UdpFront::abortSession(Session& s) {
  s.aborted.store(true);
  {
    std::lock_guard<std::mutex> g(s.stateLock);
    if (s.session != nullptr) {
      (void)udptrans::udptrans_abort_session_connection(s.session);
      (void)udptrans::udptrans_select_interrupt(s.session, &s.acceptInterrupt);
    }
  }
  std::lock_guard<std::mutex> g(s.bridgeLock);
  if (s.bridge != nullptr)
    s.bridge->abort();
}

// Collects under `lock_` but joins outside it, because a session thread's closeSession takes
// `lock_` too.
void UdpFront::reapFinished() {
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished)
    s->thread.join();
}

void UdpFront::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_)
      return;
    stopping_ = true;
    for (auto& s : sessions_)
      if (!s->done.load())
        abortSession(*s);
  }
  // Joined outside `lock_` for the same reason; `stopping_` already keeps onNewSource from adding
  // sessions to the swapped-out list.
  std::list<std::unique_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(sessions_);
  }
  for (auto& s : all)
    s->thread.join();
  // Stopped last: the sessions' threads send through the demultiplexer's socket until they have
  // been joined.
  demux_.stop();
}

UdpFrontStats UdpFront::stats() {
  UdpFrontStats st;
  st.demux = demux_.stats();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Sessions already marked done but not yet reaped are not counted as live.
    for (const auto& s : sessions_)
      if (!s->done.load())
        ++st.liveSessions;
  }
  st.served = served_.load();
  st.setupFailures = setupFailures_.load();
  return st;
}

}  // namespace ferrybox::testpeer
