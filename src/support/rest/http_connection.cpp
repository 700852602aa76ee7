/*
 * Runs one blocking client connection over a non-blocking IPv4 socket, optionally upgraded to TLS.
 * open() resolves and connects, and upgrade_tls() handshakes on that descriptor. write_all() and
 * read_some() then go through the SSL handle when there is one, or through send/recv otherwise.
 * Every wait goes through wait(), which polls the socket together with the cancel token's
 * descriptor. close() runs from open(), from failures and from the destructor.
 */
#include "support/rest/http_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "support/logger/logger.hpp"
#include "support/sslhelper/ca_bundle.hpp"
#include "support/sslhelper/linux_openssl_truststore.hpp"
#include "support/sslhelper/openssl_instance.hpp"
#include "support/sslhelper/peer_verify.hpp"
#include "support/sslhelper/ssl_errors.hpp"

namespace rest {
namespace {

using clock_type = std::chrono::steady_clock;

// It is held for the whole handshake loop, waits included, so a handshake stuck on a slow peer
// holds up every other handshake.
std::mutex g_handshake_mutex;  // one TLS handshake at a time in the process

std::shared_ptr<logger::logger> log() {
  static const auto instance = logger::logger::get("http_client");
  return instance;
}

[[noreturn]] void throwNetwork(int err) {
  throw std::runtime_error("Network error: " + socket_error_text(err));
}

[[noreturn]] void throwSsl(const std::string& text, long code) {
  throw std::runtime_error("SSL error: " + SSLhelper::format_ssl_error(text, code));
}

// Returns the milliseconds left for poll(), clamped to 0 so that a passed deadline polls without
// waiting; 250 ms left gives 250.
int pollTimeout(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Whole seconds are used when the value divides evenly: 60000 ms gives "60 s", 1500 ms gives "1500
// ms", 0 gives "0 s".
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string socket_error_text(int err) {
  return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")";
}

http_connection::~http_connection() {
  close();
}

// Idempotent: each resource is released once and its member reset. The BIO was made with
// BIO_NOCLOSE, so only this function closes the descriptor.
void http_connection::close() noexcept {
  if (_ssl != nullptr) {
    SSL_free(_ssl);
    _ssl = nullptr;
  }
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

void http_connection::open(const std::string& host, std::uint16_t port,
                           std::chrono::milliseconds connect_timeout,
                           std::chrono::milliseconds read_timeout) {
  // Reopening drops any previous socket and TLS state first, and a token that is already cancelled
  // fails before any lookup.
  close();
  throw_if_cancelled();
  _read_timeout = read_timeout;
  _peer = host + ":" + std::to_string(port);
  addrinfo hints{};
  // Only IPv4 addresses are requested, and only the first result is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("could not resolve host");
  }
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);

  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  const std::string endpoint = std::string(ip) + ":" + std::to_string(port);

  // The socket is non-blocking from the start. connect returns EINPROGRESS, and later reads and
  // writes report EAGAIN, which the code turns into bounded polls.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw std::runtime_error("Connection failed: cannot create socket for endpoint: " + endpoint +
                             " Error: " + socket_error_text(errno));
  }
  _fd = fd;
  // Closes before throwing, so a failed open leaves _fd at -1.
  auto fail = [&](int err) {
    close();
    throw std::runtime_error("Connection failed: cannot connect socket for endpoint: " + endpoint +
                             " Error: " + socket_error_text(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      fail(errno);
    }
    // Without a token, the second entry is -1, which poll ignores. A zero connect time-out polls
    // with -1 and leaves the limit to the system.
    pollfd p[2] = {{fd, POLLOUT, 0}, {_cancel ? _cancel->fd() : -1, POLLIN, 0}};
    const int limit = connect_timeout.count() > 0 ? static_cast<int>(connect_timeout.count()) : -1;
    int rc;
    do {
      rc = ::poll(p, 2, limit);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      fail(errno);
    }
    // cancel() sets the flag before writing to its descriptor, so throw_if_cancelled throws the
    // cancelled text here.
    if (p[1].revents != 0) {
      close();
      throw_if_cancelled();
    }
    if (rc == 0) {
      fail(ETIMEDOUT);
    }
    // A socket that is writable after a non-blocking connect has finished connecting, not
    // necessarily succeeded; SO_ERROR holds the outcome, for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      fail(errno);
    }
    if (err != 0) {
      fail(err);
    }
  }
  // Turns off Nagle's algorithm so that short request writes go out at once; the result is not
  // checked.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void http_connection::throw_if_cancelled() const {
  if (_cancel && _cancel->is_cancelled()) {
    throw std::runtime_error(cancelled_text);
  }
}

// With 60000 ms and the peer example.com:443, the text reads "Network error: Timed out after 60 s
// waiting for a response from example.com:443".
void http_connection::throw_read_timeout() const {
  throw std::runtime_error("Network error: Timed out after " + duration_text(_read_timeout) +
                           " waiting for a response from " + _peer);
}

// Returns true when the socket is ready and false when the read time-out passes; it throws on
// cancellation or a poll failure. The deadline is fixed at entry, so retries after EINTR get only
// the time that is left.
bool http_connection::wait(short events) {
  const auto deadline = clock_type::now() + _read_timeout;
  for (;;) {
    pollfd p[2] = {{_fd, events, 0}, {_cancel ? _cancel->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(p, 2, pollTimeout(deadline));
    if (rc > 0) {
      throw_if_cancelled();
      return true;
    }
    if (rc == 0) {
      return false;
    }
    if (errno != EINTR) {
      throwNetwork(errno);
    }
  }
}

// Requires an open socket. Each call makes a fresh context: a set ca_bundle is used, and an empty
// one falls back to the default bundle path.
void http_connection::upgrade_tls(const std::string& host, const tls_settings& settings) {
  if (_fd < 0) {
    throw std::runtime_error("The endpoint is null");
  }
  (void)SSLhelper::openssl_instance::get();
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) {
    throwSsl("Failed to create SSL context", static_cast<long>(ERR_peek_last_error()));
  }
  if (!SSLhelper::setupPeerVerifyCallback(ctx.get(), settings.verify_hostname,
                                          settings.allow_selfsigned_cert, host)) {
    throwSsl("Failed to setup SSL verification callbacks",
             static_cast<long>(ERR_peek_last_error()));
  }
  SSLhelper::linux_openssl_truststore::instance().populateCerts(
      ctx.get(), settings.ca_bundle.empty() ? SSLhelper::ca_bundle_path() : settings.ca_bundle);
  SSL* ssl = SSL_new(ctx.get());
  if (ssl == nullptr) {
    throwSsl("Could not create ssl handle", static_cast<long>(ERR_peek_last_error()));
  }
  _ssl = ssl;  // the handle keeps its own reference to the context
  auto failed = [&](const std::string& text, long code) {
    SSL_free(_ssl);
    _ssl = nullptr;
    throwSsl(text, code);
  };
  // Sends the host name as SNI. The socket BIO does not own the descriptor, and once SSL_set_bio
  // has run, freeing the SSL handle frees the BIO too.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  BIO* bio = BIO_new_socket(_fd, BIO_NOCLOSE);
  if (bio == nullptr) {
    failed("Could not create ssl handle", static_cast<long>(ERR_peek_last_error()));
  }
  SSL_set_bio(ssl, bio, bio);

  {
    std::lock_guard lock(g_handshake_mutex);
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl);
      if (rc == 1) {
        break;
      }
      const int reason = SSL_get_error(ssl, rc);
      if (reason == SSL_ERROR_WANT_READ) {
        if (!wait(POLLIN)) {
          failed("Failed to connect for reading", reason);
        }
      } else if (reason == SSL_ERROR_WANT_WRITE) {
        if (!wait(POLLOUT)) {
          failed("Failed to connect for writing", reason);
        }
      } else {
        // A failed handshake is checked for a certificate rejection first, so that case reports
        // the verify error instead of a generic failure.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
          SSL_free(_ssl);
          _ssl = nullptr;
          ERR_clear_error();
          throw std::runtime_error(
              "SSL error: " +
              SSLhelper::format_cert_verify_error("Failed to validate host certificate", verify));
        }
        failed("Failed to connect", reason);
      }
    }
  }

  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    SSL_free(_ssl);
    _ssl = nullptr;
    throw std::runtime_error("SSL error: Cannot get server cert");
  }
  X509_free(cert);
  // With allow_selfsigned_cert, an error that isSoftError accepts is only logged at debug level;
  // any other verify error frees the handle and throws.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    if (settings.allow_selfsigned_cert && SSLhelper::isSoftError(verify)) {
      log()->print<logger::level::debug>("Error verifying certificate");
    } else {
      SSL_free(_ssl);
      _ssl = nullptr;
      throw std::runtime_error("SSL error: " + SSLhelper::format_cert_verify_error(
                                                   "Failed to validate host certificate", verify));
    }
  }
}

void http_connection::write_all(std::string_view data) {
  if (_fd < 0) {
    throw std::runtime_error("The endpoint is null");
  }
  while (!data.empty()) {
    if (_ssl != nullptr) {
      ERR_clear_error();
      std::size_t written = 0;
      const int rc = SSL_write_ex(_ssl, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      const int reason = SSL_get_error(_ssl, rc);
      // SSL_write_ex may need the socket to be readable as well as writable, so the poll event
      // follows the reason; any other reason ends the write.
      const short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                           : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                            : 0;
      if (events == 0) {
        throw std::runtime_error("Network error: " +
                                 SSLhelper::format_ssl_error("write failed", reason));
      }
      if (!wait(events)) {
        throwNetwork(ETIMEDOUT);
      }
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A partial send
    // shortens the view, and the loop goes on.
    const ssize_t n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLOUT)) {
        throwNetwork(ETIMEDOUT);
      }
    } else if (errno != EINTR) {
      throwNetwork(errno);
    }
  }
}

// Returns the number of bytes read, or 0 at end of stream. That covers no socket, a TLS
// close_notify, a peer that closed without one, and ECONNRESET. Waits are bounded by the read
// time-out.
std::size_t http_connection::read_some(char* buffer, std::size_t size) {
  if (_fd < 0) {
    return 0;
  }
  for (;;) {
    if (_ssl != nullptr) {
      ERR_clear_error();
      std::size_t got = 0;
      const int rc = SSL_read_ex(_ssl, buffer, size, &got);
      if (rc == 1) {
        return got;
      }
      const int reason = SSL_get_error(_ssl, rc);
      if (reason == SSL_ERROR_ZERO_RETURN) {
        return 0;
      }
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        if (!wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
          throw_read_timeout();
        }
        continue;
      }
      if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return 0;  // the peer closed without close_notify: the parser decides if that is early
      }
      const std::string text = SSLhelper::format_ssl_error("read failed", reason);
      throw std::runtime_error("Network error: " + text);
    }
    const ssize_t n = ::recv(_fd, buffer, size, 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait(POLLIN)) {
        throw_read_timeout();
      }
    } else if (errno == ECONNRESET) {
      return 0;
    } else if (errno != EINTR) {
      throwNetwork(errno);
    }
  }
}

}  // namespace rest
