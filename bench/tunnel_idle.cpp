// CPU of an open HTTP tunnel session that moves nothing, beside a plain TCP connection treated
// the same way in the same run (the baseline, expected to cost nothing).
//
// Both connections go to one ferrybox-testpeer transfer server (echo after log-on) started by
// this program in a network namespace of its own: the baseline to its TCP listener, the tunnel
// (httptrans_init / httptrans_connect, then non-blocking mode as the program's binding uses it)
// to its tunnel endpoint. Each logs on in clear ("itc off": the TLS handshake with the null
// cipher, then clear text; the password encrypted with the peer certificate's key) and checks
// one echo. Then, for each connection in turn:
//   idle:    nothing sent or read for --seconds;
//   stalled: --fill bytes sent (16 MB: twice what the tunnel's 256 incoming buffers of 32 000
//            bytes hold) and nothing read, so that the echo fills the receiving side and the
//            peer holds the rest; once the bytes waiting for the reader stop growing, nothing
//            is done for --seconds. Afterwards every echoed byte is read and compared, so the
//            connection is known to have survived the stall.
// Reported per phase: this process's CPU seconds (getrusage, every thread: for the tunnel that
// is the session's HTTP thread) per wall second as a percentage of one core, the peer's CPU
// the same way (from /proc), the tunnel requests the peer served per second (its event log),
// and the bytes waiting for the reader. The goal: the tunnel's client below 1 % of a core idle
// and stalled. A missed goal is reported, not failed; a failed log-on, fill or echo check ends
// the program with exit status 1 and the reason.
//
// Needs root (the network namespace).
//
//   tunnel_idle [--seconds N] [--fill BYTES]
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/common.hpp"
#include "transport/httptrans.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPeer = FERRYBOX_TESTPEER;
constexpr const char* kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kUser = "bench";
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kCertName = "localhost";  // the name the test certificate carries
constexpr const char* kNullCiphers = "NULL:@SECLEVEL=0";
constexpr const char* kBaselineName = "tcp (baseline)";
constexpr const char* kRequestEvent = "\"event\":\"http_request\"";
constexpr int kDefaultSeconds = 10;
constexpr long kDefaultFill = 16'000'000;
constexpr int kChunk = 32'000;          // bytes per send and per read
constexpr int kStepMs = 200;            // one wait for readiness
constexpr int kStepTimeoutMs = 30'000;  // a log-on step, or a stall of the drain
constexpr int kSendStallMs = 3'000;     // the fill stops when nothing more is taken this long
constexpr int kSettledMs = 2'000;       // pending unchanged this long: the reader is stalled
constexpr int kSettleLimitMs = 30'000;
constexpr int kConnectTimeoutMs = 5'000;
constexpr int kListenLimitMs = 10'000;
constexpr double kGoalPercent = 1.0;

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error(why);
}

std::string sysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// ---- the namespace -----------------------------------------------------------------------------

void writeSysctl(const char* path) {
  std::ofstream f(path);
  if (f)
    f << "1\n";  // a kernel without IPv6 has no such file: nothing to switch off
}

// A network namespace of our own with its loopback up and IPv6 off.
void enterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    fail(sysError("cannot create a network namespace (needs root)"));
  writeSysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  writeSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
    up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  const std::string why = sysError("cannot bring the loopback up");
  if (fd >= 0)
    close(fd);
  if (!up)
    fail(why);
}

// ---- the test peer -----------------------------------------------------------------------------

// A child process, ended (SIGTERM) and reaped when this goes.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      close(out);
  }
};

// ferrybox-testpeer as a child: transfer server with the tunnel endpoint, echo after log-on.
class Peer {
 public:
  Peer(const fs::path& dir, const std::string& password) : dir_(dir) {
    const std::vector<std::string> args = {kPeer,           "transfer",
                                           "--listen",      std::string(kLoopback) + ":0",
                                           "--cert",        std::string(kCerts) + "/server.pem",
                                           "--key",         std::string(kCerts) + "/server.key",
                                           "--user",        kUser,
                                           "--password",    password,
                                           "--log",         log().string(),
                                           "--after-logon", "echo",
                                           "--http-listen", std::string(kLoopback) + ":0"};
    spawn(args);
    readPorts();
  }

  [[nodiscard]] int tcpPort() const { return tcpPort_; }
  [[nodiscard]] int httpPort() const { return httpPort_; }
  [[nodiscard]] fs::path log() const { return dir_ / "peer.log"; }

  // CPU seconds the peer has used so far, every thread.
  [[nodiscard]] double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(child_.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // after "pid (name) "
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
      if (i == 14)
        utime = std::stoull(field);
      if (i == 15)
        stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // Tunnel requests the peer has logged so far.
  [[nodiscard]] long requests() const {
    std::ifstream f(log());
    std::string line;
    long n = 0;
    while (std::getline(f, line))
      n += line.find(kRequestEvent) != std::string::npos ? 1 : 0;
    return n;
  }

  [[nodiscard]] std::string errorTail() const {
    std::ifstream f(dir_ / "peer.err");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  void spawn(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      fail(sysError("pipe"));
    const std::string errFile = (dir_ / "peer.err").string();
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    child_.pid = fork();
    if (child_.pid == 0) {
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (dup2(fds[1], STDOUT_FILENO) < 0 || err < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    child_.out = fds[0];
    if (child_.pid < 0)
      fail(sysError("fork"));
  }

  // The peer prints "listening on ADDR:PORT" and "http listening on ADDR:PORT" in one write.
  void readPorts() {
    std::string text;
    const double end = monotonicSeconds() + kListenLimitMs / 1000.0;
    while (text.find("http listening on ") == std::string::npos || text.back() != '\n') {
      pollfd p{child_.out, POLLIN, 0};
      const int left = static_cast<int>((end - monotonicSeconds()) * 1000);
      char buf[256];
      const ssize_t n = left > 0 && poll(&p, 1, left) == 1 ? read(child_.out, buf, sizeof buf) : 0;
      if (n <= 0)
        fail("the test peer did not start (" + std::string(kPeer) + "):\n" + errorTail());
      text.append(buf, static_cast<size_t>(n));
    }
    tcpPort_ = portAfter(text, "listening on ");  // the first line
    httpPort_ = portAfter(text, "http listening on ");
    if (tcpPort_ <= 0 || httpPort_ <= 0)
      fail("unexpected start lines from the test peer: " + text);
  }

  static int portAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos)
      return -1;
    const size_t eol = text.find('\n', at + label.size());
    const std::string address = text.substr(at + label.size(), eol - at - label.size());
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
  }

  fs::path dir_;
  Child child_;
  int tcpPort_ = 0;
  int httpPort_ = 0;
};

// ---- the two connections -----------------------------------------------------------------------

// A byte stream that never blocks: send and recv return 0 when they would block.
class Link {
 public:
  virtual ~Link() = default;
  [[nodiscard]] virtual const char* name() const = 0;
  virtual int send(const char* bytes, int length) = 0;  // bytes taken
  virtual int recv(char* buffer, int size) = 0;         // bytes read; fails at the end
  // Waits up to `ms` until reading (or writing) is possible; whether it is.
  virtual bool wait(bool forReading, int ms) = 0;
  [[nodiscard]] virtual long pending() = 0;  // bytes waiting for the reader
};

class TcpLink : public Link {
 public:
  explicit TcpLink(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      fail(sysError("TCP connect to the test peer"));
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~TcpLink() override { close(fd_); }
  [[nodiscard]] const char* name() const override { return kBaselineName; }
  int send(const char* bytes, int length) override {
    const ssize_t n = ::send(fd_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      fail(sysError("TCP send"));
    return n < 0 ? 0 : static_cast<int>(n);
  }
  int recv(char* buffer, int size) override {
    const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
    if (n == 0)
      fail("the test peer closed the TCP connection");
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      fail(sysError("TCP recv"));
    return n < 0 ? 0 : static_cast<int>(n);
  }
  bool wait(bool forReading, int ms) override {
    pollfd p{fd_, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, ms) == 1;
  }
  long pending() override {
    int n = 0;
    ioctl(fd_, FIONREAD, &n);
    return n;
  }

 private:
  int fd_ = -1;
};

// The pending socket-category error number of the calling thread, without its category bits.
int socketError() {
  return GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
}

std::string engineError(const char* what) {
  return std::string(what) + " failed: " + std::strerror(socketError());
}

class TunnelLink : public Link {
 public:
  explicit TunnelLink(int port) {
    sess_ = httptrans_init(kLoopback, port, "", 0, nullptr, nullptr);
    if (sess_ == nullptr)
      fail(engineError("httptrans_init"));
    if (httptrans_connect(sess_, kConnectTimeoutMs) != 0) {
      const std::string why = engineError("httptrans_connect");
      httptrans_term(sess_);
      fail(why);
    }
    httptrans_set_session_mode(sess_, HTTP_NONBLOCKING);  // as the program's binding runs it
  }
  ~TunnelLink() override { httptrans_term(sess_); }
  [[nodiscard]] const char* name() const override { return "http tunnel"; }
  int send(const char* bytes, int length) override {
    return orWouldBlock(httptrans_send(sess_, bytes, length), "httptrans_send");
  }
  int recv(char* buffer, int size) override {
    return orWouldBlock(httptrans_recv(sess_, buffer, size), "httptrans_recv");
  }
  bool wait(bool forReading, int ms) override {
    int read = forReading ? 1 : 0;
    int write = forReading ? 0 : 1;
    int interrupt = 0;  // without a word the select would not wait
    const int rc = httptrans_select(sess_, &read, &write, ms, &interrupt);
    if (rc < 0)
      fail(engineError("httptrans_select"));
    return rc == 0 && (read != 0 || write != 0);
  }
  long pending() override { return httptrans_get_pending(sess_); }

 private:
  static int orWouldBlock(int rc, const char* what) {
    if (rc < 0 && socketError() != EAGAIN)
      fail(engineError(what));
    return rc < 0 ? 0 : rc;
  }

  HTTP_SESSION sess_ = nullptr;
};

// ---- moving bytes ------------------------------------------------------------------------------

void sendAll(Link& link, const std::string& bytes) {
  size_t done = 0;
  double last = monotonicSeconds();
  while (done < bytes.size()) {
    const int n = static_cast<int>(std::min<size_t>(bytes.size() - done, kChunk));
    const int took = link.send(bytes.data() + done, n);
    done += static_cast<size_t>(took);
    if (took > 0)
      last = monotonicSeconds();
    else if (monotonicSeconds() - last > kStepTimeoutMs / 1000.0)
      fail(std::string(link.name()) + ": sending stalled");
    else
      link.wait(false, kStepMs);
  }
}

// Appends what arrives within the step's time-out (at least one byte) to `into`.
void receiveSome(Link& link, std::string& into) {
  const double end = monotonicSeconds() + kStepTimeoutMs / 1000.0;
  char buf[kChunk];
  for (;;) {
    const int n = link.recv(buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return;
    }
    if (monotonicSeconds() > end)
      fail(std::string(link.name()) + ": nothing arrived within " +
           std::to_string(kStepTimeoutMs / 1000) + " s");
    link.wait(true, kStepMs);
  }
}

// Reads one line (without its end); what follows it stays in `inbox`.
std::string readLine(Link& link, std::string& inbox) {
  size_t eol;
  while ((eol = inbox.find('\n')) == std::string::npos)
    receiveSome(link, inbox);
  std::string line = inbox.substr(0, eol);
  inbox.erase(0, eol + 1);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

void expectLine(Link& link, std::string& inbox, const std::string& want) {
  const std::string got = readLine(link, inbox);
  if (got != want)
    fail(std::string(link.name()) + ": the peer said \"" + got + "\", expected \"" + want + "\"");
}

// ---- log-on ------------------------------------------------------------------------------------

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The client handshake over the link through memory BIOs; bytes the peer sent beyond it stay
// in `inbox`. Returns the peer's certificate key (owned by `ssl`).
EVP_PKEY* handshake(Link& link, SSL* ssl, std::string& inbox) {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  for (;;) {
    const int rc = SSL_connect(ssl);
    char* pending = nullptr;
    const long n = BIO_get_mem_data(out, &pending);
    sendAll(link, std::string(pending, static_cast<size_t>(n)));
    (void)BIO_reset(out);
    if (rc == 1)
      break;
    if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ)
      fail(std::string(link.name()) + ": the TLS handshake failed");
    if (inbox.empty())
      receiveSome(link, inbox);
    BIO_write(in, inbox.data(), static_cast<int>(inbox.size()));
    inbox.clear();
  }
  EVP_PKEY* key =
      SSL_get0_peer_certificate(ssl) ? X509_get0_pubkey(SSL_get0_peer_certificate(ssl)) : nullptr;
  if (key == nullptr)
    fail(std::string(link.name()) + ": the peer showed no certificate");
  return key;
}

// The password encrypted with the peer certificate's RSA key (PKCS #1 v1.5), in Base64.
std::string encryptedPassword(EVP_PKEY* key, const std::string& password) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  size_t len = 0;
  const auto* plain = reinterpret_cast<const unsigned char*>(password.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain, password.size()) <= 0)
    fail("cannot encrypt the password");
  std::vector<unsigned char> cipher(len);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &len, plain, password.size()) <= 0)
    fail("cannot encrypt the password");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), cipher.data(),
                                static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

// Connect line, handshake, then (encryption "off") the log-on in clear and one echo.
void logOn(Link& link, const std::string& password) {
  std::string inbox;
  sendAll(link, std::string("connect ") + kCertName + " itc off\n");
  expectLine(link, inbox, "initiateSSLhandshake");
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), kNullCiphers);
  SSL_CTX_load_verify_locations(ctx.get(), (std::string(kCerts) + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set1_host(ssl.get(), kCertName);
  EVP_PKEY* key = handshake(link, ssl.get(), inbox);
  sendAll(link, std::string("user \"") + kUser + "\" version=24\n");
  expectLine(link, inbox, std::string("user=") + kUser);
  expectLine(link, inbox, "version=24");
  expectLine(link, inbox, "domain=testpeer");
  sendAll(link, "userdata " + encryptedPassword(key, password) + "\n");
  expectLine(link, inbox, "userdata-ok");
  sendAll(link, "echo check\n");
  expectLine(link, inbox, "echo check");
  if (!inbox.empty())
    fail(std::string(link.name()) + ": unexpected bytes after the echo check");
}

// ---- the phases --------------------------------------------------------------------------------

struct Phase {
  std::string what;
  std::string link;
  double wall = 0, cpu = 0, peerCpu = 0;
  long requests = 0;
  long pendingBefore = 0, pendingAfter = 0;
  long sent = 0;  // stalled: bytes sent before the stall

  [[nodiscard]] double percent() const { return 100.0 * cpu / wall; }
};

// Does nothing for `seconds` while the clocks run.
Phase measure(const char* what, Link& link, const Peer& peer, int seconds) {
  Phase p{what, link.name()};
  const long requests = peer.requests();
  const double peerCpu = peer.cpuSeconds();
  p.pendingBefore = link.pending();
  const double t0 = monotonicSeconds();
  const double c0 = selfCpuSeconds();
  timespec rest{seconds, 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  p.cpu = selfCpuSeconds() - c0;
  p.wall = monotonicSeconds() - t0;
  p.peerCpu = peer.cpuSeconds() - peerCpu;
  p.requests = peer.requests() - requests;
  p.pendingAfter = link.pending();
  return p;
}

// The fill's bytes: letters, no line ends (the echo logs complete lines).
char fillByte(long at) {
  return static_cast<char>('a' + at % 26);
}

// Sends up to `fill` bytes without reading until the link takes no more for kSendStallMs.
long fillWithoutReading(Link& link, long fill) {
  std::string block(kChunk, '\0');
  long sent = 0;
  double last = monotonicSeconds();
  while (sent < fill && monotonicSeconds() - last < kSendStallMs / 1000.0) {
    const int n = static_cast<int>(std::min<long>(fill - sent, kChunk));
    for (int i = 0; i < n; ++i)
      block[static_cast<size_t>(i)] = fillByte(sent + i);
    const int took = link.send(block.data(), n);
    sent += took;
    if (took > 0)
      last = monotonicSeconds();
    else
      link.wait(false, kStepMs);
  }
  return sent;
}

// Waits until the bytes waiting for the reader stay unchanged for kSettledMs.
void settle(Link& link) {
  const double limit = monotonicSeconds() + kSettleLimitMs / 1000.0;
  long seen = link.pending();
  double since = monotonicSeconds();
  while (monotonicSeconds() - since < kSettledMs / 1000.0) {
    if (monotonicSeconds() > limit)
      fail(std::string(link.name()) + ": the bytes waiting for the reader kept changing for " +
           std::to_string(kSettleLimitMs / 1000) + " s");
    usleep(kStepMs * 1000);
    const long now = link.pending();
    if (now != seen) {
      seen = now;
      since = monotonicSeconds();
    }
  }
  if (seen == 0)
    fail(std::string(link.name()) + ": nothing came back for the stalled reader");
}

// Reads the `sent` echoed bytes and checks them.
void drain(Link& link, long sent) {
  std::string got;
  long checked = 0;
  while (checked < sent) {
    receiveSome(link, got);
    for (char c : got) {
      if (c != fillByte(checked))
        fail(std::string(link.name()) + ": echoed byte " + std::to_string(checked) + " differs");
      ++checked;
    }
    got.clear();
  }
  if (checked != sent)
    fail(std::string(link.name()) + ": more bytes came back than were sent");
}

std::vector<Phase> runLink(Link& link, const Peer& peer, const std::string& password, int seconds,
                           long fill) {
  logOn(link, password);
  std::vector<Phase> phases{measure("idle", link, peer, seconds)};
  const long sent = fillWithoutReading(link, fill);
  settle(link);
  phases.push_back(measure("stalled", link, peer, seconds));
  phases.back().sent = sent;
  drain(link, sent);
  return phases;
}

// ---- report ------------------------------------------------------------------------------------

void printPhase(const Phase& p) {
  const bool tunnel = p.link != kBaselineName;
  char requests[32] = "-";
  if (tunnel)
    std::snprintf(requests, sizeof requests, "%.2f", static_cast<double>(p.requests) / p.wall);
  std::printf("  %-8s %-15s %7.3f s  %8.4f %%  %8.3f %%   %9s   %9ld", p.what.c_str(),
              p.link.c_str(), p.cpu, p.percent(), 100.0 * p.peerCpu / p.wall, requests,
              p.pendingAfter);
  if (p.what == "stalled")
    std::printf(" (%ld sent)", p.sent);
  if (p.pendingAfter != p.pendingBefore)
    std::printf(" (was %ld)", p.pendingBefore);
  std::printf("\n");
}

const Phase& baselineOf(const std::vector<Phase>& phases, const Phase& p) {
  for (const Phase& b : phases)
    if (b.what == p.what && b.link == kBaselineName)
      return b;
  fail("no baseline for " + p.what);
}

// Every phase, the baseline first, then the verdicts.
void report(const std::vector<Phase>& phases, int seconds) {
  std::printf("\n%d s per phase; CPU as a percentage of one core over the phase's wall time\n",
              seconds);
  std::printf("  %-8s %-15s %9s  %10s  %10s   %9s   %9s\n", "phase", "connection", "client CPU",
              "client", "peer", "requests/s", "pending bytes");
  for (const char* what : {"idle", "stalled"})
    for (const Phase& p : phases)
      if (p.what == what)
        printPhase(p);
  std::printf("\n");
  for (const Phase& p : phases) {
    if (p.link == kBaselineName)
      continue;
    std::printf("  %s: tunnel client %.4f %% of a core, baseline %.4f %%: %s\n", p.what.c_str(),
                p.percent(), baselineOf(phases, p).percent(),
                p.percent() < kGoalPercent ? "goal met (< 1 %)" : "GOAL MISSED (< 1 %)");
  }
}

struct Options {
  int seconds = kDefaultSeconds;
  long fill = kDefaultFill;
};

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    char* end = nullptr;
    const long n = v != nullptr ? std::strtol(v, &end, 10) : 0;
    if (v == nullptr || *end != '\0' || n <= 0)
      return false;
    if (a == "--seconds")
      o.seconds = static_cast<int>(std::min<long>(n, 3600));
    else if (a == "--fill")
      o.fill = n;
    else
      return false;
  }
  return true;
}

std::string randomPassword() {
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1)
    fail("no random bytes");
  std::string hex;
  for (unsigned char c : raw) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// A private folder for the peer's files, removed at the end.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string name = (fs::temp_directory_path() / "ferrybox-tunnel-idle.XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr)
      fail(sysError("mkdtemp"));
    path = name;
  }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

int run(const Options& o) {
  enterOwnNetwork();
  WorkDir dir;
  const std::string password = randomPassword();
  Peer peer(dir.path, password);
  std::printf(
      "tunnel_idle: %d s idle and %d s stalled per connection, %ld bytes to stall the "
      "reader; peer TCP port %d, tunnel port %d (own network namespace)\n",
      o.seconds, o.seconds, o.fill, peer.tcpPort(), peer.httpPort());
  std::fflush(stdout);
  std::vector<Phase> phases;
  {
    TcpLink tcp(peer.tcpPort());
    for (const Phase& p : runLink(tcp, peer, password, o.seconds, o.fill))
      phases.push_back(p);
  }
  {
    TunnelLink tunnel(peer.httpPort());
    for (const Phase& p : runLink(tunnel, peer, password, o.seconds, o.fill))
      phases.push_back(p);
  }
  report(phases, o.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: tunnel_idle [--seconds N] [--fill BYTES]\n");
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_idle: %s\n", e.what());
    return 1;
  }
}
