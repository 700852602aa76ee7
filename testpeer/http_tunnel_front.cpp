/*
 * Serves the HTTP side of the tunnel endpoint: start() binds the socket and runs an accept thread,
 * each connection gets a worker thread that reads requests, and each new session gets a worker
 * running serve_ on the session's descriptor. A request goes readRequest, answer, then openSession
 * or exchange, then finishAnswer (which asks the fault schedule), then play, which writes it or
 * decides to close. A self-pipe wakes every poll when stop() runs; sessions_, clients_, the worker
 * list under workersLock_ and the atomic stopping_ and dataSent_ are shared by all threads. stop()
 * must run before the descriptors are closed, which the destructor ensures.
 */
#include "http_tunnel_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "http_server.hpp"

namespace ferrybox::testpeer {

using namespace tunnel;

namespace {

constexpr int kListenBacklog = 64;
// The chunk lives on readMore's stack, 64 KiB per call.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kDrainRounds = 10;  // a graceful close waits at most this many 100 ms rounds
// Ten rounds of 100 ms bound the drain at about one second.
constexpr int kDrainRoundMs = 100;

// Repeats send until everything is written, retrying after EINTR; MSG_NOSIGNAL makes a closed peer
// return an error instead of raising SIGPIPE. A zero or failed send returns false.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Content-Length as a whole decimal number; false when malformed.
bool parseLength(const std::string& text, std::size_t& out) {
  // Refuses "+5", " 5", "5 " and values beyond size_t; the caller passes "0" when the header is
  // missing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Two lowercase hex digits per byte, high nibble first: byte 0xA5 gives "a5". Used only to show
// session ids in log lines.
std::string hexId(std::string_view id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : id) {
    out += kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf];
    out += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

}  // namespace

// Only stores its arguments; sockets and threads come from start().
HttpTunnelFront::HttpTunnelFront(HttpTunnelSettings settings, std::vector<HttpFault> faults,
                                 EventLog& log, TunnelServeFn serve)
    : settings_(std::move(settings)),
      faults_(std::move(faults)),
      log_(log),
      serve_(std::move(serve)) {}

HttpTunnelFront::~HttpTunnelFront() {
  // stop() joins every thread first, so no thread is still polling these descriptors when they are
  // closed; descriptors never opened are negative and skipped.
  stop();
  for (int fd : {listenFd_, wakeRead_, wakeWrite_})
    if (fd >= 0)
      ::close(fd);
}

// The log reports port_, read back after binding, so a configured port 0 shows the port actually
// assigned. On failure no thread is started; whatever was opened is closed by the destructor.
std::string HttpTunnelFront::start() {
  if (std::string e = listen(); !e.empty())
    return e;
  log_.write(
      JsonObject().str("event", "http_listen").str("host", settings_.host).num("port", port_));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

// Only numeric IPv4 hosts are accepted. The wake pipe is made before the socket so every later
// poll has wakeRead_ to watch; SO_REUSEADDR lets a restarted peer bind the same port again at
// once.
std::string HttpTunnelFront::listen() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(settings_.port);
  if (::inet_pton(AF_INET, settings_.host.c_str(), &addr.sin_addr) != 1)
    return "not a numeric IPv4 address: " + settings_.host;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return std::string("socket: ") + std::strerror(errno);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return "cannot bind " + settings_.host + ":" + std::to_string(settings_.port) +
           " for HTTP: " + std::strerror(errno);
  if (::listen(listenFd_, kListenBacklog) != 0)
    return std::string("listen: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return {};
}

void HttpTunnelFront::acceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // The timeout makes housekeeping run even when no connection arrives, so idle sessions still
    // expire.
    const int ready = ::poll(fds, 2, settings_.housekeepingMs);
    if (ready < 0 && errno != EINTR)
      return;
    // The wake pipe is never read, so once stop() writes its byte every poll on it returns at
    // once; that one byte stops this loop and every connection thread.
    if (fds[1].revents != 0)
      return;
    housekeeping();
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // When clients_ refuses the descriptor, it is closed and accepting stops for good.
    if (!clients_.add(fd)) {
      ::close(fd);
      return;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    const std::string peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    startWorker([this, fd, peer] { serveConnection(fd, peer); });
  }
}

// Sessions idle longer than idleMs are taken out of the table and ended; reapWorkers(false) joins
// only workers that already finished.
void HttpTunnelFront::housekeeping() {
  for (const auto& session : sessions_.takeIdle(std::chrono::milliseconds(settings_.idleMs)))
    endSession(session, "idle");
  reapWorkers(false);
}

// TCP_NODELAY keeps small answers from waiting for more data. Every read request gets a number,
// refused ones included, so request=N counts all requests, and a fault due on a refused request
// falls on the next answer.
void HttpTunnelFront::serveConnection(int fd, const std::string& peer) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  for (;;) {
    Request request;
    std::string refusal;
    const ReadResult r = readRequest(fd, buffer, request, refusal);
    if (r == ReadResult::Gone)
      break;
    request.number = ++requests_;
    request.peer = peer;
    if (r == ReadResult::Refused) {
      logLine("http " + peer + ": request " + std::to_string(request.number) + " refused");
      (void)writeAll(fd, refusal);
      break;
    }
    const PlannedAnswer planned = answer(request);
    if (!play(fd, planned) || !request.head.keepAlive())
      break;
  }
  closeGracefully(fd);
}

// Reads the next request into `out`; `buffer` keeps what was read past it. Refused: `refusal`
// holds the answer to send before closing.
HttpTunnelFront::ReadResult HttpTunnelFront::readRequest(int fd, std::string& buffer, Request& out,
                                                         std::string& refusal) {
  // The head size limit is checked only while no blank line has been found, after each read of up
  // to 64 KiB.
  std::size_t headEnd;
  while ((headEnd = findHeadEnd(buffer)) == std::string::npos) {
    if (buffer.size() > settings_.maxHeadBytes) {
      refusal = errorAnswer(431, true);
      return ReadResult::Refused;
    }
    if (!readMore(fd, buffer))
      return ReadResult::Gone;
  }
  std::size_t length = 0;
  // Any Transfer-Encoding is refused so no chunked body ever needs decoding; a missing
  // Content-Length means no body.
  if (!parseTunnelHead(std::string_view(buffer).substr(0, headEnd), out.head).empty() ||
      out.head.header("Transfer-Encoding") ||
      !parseLength(out.head.header("Content-Length").value_or("0"), length)) {
    refusal = errorAnswer(400, true);
    return ReadResult::Refused;
  }
  if (length > kMaxContentBytes) {
    refusal = errorAnswer(413, true);
    return ReadResult::Refused;
  }
  // Waits for the whole body; bytes read past it stay in `buffer` as the start of the next
  // request.
  while (buffer.size() - headEnd < length)
    if (!readMore(fd, buffer))
      return ReadResult::Gone;
  out.body = buffer.substr(headEnd, length);
  buffer.erase(0, headEnd + length);
  return ReadResult::Ok;
}

// Blocks until the socket has data or stop() wakes it, then appends what one recv returned. False
// on end of stream, error, or stopping; hang-up or error events make revents nonzero, and the recv
// that follows returns 0 or fails.
bool HttpTunnelFront::readMore(int fd, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return false;
    if (fds[1].revents != 0)
      return false;
    // A poll interrupted by a signal leaves revents at zero, so it simply polls again.
    if (fds[0].revents == 0)
      continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Checks run in order: wrong path 404, other methods 405, unreadable content 400 with close. These
// refusals never consult the fault schedule; only answers built by finishAnswer do.
PlannedAnswer HttpTunnelFront::answer(const Request& request) {
  const std::string& method = request.head.method;
  if (request.head.path != kTunnelPath) {
    logRequest(request, 0, 0, 0);
    return {errorAnswer(404, false)};
  }
  if (method != "GET" && method != "POST") {
    logRequest(request, 0, 0, 0);
    return {errorAnswer(405, false)};
  }
  std::string content;
  std::vector<Segment> segments;
  TunnelContent tunnelContent;
  if (!requestContent(request.head, request.body, content).empty() ||
      !parseSegments(content, segments).empty() ||
      !readTunnelContent(segments, tunnelContent).empty()) {
    logRequest(request, 0, 0, 0);
    return {errorAnswer(400, true), AnswerAction::SendThenClose};
  }
  if (tunnelContent.connect)
    return openSession(request);
  return exchange(request, tunnelContent);
}

// Refuses with 503 at maxSessions or when OpenSSL's RAND_bytes does not return 1. The session
// number is taken before start(), so a failed start still uses one up. One sequence number is
// reserved for the open segment, and nextSeq is the one after it for any segment a fault appends.
PlannedAnswer HttpTunnelFront::openSession(const Request& request) {
  const std::string& peer = request.peer;
  if (sessions_.size() >= static_cast<std::size_t>(settings_.maxSessions)) {
    logRequest(request, 0, 0, 0);
    return {errorAnswer(503, false)};
  }
  std::string id(kIdBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1)
    return {errorAnswer(503, false)};
  const int n = ++sessionNumbers_;
  auto session = std::make_shared<TunnelSession>(n, id, peer, settings_.session);
  std::string error;
  const int fd = session->start(error);
  if (fd < 0) {
    logLine("http " + peer + ": cannot open tunnel session " + std::to_string(n) + ": " + error);
    return {errorAnswer(503, false)};
  }
  sessions_.add(session);
  // stop() takes the table after it sets stopping_: a session added too late for it ends here.
  if (stopping_.load() && sessions_.remove(*session))
    session->end();
  log_.write(JsonObject().str("event", "http_tunnel").str("peer", peer).num("session", n));
  logLine("http " + peer + ": tunnel session " + std::to_string(n) + " opened (id " + hexId(id) +
          ")");
  const std::string name = "http " + peer + " session " + std::to_string(n);
  startWorker([this, fd, name] { serve_(fd, name); });
  logRequest(request, n, 0, 0);
  const uint32_t seq = session->reserveSeq(1);
  AnswerMoment moment;
  moment.connect = true;
  moment.request = request.number;
  moment.dataSentBefore = dataSent_.load();
  // dataSentBefore is only read, since a connect answer carries no server data.
  return finishAnswer(encodeSegment(kOpen, seq, id), id, seq + 1, moment);
}

// An unknown id is answered 404, with the received bytes still logged. Once one deliver fails, the
// short-circuit stops delivering the rest and the answer becomes a lone close segment. Example:
// 70000 bytes taken and the session finished give 3 data segments (32000, 32000, 6000) plus a
// close, so 4 sequence numbers; nothing taken and not finished reserves 1 for the stats filler.
PlannedAnswer HttpTunnelFront::exchange(const Request& request, const TunnelContent& content) {
  const std::shared_ptr<TunnelSession> session = sessions_.find(content.id);
  std::size_t received = 0;
  for (const std::string& d : content.data)
    received += d.size();
  if (!session) {
    logRequest(request, 0, received, 0);
    return {errorAnswer(404, false)};
  }
  session->touch();
  bool overflow = false;
  for (const std::string& d : content.data)
    overflow = overflow || !session->deliver(d);
  const uint16_t segments = std::min(content.capacity, kMaxSegmentsPerAnswer);
  // A bulk request (an upload's stream) is answered at once: the client sends its next one as
  // soon as this answer is in, and the conversation's few answers ride on a later one. A small
  // one (a conversational turn) waits for the conversation's answer.
  const int holdMs = received >= kBulkRequestBytes ? 0 : settings_.holdMs;
  TunnelSession::Taken taken =
      overflow ? TunnelSession::Taken{{}, true}
               : session->take(segments * kMaxDataPayload, std::chrono::milliseconds(holdMs));
  const uint32_t count = static_cast<uint32_t>(
      (taken.bytes.size() + kMaxDataPayload - 1) / kMaxDataPayload + (taken.finished ? 1 : 0));
  uint32_t seq = session->reserveSeq(std::max<uint32_t>(count, 1));
  std::string body;
  for (std::size_t at = 0; at < taken.bytes.size(); at += kMaxDataPayload)
    body += encodeSegment(kData, seq++, std::string_view(taken.bytes).substr(at, kMaxDataPayload));
  if (taken.finished)
    body += encodeSegment(kClose, seq++, {});
  if (body.empty())
    body = encodeSegment(kStats, seq++, std::string(4, '\0'));
  logRequest(request, session->number(), received, taken.bytes.size());
  AnswerMoment moment;
  moment.carriesData = !taken.bytes.empty();
  moment.request = request.number;
  // fetch_add returns the total before this answer, which is exactly dataSentBefore; this answer's
  // bytes count only for later answers.
  moment.dataSentBefore = dataSent_.fetch_add(static_cast<int64_t>(taken.bytes.size()));
  // The session is ended only when this call removed it from the table, so an idle sweep or stop()
  // that already took it does not end it a second time.
  if (taken.finished && sessions_.remove(*session))
    endSession(session, overflow ? "too much client data waiting" : "conversation ended");
  return finishAnswer(body, session->id(), seq, moment);
}

// The normal answer with `body`, or the one a due fault makes of it.
PlannedAnswer HttpTunnelFront::finishAnswer(const std::string& body, const std::string& id,
                                            uint32_t nextSeq, const AnswerMoment& moment) {
  // take() marks the fault played; the JSON event and the text line both record it before
  // faultAnswer rewrites the answer.
  const std::optional<HttpFault> fault = faults_.take(moment);
  if (!fault)
    return {okAnswer(body)};
  const std::string kind(httpFaultKindName(fault->kind));
  JsonObject event;
  event.str("event", "fault").str("stage", "http").str("kind", kind);
  if (fault->kind == HttpFaultKind::Slow)
    event.num("ms", fault->slowMs);
  log_.write(event.str("when", httpFaultWhenText(*fault)).num("request", moment.request));
  logLine("http: fault " + fault->text + " played on request " + std::to_string(moment.request));
  return faultAnswer(*fault, body, id, nextSeq);
}

// Plays the answer; false when the connection is to be closed.
bool HttpTunnelFront::play(int fd, const PlannedAnswer& planned) {
  // A poll result of 0 is the delay running out; anything else means the wake pipe fired (or poll
  // failed), and the answer is dropped.
  if (planned.delayMs > 0) {
    pollfd wake{wakeRead_, POLLIN, 0};
    if (::poll(&wake, 1, planned.delayMs) != 0)
      return false;  // stopping
  }
  switch (planned.action) {
    // Send keeps the connection only if the whole answer was written.
    case AnswerAction::Send:
      return writeAll(fd, planned.bytes);
    case AnswerAction::SendThenClose:
      (void)writeAll(fd, planned.bytes);
      return false;
    // Silence reads and discards until the client closes or stop() wakes the poll.
    case AnswerAction::Silence: {
      std::string ignored;
      while (readMore(fd, ignored))
        ignored.clear();
      return false;
    }
    case AnswerAction::CloseNow:
      return false;
  }
  return false;
}

// Session 0 marks requests that reached no session.
void HttpTunnelFront::logRequest(const Request& request, int session, std::size_t bytes,
                                 std::size_t sent) {
  log_.write(JsonObject()
                 .str("event", "http_request")
                 .num("number", request.number)
                 .str("peer", request.peer)
                 .str("method", request.head.method)
                 .num("session", session)
                 .num("bytes", static_cast<int64_t>(bytes))
                 .num("sent", static_cast<int64_t>(sent)));
}

void HttpTunnelFront::endSession(const std::shared_ptr<TunnelSession>& session,
                                 const std::string& reason) {
  session->end();
  log_.write(JsonObject()
                 .str("event", "http_close")
                 .num("session", session->number())
                 .str("reason", reason));
  logLine("http " + session->peer() + ": tunnel session " + std::to_string(session->number()) +
          " ended (" + reason + ")");
}

// Ends the sending side, reads what the client still sends (bounded), then closes, so that an
// answer is not lost to a reset.
void HttpTunnelFront::closeGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  // shutdown sends the end of stream while reading stays open; the drain stops at a quiet round,
  // at stop(), or at the client's own end of stream. The descriptor leaves clients_ before close,
  // while its number still refers to this connection.
  char sink[4096];
  for (int round = 0; round < kDrainRounds; ++round) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, kDrainRoundMs) <= 0 || fds[1].revents != 0)
      break;
    if (::recv(fd, sink, sizeof sink, 0) <= 0)
      break;
  }
  clients_.remove(fd);
  ::close(fd);
}

// The done flag, shared by the thread and its list entry, is set after `work` returns, which lets
// reapWorkers join only finished threads without blocking.
void HttpTunnelFront::startWorker(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> g(workersLock_);
  workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            }),
                            done});
}

// Workers are moved out under the lock and joined after it is released, so a worker that is itself
// starting another worker (openSession) does not wait on workersLock_ while being joined. With
// `all` set every worker is joined, waiting for each to finish.
void HttpTunnelFront::reapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard<std::mutex> g(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : finished)
    w.thread.join();
}

// exchange() makes stop() run once, so the destructor's call after an explicit one returns at
// once. The accept thread is joined first so no new connection starts, then clients and sessions
// are stopped, then every worker is joined; a session added after takeAll is ended by
// openSession's own stopping_ check.
void HttpTunnelFront::stop() {
  if (stopping_.exchange(true))
    return;
  if (wakeWrite_ >= 0)
    (void)!::write(wakeWrite_, "x", 1);
  if (acceptThread_.joinable())
    acceptThread_.join();
  clients_.stopAll();
  for (const auto& session : sessions_.takeAll())
    endSession(session, "stopped");
  reapWorkers(true);
}

}  // namespace ferrybox::testpeer
