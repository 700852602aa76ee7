#pragma once

// A small HTTP/1.1 server core for the test peer: plain sockets, optional TLS, one thread per
// connection, one request per connection (every answer carries "Connection: close").
// Requests are parsed here on purpose, independently of the client's HTTP code, so that a
// misreading on either side shows up as a test failure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ferrybox::testpeer {

struct HttpRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // request target as sent, e.g. "/apiKey/abc/validate?x=1"
  std::string path;     // target without the query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string peer;  // "address:port" of the client

  // First header whose name matches case-insensitively, or "" when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
};

// How the answer reaches the client; the scripted faults use all but Full.
enum class Delivery {
  Full,       // status line, headers and the whole body
  CutBody,    // full headers announcing the whole length, then half the body, then close
  Hang,       // read the request, answer nothing, keep the connection open until the
              // client closes it or the server stops
  CloseEarly  // close the connection without answering
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and
                                                             // Connection are added
  std::string body;
  Delivery delivery = Delivery::Full;
  std::size_t chunkSize = 0;  // 0: Content-Length framing; N: chunked, N body bytes a chunk
};

// Called on the connection's thread, possibly from several threads at once.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Turns a request target into the text written in the log (used to hide secrets).
using TargetRedactor = std::function<std::string(std::string_view target)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 address only (never resolved)
  uint16_t port = 0;               // 0: the system picks one; see HttpServer::port()
  std::string certFile;            // both set: HTTPS with this certificate chain (PEM)
  std::string keyFile;             //   and this private key (PEM)
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  TargetRedactor redact;  // empty: targets are logged as they are
};

// Writes one line to standard error under a process-wide lock (adds the line feed).
void logLine(std::string_view line);

// Waits for the next connection on `listenFd` until `wakeFd` becomes readable or `stopping` is
// set. Returns the accepted descriptor (close-on-exec) with `peer` set to "ip:port", or -1 when
// the accept loop should end. Failed accepts are skipped.
[[nodiscard]] int acceptClient(int listenFd, int wakeFd, const std::atomic<bool>& stopping,
                               std::string& peer);

// Standard reason phrase for the statuses the peer uses ("Unknown" for others).
[[nodiscard]] std::string_view reasonPhrase(int status);

// Parses one request head (everything before the blank line, without it) into `out`.
// Returns "" on success or the reason the head is malformed. Lines must end in CRLF.
// Pure function, exposed for tests.
[[nodiscard]] std::string parseRequestHead(std::string_view head, HttpRequest& out);

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the accept thread. Returns "" on success or an error text.
  // Call once, from the owning thread.
  [[nodiscard]] std::string start();
  // The bound port (valid after a successful start).
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] bool tls() const { return ctx_ != nullptr; }
  // Closes the listener, wakes hanging connections and joins every thread. Idempotent.
  void stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(int fd, std::string peer);
  void reapFinished();

  HttpServerOptions options_;
  HttpHandler handler_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // readable once stop() begins
  int wakeWrite_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*, owned
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex threadsLock_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace ferrybox::testpeer
