// The threaded "mxwan" session API: session life, set-up and closing, the UDP thread, and the
// waits of application threads (see udptrans_session.hpp and udptrans_session_internal.hpp).
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/common.hpp"
#include "transport/udptrans_session_internal.hpp"

namespace udptrans {

namespace {

constexpr int kMaxSessionConnections = 32;
constexpr int kLookupRetries = 10;
constexpr int kLookupRetryDelayMs = 100;
constexpr int kNsDatagramSocket = 2;  // gethostinfo's socket type for datagrams
constexpr auto kNoBufferBackoff = std::chrono::milliseconds(10);
constexpr const char* kLocalHostAlias = "localhost";

// ---- the UDP thread --------------------------------------------------------------------------

// The network refused a datagram. While connecting, a refusal of our connect by the remote
// (ICMP port or host unreachable) ends the set-up at once with that error, so a closed port
// fails in a moment instead of after every attempt. A running session ends on refusals only
// when they keep coming for kRefusalGraceUs with nothing heard from the peer meanwhile: a peer
// whose process died is noticed in seconds instead of after 500 resends, while a forged
// refusal cannot end a session whose peer still answers. Other refusals are only traced.
constexpr uint64_t kRefusalGraceUs = 3000000;

int64_t packets_heard(const session_core& core) {
  const session_counters& c = core.counters();
  int64_t heard = c.pkts_received;
  for (const int64_t n : c.transport_received) {
    heard += n;
  }
  return heard;
}

bool refused_for_good(udp_session* s, uint64_t now) {
  const int64_t heard = packets_heard(*s->core);
  if (!s->refused || heard != s->refused_heard) {
    s->refused = true;
    s->refused_since_us = now;
    s->refused_heard = heard;
    return false;
  }
  return now - s->refused_since_us >= kRefusalGraceUs;
}

void handle_unreachable(udp_session* s, const udp_wait_result& w) {
  udp_endpoint dest;
  const bool known =
      endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&w.unreachable),
                             udp_sockaddr_len(w.unreachable), &dest);
  const udp_session_state st = s->core->state();
  if (!known || dest != s->core->remote() || st == SES_IDLE || st == SES_ACCEPTING ||
      st == SES_TERMINATING) {
    s->tracer.line(TRC_ERRORS, "Ignoring a network refusal: %s", strerror(w.error));
    return;
  }
  if (st == SES_CONNECTING) {
    s->tracer.line(TRC_ERRORS, "The connect was refused by the network: %s", strerror(w.error));
    s->core->abort(w.error);
    return;
  }
  if (refused_for_good(s, s->io.now_us())) {
    s->tracer.line(TRC_ERRORS, "The peer is gone: the network refuses our packets (%s)",
                   strerror(w.error));
    s->core->abort(w.error);
  }
}

void handle_wait_result(udp_session* s, std::unique_lock<std::mutex>& lk,
                        const udp_wait_result& w) {
  const udp_session_state st = s->core->state();
  if (w.status == UDP_WAIT_UNREACHABLE) {
    handle_unreachable(s, w);
  } else if (w.status == UDP_WAIT_ERROR && st != SES_TERMINATING) {
    s->tracer.line(TRC_ERRORS, "Error reading from the UDP socket: %s", strerror(w.error));
    s->core->abort(w.error != 0 ? w.error : EIO);
  } else if (w.status == UDP_WAIT_NO_BUFFERS) {
    if (st != SES_TERMINATING) {
      s->tracer.line(TRC_ERRORS | TRC_BUFFERS, "No datagram buffer to receive into");
      s->core->abort(ENOMEM);
    }
    // Input stays unread while every buffer is held: wait a little instead of spinning.
    s->state_cv.wait_for(lk, kNoBufferBackoff, [s] { return s->stop_thread; });
  }
}

void udp_thread_main(udp_session* s) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lk(s->lock);
  s->tracer.line(TRC_TIMERS, "The UDP thread starts");
  while (!s->stop_thread) {
    const uint64_t next = s->core->run(s->io.now_us());
    lk.unlock();
    const udp_wait_result w = s->io.wait(next);
    lk.lock();
    if (!s->stop_thread) {
      handle_wait_result(s, lk, w);
    }
  }
  s->tracer.line(TRC_TIMERS, "The UDP thread ends");
}

// Stops and joins the UDP thread (lock held on entry and on return; released for the join).
// A second caller while a join runs waits for it, so that nobody frees the core or touches
// the backend before the thread is gone.
void stop_udp_thread(udp_session* s, std::unique_lock<std::mutex>& lk) {
  if (!s->thread.joinable()) {
    s->state_cv.wait(lk, [s] { return !s->joining; });
    return;
  }
  std::thread t = std::move(s->thread);
  s->stop_thread = true;
  s->joining = true;
  s->io.wake();
  s->state_cv.notify_all();
  lk.unlock();
  t.join();
  lk.lock();
  s->joining = false;
  s->state_cv.notify_all();
}

// ---- session set-up and reset ----------------------------------------------------------------

// A transport reset to the remote, sent by the caller's thread (the UDP thread is stopped).
void send_transport_reset(udp_session* s) {
  const udp_endpoint& ep = s->core->remote();
  udp_route route;
  if (ep.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&route.remote);
    a->sin_family = AF_INET;
    a->sin_port = htons(ep.port);
    memcpy(&a->sin_addr, ep.address.data(), sizeof(a->sin_addr));
    route.remoteLen = sizeof(sockaddr_in);
  } else if (ep.family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&route.remote);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ep.port);
    memcpy(&a->sin6_addr, ep.address.data(), sizeof(a->sin6_addr));
    route.remoteLen = sizeof(sockaddr_in6);
  } else {
    return;
  }
  const uint8_t rst = TPKT_RESET;
  s->io.send(route, &rst, sizeof(rst));
}

// Back to "no session": stops the thread, tells the peer when asked (and always a relay),
// frees the core and every connection, wakes every waiter.
void reset_run(udp_session* s, std::unique_lock<std::mutex>& lk, bool tellPeer) {
  stop_udp_thread(s, lk);
  if (s->core != nullptr) {
    if (tellPeer || s->relayed) {
      send_transport_reset(s);
    }
    s->io.set_receiver(udp_receiver{});
  }
  s->core.reset();
  s->cnx.reset();
  s->relayed = false;
  s->routes.clear();
  s->tracer.line(TRC_STATE, "The session state is now %s", session_state_text(SES_IDLE));
  s->post_all();
}

// Makes the core and the connection table and starts the UDP thread. 0 or an errno.
int start_run(udp_session* s, const char* tag) {
  s->app_tag = tag != nullptr ? tag : "";
  try {
    connections_settings cs;
    cs.max_connections = s->opts.maxConnections;
    cs.recv_queue_max_pkts = s->opts.recvQueueMaxPkts;
    s->cnx = std::make_unique<connection_table>(cs, s->io, s, &s->tracer);
    s->core = std::make_unique<session_core>(core_settings(s), s->io, s->pool, s->cnx.get());
    s->cnx->attach(s->core.get());
    s->io.set_receiver(s->core->receiver());
    s->stop_thread = false;
    s->setup_aborted = false;
    s->run_epoch += 1;
    s->thread = std::thread(udp_thread_main, s);
  } catch (const std::exception&) {
    if (s->core != nullptr) {
      s->io.set_receiver(udp_receiver{});
    }
    s->core.reset();
    s->cnx.reset();
    return ENOMEM;
  }
  return 0;
}

bool in_setup(udp_session_state st) {
  return st >= SES_CONNECTING && st < SES_CONNECTED;
}

// Waits until the set-up ends, fails, is aborted or `deadline` passes. 0 when connected, else
// the error (ETIMEDOUT for a passed deadline).
int wait_setup(udp_session* s, std::unique_lock<std::mutex>& lk, steady::time_point deadline) {
  auto setting_up = [s] {
    return s->core != nullptr && in_setup(s->core->state()) && !s->setup_aborted;
  };
  while (setting_up()) {
    if (!wait_once(s->state_cv, lk, deadline) && setting_up()) {
      return ETIMEDOUT;
    }
  }
  if (s->core == nullptr) {
    return s->last_error != 0 ? s->last_error : ECONNABORTED;
  }
  if (s->setup_aborted) {
    return ETIMEDOUT;
  }
  const udp_session_state st = s->core->state();
  const int err = s->core->last_error();
  if (st == SES_CONNECTED || (st > SES_CONNECTED && err == 0)) {
    return 0;
  }
  return err != 0 ? err : ECONNABORTED;  // e.g. reset to idle by a disconnect
}

// Step 5 of a set-up: wait with the caller's time-out; every failure resets the session.
int finish_setup(udp_session* s, std::unique_lock<std::mutex>& lk, int timeOut, const char* api) {
  if (timeOut == 0) {
    return api_fail(s, api, EINPROGRESS);
  }
  const int err = wait_setup(s, lk, deadline_after(timeOut));
  if (err == 0) {
    s->last_error = 0;
    return api_exit(s, api, 0);
  }
  s->last_error = err;
  if (s->core != nullptr) {
    reset_run(s, lk, false);
  }
  return api_fail(s, api, err);
}

// 0 with the address of a numeric host, or of a name through the runtime's resolver.
int resolve_host(const char* host, int port, int family, sockaddr_storage* out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = family != 0 ? family : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &res);
  if (rc == 0) {
    memcpy(out, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return 0;
  }
  if (rc != EAI_NONAME) {
    return EAFNOSUPPORT;  // a literal of the other family
  }
  nsInit();
  const int found = gethostinfo(host, family, static_cast<unsigned short>(port), kNsDatagramSocket,
                                kLookupRetries, kLookupRetryDelayMs, out, 1);
  const int err = errno & ERRNUM_VALUE_MASK;
  nsTerm();
  return found == 1 ? 0 : (err != 0 ? err : EHOSTUNREACH);
}

// True when `name` names this host: "localhost", the local host name (or its part before the
// first dot), or a literal address that a socket can be bound to. No name look-ups.
bool session_is_local_host(void* ctx, const char* name) {
  auto* s = static_cast<udp_session*>(ctx);
  if (name == nullptr || name[0] == '\0') {
    return false;
  }
  if (strcasecmp(name, kLocalHostAlias) == 0 || strcasecmp(name, s->local_host) == 0) {
    return true;
  }
  const char* dot = strchr(s->local_host, '.');
  const size_t shortLen = dot != nullptr ? static_cast<size_t>(dot - s->local_host) : 0;
  if (shortLen > 0 && strlen(name) == shortLen && strncasecmp(name, s->local_host, shortLen) == 0) {
    return true;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, name, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, name, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool local = bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
  close(fd);
  return local;
}

udp_session* make_session(const udp_session_options& options, int* err) {
  if (options.maxConnections < 1 || options.maxConnections > kMaxSessionConnections) {
    *err = EINVAL;
    return nullptr;
  }
  auto* s = new (std::nothrow) udp_session(options);
  if (s == nullptr) {
    *err = ENOMEM;
    return nullptr;
  }
  s->pool = datagram_pool_create();
  if (s->pool == nullptr) {
    delete s;
    *err = ENOMEM;
    return nullptr;
  }
  getlocalhostname(s->local_host);
  return s;
}

void set_identity_from_socket(udp_session* s, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return;
  }
  s->family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    s->local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    s->local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
}

}  // namespace

// ---- waiting ---------------------------------------------------------------------------------

// The deadline of a wait of `timeOutMs` (negative: none).
steady::time_point deadline_after(int timeOutMs) {
  if (timeOutMs < 0) {
    return steady::time_point::max();
  }
  return steady::now() + std::chrono::milliseconds(timeOutMs);
}

bool wait_once(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               steady::time_point deadline) {
  if (deadline == steady::time_point::max()) {
    cv.wait(lk);
    return true;
  }
  return cv.wait_until(lk, deadline) != std::cv_status::timeout;
}

static void link_block(udp_session* s, wait_block* b) {
  b->next = s->waiters;
  b->prev = nullptr;
  if (s->waiters != nullptr) {
    s->waiters->prev = b;
  }
  s->waiters = b;
}

static void unlink_block(udp_session* s, wait_block* b) {
  if (b->prev != nullptr) {
    b->prev->next = b->next;
  } else {
    s->waiters = b->next;
  }
  if (b->next != nullptr) {
    b->next->prev = b->prev;
  }
}

// Links `b`, waits until it is posted or `deadline` passes, unlinks it. True when posted.
bool wait_on(udp_session* s, std::unique_lock<std::mutex>& lk, wait_block* b,
             steady::time_point deadline) {
  link_block(s, b);
  while (!b->posted) {
    if (!wait_once(b->cv, lk, deadline)) {
      break;
    }
  }
  unlink_block(s, b);
  return b->posted;
}

// Waits for event `ev` of `cid` unless it was posted meanwhile; false when `deadline` passed.
bool wait_event(udp_session* s, std::unique_lock<std::mutex>& lk, int cid, cnct_event ev,
                steady::time_point deadline) {
  if (s->cnx->take_posted(cid, ev)) {
    return true;
  }
  wait_block b;
  CNCT_SET(cid, ev == CNCT_EV_RECV ? &b.rd : ev == CNCT_EV_SEND ? &b.wr : &b.sh);
  s->tracer.line(TRC_EVENT_WAIT, "Waiting for an event of cid %d", cid);
  const bool posted = wait_on(s, lk, &b, deadline);
  if (s->cnx != nullptr) {
    s->cnx->take_posted(cid, ev);
  }
  return posted;
}

bool blocking(udp_session* s, int cid) {
  const connection* c = s->cnx->get(cid);
  return c == nullptr || c->mode == BLOCKING;
}

// ---- session object --------------------------------------------------------------------------

udp_session::udp_session(const udp_session_options& options)
    : opts(options), tracer(options.trace, options.traceCtx, options.traceMask) {
  recv_buffer_bytes = send_buffer_bytes = udp_socket_io_settings{}.wantedRecvBufferBytes;
}

bool udp_session::post(int cid, cnct_event ev) {
  bool woke = false;
  for (wait_block* b = waiters; b != nullptr; b = b->next) {
    const cnct_set* set = ev == CNCT_EV_RECV ? &b->rd : ev == CNCT_EV_SEND ? &b->wr : &b->sh;
    if (!b->posted && CNCT_ISSET(cid, set)) {
      b->posted = true;
      b->cv.notify_one();
      woke = true;
    }
  }
  return woke;
}

void udp_session::post_all() {
  for (wait_block* b = waiters; b != nullptr; b = b->next) {
    b->posted = true;
    b->cv.notify_one();
  }
  state_cv.notify_all();
}

namespace {

// Classes the core's own lines (state changes, discards, aborts, rate control) belong to.
constexpr uint32_t kCoreTraceClasses = TRC_STATE | TRC_ERRORS | TRC_WINDOWS | TRC_TRANSPORT_PKT;

// The core's trace lines, through the session's mask, without their line feed.
void core_trace(void* ctx, const char* line) {
  const udp_tracer* tracer = &static_cast<udp_session*>(ctx)->tracer;
  if (!tracer->on(kCoreTraceClasses)) {
    return;
  }
  const size_t len = strnlen(line, kTraceLineMax - 1);
  const int shown = static_cast<int>(len > 0 && line[len - 1] == '\n' ? len - 1 : len);
  tracer->line(kCoreTraceClasses, "%.*s", shown, line);
}

}  // namespace

session_settings core_settings(udp_session* s) {
  session_settings st = s->opts.session;
  if (st.trace == nullptr && s->opts.trace != nullptr) {
    st.trace = core_trace;
    st.trace_ctx = s;
  }
  if (st.handshake.local_port == 0) {
    st.handshake.local_port = s->local_port;
  }
  if (st.handshake.local_host_name == nullptr || st.handshake.local_host_name[0] == '\0') {
    st.handshake.local_host_name = s->local_host;
  }
  st.handshake.application_tag = s->app_tag.c_str();
  if (st.handshake.is_local_host == nullptr) {
    st.handshake.is_local_host = session_is_local_host;
    st.handshake.local_host_ctx = s;
  }
  return st;
}

void api_entry(udp_session* s, const char* name, int64_t p2, int64_t p3) {
  if (s != nullptr) {
    s->tracer.line(TRC_API, "API entry: %s, p2=%x, p3=%x", name, static_cast<unsigned>(p2),
                   static_cast<unsigned>(p3));
  }
}

int api_exit(udp_session* s, const char* name, int rv) {
  if (s != nullptr) {
    s->tracer.line(TRC_API, "API exit: %s - rv=%x, errno=%d", name, static_cast<unsigned>(rv), 0);
  }
  return rv;
}

int api_fail(udp_session* s, const char* name, int err) {
  if (s != nullptr) {
    s->tracer.line(TRC_API, "API exit: %s - rv=%x, errno=%d", name, static_cast<unsigned>(-1), err);
  }
  SetErrorNum(err, ERRNUM_CAT_SOCKET);
  return -1;
}

int api_result(udp_session* s, const char* name, int r) {
  return r >= 0 ? api_exit(s, name, r) : api_fail(s, name, -r);
}

// ---- creation and termination ----------------------------------------------------------------

UDP_SESSION udptrans_init_socket(int udpSock, bool closeSocketOnTermination,
                                 const udp_session_options& options) {
  int err = 0;
  udp_session* s = make_session(options, &err);
  if (s == nullptr) {
    SetErrorNum(err, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  udp_socket_io_settings ios;
  ios.wantedRecvBufferBytes = s->recv_buffer_bytes;
  ios.wantedSendBufferBytes = s->send_buffer_bytes;
  s->sockio = udp_socket_io_create(udpSock, closeSocketOnTermination, ios, &err);
  if (s->sockio == nullptr) {
    datagram_pool_destroy(s->pool);
    delete s;
    SetErrorNum(err != 0 ? err : ENOMEM, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  s->io = udp_socket_io_handle(s->sockio);
  s->fd = udpSock;
  set_identity_from_socket(s, udpSock);
  return s;
}

UDP_SESSION udptrans_init_ex2(int udpSock, int maxConnections, udp_trace_fn traceRtn,
                              void* traceCtx, int closeSocketOnTermination) {
  udp_session_options options;
  options.maxConnections = maxConnections;
  options.trace = traceRtn;
  options.traceCtx = traceCtx;
  return udptrans_init_socket(udpSock, closeSocketOnTermination != 0, options);
}

UDP_SESSION udptrans_init_io(udp_io io, const udp_session_options& options) {
  int err = 0;
  udp_session* s = make_session(options, &err);
  if (s == nullptr) {
    SetErrorNum(err, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  s->io = io;
  s->local_port = options.session.handshake.local_port;
  return s;
}

void udptrans_term(UDP_SESSION sess) {
  if (sess == nullptr) {
    return;
  }
  api_entry(sess, "udptrans_term", 0, 0);
  {
    std::unique_lock<std::mutex> lk(sess->lock);
    if (sess->core != nullptr) {
      const udp_session_state st = sess->core->state();
      // A peer that still counts on this session is told at once instead of timing out.
      // (The core's abort already answers the set-up states itself.)
      const bool tellPeer = st >= SES_PMTU_DETERMINATION_SERVER && st <= SES_CLOSING;
      sess->core->abort(ECONNABORTED);
      reset_run(sess, lk, tellPeer);
    }
    sess->post_all();
  }
  if (sess->sockio != nullptr) {
    udp_socket_io_destroy(sess->sockio);
  }
  datagram_pool_destroy(sess->pool);
  delete sess;
}

// ---- set-up ----------------------------------------------------------------------------------

namespace {

// A set-up of either role, lock held: refuses a session that runs one (EISCONN), makes the
// core and its thread for application tag `tag`, starts the role with start() (0 or the error)
// and waits as finish_setup says. A role that fails to start resets the session.
template <class Start>
int run_setup(udp_session* s, std::unique_lock<std::mutex>& lk, const char* tag, int timeOut,
              const char* api, Start start) {
  if (s->core != nullptr) {
    return api_fail(s, api, EISCONN);
  }
  if (const int err = start_run(s, tag); err != 0) {
    return api_fail(s, api, err);
  }
  if (const int err = start(); err != 0) {
    reset_run(s, lk, false);
    return api_fail(s, api, err);
  }
  s->io.wake();
  return finish_setup(s, lk, timeOut, api);
}

// The connecting side's set-up to `ep` (a relay when `relayed`), naming `targetHost`.
int connect_endpoint(udp_session* s, const udp_endpoint& ep, const char* targetHost,
                     const char* applTag, int timeOut, bool relayed, const char* api) {
  std::unique_lock<std::mutex> lk(s->lock);
  return run_setup(s, lk, applTag, timeOut, api, [&] {
    s->relayed = relayed;
    return s->core->start_connect(s->io.now_us(), ep, targetHost != nullptr ? targetHost : "");
  });
}

}  // namespace

int udptrans_session_connect(UDP_SESSION sess, int rmtUdpPort, const char* rmtHost,
                             const char* applTag, int timeOut) {
  constexpr const char* kApi = "udptrans_session_connect";
  api_entry(sess, kApi, rmtUdpPort, timeOut);
  if (sess == nullptr || rmtHost == nullptr || rmtUdpPort <= 0 || rmtUdpPort > UINT16_MAX) {
    return api_fail(sess, kApi, EINVAL);
  }
  sockaddr_storage addr{};
  bool relayed = false;
  {
    std::lock_guard<std::mutex> g(sess->lock);
    if (sess->core != nullptr) {
      return api_fail(sess, kApi, EISCONN);
    }
    if (const ROUTING_INFO* ri = sess->routes.find(rmtHost); ri != nullptr) {
      addr = ri->ri_relay_address;
      relayed = true;
    }
  }
  if (!relayed) {
    if (const int err = resolve_host(rmtHost, rmtUdpPort, sess->family, &addr); err != 0) {
      return api_fail(sess, kApi, err);
    }
  }
  udp_endpoint ep;
  if (!endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&addr), udp_sockaddr_len(addr),
                              &ep)) {
    return api_fail(sess, kApi, EAFNOSUPPORT);
  }
  return connect_endpoint(sess, ep, rmtHost, applTag, timeOut, relayed, kApi);
}

int udptrans_session_connect_addr(UDP_SESSION sess, const sockaddr* addr, socklen_t addrLen,
                                  const char* targetHost, const char* applTag, int timeOut) {
  constexpr const char* kApi = "udptrans_session_connect_addr";
  api_entry(sess, kApi, addrLen, timeOut);
  udp_endpoint ep;
  if (sess == nullptr || addr == nullptr || !endpoint_from_sockaddr(addr, addrLen, &ep)) {
    return api_fail(sess, kApi, EINVAL);
  }
  return connect_endpoint(sess, ep, targetHost, applTag, timeOut, false, kApi);
}

int udptrans_session_accept(UDP_SESSION sess, int timeOut) {
  constexpr const char* kApi = "udptrans_session_accept";
  return session_call(sess, kApi, timeOut, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    return run_setup(sess, lk, "", timeOut, kApi,
                     [&] { return sess->core->start_accept(sess->io.now_us()); });
  });
}

int udptrans_session_wait_connected(UDP_SESSION sess, int timeOut) {
  constexpr const char* kApi = "udptrans_session_wait_connected";
  return session_call(sess, kApi, timeOut, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    if (sess->core == nullptr || sess->core->state() == SES_IDLE) {
      return api_fail(sess, kApi, EINVAL);
    }
    if (sess->core->state() > SES_CONNECTED) {
      return api_fail(sess, kApi, ECONNABORTED);
    }
    const int err = wait_setup(sess, lk, deadline_after(timeOut));
    if (err == 0) {
      return api_exit(sess, kApi, 0);
    }
    const bool stillRunning =
        sess->core != nullptr && in_setup(sess->core->state()) && !sess->setup_aborted;
    if (!stillRunning) {  // the set-up failed: back to an idle session
      sess->last_error = err;
      if (sess->core != nullptr) {
        reset_run(sess, lk, false);
      }
    }
    return api_fail(sess, kApi, err);
  });
}

int udptrans_abort_session_connection(UDP_SESSION sess) {
  constexpr const char* kApi = "udptrans_abort_session_connection";
  return session_call(sess, kApi, 0, 0, true, [&](std::unique_lock<std::mutex>&) {
    if (sess->core != nullptr && in_setup(sess->core->state())) {
      sess->setup_aborted = true;
      sess->core->abort_connect();
      sess->io.wake();
      sess->post_all();
    }
    return api_exit(sess, kApi, 0);
  });
}

// ---- closing ---------------------------------------------------------------------------------

namespace {

// Waits (lock held) until a started close ends; each wait lasts at most the session's close
// wait limit. 0, the close's error, or ETIMEDOUT.
int wait_closed(udp_session* s, std::unique_lock<std::mutex>& lk) {
  const auto limit = std::chrono::microseconds(s->opts.closeWaitLimitUs);
  auto closing = [s] {
    return s->core != nullptr &&
           (s->core->state() == SES_CLOSE_PENDING || s->core->state() == SES_CLOSING);
  };
  while (closing()) {
    if (!s->state_cv.wait_for(lk, limit, [&] { return !closing(); })) {
      return ETIMEDOUT;
    }
  }
  return s->core != nullptr ? s->core->last_error() : s->last_error;
}

}  // namespace

int udptrans_session_disconnect(UDP_SESSION sess, int timeOut) {
  constexpr const char* kApi = "udptrans_session_disconnect";
  return session_call(sess, kApi, timeOut, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    if (sess->core == nullptr || sess->core->state() == SES_IDLE) {
      return api_fail(sess, kApi, ENOTCONN);
    }
    const udp_session_state before = sess->core->state();
    const int attempts = disconnect_attempts(timeOut, sess->core->receiver_round_trip_us());
    sess->last_error = 0;
    const int err = sess->core->disconnect(sess->io.now_us(), attempts);
    sess->io.wake();
    if (before == SES_CONNECTING || before == SES_ACCEPTING) {
      reset_run(sess, lk, false);
      return err != 0 ? api_fail(sess, kApi, err) : api_exit(sess, kApi, 0);
    }
    if (err != 0) {
      return api_fail(sess, kApi, err);
    }
    const int result = wait_closed(sess, lk);
    sess->last_error = result;
    return result != 0 ? api_fail(sess, kApi, result) : api_exit(sess, kApi, 0);
  });
}

udp_session_state udptrans_session_state(UDP_SESSION sess) {
  if (sess == nullptr) {
    return SES_IDLE;
  }
  std::lock_guard<std::mutex> g(sess->lock);
  return sess->core != nullptr ? sess->core->state() : SES_IDLE;
}

}  // namespace udptrans
