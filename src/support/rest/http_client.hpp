#pragma once

// A small blocking HTTP/1.1 client: creates GET and POST requests for a target URL, optionally
// through a proxy. Requests run on the thread that calls their send(). get(), post(),
// reset_proxy(), set_read_timeout() and cancel_pools() may be called from any thread.
//
// Request objects come from pools that let at most pool_capacity objects be in use at once:
// one pool for GET requests, one for POST (stream) requests, and one for the proxy wrappers of
// requests sent through a proxy (such a request holds a place in its method's pool and one in
// the proxy pool). A request object goes back to its pool when the last reference to it goes;
// get() and post() wait while their pool is full.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "support/rest/http_client_settings.hpp"
#include "support/rest/http_proxy.hpp"
#include "support/rest/http_request.hpp"
#include "support/rest/shared_object_pool.hpp"
#include "support/rest/uri.hpp"

namespace rest {

class http_client {
 public:
  // Request objects each pool lets be in use at once.
  static constexpr std::size_t pool_capacity = 32;

  http_client() = default;
  explicit http_client(const http_client_settings& settings) : _settings(settings) {}

  // A new request with the client's current settings and proxy. Requests are independent of
  // the client afterwards. Waits while the request's pool is full (see above); throws
  // cancelled_exception ("The shared object pool has been cancelled") once the pools are
  // cancelled.
  [[nodiscard]] std::shared_ptr<http_request> get(const uri_builder& target);
  [[nodiscard]] std::shared_ptr<http_request> post(const uri_builder& target);

  // Sends later requests through `proxy` (an empty pointer: directly).
  void reset_proxy(std::shared_ptr<http_proxy>& proxy);

  // Read time-out of later requests, in seconds (default 60).
  void set_read_timeout(int seconds);
  void set_read_timeout(std::chrono::milliseconds timeout);

  // Cancels the request pools: get() and post() calls waiting for a place, and every later
  // one, throw cancelled_exception. Requests already made stay usable. Idempotent.
  void cancel_pools();

 private:
  // The wrapper of a request sent through a proxy; it keeps the method pool's request alive.
  struct proxied_request {
    explicit proxied_request(std::shared_ptr<http_request> r) : request(std::move(r)) {}
    std::shared_ptr<http_request> request;
  };

  std::shared_ptr<http_request> make(http_method method, const uri_builder& target);

  shared_object_pool<http_request> _get_pool{pool_capacity};
  shared_object_pool<http_request> _stream_pool{pool_capacity};
  shared_object_pool<proxied_request> _proxy_pool{pool_capacity};

  std::mutex _mutex;  // guards _settings and _proxy
  http_client_settings _settings;
  std::optional<http_proxy> _proxy;
};

}  // namespace rest
