#pragma once

// The proxy stand-in of the test peer: answers absolute-form HTTP requests by forwarding them
// to their origin and CONNECT requests by relaying bytes both ways. A client connection that asks
// for keep-alive stays open across requests (request heads may end their lines in LF or CR LF),
// and its requests share one origin connection while the origin keeps it: each origin answer is
// relayed by its Content-Length, then the next request is read. It only ever reaches
// loopback origins (127.0.0.0/8, ::1, and the name "localhost" taken as 127.0.0.1 without
// any lookup); every other target is answered 403. One JSON line per request goes to the log
// file, with Proxy-Authorization masked.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_server.hpp"

namespace ferrybox::testpeer {

struct ProxyOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 listen address
  uint16_t port = 0;               // 0: the system picks one
  std::string logFile;             // required; created with mode 0600, appended to
  bool refuseConnect = false;      // answer every CONNECT with 403
  std::string requireAuth;         // "USER:PASS": demand Basic Proxy-Authorization (407)
};

// A parsed proxy target. Pure helper exposed for tests.
struct ProxyTarget {
  std::string host;  // as written (brackets removed for IPv6)
  uint16_t port = 0;
  std::string path;  // origin-form path and query ("/" when absent); empty for CONNECT
};

// Parses "host:port" (CONNECT) or "http://host[:port]/path" (absolute form). Returns "" on
// success or the reason the target is unusable.
[[nodiscard]] std::string parseProxyTarget(std::string_view method, std::string_view target,
                                           ProxyTarget& out);
// True when `host` is a loopback address written numerically, or "localhost".
[[nodiscard]] bool isLoopbackHost(std::string_view host);

class ProxyStub {
 public:
  explicit ProxyStub(ProxyOptions options);
  ~ProxyStub();  // stops
  ProxyStub(const ProxyStub&) = delete;
  ProxyStub& operator=(const ProxyStub&) = delete;

  // Opens the log, binds, listens and starts accepting. Returns "" or an error text.
  // Call once, from the owning thread.
  [[nodiscard]] std::string start();
  [[nodiscard]] uint16_t port() const { return port_; }
  // Closes the listener, wakes every relay and joins all threads. Idempotent.
  void stop();

 private:
  // The origin connection of one client connection, kept across its kept-alive requests.
  struct OriginLink {
    int fd = -1;
    std::string host;
    uint16_t port = 0;
    std::string buffer;  // read from the origin, not yet relayed
    ~OriginLink() { close(); }
    // Reuses the connection when it leads to host:port and is still clean, else connects anew
    // (loopback only). False when the origin cannot be reached.
    [[nodiscard]] bool reach(const std::string& toHost, uint16_t toPort);
    void close();
  };
  // What the proxy needs of an origin's answer head.
  struct OriginHead {
    bool hasLength = false;  // a well-formed Content-Length and no transfer coding
    std::size_t length = 0;
    bool chunked = false;
    bool close = false;  // the origin ends the connection after this answer
  };
  // The log line of one request, written by finish().
  struct RequestRecord {
    RequestRecord(ProxyStub& proxy, const HttpRequest& req);
    void finish(int status, const std::string& outcome);

    ProxyStub& proxy;
    std::string method;
    Json::Value entry;  // the members so far; "error" may be added before finish()
  };
  enum class HeadRead { Ok, Gone, TooLarge };

  void acceptLoop();
  void serve(int fd, std::string peer);
  [[nodiscard]] bool serveRequest(int fd, const std::string& peer, std::string& buffer,
                                  OriginLink& origin);
  [[nodiscard]] bool forward(int fd, const HttpRequest& req, const ProxyTarget& target,
                             std::string& buffer, OriginLink& origin, RequestRecord& record);
  [[nodiscard]] bool relayAnswer(int fd, OriginLink& origin);
  void relayUntilClose(OriginLink& origin, int fd);
  void record(const std::string& line);
  [[nodiscard]] static bool readMore(int fd, int wakeFd, int watchFd, std::string& buffer);
  [[nodiscard]] static HeadRead readHead(int fd, int wakeFd, int watchFd, std::string& buffer,
                                         std::size_t& headEnd);
  // Parses a request head whose lines end in LF or CR LF; the target is kept as sent.
  [[nodiscard]] static std::string parseProxyHead(std::string_view head, HttpRequest& req);
  // HTTP/1.1 without "Connection: close", or HTTP/1.0 asking for keep-alive.
  [[nodiscard]] static bool clientKeepsAlive(const HttpRequest& req);
  [[nodiscard]] static OriginHead parseOriginHead(std::string_view head);

  ProxyOptions options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int logFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex lock_;  // guards workers_ and log writes
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace ferrybox::testpeer
