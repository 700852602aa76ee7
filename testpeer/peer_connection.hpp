#pragma once

// One accepted connection of the transfer-server mode: the socket, the TLS object when one is
// in use, whether traffic currently goes through TLS or in clear on the raw socket, and the
// bytes received but not yet handed out. The conversation and the session handlers that follow
// it read and write through this class only. Blocking I/O; one thread uses a connection at a
// time. Every operation is safe on hostile input: lines are capped, errors are returned.

#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace ferrybox::testpeer {

// The sockets of the live connections, so that stopping the server can wake every blocked
// read or write (shutdown(2) on each). Any thread.
class ConnectionRegistry {
 public:
  // Returns false (and registers nothing) once stopAll() has run.
  [[nodiscard]] bool add(int fd);
  void remove(int fd);
  // Marks the registry stopped and shuts down every registered socket in both directions.
  void stopAll();
  [[nodiscard]] bool stopped();

 private:
  std::mutex lock_;
  std::set<int> fds_;
  bool stopped_ = false;
};

class PeerConnection {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  enum class ReadResult {
    Line,     // a whole line, without its LF or CR LF
    Eof,      // the client closed (or sent close_notify) before a whole line
    Error,    // a socket or TLS error; see lastError()
    TooLong,  // more than kMaxLine bytes without a line feed
  };

  // Takes ownership of the connected socket `fd`; `registry` (may be null) is told when the
  // socket is closed. `peer` names the client in messages.
  PeerConnection(int fd, std::string peer, ConnectionRegistry* registry);
  ~PeerConnection();  // close()
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  [[nodiscard]] const std::string& peer() const { return peer_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  [[nodiscard]] bool tlsActive() const { return tlsActive_; }
  [[nodiscard]] SSL* ssl() const { return ssl_; }
  [[nodiscard]] const std::string& lastError() const { return lastError_; }
  // The socket (for poll(2)), or -1 once closed.
  [[nodiscard]] int fd() const { return fd_; }
  // Whether bytes were already received (kept here, or inside TLS whether decrypted or not), so
  // a read needs no readiness wait first (it may still wait for the rest of a TLS record).
  [[nodiscard]] bool hasBufferedInput() const;

  // Reads one line. In clear text the socket is read only up to the line feed (so nothing of
  // a following TLS handshake is ever taken); through TLS whole records are read and the rest
  // is kept for the next call. A CR directly before the LF is dropped.
  [[nodiscard]] ReadResult readLine(std::string& line);
  // Up to `size` bytes: first those already received, then one read from TLS or the socket.
  // Returns > 0, 0 at end of stream (EOF or close_notify), < 0 on error.
  [[nodiscard]] ssize_t readSome(char* buffer, std::size_t size);
  // Writes everything through TLS when active, else in clear. False on failure.
  [[nodiscard]] bool writeAll(std::string_view data);
  // writeAll(text + "\n").
  [[nodiscard]] bool writeLine(std::string_view text);
  // Writes on the raw socket whatever the TLS state.
  [[nodiscard]] bool writeClear(std::string_view data);

  // Runs a server handshake with a fresh TLS object from `ctx` on the socket (any earlier TLS
  // object is freed first). Requires: no received bytes pending. On success TLS is active;
  // on failure lastError() holds the reason and TLS is inactive.
  [[nodiscard]] bool acceptTls(SSL_CTX* ctx);
  // From now on a TLS read takes what the socket holds (up to the TLS read buffer, about one
  // record and a half), not a record's header and body in two reads. Only for a connection on
  // which nothing but TLS records follows (no clear text, no new handshake). The buffer keeps
  // its default size: OpenSSL moves what is left in it to the front for each record it reads,
  // so a larger buffer costs more copying than the reads it saves.
  void readAhead();
  // Keeps the TLS object but sends and receives in clear from now on (no close_notify).
  void continueInClear() { tlsActive_ = false; }
  // Sends one close_notify without waiting for the client's; traffic is in clear afterwards.
  [[nodiscard]] bool sendCloseNotify();

  // Reads and discards until the client closes or an error occurs (the stop of the server
  // counts as an error). Returns the bytes discarded.
  uint64_t waitForClientClose();
  // Answers a received close_notify with ours (when TLS is active), then closes the socket.
  void finish();
  // Ends the sending side, reads until the client closes (at most `graceMs`), then closes, so
  // that what was sent last is not lost to a reset.
  void closeGracefully(int graceMs = 2000);
  // Closes with a reset (SO_LINGER {1, 0}).
  void closeWithReset();
  // Closes at once. Idempotent.
  void close();

 private:
  enum class Fill { Data, Eof, Error };
  Fill fill();
  ssize_t tlsRead(char* buffer, std::size_t size);

  int fd_;
  std::string peer_;
  ConnectionRegistry* registry_;
  SSL* ssl_ = nullptr;
  bool tlsActive_ = false;
  std::string pending_;  // received, not yet handed out
  std::string lastError_;
};

}  // namespace ferrybox::testpeer
