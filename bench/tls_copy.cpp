// tls_copy: the bare TLS file copy that program_bench measures ferrybox against. One file goes
// over one TLS connection on loopback between two processes, with the cipher and protocol the
// engine's channels negotiate with the test peer (TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384, no
// read-ahead), and nothing else: no framing, no manifest, no second channel.
//
//   tls_copy serve PORT CERT KEY send|recv FILE   listens on 127.0.0.1:PORT, prints
//                                                  "listening on 127.0.0.1:<port>" (port 0 picks
//                                                  one), serves one connection, then exits
//   tls_copy connect PORT CA send|recv FILE        connects to 127.0.0.1:PORT, checks the
//                                                  server's certificate against CA for the name
//                                                  "localhost"
//
// The sender reads the file in 256 KiB blocks and hands each to SSL_write (which cuts records of
// 16 KiB); the receiver collects records into a 256 KiB buffer and writes it out when full. The
// receiver prints "received <bytes>" when the sender has closed. Exit status 0 on success, 1 with
// the reason on standard error otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kCipher = "ECDHE-RSA-AES256-GCM-SHA384";
constexpr std::size_t kBlock = 256 * 1024;

int fail(const std::string& why) {
  std::string detail;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = std::string(" (") + buf + ")";
  }
  std::fprintf(stderr, "tls_copy: %s%s\n", why.c_str(), detail.c_str());
  return 1;
}

bool writeAllFd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int sendFile(SSL* ssl, const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  std::vector<char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      ::close(fd);
      return fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    if (n == 0)
      break;
    if (SSL_write(ssl, buf.data(), static_cast<int>(n)) != n) {
      ::close(fd);
      return fail("TLS write failed");
    }
  }
  ::close(fd);
  (void)SSL_shutdown(ssl);
  return 0;
}

int receiveFile(SSL* ssl, const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail(std::string("cannot create ") + path + ": " + std::strerror(errno));
  std::vector<char> buf(kBlock);
  std::size_t used = 0;
  unsigned long long total = 0;
  for (;;) {
    const int n = SSL_read(ssl, buf.data() + used, static_cast<int>(buf.size() - used));
    if (n <= 0) {
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        break;
      ::close(fd);
      return fail("TLS read failed");
    }
    used += static_cast<std::size_t>(n);
    total += static_cast<unsigned long long>(n);
    if (used == buf.size()) {
      if (!writeAllFd(fd, buf.data(), used)) {
        ::close(fd);
        return fail(std::string("cannot write ") + path + ": " + std::strerror(errno));
      }
      used = 0;
    }
  }
  const bool ok = writeAllFd(fd, buf.data(), used);
  ::close(fd);
  if (!ok)
    return fail(std::string("cannot write ") + path + ": " + std::strerror(errno));
  std::printf("received %llu\n", total);
  return 0;
}

SSL_CTX* makeContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr)
    return nullptr;
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_read_ahead(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(ctx, kCipher) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

int transfer(SSL* ssl, const std::string& what, const char* file) {
  if (what == "send")
    return sendFile(ssl, file);
  return receiveFile(ssl, file);
}

int serve(int port, const char* cert, const char* key, const std::string& what, const char* file) {
  SSL_CTX* ctx = makeContext(true);
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
    return fail("cannot set up the server context");
  const int lsn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (lsn < 0 || ::bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lsn, 1) != 0 || ::getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(std::string("cannot listen: ") + std::strerror(errno));
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  const int fd = ::accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lsn);
  if (fd < 0)
    return fail(std::string("accept failed: ") + std::strerror(errno));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1)
    return fail("server handshake failed");
  const int rc = transfer(ssl, what, file);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return rc;
}

int connectTo(int port, const char* ca, const std::string& what, const char* file) {
  SSL_CTX* ctx = makeContext(false);
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1)
    return fail("cannot set up the client context");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::string("cannot connect: ") + std::strerror(errno));
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr)
    return fail("cannot create a TLS object");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set1_host(ssl, "localhost");
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1)
    return fail("client handshake failed");
  const int rc = transfer(ssl, what, file);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return rc;
}

int usage() {
  std::fprintf(stderr,
               "usage: tls_copy serve PORT CERT KEY send|recv FILE\n"
               "       tls_copy connect PORT CA send|recv FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto direction = [](const std::string& w) { return w == "send" || w == "recv"; };
  if (a.size() == 6 && a[0] == "serve" && direction(a[4]))
    return serve(std::atoi(a[1].c_str()), argv[3], argv[4], a[4], argv[6]);
  if (a.size() == 5 && a[0] == "connect" && direction(a[3]))
    return connectTo(std::atoi(a[1].c_str()), argv[3], a[3], argv[5]);
  return usage();
}
