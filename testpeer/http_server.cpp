/*
 * Serves one HTTP/1.1 request per connection for the test peer. start() optionally builds a TLS
 * context, then binds, listens and runs acceptLoop(), which hands each accepted socket to a worker
 * thread running serve(). serve() reads and checks the head and body, calls the handler and writes
 * the answer in the delivery mode the handler chose. Every thread polls one shared pipe, and
 * stop() writes to it once, which wakes the accept poll, hanging answers and lingering closes
 * together. Finished workers are joined before each new one starts; stop() joins the rest.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace ferrybox::testpeer {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes must match first; each byte pair is then compared after tolower, so "content-length"
  // matches "Content-Length".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  // The NUL check matters because strchr also finds the terminating NUL of its string argument.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Outside text in a log line: control bytes are shown as \xNN so a request cannot forge
// log lines or send terminal escapes.
std::string printable(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    // Example: a line feed becomes the four characters \x0a, while bytes of 0x80 and up pass
    // unchanged.
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0)
    return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

void logLine(std::string_view line) {
  // The write, the line feed and the flush all happen under one lock, so lines from concurrent
  // connections do not interleave.
  std::lock_guard<std::mutex> g(logMutex());
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.put('\n');
  std::cerr.flush();
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 417:
      return "Expectation Failed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name))
      return v;
  return {};
}

std::string parseRequestHead(std::string_view head, HttpRequest& out) {
  // out is reset first, so on failure it holds at most what this call parsed before the error.
  out = HttpRequest{};
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // A CR or LF left in the line means a line ended without the full CRLF pair.
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
    return "bare line feed in request line";
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a?b=1 HTTP/1.1" splits into method, target and version
  // (path "/a"), and any extra space is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return "malformed request line";
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar))
    return "malformed method";
  if (target.empty() || target.front() != '/')
    return "malformed request target";
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return "unsupported HTTP version";
  out.method = method;
  out.target = target;
  out.path = target.substr(0, target.find('?'));
  out.version = version;
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  // head excludes the blank line, so the last header has no CRLF of its own and ends where rest
  // becomes empty.
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    if (h.find('\n') != std::string_view::npos || h.find('\r') != std::string_view::npos)
      return "bare line feed in header";
    if (h.empty())
      return "empty header line";
    if (h.front() == ' ' || h.front() == '\t')
      return "folded header line";
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return "header without name";
    std::string_view name = h.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar))
      return "malformed header name";
    out.headers.emplace_back(std::string(name), std::string(trimOws(h.substr(colon + 1))));
  }
  return {};
}

// One client connection, plain or TLS.
struct HttpServer::Conn {
  int fd = -1;
  int wakeFd = -1;  // readable once the server stops
  SSL* ssl = nullptr;
  // Lingering close: end our side, then drain what the client still sends (bounded) so that
  // closing with unread input never turns into a reset that could discard our answer.
  ~Conn() {
    // SSL_shutdown sends close_notify unless quiet shutdown was set, as serve() does for a cut
    // body.
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd < 0)
      return;
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    std::size_t drained = 0;
    // The drain is bounded to 20 polls of 100 ms each and 1 MiB of input; a wake from stop(),
    // silence, end of stream or an error ends it early.
    for (int rounds = 0; rounds < 20 && drained < (1u << 20); ++rounds) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, 100);
      if (n <= 0 || (wakeFd >= 0 && fds[1].revents != 0))
        break;
      ssize_t r = ::recv(fd, sink, sizeof sink, 0);
      if (r <= 0)
        break;
      drained += static_cast<std::size_t>(r);
    }
    ::close(fd);
  }
  // Returns bytes read, 0 at end of stream, -1 on failure.
  long read(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      // SSL_ERROR_ZERO_RETURN is the peer's close_notify and counts as end of stream; every other
      // TLS failure returns -1.
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR)
        continue;
      return static_cast<long>(r);
    }
  }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      long w;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
          continue;
        w = static_cast<long>(r);
      }
      // A failed TLS write is not retried; a zero or negative count ends the write with false.
      if (w <= 0)
        return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

// stop() joins every thread before the context is freed, so no connection still uses it.
HttpServer::~HttpServer() {
  stop();
  if (ctx_ != nullptr)
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpServer::start() {
  // Either file enables TLS, and then both must load and match, or start() fails.
  if (!options_.certFile.empty() || !options_.keyFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
      return "cannot create TLS context: " + sslErrorText();
    ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1)
      return "cannot load certificate " + options_.certFile + ": " + sslErrorText();
    if (SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return "cannot load key " + options_.keyFile + ": " + sslErrorText();
    if (SSL_CTX_check_private_key(ctx) != 1)
      return "certificate and key do not match";
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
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
  // With port 0 the system chose the port, and getsockname reads it back for port().
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::strerror(errno);
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void HttpServer::stop() {
  if (stopping_.exchange(true))
    return;
  if (wakeWrite_ >= 0) {
    // The byte is never read, so the read end stays readable for every thread polling it.
    char c = 'x';
    (void)!::write(wakeWrite_, &c, 1);
  }
  // The accept thread is joined first so that no worker is added while the list is taken.
  if (acceptThread_.joinable())
    acceptThread_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> g(threadsLock_);
    // Workers are moved out under the lock and joined outside it.
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable())
      w.thread.join();
  // Descriptors close only after every thread has ended, so no thread polls a closed descriptor;
  // this also closes any left open by a start() that failed part-way.
  if (listenFd_ >= 0)
    ::close(listenFd_);
  if (wakeRead_ >= 0)
    ::close(wakeRead_);
  if (wakeWrite_ >= 0)
    ::close(wakeWrite_);
  listenFd_ = wakeRead_ = wakeWrite_ = -1;
}

void HttpServer::reapFinished() {
  std::lock_guard<std::mutex> g(threadsLock_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

int acceptClient(int listenFd, int wakeFd, const std::atomic<bool>& stopping, std::string& peer) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Blocks without a timeout until a connection or the wake pipe is ready; EINTR restarts the
    // wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    // Stopping takes priority over a pending connection, which is then left unaccepted.
    if (fds[1].revents != 0 || stopping)
      return -1;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    return fd;
  }
}

void HttpServer::acceptLoop() {
  for (;;) {
    std::string peer;
    const int fd = acceptClient(listenFd_, wakeRead_, stopping_, peer);
    if (fd < 0)
      return;
    // Finished workers are joined before each new one is added, so the list grows only with live
    // connections.
    reapFinished();
    // The flag is shared because the worker sets it after serve() returns, while reapFinished()
    // reads it on the accept thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(threadsLock_);
    workers_.push_back(Worker{std::thread([this, fd, peer, done] {
                                serve(fd, peer);
                                done->store(true);
                              }),
                              done});
  }
}

void HttpServer::serve(int fd, std::string peer) {
  // Conn lives on this stack, so its destructor closes the connection on every return below.
  Conn conn;
  conn.fd = fd;
  conn.wakeFd = wakeRead_;
  if (ctx_ != nullptr) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
      logLine(peer + " TLS handshake failed: " + sslErrorText());
      // ssl is freed here and cleared, so the destructor only closes the socket and attempts no
      // shutdown on a failed session.
      if (conn.ssl != nullptr) {
        SSL_free(conn.ssl);
        conn.ssl = nullptr;
      }
      return;
    }
  }
  auto answer = [&](int status, std::string_view why) {
    std::string body = "{\"resultCode\":\"bad.request\",\"result\":\"" + std::string(why) + "\"}";
    std::string msg =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)conn.writeAll(msg);
    logLine(peer + " rejected request: " + std::string(why) + " -> " + std::to_string(status));
  };

  // Read the head.
  std::string data;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // The limit is checked before each read, so a head can exceed maxHeaderBytes by up to one
    // 16384-byte read before 431 is answered.
    if (data.size() > options_.maxHeaderBytes)
      return answer(431, "request head too large");
    long n = conn.read(buf, sizeof buf);
    if (n <= 0) {
      if (!data.empty())
        logLine(peer + " connection ended inside the request head");
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  if (std::string err = parseRequestHead(std::string_view(data).substr(0, headEnd), req);
      !err.empty())
    return answer(400, err);
  req.peer = peer;
  // Only Content-Length framing is read, so any Transfer-Encoding gets 501.
  if (!req.header("Transfer-Encoding").empty())
    return answer(501, "transfer codings are not supported");
  std::size_t length = 0;
  bool seenLength = false;
  for (const auto& [n, v] : req.headers) {
    if (!iequals(n, "Content-Length"))
      continue;
    std::size_t l = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), l);
    // Every Content-Length header is checked: "10" twice is accepted, but "10" then "11", an empty
    // value or "10x" gives 400.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || (seenLength && l != length))
      return answer(400, "malformed content length");
    length = l;
    seenLength = true;
  }
  if (length > options_.maxBodyBytes)
    return answer(413, "body too large");
  // Bytes read past the blank line together with the head start the body.
  req.body = data.substr(headEnd + 4);
  // Only 100-continue is understood, and its interim answer is sent only while body bytes are
  // still missing.
  if (std::string expect = req.header("Expect"); !expect.empty()) {
    if (!iequals(expect, "100-continue"))
      return answer(417, "unknown expectation");
    // The client waits for this before it sends the body.
    if (req.body.size() < length && !conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
  }
  while (req.body.size() < length) {
    // Each read asks for at most the bytes still missing, so nothing past the announced body is
    // consumed.
    long n = conn.read(buf, std::min(sizeof buf, length - req.body.size()));
    if (n <= 0) {
      logLine(peer + " connection ended inside the request body");
      return;
    }
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // Only the data read along with the head can overshoot: a 5-byte length with 8 bytes already
  // after the blank line is refused.
  if (req.body.size() > length)
    return answer(400, "more data than the content length");

  HttpResponse res = handler_(req);
  // The redactor sees the raw target, and printable() escapes control bytes in its result.
  std::string shown = printable(options_.redact ? options_.redact(req.target) : req.target);
  std::string what = res.delivery == Delivery::Hang         ? " (hang)"
                     : res.delivery == Delivery::CutBody    ? " (body cut short)"
                     : res.delivery == Delivery::CloseEarly ? " (closed without answer)"
                                                            : "";
  logLine(peer + (conn.ssl != nullptr ? " https " : " http ") + req.method + " " + shown +
          " body=" + std::to_string(req.body.size()) + " -> " + std::to_string(res.status) + what);
  if (res.delivery == Delivery::CloseEarly)
    return;
  // Hang reads and discards whatever the client sends until it closes, a read fails or the wake
  // pipe turns readable, then returns without answering.
  if (res.delivery == Delivery::Hang) {
    // Wait until the client gives up or the server stops.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR)
        continue;
      if (fds[1].revents != 0)
        return;
      if (fds[0].revents != 0) {
        long n = conn.read(buf, sizeof buf);
        if (n <= 0)
          return;
      }
    }
  }
  std::string msg = "HTTP/1.1 " + std::to_string(res.status) + " " +
                    (res.reason.empty() ? std::string(reasonPhrase(res.status)) : res.reason) +
                    "\r\n";
  for (const auto& [n, v] : res.headers)
    msg += n + ": " + v + "\r\n";
  std::string framed;
  // Example: a 10-byte body with chunkSize 4 is framed as chunks of 4, 4 and 2 bytes, sizes in
  // hex, followed by the terminating 0 chunk.
  if (res.chunkSize > 0) {
    msg += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    for (std::size_t at = 0; at < res.body.size(); at += res.chunkSize) {
      std::size_t n = std::min(res.chunkSize, res.body.size() - at);
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      framed += size;
      framed.append(res.body, at, n);
      framed += "\r\n";
    }
    framed += "0\r\n\r\n";
  } else {
    // Content-Length states the whole body, even when CutBody then sends only half of it.
    msg += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    framed = res.body;
  }
  // A cut answer stops half-way through the framed body.
  if (res.delivery == Delivery::CutBody)
    msg += std::string_view(framed).substr(0, framed.size() / 2);
  else
    msg += framed;
  (void)conn.writeAll(msg);
  // Quiet shutdown set here takes effect in Conn's destructor, whose SSL_shutdown then sends no
  // close_notify.
  if (res.delivery == Delivery::CutBody && conn.ssl != nullptr) {
    // Close without close_notify so the cut is visible as a premature end.
    SSL_set_quiet_shutdown(conn.ssl, 1);
  }
}

}  // namespace ferrybox::testpeer
