/*
 * Runs a loopback-only HTTP proxy for tests. start() opens the request log, a wake pipe and an
 * IPv4 listener, then an accept thread gives each client its own worker thread running serve. Each
 * request is read by readHead, parsed by parseProxyHead and checked for auth, target, loopback and
 * CONNECT policy. A CONNECT is then tunnelled by relay; other requests are rewritten to origin
 * form by forward, and their answers are copied back by relayAnswer or relayUntilClose. Every
 * request becomes one JSON log line through RequestRecord::finish and record, which share lock_
 * with the worker list; stop() wakes every poll through the pipe.
 */
#include "proxy_stub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "http_server.hpp"
#include "http_tunnel_codec.hpp"

namespace ferrybox::testpeer {

namespace {

// Compares ASCII case-insensitively; strings of different length are unequal before any character
// is looked at.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Standard base64 with '=' padding, used to build the expected Proxy-Authorization value. For
// example, 7 input bytes give two full groups plus one leftover byte, which encodes as two
// characters and "==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Only full 3-byte groups are handled here; the i + 2 < size test keeps reads inside the input.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size())
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte yields two characters plus "=="; two leftover bytes yield three characters
    // plus "=".
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE; the failure shows up as a false
    // return instead.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    // A zero-byte send counts as failure, so the loop cannot spin forever.
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Each error answer carries a small JSON body and Connection: close; every caller returns false
// afterwards, so the client connection ends.
void answer(int fd, int status, std::string_view extraHeader = {}) {
  std::string body = "{\"status\":" + std::to_string(status) + "}";
  // 407 and 502 get their phrases here; every other code takes reasonPhrase.
  std::string_view reason = status == 407   ? "Proxy Authentication Required"
                            : status == 502 ? "Bad Gateway"
                                            : reasonPhrase(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!extraHeader.empty())
    out += std::string(extraHeader) + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  (void)writeAll(fd, out);
}

// Connects to a loopback origin; -1 on failure. Never resolves names.
int connectLoopback(const std::string& host, uint16_t port) {
  // Only the literal "::1" takes IPv6. Any other host must be an IPv4 literal or "localhost",
  // which maps to 127.0.0.1.
  if (host == "::1") {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return fd;
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1)
    return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

// Receives from `fd` unless the proxy stops first; <= 0 on close, error or stop.
ssize_t recvOrStop(int fd, int wakeFd, char* buf, std::size_t size) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The wait has no timeout; only data, a hang-up, an error or the wake pipe ends it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    // stop() writes one byte that nothing reads, so the pipe stays readable and every waiting
    // thread sees it. It wins over pending data.
    if (fds[1].revents != 0)
      return -1;
    return ::recv(fd, buf, size, 0);
  }
}

// Copies bytes both ways until either side closes or the proxy stops.
void relay(int a, int b, int wakeFd) {
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[2].revents != 0)
      return;
    // Both sides may be ready in one round, and each is read once. Any end of stream, error or
    // failed write ends the whole tunnel.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0)
        continue;
      // A hang-up or error also sets revents, so recv then returns 0 or -1 and the relay returns.
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n))))
        return;
    }
  }
}

// Port 0 is refused. " 80", "+80" and "80x" also fail, because from_chars takes no blank or sign
// for unsigned values and the whole text must be used.
bool parsePort(std::string_view text, uint16_t& port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535)
    return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// "host:port" or "[v6]:port"; a missing port takes `defaultPort` when it is non-zero.
bool splitAuthority(std::string_view auth, uint16_t defaultPort, std::string& host,
                    uint16_t& port) {
  std::string_view portText;
  // Bracketed IPv6: "[::1]:8080" gives host "::1" and port 8080, while "[::1]" alone takes
  // defaultPort.
  if (!auth.empty() && auth.front() == '[') {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos)
      return false;
    host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      portText = rest.substr(1);
    }
  } else {
    // The split is at the last colon, so "localhost:80" gives "localhost" and 80; with no colon,
    // the whole text is the host.
    std::size_t colon = auth.rfind(':');
    host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos)
      portText = auth.substr(colon + 1);
  }
  // '@' rejects userinfo, and '/' or a blank rejects a stray path or spacing in the authority.
  if (host.empty() || host.find_first_of("@/ ") != std::string::npos)
    return false;
  if (portText.empty()) {
    port = defaultPort;
    return defaultPort != 0;
  }
  return parsePort(portText, port);
}

// Waits until `fd` is readable. False when the proxy stops or `watchFd` (when >= 0) hangs up.
bool waitReadable(int fd, int wakeFd, int watchFd) {
  for (;;) {
    // With watchFd = -1, poll ignores that entry, so the hang-up check applies only when a caller
    // passes the client socket.
    pollfd fds[3] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {watchFd, POLLRDHUP, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A stop or a hang-up is checked before readiness, so neither is missed while data is waiting.
    if (fds[1].revents != 0 || fds[2].revents != 0)
      return false;
    if (fds[0].revents != 0)
      return true;
  }
}

}  // namespace

// Appends one read from `fd` to `buffer`; false at its end, on an error, when the proxy stops or
// when `watchFd` (>= 0) hangs up.
bool ProxyStub::readMore(int fd, int wakeFd, int watchFd, std::string& buffer) {
  char buf[16384];
  if (!waitReadable(fd, wakeFd, watchFd))
    return false;
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  buffer.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Reads into `buffer` until it holds a whole head (lines ending in LF or CR LF, up to the blank
// line); `headEnd` is then the offset just past the blank line.
ProxyStub::HeadRead ProxyStub::readHead(int fd, int wakeFd, int watchFd, std::string& buffer,
                                        std::size_t& headEnd) {
  constexpr std::size_t kMaxHead = 64 * 1024;
  // The end of the head is searched for again after each read. Bytes past the blank line stay in
  // buffer for the caller.
  while ((headEnd = tunnel::findHeadEnd(buffer)) == std::string::npos) {
    // The limit is checked only while no head end has been found, so the buffer may pass 64 KiB by
    // up to one 16 KiB read before TooLarge.
    if (buffer.size() > kMaxHead)
      return HeadRead::TooLarge;
    if (!readMore(fd, wakeFd, watchFd, buffer))
      return HeadRead::Gone;
  }
  return HeadRead::Ok;
}

std::string ProxyStub::parseProxyHead(std::string_view head, HttpRequest& req) {
  // The shared parser takes CR LF lines and origin-form targets only: give it the lines with
  // CR LF ends and "/" in place of the proxy target (absolute form or authority), and keep the
  // target as sent.
  std::string lines;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view{} : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      break;  // the blank line
    lines += (lines.empty() ? "" : "\r\n") + std::string(line);
  }
  std::string sentTarget;
  const std::size_t sp1 = lines.find(' ');
  const std::size_t eol = lines.find("\r\n");
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : lines.find(' ', sp1 + 1);
  // The target is replaced only when both spaces lie on the request line and the target between
  // them is non-empty; otherwise sentTarget stays empty.
  if (sp2 != std::string::npos && sp2 < eol && sp2 > sp1 + 1) {
    sentTarget = lines.substr(sp1 + 1, sp2 - sp1 - 1);
    lines.replace(sp1 + 1, sp2 - sp1 - 1, "/");
  }
  std::string error = parseRequestHead(lines, req);
  // Only on success is the parser's "/" swapped back for the target as sent.
  if (error.empty())
    req.target = sentTarget;
  return error;
}

// An explicit Connection: close wins. Otherwise HTTP/1.1 keeps the connection alive, and other
// versions do so only when asked through Connection or Proxy-Connection.
bool ProxyStub::clientKeepsAlive(const HttpRequest& req) {
  if (iequals(req.header("Connection"), "close"))
    return false;
  return req.version == "HTTP/1.1" || iequals(req.header("Connection"), "keep-alive") ||
         iequals(req.header("Proxy-Connection"), "keep-alive");
}

ProxyStub::OriginHead ProxyStub::parseOriginHead(std::string_view head) {
  OriginHead out;
  const std::size_t lf = head.find('\n');
  // A status line starting with "HTTP/1.0" means close, unless a Connection: keep-alive header
  // appears.
  const bool http10 = head.substr(0, lf).rfind("HTTP/1.0", 0) == 0;
  bool keepAlive = false;
  while (!head.empty()) {
    const std::size_t e = head.find('\n');
    std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view{} : head.substr(e + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    // The status line and any line without a colon are skipped.
    if (colon == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (iequals(name, "Content-Length")) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out.length);
      // A malformed length leaves hasLength false, so the answer is relayed until the origin
      // closes.
      out.hasLength = !value.empty() && ec == std::errc() && end == value.data() + value.size();
    } else if (iequals(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding counts as chunked and cancels the length below.
      out.chunked = true;
    } else if (iequals(name, "Connection")) {
      // close accumulates over repeated Connection headers, while keepAlive reflects only the last
      // one.
      out.close = out.close || iequals(value, "close");
      keepAlive = iequals(value, "keep-alive");
    }
  }
  out.hasLength = out.hasLength && !out.chunked;
  out.close = out.close || (http10 && !keepAlive);
  return out;
}

bool ProxyStub::OriginLink::reach(const std::string& toHost, uint16_t toPort) {
  if (fd >= 0 && host == toHost && port == toPort && buffer.empty()) {
    // Still usable when the origin has neither closed nor sent anything unasked.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A zero-timeout poll: readable data, end of stream, a hang-up or an error all mean the link
    // is stale.
    if (::poll(&p, 1, 0) == 0)
      return true;
  }
  // host and port are updated even when connecting fails, with fd left at -1.
  close();
  fd = connectLoopback(toHost, toPort);
  host = toHost;
  port = toPort;
  return fd >= 0;
}

void ProxyStub::OriginLink::close() {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
  buffer.clear();
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1")
    return true;
  in_addr a{};
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1)
    return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::string parseProxyTarget(std::string_view method, std::string_view target, ProxyTarget& out) {
  // The output is reset first, so a refused target leaves no fields from an earlier parse.
  out = ProxyTarget{};
  if (method == "CONNECT") {
    if (!splitAuthority(target, 0, out.host, out.port))
      return "CONNECT wants host:port";
    return "";
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme))
    return "not an absolute http:// target";
  std::string_view rest = target.substr(kScheme.size());
  std::size_t slash = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, slash);
  if (!splitAuthority(auth, 80, out.host, out.port))
    return "bad authority in target";
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.path.front() == '?')
    out.path.insert(out.path.begin(), '/');
  return "";
}

ProxyStub::ProxyStub(ProxyOptions options) : options_(std::move(options)) {}

ProxyStub::~ProxyStub() {
  // stop() joins every thread before the descriptors they poll are closed below.
  stop();
  for (int fd : {listenFd_, logFd_, wakeRead_, wakeWrite_})
    if (fd >= 0)
      ::close(fd);
}

std::string ProxyStub::start() {
  if (options_.logFile.empty())
    return "proxy needs a log file";
  // The log is opened for appending, with read and write rights for the owner only.
  logFd_ = ::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd_ < 0)
    return options_.logFile + ": " + std::strerror(errno);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
    return "not a numeric IPv4 address: " + options_.host;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::string("bind: ") + std::strerror(errno);
  if (::listen(listenFd_, 64) != 0)
    return std::string("listen: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, after every descriptor it uses exists.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return "";
}

void ProxyStub::stop() {
  // exchange makes stop() run once; the destructor's call after an explicit stop() returns at
  // once.
  if (stopping_.exchange(true))
    return;
  if (wakeWrite_ >= 0)
    (void)!::write(wakeWrite_, "x", 1);
  // The accept thread is joined before the worker list is taken, so no worker can be added after
  // the swap.
  if (acceptThread_.joinable())
    acceptThread_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> g(lock_);
    workers.swap(workers_);
  }
  for (Worker& w : workers)
    w.thread.join();
}

void ProxyStub::acceptLoop() {
  for (;;) {
    std::string who;
    const int fd = acceptClient(listenFd_, wakeRead_, stopping_, who);
    if (fd < 0)
      return;
    // The shared flag lets the accept loop tell finished workers from running ones without
    // blocking on join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(lock_);
    // Join workers that have finished so a long run does not pile up threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // The worker owns fd and closes it after serve returns, then marks itself done for the next
    // accept-loop cleanup.
    workers_.push_back({std::thread([this, fd, who, done] {
                          serve(fd, who);
                          ::close(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void ProxyStub::record(const std::string& line) {
  // lock_ serializes lines from concurrent workers, so each JSON entry is written whole.
  std::lock_guard<std::mutex> g(lock_);
  std::string text = line + "\n";
  std::string_view rest(text);
  while (!rest.empty()) {  // a regular file: write(), not send()
    ssize_t n = ::write(logFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      logLine("proxy: cannot write the request log");
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProxyStub::serve(int fd, std::string peer) {
  std::string buffer;  // what the client sent past the request being handled
  OriginLink origin;
  // Requests on one client connection are served in turn while each returns true; buffer and
  // origin carry over between them.
  while (serveRequest(fd, peer, buffer, origin)) {
  }
}

// Reads and handles one request. True when the connection stays open for the next one.
bool ProxyStub::serveRequest(int fd, const std::string& peer, std::string& buffer,
                             OriginLink& origin) {
  std::size_t headEnd = 0;
  // No hang-up watch (-1) is needed while the client's own request is being read.
  switch (readHead(fd, wakeRead_, -1, buffer, headEnd)) {
    case HeadRead::Gone:
      return false;
    case HeadRead::TooLarge:
      answer(fd, 431);
      return false;
    case HeadRead::Ok:
      break;
  }
  HttpRequest req;
  const std::string parseError = parseProxyHead(buffer.substr(0, headEnd), req);
  // After the erase, buffer holds only what followed the head, such as a body or a pipelined
  // request.
  buffer.erase(0, headEnd);
  req.peer = peer;
  // The record is built before validation, so refused requests are logged too when finish is
  // called.
  RequestRecord record(*this, req);
  if (!parseError.empty()) {
    record.entry["error"] = parseError;
    record.finish(400, "malformed");
    answer(fd, 400);
    return false;
  }
  // The header must match exactly: with requireAuth "user:pw" the proxy expects "Basic
  // dXNlcjpwdw==".
  if (!options_.requireAuth.empty() &&
      req.header("Proxy-Authorization") != "Basic " + base64(options_.requireAuth)) {
    record.finish(407, "auth-required");
    answer(fd, 407, "Proxy-Authenticate: Basic realm=\"ferrybox-testpeer\"");
    return false;
  }
  ProxyTarget target;
  if (std::string e = parseProxyTarget(req.method, req.target, target); !e.empty()) {
    record.entry["error"] = e;
    record.finish(400, "bad-target");
    answer(fd, 400);
    return false;
  }
  // CONNECT and absolute targets alike are limited to loopback before any origin connection is
  // made.
  if (!isLoopbackHost(target.host)) {
    record.finish(403, "not-loopback");
    answer(fd, 403);
    return false;
  }
  if (req.method == "CONNECT" && options_.refuseConnect) {
    record.finish(403, "connect-refused");
    answer(fd, 403);
    return false;
  }
  if (!origin.reach(target.host, target.port)) {
    record.finish(502, "origin-unreachable");
    answer(fd, 502);
    return false;
  }
  if (req.method == "CONNECT") {
    record.finish(200, "tunnel");
    // Bytes the client sent after the CONNECT head go to the origin before relaying starts. A
    // tunnel always ends the client connection, hence false.
    if (writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && writeAll(origin.fd, buffer))
      relay(fd, origin.fd, wakeRead_);
    return false;
  }
  return forward(fd, req, target, buffer, origin, record);
}

// Absolute form: rewritten to origin form and sent on, body by Content-Length only.
bool ProxyStub::forward(int fd, const HttpRequest& req, const ProxyTarget& target,
                        std::string& buffer, OriginLink& origin, RequestRecord& record) {
  constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
  std::size_t length = 0;
  // Any transfer coding is refused; only bodies framed by Content-Length are read.
  if (!req.header("Transfer-Encoding").empty()) {
    record.finish(501, "transfer-coding");
    answer(fd, 501);
    return false;
  }
  if (std::string cl = req.header("Content-Length"); !cl.empty()) {
    // Without a Content-Length header, length stays 0 and the request has no body.
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || end != cl.data() + cl.size()) {
      record.finish(400, "bad-length");
      answer(fd, 400);
      return false;
    }
  }
  if (length > kMaxBody) {
    record.finish(413, "too-large");
    answer(fd, 413);
    return false;
  }
  // The loop reads until the whole body is buffered, the client leaves or the proxy stops.
  while (buffer.size() < length && readMore(fd, wakeRead_, -1, buffer)) {
  }
  if (buffer.size() < length) {  // the client left before sending the whole body
    record.finish(400, "short-body");
    return false;
  }
  const bool keepAlive = clientKeepsAlive(req);
  std::string out = req.method + " " + target.path + " " + req.version + "\r\n";
  for (const auto& [name, value] : req.headers) {
    // Proxy credentials and connection headers are dropped; the connection choice is sent again
    // from keepAlive below.
    if (iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Connection") ||
        iequals(name, "Connection"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // Only the body is forwarded; any further bytes stay in buffer for the next request.
  out.append(buffer, 0, length);
  buffer.erase(0, length);
  record.finish(0, "forwarded");  // the origin's status is not parsed; 0 in the log
  if (!writeAll(origin.fd, out))
    return false;
  // A kept-alive request reads the answer by its length so the link can carry more requests;
  // otherwise the answer is copied until the origin closes.
  if (keepAlive)
    return relayAnswer(fd, origin);
  relayUntilClose(origin, fd);
  return false;
}

// Relays the origin's answer to a kept-alive request: its head, then Content-Length bytes. True
// when the client's connection stays open. An answer without a length is relayed until the origin
// closes, and then the client's connection is closed too.
bool ProxyStub::relayAnswer(int fd, OriginLink& origin) {
  std::size_t headEnd = 0;
  // Passing fd makes the wait end if the client hangs up. On any failure, the partial answer read
  // so far is still passed on.
  if (readHead(origin.fd, wakeRead_, fd, origin.buffer, headEnd) != HeadRead::Ok) {
    (void)writeAll(fd, origin.buffer);
    return false;
  }
  const OriginHead head = parseOriginHead(std::string_view(origin.buffer).substr(0, headEnd));
  if (!head.hasLength) {
    relayUntilClose(origin, fd);
    return false;
  }
  // Example: a 90-byte head with Content-Length 10 needs 100 buffered bytes. Anything past them
  // stays in origin.buffer, which makes reach reconnect next time.
  const std::size_t whole = headEnd + head.length;
  while (origin.buffer.size() < whole && readMore(origin.fd, wakeRead_, fd, origin.buffer)) {
  }
  if (origin.buffer.size() < whole) {  // the origin left (or the client hung up) mid-answer
    (void)writeAll(fd, origin.buffer);
    return false;
  }
  const bool sent = writeAll(fd, std::string_view(origin.buffer).substr(0, whole));
  origin.buffer.erase(0, whole);
  // An origin that asked to close is dropped, so the next request reconnects.
  if (head.close)
    origin.close();
  return sent;
}

void ProxyStub::relayUntilClose(OriginLink& origin, int fd) {
  // Bytes already read ahead from the origin go to the client first.
  if (!origin.buffer.empty() && !writeAll(fd, origin.buffer))
    return;
  origin.buffer.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = recvOrStop(origin.fd, wakeRead_, buf, sizeof buf);
    if (n <= 0 || !writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n))))
      break;
  }
  // Once the copy ends, the origin link is closed, so a later reach reconnects.
  origin.close();
}

ProxyStub::RequestRecord::RequestRecord(ProxyStub& proxy, const HttpRequest& req)
    : proxy(proxy), method(req.method), entry(Json::objectValue) {
  entry["peer"] = req.peer;
  entry["method"] = req.method;
  entry["target"] = req.target;
  entry["version"] = req.version;
  Json::Value headers(Json::arrayValue);
  for (const auto& [name, value] : req.headers) {
    Json::Value h(Json::arrayValue);
    h.append(name);
    // Proxy-Authorization values are masked in the log entry.
    h.append(iequals(name, "Proxy-Authorization") ? std::string("***") : value);
    headers.append(h);
  }
  entry["headers"] = headers;
}

void ProxyStub::RequestRecord::finish(int status, const std::string& outcome) {
  entry["status"] = status;
  entry["outcome"] = outcome;
  Json::StreamWriterBuilder w;
  // Empty indentation writes the entry on one line, so the log holds one JSON object per line.
  w["indentation"] = "";
  proxy.record(Json::writeString(w, entry));
  // A forwarded request is logged with status 0, since the origin's status is not parsed.
  logLine("proxy " + method + " -> " + std::to_string(status) + " " + outcome);
}

}  // namespace ferrybox::testpeer
