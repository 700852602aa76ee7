#pragma once

// A small blocking HTTP/1.1 client: creates GET and POST requests for a target URL, optionally
// through a proxy. Requests run on the thread that calls their send(). get(), post(),
// reset_proxy() and set_read_timeout() may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "support/rest/http_client_settings.hpp"
#include "support/rest/http_proxy.hpp"
#include "support/rest/http_request.hpp"
#include "support/rest/uri.hpp"

namespace rest {

class http_client {
 public:
  http_client() = default;
  explicit http_client(const http_client_settings& settings) : _settings(settings) {}

  // A new request with the client's current settings and proxy. Requests are independent of
  // the client afterwards.
  [[nodiscard]] std::shared_ptr<http_request> get(const uri_builder& target);
  [[nodiscard]] std::shared_ptr<http_request> post(const uri_builder& target);

  // Sends later requests through `proxy` (an empty pointer: directly).
  void reset_proxy(std::shared_ptr<http_proxy>& proxy);

  // Read time-out of later requests, in seconds (default 60).
  void set_read_timeout(int seconds);
  void set_read_timeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<http_request> make(http_method method, const uri_builder& target);

  std::mutex _mutex;  // guards _settings and _proxy
  http_client_settings _settings;
  std::optional<http_proxy> _proxy;
};

}  // namespace rest
