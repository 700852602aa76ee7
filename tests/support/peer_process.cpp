/*
 * Runs the test peer as a child and holds a minimal HTTP client for talking to it. The constructor
 * forks the peer with standard output on a pipe and standard error in a file, and reads its first
 * line to learn the port. stop or the destructor ends the child. makeRequest builds raw request
 * bytes; exchange and exchangeAfterInterim send them over loopback and read until the peer closes.
 * parseResponse then splits out the status, headers and body.
 */
#include "peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ferrybox::test {

PeerProcess::PeerProcess(const std::vector<std::string>& args, std::filesystem::path stderrFile)
    : stderrFile_(std::move(stderrFile)) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Standard error goes to a file rather than a pipe, so the peer never blocks on it and
  // stderrText can reread it at any time.
  int errFd = ::open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0)
    throw std::runtime_error("cannot create " + stderrFile_.string());
  std::vector<std::string> argvStore;
  argvStore.push_back(FERRYBOX_TESTPEER_PATH);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(errFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(errFd);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads until a newline arrives, the pipe closes or 10 s pass. Polling in 100 ms steps lets the
  // deadline be checked while the peer stays silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    char c[256];
    ssize_t n = ::read(out[0], c, sizeof c);
    if (n <= 0)
      break;
    line.append(c, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    // The child is reaped here because a destructor does not run when the constructor throws.
    stop();
    throw std::runtime_error("test peer did not start: stdout \"" + line + "\", stderr \"" +
                             stderrText() + "\"");
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

PeerProcess::~PeerProcess() {
  stop();
}

int PeerProcess::stop() {
  // pid_ is -1 after an earlier stop, so a second call, such as the destructor's after an explicit
  // stop, returns -1 without signalling.
  if (pid_ <= 0)
    return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t r = 0;
  // Checks with WNOHANG every 10 ms for up to 10 s, then falls back to SIGKILL and a blocking
  // wait.
  while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (r == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A child ended by a signal, including the SIGKILL fallback, reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rereads the whole file on every call; waitForLog relies on this, calling it every 10 ms.
std::string PeerProcess::stderrText() const {
  std::ifstream in(stderrFile_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool PeerProcess::waitForLog(const std::string& text) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string RawResponse::header(const std::string& name) const {
  // Names match regardless of case and the first match wins; an absent header gives an empty
  // string, the same as an empty value.
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return v;
  return {};
}

std::string makeRequest(const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& extraHeaders) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : extraHeaders)
    r += h + "\r\n";
  // Only POST gets Content-Length; for other methods any body is appended without a length.
  if (method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close makes the peer end the connection after answering, and reading until close
  // is how exchange finds the end of the response.
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

namespace {

// Closes the socket on every way out of exchange, including the throws.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

void parseResponse(RawResponse& r) {
  std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos)
    return;
  // Only the head before the blank line is parsed; for example, "HTTP/1.1 200 OK" gives status 200
  // from the three characters after the 9-byte prefix.
  std::istringstream head(r.raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.1 ", 0) != 0)
    return;
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    std::size_t c = line.find(':');
    if (c == std::string::npos)
      continue;
    std::string v = line.substr(c + 1);
    // Leading spaces of the value are dropped; trailing ones are kept.
    v.erase(0, v.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, c), v);
  }
  r.body = r.raw.substr(end + 4);
  if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    // Strict decoding: hexadecimal size, CRLF, data, CRLF; complete at the zero chunk.
    std::string framed = r.body, decoded;
    std::size_t at = 0;
    r.body.clear();
    for (;;) {
      // Each pass reads one size line. An empty size line, a missing CRLF or extra characters
      // after the hex digits end decoding with complete false and an empty body.
      std::size_t eol = framed.find("\r\n", at);
      if (eol == std::string::npos || eol == at)
        return;
      std::size_t size = 0;
      try {
        std::size_t used = 0;
        size = std::stoul(framed.substr(at, eol - at), &used, 16);
        if (used != eol - at)
          return;
      } catch (const std::exception&) {
        return;
      }
      at = eol + 2;
      if (size == 0) {
        // After the zero chunk exactly one CRLF may remain, with no trailers; for example,
        // "5\r\nhello\r\n0\r\n\r\n" gives body "hello" with complete true.
        r.complete = framed.compare(at, std::string::npos, "\r\n") == 0;
        r.body = decoded;
        return;
      }
      if (framed.size() < at + size + 2 || framed.compare(at + size, 2, "\r\n") != 0)
        return;
      decoded.append(framed, at, size);
      at += size + 2;
    }
  }
  std::string len = r.header("Content-Length");
  // Chunked bodies have already returned; without Content-Length complete stays false.
  r.complete = !len.empty() && std::stoul(len) == r.body.size();
}

}  // namespace

RawResponse exchangeAfterInterim(uint16_t port, const std::string& head, const std::string& body,
                                 std::string& interim) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  // The 20 s receive timeout turns a silent peer into a failed recv, which ends the reads instead
  // of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sendAll = [&](std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("send failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  sendAll(head);
  interim.clear();
  char c;
  // Reads one byte at a time so that nothing past the interim answer's blank line is consumed
  // before the body is sent.
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(s.fd, &c, 1, 0) == 1)
    interim += c;
  sendAll(body);
  RawResponse r;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    r.raw.append(buf, static_cast<std::size_t>(n));
  }
  parseResponse(r);
  return r;
}

RawResponse exchange(uint16_t port, const std::string& request, bool tls,
                     const std::string& caFile) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  timeval tv{20, 0};  // guard against a test hanging forever on a broken peer
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  RawResponse r;
  char buf[16384];
  if (!tls) {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0)
        throw std::runtime_error("send failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The response is whatever arrived before the peer closed or the receive timeout hit.
    for (;;) {
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      r.raw.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // Verification needs the CA file, and SSL_set1_host fails the handshake unless the certificate
    // names localhost, the same name sent as SNI.
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1)
      throw std::runtime_error("cannot load CA " + caFile);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), s.fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set1_host(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
      char e[256];
      ERR_error_string_n(ERR_get_error(), e, sizeof e);
      throw std::runtime_error(std::string("TLS handshake failed: ") + e);
    }
    // In the default blocking mode, SSL_write either writes the whole request or fails, so one
    // call is enough.
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
      throw std::runtime_error("TLS write failed");
    for (;;) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0)
        break;
      r.raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  parseResponse(r);
  return r;
}

std::vector<std::string> transferPeerArgs(int port, const std::string& user,
                                          const std::string& password,
                                          const std::filesystem::path& logFile,
                                          const std::filesystem::path& bucket,
                                          const std::vector<std::string>& extra) {
  // The certificate and key come from the build's test certificate folder, and extra arguments are
  // appended after the fixed ones.
  const std::string certs = FERRYBOX_TEST_CERTS_DIR;
  std::vector<std::string> args = {"transfer",
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--cert",
                                   certs + "/server.pem",
                                   "--key",
                                   certs + "/server.key",
                                   "--user",
                                   user,
                                   "--password",
                                   password,
                                   "--log",
                                   logFile.string(),
                                   "--bucket",
                                   bucket.string(),
                                   "--after-logon",
                                   "session"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace ferrybox::test
