#pragma once

// Test helpers for the test peer: run it as a child process, and talk HTTP to it over
// loopback with a deliberately minimal client of the tests' own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrybox::test {

// Starts `ferrybox-testpeer` with the given arguments, waits for its "listening on
// 127.0.0.1:<port>" line and keeps the child until stop() or destruction (SIGTERM, then
// SIGKILL if it does not end). Standard error goes to `stderrFile`.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, std::filesystem::path stderrFile);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // Ends the child with SIGTERM and returns its exit status (-1 when killed by a signal).
  int stop();
  // Everything the peer wrote to standard error so far.
  [[nodiscard]] std::string stderrText() const;
  // Waits (up to 10 s) until standard error holds `text`; returns whether it appeared.
  bool waitForLog(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path stderrFile_;
};

// The arguments of a transfer-server peer that stores into `bucket`: listening on
// 127.0.0.1:port with the build's test server certificate, the given credentials, its event log
// in `logFile`, sessions handled to the end ("--after-logon session"), then `extra`.
std::vector<std::string> transferPeerArgs(int port, const std::string& user,
                                          const std::string& password,
                                          const std::filesystem::path& logFile,
                                          const std::filesystem::path& bucket,
                                          const std::vector<std::string>& extra = {});

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // bytes after the head (chunked framing removed when complete)
  std::string raw;        // everything received
  bool complete = false;  // the body matched Content-Length, or its chunked framing ended
                          // with the zero chunk
  std::string header(const std::string& name) const;
};

// Sends `request` (complete raw bytes) to 127.0.0.1:port and reads until the peer closes.
// With `tls`, the peer's certificate must chain to `caFile` and name "localhost".
// Throws std::runtime_error when the connection or the TLS handshake fails.
RawResponse exchange(uint16_t port, const std::string& request, bool tls = false,
                     const std::string& caFile = {});

// Plain HTTP only: sends `head` (ending in the blank line), reads the interim answer the
// peer sends before the body into `interim` (up to and including its blank line), then sends
// `body` and reads the final answer until the peer closes.
RawResponse exchangeAfterInterim(uint16_t port, const std::string& head, const std::string& body,
                                 std::string& interim);

// A GET or POST request with Host, Connection: close and (for POST) Content-Length.
std::string makeRequest(const std::string& method, const std::string& target,
                        const std::string& body = {},
                        const std::vector<std::string>& extraHeaders = {});

}  // namespace ferrybox::test
