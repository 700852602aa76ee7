/*
 * Wraps one accepted socket for the transfer server, switching between clear text and an OpenSSL
 * server session and buffering received bytes in pending_. readLine and readSome drain pending_
 * first and refill it through fill(), which reads clear text only up to a line feed, so bytes
 * after it stay in the socket for SSL_accept. ConnectionRegistry shares the open descriptors under
 * a mutex, so stopAll() can shut them down and unblock the owning threads. The close variants end
 * in close(), which frees the TLS object, unregisters the descriptor and closes it.
 */
#include "peer_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tls_server.hpp"

namespace ferrybox::testpeer {

bool ConnectionRegistry::add(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  // Once stopAll() has run, a socket accepted late is not registered, so the caller must close it
  // itself.
  if (stopped_)
    return false;
  fds_.insert(fd);
  return true;
}

void ConnectionRegistry::remove(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  fds_.erase(fd);
}

void ConnectionRegistry::stopAll() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = true;
  // shutdown, not close: descriptors stay owned by their PeerConnection, and blocked reads and
  // writes return at once.
  for (int fd : fds_)
    ::shutdown(fd, SHUT_RDWR);
}

bool ConnectionRegistry::stopped() {
  std::lock_guard<std::mutex> g(lock_);
  return stopped_;
}

PeerConnection::PeerConnection(int fd, std::string peer, ConnectionRegistry* registry)
    : fd_(fd), peer_(std::move(peer)), registry_(registry) {}

PeerConnection::~PeerConnection() {
  close();
}

void PeerConnection::close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // the socket BIO does not own the descriptor
    ssl_ = nullptr;
  }
  tlsActive_ = false;
  if (fd_ >= 0) {
    // Unregistering before ::close keeps remove() from erasing a new socket that another thread
    // may get under the same number once it is released.
    if (registry_ != nullptr)
      registry_->remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

bool PeerConnection::hasBufferedInput() const {
  // SSL_has_pending also sees raw bytes read ahead but not yet decrypted.
  return !pending_.empty() || (tlsActive_ && ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
}

void PeerConnection::readAhead() {
  if (tlsActive_ && ssl_ != nullptr)
    SSL_set_read_ahead(ssl_, 1);
}

ssize_t PeerConnection::tlsRead(char* buffer, std::size_t size) {
  // Clearing the error queue first lets SSL_get_error and ERR_peek_error judge this call alone.
  ERR_clear_error();
  // SSL_read takes an int length, so the request is clamped to 1 << 30.
  const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0)
    return n;
  const int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_ZERO_RETURN)
    return 0;
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // Callers zero errno before calling, so errno 0 here means no socket error was set, and it is
    // reported as end of stream.
    if (errno == 0 || n == 0)
      return 0;  // the transport ended without close_notify
    lastError_ = std::strerror(errno);
    return -1;
  }
  lastError_ = takeTlsError("TLS read failed");
  return -1;
}

PeerConnection::Fill PeerConnection::fill() {
  if (fd_ < 0) {
    lastError_ = "connection closed";
    return Fill::Error;
  }
  char buf[16384];
  if (tlsActive_) {
    errno = 0;
    ssize_t n = tlsRead(buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return Fill::Data;
    }
    return n == 0 ? Fill::Eof : Fill::Error;
  }
  // In clear text, look first and take only up to the line feed: whatever follows it may be
  // the start of a TLS handshake that the TLS object must see.
  for (;;) {
    // Peeks at most 4096 bytes, so buf is not filled in clear text. If the peek returns "USER x\n"
    // followed by 3 handshake bytes, lf is at index 6 and take is 7, so the handshake bytes stay
    // queued.
    ssize_t n = ::recv(fd_, buf, 4096, MSG_PEEK);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      return Fill::Eof;
    if (n < 0) {
      lastError_ = std::strerror(errno);
      return Fill::Error;
    }
    const void* lf = std::memchr(buf, '\n', static_cast<std::size_t>(n));
    const std::size_t take = lf == nullptr
                                 ? static_cast<std::size_t>(n)
                                 : static_cast<std::size_t>(static_cast<const char*>(lf) - buf) + 1;
    std::size_t got = 0;
    // Data shown by the peek is already queued, so these reads normally return at once, but recv
    // may still return fewer bytes than asked.
    while (got < take) {
      ssize_t r = ::recv(fd_, buf + got, take - got, 0);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0) {
        lastError_ = r == 0 ? "connection closed" : std::strerror(errno);
        return r == 0 ? Fill::Eof : Fill::Error;
      }
      got += static_cast<std::size_t>(r);
    }
    pending_.append(buf, take);
    return Fill::Data;
  }
}

PeerConnection::ReadResult PeerConnection::readLine(std::string& line) {
  line.clear();
  std::size_t scanned = 0;
  for (;;) {
    // scanned skips the part already searched on an earlier pass, so each byte is checked once.
    const std::size_t lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > 0 && pending_[end - 1] == '\r')
        --end;
      // The limit counts the line without its CR. A too-long line is left in pending_, not
      // consumed.
      if (end > kMaxLine)
        return ReadResult::TooLong;
      line.assign(pending_, 0, end);
      pending_.erase(0, lf + 1);
      return ReadResult::Line;
    }
    scanned = pending_.size();
    // kMaxLine + 1 still allows a full-length line followed by a CR whose LF has not yet arrived.
    if (pending_.size() > kMaxLine + 1)
      return ReadResult::TooLong;
    switch (fill()) {
      case Fill::Data:
        break;
      case Fill::Eof:
        return ReadResult::Eof;
      case Fill::Error:
        return ReadResult::Error;
    }
  }
}

ssize_t PeerConnection::readSome(char* buffer, std::size_t size) {
  if (size == 0)
    return 0;
  // Bytes kept by readLine come first, so data following the last line is not lost.
  if (!pending_.empty()) {
    const std::size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<ssize_t>(n);
  }
  if (fd_ < 0)
    return -1;
  if (tlsActive_) {
    errno = 0;
    return tlsRead(buffer, size);
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      lastError_ = std::strerror(errno);
    return n;
  }
}

bool PeerConnection::writeClear(std::string_view data) {
  if (fd_ < 0)
    return false;
  while (!data.empty()) {
    // MSG_NOSIGNAL gives EPIPE instead of SIGPIPE when the client has gone away.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      lastError_ = n < 0 ? std::strerror(errno) : "nothing sent";
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PeerConnection::writeAll(std::string_view data) {
  if (!tlsActive_)
    return writeClear(data);
  // Loops on partial writes, so the whole span is sent or false is returned.
  while (!data.empty()) {
    ERR_clear_error();
    const int n =
        SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
    if (n <= 0) {
      lastError_ = takeTlsError("TLS write failed");
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PeerConnection::writeLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  return writeAll(line);
}

bool PeerConnection::acceptTls(SSL_CTX* ctx) {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  tlsActive_ = false;
  if (fd_ < 0 || ctx == nullptr) {
    lastError_ = "no connection";
    return false;
  }
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    lastError_ = takeTlsError("cannot create a TLS object");
    return false;
  }
  // Zeroed so that a system-call failure with no errno set can be reported as the client closing
  // during the handshake.
  errno = 0;
  const int r = SSL_accept(ssl_);
  if (r == 1) {
    tlsActive_ = true;
    return true;
  }
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    lastError_ = errno == 0 ? "connection closed during the handshake" : std::strerror(errno);
  else
    lastError_ = takeTlsError("handshake failed");
  return false;
}

bool PeerConnection::sendCloseNotify() {
  if (!tlsActive_ || ssl_ == nullptr)
    return false;
  ERR_clear_error();
  const int r = SSL_shutdown(ssl_);
  // Cleared even on failure, so later traffic always goes in clear.
  tlsActive_ = false;
  if (r < 0) {
    lastError_ = takeTlsError("close_notify failed");
    return false;
  }
  return true;
}

uint64_t PeerConnection::waitForClientClose() {
  uint64_t total = 0;
  char buf[16384];
  for (;;) {
    // Also stops on an error, which includes a stop of the server through shutdown().
    ssize_t n = readSome(buf, sizeof buf);
    if (n <= 0)
      return total;
    total += static_cast<uint64_t>(n);
  }
}

void PeerConnection::finish() {
  // Our close_notify is sent only after the client's has arrived; otherwise the socket is just
  // closed.
  if (tlsActive_ && ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) {
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  close();
}

void PeerConnection::closeGracefully(int graceMs) {
  if (fd_ < 0)
    return;
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  char buf[4096];
  for (;;) {
    // The time left is recomputed on each pass, so interrupted polls and slow data still end by
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
  }
  close();
}

void PeerConnection::closeWithReset() {
  if (fd_ >= 0) {
    // A zero linger time makes close() drop unsent data and send a reset instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close();
}

}  // namespace ferrybox::testpeer
