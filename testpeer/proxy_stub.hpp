#pragma once

// The proxy stand-in of the test peer: answers absolute-form HTTP requests by forwarding them
// to their origin and CONNECT requests by relaying bytes both ways. It only ever reaches
// loopback origins (127.0.0.0/8, ::1, and the name "localhost" taken as 127.0.0.1 without
// any lookup); every other target is answered 403. One JSON line per request goes to the log
// file, with Proxy-Authorization masked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  void acceptLoop();
  void serve(int fd, std::string peer);
  void record(const std::string& line);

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
