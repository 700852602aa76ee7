#pragma once

// One client connection of the REST client: an IPv4 TCP socket, optionally upgraded to TLS. The
// socket is non-blocking underneath; every read and write waits with poll() for at most the read
// time-out, so a silent peer never blocks a caller for longer than that, and beside the
// connection's cancel token (when it has one), so a cancel from another thread ends any wait at
// once. Not synchronised: one thread at a time per connection (the token may be cancelled from
// any thread). Closing (or destroying) the connection frees the TLS state
// and closes the socket.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/rest/cancel_token.hpp"

namespace rest {

// TLS settings of one connection.
struct tls_settings {
  bool verify_hostname = true;
  bool allow_selfsigned_cert = false;
  // PEM bundle of trusted CAs; empty means the process-wide choice (SSLhelper::ca_bundle_path()).
  std::string ca_bundle;
};

class http_connection {
 public:
  http_connection() = default;
  ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  // Every later wait also ends when `token` is cancelled: it then throws std::runtime_error
  // with cancelled_text. Set before open().
  void set_cancel_token(std::shared_ptr<const cancel_token> token) { _cancel = std::move(token); }

  // Resolves `host` for IPv4 stream sockets (first address) and connects to it. A zero
  // `connect_timeout` leaves the connect to the system's own limit. `read_timeout` bounds every
  // later wait for the peer (reads, writes, the TLS handshake).
  // Throws std::runtime_error with "could not resolve host", "Connection failed: cannot create
  // socket for endpoint: <ip>:<port> Error: <text> (<errno>)" or "Connection failed: cannot
  // connect socket for endpoint: <ip>:<port> Error: <text> (<errno>)". On a throw nothing is
  // open.
  void open(const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_timeout,
            std::chrono::milliseconds read_timeout);

  // Runs a TLS client handshake on the open socket: TLS client method, the peer verification of
  // the trust store with `host`, server name indication `host`. Handshakes are serialised in the
  // process. Throws std::runtime_error "SSL error: ..." (see the texts in the .cpp); on a throw
  // the TLS state is freed and the socket stays open (close it).
  void upgrade_tls(const std::string& host, const tls_settings& settings);

  // Writes all of `data`. Throws std::runtime_error "Network error: <text>" when the peer
  // cannot take the bytes within the read time-out or the write fails.
  void write_all(std::string_view data);

  // Reads up to `size` bytes into `buffer`. Returns the number read, or 0 at end of stream
  // (orderly close). Bytes TLS has already decrypted are returned without waiting. Throws
  // std::runtime_error "Network error: <text>" on a failure, and "Network error: Timed out
  // after <time-out> waiting for a response from <host>:<port>" when no byte came within the
  // read time-out.
  [[nodiscard]] std::size_t read_some(char* buffer, std::size_t size);

  void close() noexcept;
  [[nodiscard]] bool is_open() const noexcept { return _fd >= 0; }
  [[nodiscard]] bool is_secure() const noexcept { return _ssl != nullptr; }

 private:
  // Waits for `events` on the socket for at most the read time-out; false on time-out. Throws
  // cancelled_text when the token is cancelled.
  bool wait(short events);
  // Throws cancelled_text when the token is cancelled.
  void throw_if_cancelled() const;
  [[noreturn]] void throw_read_timeout() const;

  int _fd = -1;
  SSL* _ssl = nullptr;
  std::chrono::milliseconds _read_timeout{60000};
  std::string _peer;  // "<host>:<port>" as dialled, for messages
  std::shared_ptr<const cancel_token> _cancel;
};

// "60 s" for whole seconds, else "150 ms": a time-out as a message shows it.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

// "<system message> (<errno>)", the text of a failed socket call.
[[nodiscard]] std::string socket_error_text(int err);

}  // namespace rest
