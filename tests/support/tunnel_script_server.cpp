// The scripted HTTP tunnel server (see tunnel_script_server.hpp).
#include "tunnel_script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ferrybox::test {

namespace {

// The most bytes buffered while waiting for a request head; beyond this readRequest gives up and
// the connection ends.
constexpr size_t kMaxHead = 65536;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) {
    ++b;
  }
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

// Reads any number of bytes as a big-endian value; callers pass 2, 3 or 4 bytes.
uint32_t bigEndian(std::string_view bytes) {
  uint32_t v = 0;
  for (char c : bytes) {
    v = (v << 8) | static_cast<uint8_t>(c);
  }
  return v;
}

// Retries after EINTR, and MSG_NOSIGNAL turns a closed client into a false return instead of
// SIGPIPE.
bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Splits the head into lines (LF or CR LF ends).
std::vector<std::string> headLines(std::string_view head) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each piece up to a newline becomes one line, so the head's final blank line shows up as an
  // empty entry.
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) {
      end = head.size();
    }
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Where the head ends (just after its empty line), or npos.
size_t headEnd(std::string_view buffered) {
  // An empty first line never counts as the end. For example, "GET / HTTP/1.1\r\n\r\nX" returns
  // 18, the index of X.
  size_t start = 0;
  for (;;) {
    const size_t lf = buffered.find('\n', start);
    if (lf == std::string_view::npos) {
      return std::string_view::npos;
    }
    const std::string_view line = buffered.substr(start, lf - start);
    if (start > 0 && (line.empty() || line == "\r")) {
      return lf + 1;
    }
    start = lf + 1;
  }
}

}  // namespace

// ---- coding ----------------------------------------------------------------------------------

std::string encodeTunnelSegment(uint8_t type, uint32_t seq, std::string_view payload,
                                std::optional<uint32_t> lengthField) {
  // Layout is one type byte, four bytes of big-endian seq, three bytes of big-endian length, then
  // the payload. lengthField lets a test declare a length unlike the payload's; only its low 24
  // bits are written.
  const uint32_t len = lengthField.value_or(static_cast<uint32_t>(payload.size()));
  std::string out;
  out += static_cast<char>(type);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((seq >> shift) & 0xFF);
  }
  for (int shift = 16; shift >= 0; shift -= 8) {
    out += static_cast<char>((len >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

bool decodeTunnelSegments(std::string_view content, std::vector<TunnelSegment>& out) {
  out.clear();
  size_t at = 0;
  while (at < content.size()) {
    // Fewer than 8 remaining bytes cannot hold a header, and a declared length past the end also
    // fails; in both cases out keeps the segments decoded so far.
    if (content.size() - at < 8) {
      return false;
    }
    TunnelSegment seg;
    seg.type = static_cast<uint8_t>(content[at]);
    seg.seq = bigEndian(content.substr(at + 1, 4));
    const size_t len = bigEndian(content.substr(at + 5, 3));
    if (content.size() - at - 8 < len) {
      return false;
    }
    seg.payload = std::string(content.substr(at + 8, len));
    out.push_back(std::move(seg));
    at += 8 + len;
  }
  return true;
}

// Each group of four characters gives three bytes. '=' is accepted only in the last two places of
// the final group, and each pad drops one output byte, so "YQ==" gives one byte.
bool decodeBase64Url(std::string_view text, std::string& out) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      uint32_t v = 0;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pads;
      } else if (pads > 0 || (v = static_cast<uint32_t>(kAlphabet.find(c))) >= 64) {
        return false;
      }
      group = (group << 6) | v;
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pads < 2) {
      out += static_cast<char>((group >> 8) & 0xFF);
    }
    if (pads < 1) {
      out += static_cast<char>(group & 0xFF);
    }
  }
  return true;
}

std::string tunnelHttpResponse(std::string_view body, std::string_view statusLine,
                               std::string_view lineEnd, std::optional<std::string> contentLength) {
  // contentLength replaces the real body length in the head, so a test can announce a mismatched
  // one.
  std::string out(statusLine);
  out += lineEnd;
  out += "Content-Type: application/octet-stream";
  out += lineEnd;
  out += "Content-Length: ";
  out += contentLength.value_or(std::to_string(body.size()));
  out += lineEnd;
  out += lineEnd;
  out += body;
  return out;
}

// ---- requests --------------------------------------------------------------------------------

std::optional<std::string> TunnelRequest::header(std::string_view name) const {
  // Matches "name:" at the start of a line regardless of case and returns the trimmed rest; the
  // first matching line wins.
  const std::string wanted = lower(name) + ":";
  for (const std::string& line : headerLines) {
    if (lower(line.substr(0, wanted.size())) == wanted) {
      return trim(std::string_view(line).substr(wanted.size()));
    }
  }
  return std::nullopt;
}

size_t TunnelRequest::dataSegments() const {
  return static_cast<size_t>(std::count_if(
      segments.begin(), segments.end(), [](const TunnelSegment& s) { return s.type == kSegData; }));
}

namespace {

std::optional<uint16_t> burstAt(const std::vector<TunnelSegment>& segs, size_t index) {
  // A count comes only from a burst segment at exactly that position with a two-byte payload;
  // anything else gives nullopt.
  if (segs.size() <= index || segs[index].type != kSegBurst || segs[index].payload.size() != 2) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(bigEndian(segs[index].payload));
}

}  // namespace

std::optional<uint16_t> TunnelRequest::includedCount() const {
  return burstAt(segments, 1);
}

std::optional<uint16_t> TunnelRequest::capacityCount() const {
  return burstAt(segments, 2);
}

// ---- the server ------------------------------------------------------------------------------

struct TunnelScriptServer::Connection {
  // Position in connections_, which is also the connection number tests pass to the query methods.
  int index = 0;
  int fd = -1;
  std::string peer;
  std::thread thread;
  std::string buffered;  // bytes read and not yet used
  std::string toClient;  // echo bytes not yet sent
  std::string received;  // every data byte from the client
  std::vector<size_t> segmentSizes;
  // Next seq for segments sent on this connection, shared by open, data and stats segments.
  uint32_t seq = 0;
  bool opened = false;
};

TunnelScriptServer::TunnelScriptServer() : TunnelScriptServer(Options{}) {}

TunnelScriptServer::TunnelScriptServer(Options options) : options_(std::move(options)) {}

TunnelScriptServer::~TunnelScriptServer() {
  stop();
}

bool TunnelScriptServer::start() {
  // Port 0 is left in a, so the kernel picks a free loopback port, which getsockname then reads
  // back.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0) {
    return false;
  }
  if (options_.receiveBufferSize > 0) {
    setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBufferSize,
               sizeof options_.receiveBufferSize);
  }
  socklen_t len = sizeof a;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TunnelScriptServer::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Returns early when already stopping or never started, so the destructor after an explicit
    // stop does nothing.
    if (stopping_ || listenFd_ < 0) {
      return;
    }
    stopping_ = true;
    for (auto& c : connections_) {
      // Shutting each connection down wakes its thread from a blocking recv so the joins below can
      // finish.
      shutdown(c->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
  // Shutting the listener down makes the blocked accept4 fail; the acceptor then sees stopping_
  // and returns.
  shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  // connections_ is read without the lock here because the acceptor has been joined, so no entries
  // can be added.
  for (auto& c : connections_) {
    if (c->thread.joinable()) {
      c->thread.join();
    }
    close(c->fd);
  }
  close(listenFd_);
}

void TunnelScriptServer::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // The lock is taken after accept4 returns, so stop never races the push into connections_; a
    // connection accepted during stop is closed at once.
    std::lock_guard<std::mutex> g(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) {
        close(fd);
      }
      // EINTR and ECONNABORTED are transient and accepting goes on; any other error ends the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) {
        return;
      }
      continue;
    }
    const int one = 1;
    // TCP_NODELAY sends each piece without delay, so splitAt pieces and their pauses reach the
    // client as scripted.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->index = static_cast<int>(connections_.size());
    c->fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    c->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    Connection* raw = c.get();
    connections_.push_back(std::move(c));
    // The thread gets a raw pointer; the unique_ptr in connections_ keeps the Connection alive
    // until the server is destroyed.
    raw->thread = std::thread([this, raw] { serve(raw); });
    cv_.notify_all();
  }
}

// Reads more bytes into c->buffered. False at the end of the stream or on an error.
static bool readMore(int fd, std::string& buffered) {
  // Makes at most one successful recv per call; callers loop until their condition holds.
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    buffered.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool TunnelScriptServer::readRequest(Connection* c, TunnelRequest& req) {
  size_t end = std::string::npos;
  // Reads until a full head is buffered, giving up past kMaxHead bytes or when the client closes.
  while ((end = headEnd(c->buffered)) == std::string::npos) {
    if (c->buffered.size() > kMaxHead || !readMore(c->fd, c->buffered)) {
      return false;
    }
  }
  req.connection = c->index;
  req.head = c->buffered.substr(0, end);
  std::vector<std::string> lines = headLines(std::string_view(req.head).substr(0, end));
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  req.requestLine = lines.empty() ? "" : lines.front();
  req.headerLines.assign(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  const size_t sp1 = req.requestLine.find(' ');
  const size_t sp2 = req.requestLine.find(' ', sp1 + 1);
  req.method = req.requestLine.substr(0, sp1);
  req.target = sp1 == std::string::npos ? "" : req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t bodyLength = 0;
  if (const auto cl = req.header("Content-Length")) {
    // Only plain decimal lengths of up to nine digits are accepted, which keeps stoul in range;
    // "12" reads as 12, while "+12" or "1e3" end the connection.
    if (cl->empty() || cl->size() > 9 || cl->find_first_not_of("0123456789") != std::string::npos) {
      return false;  // not a request this server understands: end the connection
    }
    bodyLength = static_cast<size_t>(std::stoul(*cl));
  }
  // Waits for the whole body; any bytes beyond it stay buffered for the next request on this
  // connection.
  while (c->buffered.size() < end + bodyLength) {
    if (!readMore(c->fd, c->buffered)) {
      return false;
    }
  }
  // A POST carries its segments in the body, and an empty body is not valid content. Other
  // requests carry them base64url-encoded in a Cookie starting with "p=".
  if (req.method == "POST") {
    req.content = c->buffered.substr(end, bodyLength);
    req.contentOk = bodyLength > 0;
  } else if (const auto cookie = req.header("Cookie"); cookie && cookie->rfind("p=", 0) == 0) {
    req.contentOk = decodeBase64Url(std::string_view(*cookie).substr(2), req.content);
  }
  c->buffered.erase(0, end + bodyLength);
  // segmentsOk needs valid content that splits into whole, well-formed segments.
  req.segmentsOk = req.contentOk && decodeTunnelSegments(req.content, req.segments);
  return true;
}

std::string TunnelScriptServer::echoAnswer(Connection* c, const TunnelRequest& req) {
  std::string body;
  for (const TunnelSegment& s : req.segments) {
    // The first request segment on a connection is answered with an open segment carrying
    // options_.sessionId; later ones get none.
    if (s.type == kSegRequest && !c->opened) {
      c->opened = true;
      body += encodeTunnelSegment(kSegOpen, c->seq++, options_.sessionId);
    }
  }
  // Echo data goes out in at most min(capacity, maxEchoSegments) segments of up to echoSegmentSize
  // bytes. With capacity 3, segment size 4, maxEchoSegments at least 3 and 10 waiting bytes, the
  // segments hold 4, 4 and 2 bytes. A missing capacity sends none.
  size_t limit = std::min<size_t>(req.capacityCount().value_or(0), options_.maxEchoSegments);
  while (limit-- > 0 && !c->toClient.empty()) {
    const size_t n = std::min(c->toClient.size(), options_.echoSegmentSize);
    body += encodeTunnelSegment(kSegData, c->seq++, std::string_view(c->toClient).substr(0, n));
    c->toClient.erase(0, n);
  }
  if (body.empty()) {
    // With nothing else to send, a stats segment with a fixed four-byte payload keeps the answer
    // non-empty.
    body = encodeTunnelSegment(kSegStats, c->seq++, std::string("\0\0\0\1", 4));
  }
  return tunnelHttpResponse(body);
}

bool TunnelScriptServer::answer(Connection* c, const TunnelRequest& req, TunnelResponse& resp) {
  if (resp.delayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
  }
  // A held answer waits until one release() is available for it or the server stops; waitForHeld
  // watches heldWaiting_.
  if (resp.held) {
    std::unique_lock<std::mutex> lk(mu_);
    ++heldWaiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return stopping_ || releases_ > 0; });
    --heldWaiting_;
    if (stopping_) {
      return false;
    }
    --releases_;
  }
  // silent sends nothing but keeps serving the connection, while close ends it without an answer.
  if (resp.kind == TunnelResponse::Kind::silent) {
    return true;
  }
  if (resp.kind == TunnelResponse::Kind::close) {
    return false;
  }
  std::string bytes;
  {
    // echoAnswer changes the connection's toClient and seq, which sendToClient also touches, so it
    // runs under mu_.
    std::lock_guard<std::mutex> g(mu_);
    bytes = resp.kind == TunnelResponse::Kind::raw ? resp.bytes : echoAnswer(c, req);
  }
  size_t from = 0;
  // Each cut, clamped to the answer length, sends the bytes up to it and then pauses pauseMs; cuts
  // that do not move forward are skipped. For example, cuts {10, 5, 20} on 15 bytes send 10, then
  // 5, with a pause after each.
  for (size_t cut : resp.splitAt) {
    cut = std::min(cut, bytes.size());
    if (cut > from) {
      if (!sendAll(c->fd, bytes.data() + from, cut - from)) {
        return false;
      }
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(resp.pauseMs));
    }
  }
  return sendAll(c->fd, bytes.data() + from, bytes.size() - from) && !resp.closeAfter;
}

void TunnelScriptServer::serve(Connection* c) {
  for (;;) {
    TunnelRequest req;
    if (!readRequest(c, req)) {
      break;
    }
    TunnelResponse resp;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Data is recorded and queued for echo before the request becomes visible to
      // waitForRequests.
      for (const TunnelSegment& s : req.segments) {
        if (s.type == kSegData) {
          c->received += s.payload;
          c->segmentSizes.push_back(s.payload.size());
          if (options_.echo) {
            c->toClient += s.payload;
          }
        }
      }
      // Scripts are used in order, one per request across all connections; with none queued a
      // default-constructed TunnelResponse is used.
      if (!scripts_.empty()) {
        resp = std::move(scripts_.front());
        scripts_.erase(scripts_.begin());
      }
      requests_.push_back(req);
    }
    cv_.notify_all();
    if (!answer(c, req, resp)) {
      break;
    }
    // stopReading leaves the connection open, unread, until the server stops.
    if (resp.stopReading) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
      break;
    }
  }
  // End gracefully: shut the write side, drain what the client still sends.
  shutdown(c->fd, SHUT_WR);
  std::string drain;
  while (readMore(c->fd, drain)) {
    drain.clear();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ++closed_;
  }
  cv_.notify_all();
}

// ---- control ---------------------------------------------------------------------------------

void TunnelScriptServer::script(TunnelResponse response) {
  std::lock_guard<std::mutex> g(mu_);
  scripts_.push_back(std::move(response));
}

void TunnelScriptServer::release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

// Runs the predicate under mu_, re-checking it on each notify_all, and returns false if it still
// fails at the timeout.
bool TunnelScriptServer::waitUntil(int timeoutMs, const std::function<bool()>& done) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
}

bool TunnelScriptServer::waitForHeld(int timeoutMs) {
  return waitUntil(timeoutMs, [&] { return heldWaiting_ > 0; });
}

bool TunnelScriptServer::waitForRequests(size_t count, int timeoutMs) {
  return waitUntil(timeoutMs, [&] { return requests_.size() >= count; });
}

bool TunnelScriptServer::waitForData(size_t bytes, int timeoutMs, int connection) {
  return waitUntil(timeoutMs, [&] {
    // The index may name a connection not yet accepted, in which case the predicate stays false.
    return static_cast<size_t>(connection) < connections_.size() &&
           connections_[static_cast<size_t>(connection)]->received.size() >= bytes;
  });
}

bool TunnelScriptServer::waitForConnections(int count, int timeoutMs) {
  return waitUntil(timeoutMs, [&] { return static_cast<int>(connections_.size()) >= count; });
}

bool TunnelScriptServer::waitForClosed(int count, int timeoutMs) {
  return waitUntil(timeoutMs, [&] { return closed_ >= count; });
}

std::vector<TunnelRequest> TunnelScriptServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::string TunnelScriptServer::dataReceived(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<size_t>(connection) < connections_.size()
             ? connections_[static_cast<size_t>(connection)]->received
             : std::string();
}

std::vector<size_t> TunnelScriptServer::dataSegmentSizes(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<size_t>(connection) < connections_.size()
             ? connections_[static_cast<size_t>(connection)]->segmentSizes
             : std::vector<size_t>();
}

void TunnelScriptServer::sendToClient(std::string_view bytes, int connection) {
  std::lock_guard<std::mutex> g(mu_);
  // Queued bytes go out in this connection's later echo answers, limited by each request's
  // capacity count; an unknown index is ignored.
  if (static_cast<size_t>(connection) < connections_.size()) {
    connections_[static_cast<size_t>(connection)]->toClient += bytes;
  }
}

std::string TunnelScriptServer::peerAddress(int connection) const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<size_t>(connection) < connections_.size()
             ? connections_[static_cast<size_t>(connection)]->peer
             : std::string();
}

}  // namespace ferrybox::test
