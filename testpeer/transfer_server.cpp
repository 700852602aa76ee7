/*
 * Parses the transfer mode's options and runs the server side of it. start() loads the TLS
 * contexts, checks the bucket folder, reads the broker command files and opens the event log. It
 * then builds the log-on conversation, the optional probe responder and the session handler before
 * it opens the TCP, UDP and HTTP fronts, and it starts the accept thread last. Each accepted TCP
 * connection, UDP-bridged channel and HTTP tunnel session gets its own thread. It runs the log-on
 * conversation, or, for a UDP data channel, skips it, and then hands the connection to `handler_`.
 * stop() wakes the accept thread through a pipe, shuts every registered connection, stops the
 * fronts and joins all worker threads.
 */
#include "transfer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "http_server.hpp"

namespace ferrybox::testpeer {

namespace {

bool parseHostPort(std::string_view text, std::string& host, uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  // A colon at index 0 means the host part is empty.
  if (colon == std::string_view::npos || colon == 0)
    return false;
  in_addr probe{};
  const std::string h(text.substr(0, colon));
  if (::inet_pton(AF_INET, h.c_str(), &probe) != 1)
    return false;
  const std::string_view p = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The end check refuses trailing text such as "80x". The explicit bound is needed because
  // `unsigned` holds far more than a port, so "70000" parses cleanly and must be refused here.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535)
    return false;
  host = h;
  port = static_cast<uint16_t>(value);
  return true;
}

// True when the text holds CR or LF. Callers refuse such values so they cannot split a line into
// two.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Options come in pairs: every flag takes the next element as its value, so a last element with no
// value is reported as needing one if it starts with "--", and as a stray argument otherwise.
// Fields that no option names keep whatever `out` already held. The cross-option rules run only
// after the loop, so the order in which options appear does not matter.
std::string parseTransferArgs(const std::vector<std::string>& args, TransferServerOptions& out) {
  bool haveUser = false;
  bool havePassword = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size())
      return a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument " + a;
    // The pre-increment consumes the value, so the loop's own increment moves on to the next flag.
    const std::string& v = args[++i];
    if (a == "--listen") {
      if (!parseHostPort(v, out.host, out.port))
        return "--listen wants a numeric IPv4 ADDR:PORT";
    } else if (a == "--cert") {
      out.certFile = v;
    } else if (a == "--key") {
      out.keyFile = v;
    } else if (a == "--user") {
      if (v.empty() || hasLineBreak(v) || v.find('"') != std::string::npos)
        return "--user wants a non-empty name without quotes or line breaks";
      out.conversation.user = v;
      haveUser = true;
    } else if (a == "--password") {
      if (v.empty())
        return "--password must not be empty";
      out.conversation.password = v;
      havePassword = true;
    } else if (a == "--log") {
      out.logFile = v;
    } else if (a == "--bucket") {
      out.bucketDir = v;
    } else if (a == "--after-logon") {
      const auto kind = parseAfterLogon(v);
      if (!kind)
        return "--after-logon wants echo, sink, launch or session";
      out.afterLogon = *kind;
    } else if (a == "--itc-reply") {
      const std::size_t eq = v.find('=');
      // Refuses "=V" (empty key) and text with no '=' at all. "a=b" and "a=" pass, and the whole
      // text is stored unsplit.
      if (eq == 0 || eq == std::string::npos || hasLineBreak(v))
        return "--itc-reply wants K=V (a non-empty K, no line breaks)";
      out.conversation.itcReply.push_back(v);
    } else if (a == "--probe-host") {
      // The three-character view includes the NUL, which a plain string literal would stop at, so
      // all three bytes are refused.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || v.size() > 1000)
        return "--probe-host wants a name without CR, LF or NUL (at most 1000 bytes)";
      out.probe.enabled = true;
      out.probe.host = v;
    } else if (a == "--probe-cert") {
      out.probe.certFile = v;
    } else if (a == "--probe-key") {
      out.probe.keyFile = v;
    } else if (a == "--broker") {
      BrokerStep step;
      if (std::string e = parseBrokerStep(v, step); !e.empty())
        return "--broker " + v + ": " + e;
      out.broker.push_back(std::move(step));
    } else if (a == "--fault" && isProbeFault(v)) {
      if (std::string e = parseProbeFault(v, out.probe); !e.empty())
        return "--fault " + v + ": " + e;
    } else if (a == "--fault" && isSessionFault(v)) {
      if (std::string e = parseSessionFault(v, out.sessionFaults); !e.empty())
        return "--fault " + v + ": " + e;
    } else if (a == "--fault") {
      Fault f;
      if (std::string e = parseFault(v, f); !e.empty())
        return "--fault " + v + ": " + e;
      // A second conversation fault for a stage that already has one is refused rather than
      // replacing it.
      for (const Fault& other : out.conversation.faults)
        if (other.stage == f.stage)
          return "--fault: only one fault per stage (" + std::string(faultStageName(f.stage)) + ")";
      out.conversation.faults.push_back(f);
    } else if (a == "--fault-sessions") {
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // `from_chars` into an int with the end check. It refuses "", "3x" and values below 1, so
      // "0" is refused.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1)
        return "--fault-sessions wants a positive number";
      out.sessionFaults.onlyFirstSessions = n;
    } else if (a == "--refuse") {
      if (v == "udp")
        out.refuseUdp = true;
      else if (v == "tcp")
        out.refuseTcp = true;
      else
        return "--refuse wants udp or tcp";
    } else if (a == "--http-listen") {
      if (!parseHostPort(v, out.http.host, out.http.port))
        return "--http-listen wants a numeric IPv4 ADDR:PORT";
      out.httpListen = true;
    } else if (a == "--http-fault") {
      HttpFault f;
      if (std::string e = parseHttpFault(v, f); !e.empty())
        return "--http-fault " + v + ": " + e;
      out.httpFaults.push_back(std::move(f));
    } else if (a == "--version-reply") {
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0)
        return "--version-reply wants a non-negative number";
      out.conversation.versionReply = n;
    } else {
      return "unknown option " + a;
    }
  }
  // These required-option checks run after all pairs are read, so a missing option is reported
  // only when no other option was malformed.
  if (out.certFile.empty() || out.keyFile.empty())
    return "transfer needs --cert CHAIN.pem and --key KEY.pem";
  if (!haveUser || !havePassword)
    return "transfer needs --user NAME and --password PW";
  if (out.logFile.empty())
    return "transfer needs --log FILE";
  if (out.afterLogon == AfterLogon::Session && out.bucketDir.empty())
    return "--after-logon session needs --bucket DIR";
  if (out.sessionFaults.onlyFirstSessions > 0 && out.afterLogon != AfterLogon::Session)
    return "--fault-sessions needs --after-logon session";
  if (!out.broker.empty() && out.afterLogon != AfterLogon::Session)
    return "--broker needs --after-logon session";
  // Both transports may be refused only when the HTTP tunnel still gives clients something to
  // connect to.
  if (out.refuseTcp && out.refuseUdp && !out.httpListen)
    return "--refuse udp and --refuse tcp leave nothing to serve";
  if (!out.httpFaults.empty() && !out.httpListen)
    return "--http-fault needs --http-listen";
  // Comparing the two `empty()` results is true exactly when one of the two files was given
  // without the other.
  if (out.probe.certFile.empty() != out.probe.keyFile.empty())
    return "--probe-cert and --probe-key go together";
  // A probe fault or probe certificate without `--probe-host` would configure a responder that is
  // never enabled, so it is refused.
  if (!out.probe.enabled && (out.probe.fault != ProbeFault::None || !out.probe.certFile.empty()))
    return "probe faults and --probe-cert need --probe-host";
  return {};
}

TransferServer::TransferServer(TransferServerOptions options) : options_(std::move(options)) {}

// stop() returns at once on a second call, so an explicit stop() before destruction is harmless.
TransferServer::~TransferServer() {
  stop();
}

// The order matters. logServerNames needs loaded contexts and an open log. The conversation, probe
// and handler must exist before any listener can hand them a connection. If it returns early,
// stop() from the destructor still closes any TCP listener, UDP front or HTTP front opened so far.
std::string TransferServer::start() {
  if (std::string e = tls_.load(options_.certFile, options_.keyFile); !e.empty())
    return e;
  if (!options_.bucketDir.empty()) {
    struct stat st {};
    if (::stat(options_.bucketDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return "bucket " + options_.bucketDir + " is not a folder";
  }
  for (BrokerStep& step : options_.broker)
    if (std::string e = loadBrokerCommand(step); !e.empty())
      return e;
  if (std::string e = log_.open(options_.logFile); !e.empty())
    return e;
  // From here on every client hello on either context is logged to `log_`, before any connection
  // can arrive.
  tls_.logServerNames(log_);
  conversation_ = std::make_unique<ChannelConversation>(options_.conversation, tls_, log_);
  if (options_.probe.enabled) {
    probe_ = std::make_unique<ProbeEndpoint>(options_.probe, tls_, log_);
    if (std::string e = probe_->load(); !e.empty())
      return e;
    // The conversation learns of the probe responder only after the probe's own files loaded
    // successfully.
    conversation_->setProbeResponder(probe_.get());
  }
  if (options_.afterLogon == AfterLogon::Session) {
    // Only the session handler gets the bucket folder, the session faults, the broker steps and
    // the UDP data-channel ids. The other after-logon kinds come from makeSessionHandler.
    auto session = std::make_unique<TransferSessionHandler>(tls_, log_, options_.bucketDir,
                                                            options_.sessionFaults);
    session->setBrokerSteps(options_.broker);
    session->setUdpDataIds(options_.udp.dataChannelIds);
    handler_ = std::move(session);
  } else
    handler_ = makeSessionHandler(options_.afterLogon, tls_, log_);

  if (std::string e = openListeners(); !e.empty())
    return e;
  if (std::string e = startHttp(); !e.empty())
    return e;
  // With `--refuse tcp` there is no listening socket, so no accept thread is started; UDP and HTTP
  // connections still reach serveUdp and serveHttp.
  if (options_.refuseTcp)
    return {};
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

// With port 0 the system picks the TCP port, and that number may already be taken for UDP by
// another program: then the pair is tried again with a new TCP port.
std::string TransferServer::openListeners() {
  // Bounds the retries when a system-picked TCP port turns out to be taken for UDP. After the
  // eighth failed pair, the UDP error is returned.
  constexpr int kPortAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    if (!options_.refuseTcp) {
      if (std::string e = listenTcp(); !e.empty())
        return e;
    }
    if (options_.refuseUdp)
      return {};
    int bindError = 0;
    std::string e = startUdp(&bindError);
    if (e.empty())
      return {};
    // A retry happens only when all of these hold: UDP failed with EADDRINUSE, the port was
    // system-picked, and a TCP listener was opened whose number UDP copied. For example, with port
    // 0, TCP may get 40123 while 40123/UDP is busy; both are closed and a new TCP port is tried.
    // Any other failure is returned as is.
    if (bindError != EADDRINUSE || options_.port != 0 || options_.refuseTcp ||
        attempt == kPortAttempts)
      return e;
    udp_.reset();
    // This also closes the wake pipe, because listenTcp() creates a fresh pipe on every attempt.
    closeTcpListener();
  }
}

// Each descriptor is reset to -1 after closing, so the retry path and stop() can both call this
// without a double close.
void TransferServer::closeTcpListener() {
  for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

std::string TransferServer::listenTcp() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
    return "not a numeric IPv4 address: " + options_.host;
  // On any later early return, `listenFd_` stays set; closeTcpListener() closes it afterwards.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return std::string("socket: ") + std::strerror(errno);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return "cannot bind " + options_.host + ":" + std::to_string(options_.port) + ": " +
           std::strerror(errno);
  if (::listen(listenFd_, 64) != 0)
    return std::string("listen: ") + std::strerror(errno);
  // Reads back the port actually bound, which differs from `options_.port` when that is 0.
  // startUdp() copies this number.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Self-pipe for shutdown: the read end goes to acceptClient together with `stopping_`, and
  // stop() writes one byte to the write end.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  return {};
}

// The UDP socket takes the TCP listener's port number (or, without a listener, the one asked
// for), so one address serves both transports.
std::string TransferServer::startUdp(int* bindError) {
  // Starts from the configured UDP settings and overrides only the address and port, so both
  // transports share one address.
  UdpFrontSettings settings = options_.udp;
  settings.host = options_.host;
  // Without a TCP listener, `port_` has not been set yet, so the configured port is used instead.
  settings.port = options_.refuseTcp ? options_.port : port_;
  udp_ = std::make_unique<UdpFront>(
      settings, [this](int fd, const UdpChannel& channel) { serveUdp(fd, channel); });
  if (std::string e = udp_->start(bindError); !e.empty())
    return e;
  // Only without a TCP listener does the UDP socket decide the public port, which matters when the
  // configured port is 0.
  if (options_.refuseTcp)
    port_ = udp_->port();
  return {};
}

// A no-op without `--http-listen`. Its sessions arrive in serveHttp on threads the tunnel front
// starts.
std::string TransferServer::startHttp() {
  if (!options_.httpListen)
    return {};
  http_ = std::make_unique<HttpTunnelFront>(
      options_.http, options_.httpFaults, log_,
      [this](int fd, const std::string& peer) { serveHttp(fd, peer); });
  if (std::string e = http_->start(); !e.empty())
    return e;
  // The tunnel's port becomes the public one only when neither TCP nor UDP serves.
  if (options_.refuseTcp && options_.refuseUdp)
    port_ = http_->port();
  return {};
}

void TransferServer::acceptLoop() {
  for (;;) {
    std::string peer;
    // A negative descriptor ends the loop; that is how stop() (through the pipe and `stopping_`)
    // or an accept failure ends this thread.
    const int fd = acceptClient(listenFd_, wakeRead_, stopping_, peer);
    if (fd < 0)
      return;
    // Finished workers are joined on every accept, so the list grows only with connections still
    // being served.
    reapFinished();
    // A refused registration closes the socket and also ends the accept loop; no further
    // connections are accepted.
    if (!connections_.add(fd)) {
      ::close(fd);
      return;
    }
    // The flag is shared between the worker and the list entry, so the worker can mark itself done
    // without taking `workersLock_`.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held while the entry is appended, because stop() swaps the whole list out under the same
    // lock. The thread may already have finished; reapFinished() then joins it on a later pass.
    std::lock_guard<std::mutex> g(workersLock_);
    workers_.push_back(Worker{std::thread([this, fd, peer, done] {
                                serve(fd, peer);
                                done->store(true);
                              }),
                              done});
  }
}

void TransferServer::serve(int fd, const std::string& peer) {
  // Every conversation here is small lines and elements answered one at a time; with Nagle's
  // algorithm a second small write would wait for the client's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  PeerConnection conn(fd, peer, &connections_);
  logLine("transfer " + peer + ": connected");
  LogonInfo info;
  // A false result means the client left or was refused before logging on. The session handler
  // then never sees this connection.
  if (!conversation_->run(conn, info)) {
    logLine("transfer " + peer + ": closed before log-on completed");
    return;
  }
  runLoggedOn(conn, info);
}

void TransferServer::runLoggedOn(PeerConnection& conn, const LogonInfo& info) {
  // The handler's byte count is logged twice: as a JSON "bytes" event and as a human-readable
  // line.
  const uint64_t bytes = handler_->run(conn, info);
  log_.write(JsonObject().str("event", "bytes").num("count", static_cast<int64_t>(bytes)));
  logLine("transfer " + conn.peer() + ": closed after " + std::to_string(bytes) + " bytes");
}

// TCP connections are registered in acceptLoop, but tunnel sessions are registered here, before
// they share serve().
void TransferServer::serveHttp(int fd, const std::string& peer) {
  if (!connections_.add(fd)) {
    ::close(fd);
    return;
  }
  serve(fd, peer);
}

void TransferServer::serveUdp(int fd, const UdpChannel& channel) {
  // A refused registration closes the socket here, so the channel is never served.
  if (!connections_.add(fd)) {
    ::close(fd);
    return;
  }
  const std::string peer = "udp " + channel.peer;
  PeerConnection conn(fd, peer, &connections_);
  log_.write(JsonObject()
                 .str("event", "udp_channel")
                 .str("peer", channel.peer)
                 .num("id", channel.listenerId));
  // A nonzero listener id marks a data channel. It skips the connect and log-on conversation
  // entirely and is matched to its control session by that id.
  if (channel.listenerId != 0) {
    const uint64_t bytes =
        handler_->runUdpData(conn, channel.listenerId, channel.setAggressiveness);
    log_.write(JsonObject().str("event", "bytes").num("count", static_cast<int64_t>(bytes)));
    logLine("transfer " + peer + ": data channel closed after " + std::to_string(bytes) + " bytes");
    return;
  }
  logLine("transfer " + peer + ": connected");
  LogonInfo info;
  // Marks the log-on as arriving over UDP, so the session handler announces a UDP data-channel id
  // instead of a port.
  info.udp = true;
  if (!conversation_->run(conn, info)) {
    logLine("transfer " + peer + ": closed before log-on completed");
    return;
  }
  // A negative level means the log-on's ITC values named no aggressiveness, and nothing is
  // changed.
  if (const int level = udpAggressiveness(info.itc); level >= 0 && channel.setAggressiveness)
    channel.setAggressiveness(level);
  runLoggedOn(conn, info);
}

// Joins only threads whose done flag is set; those threads have finished serve(), so the join
// returns promptly.
void TransferServer::reapFinished() {
  std::lock_guard<std::mutex> g(workersLock_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TransferServer::stop() {
  // The exchange makes the first caller do the work; every later or concurrent call returns at
  // once.
  if (stopping_.exchange(true))
    return;
  // The byte wakes acceptClient. The write's result is deliberately ignored.
  if (wakeWrite_ >= 0) {
    const char c = 'x';
    (void)!::write(wakeWrite_, &c, 1);
  }
  // The accept thread is joined before connections are stopped, so no new connection can be
  // registered after stopAll().
  if (acceptThread_.joinable())
    acceptThread_.join();
  connections_.stopAll();
  // Every conversation's socket is shut down now, the bridged ones too; the UDP front then ends
  // its sessions and their bridges.
  if (udp_)
    udp_->stop();
  if (http_)
    http_->stop();
  // The list is swapped out under the lock and joined outside it, so `workersLock_` is not held
  // while waiting on threads.
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> g(workersLock_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    w.thread.join();
  // The listener and pipe are closed last, after every thread that might use them has been joined.
  closeTcpListener();
}

}  // namespace ferrybox::testpeer
