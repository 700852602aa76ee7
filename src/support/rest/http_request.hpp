#pragma once

// One REST request (GET or POST) made by http_client. send() runs the attempts of the retry
// policy on the calling thread: connect (through the proxy when there is one), TLS for https
// targets, write the request, read the whole response, and close the connection. One thread at
// a time per request.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "support/rest/cancel_token.hpp"
#include "support/rest/http_client_settings.hpp"
#include "support/rest/http_proxy.hpp"
#include "support/rest/http_request_writer.hpp"
#include "support/rest/http_response.hpp"
#include "support/rest/uri.hpp"

namespace rest {

class http_request {
 public:
  // Sets "host" as the method wants it (set_host_header). `proxy` may be empty.
  http_request(http_method method, const uri_builder& target, const http_client_settings& settings,
               std::optional<http_proxy> proxy);

  [[nodiscard]] std::shared_ptr<http_headers> get_headers() const noexcept { return _headers; }
  [[nodiscard]] http_method method() const noexcept { return _method; }
  [[nodiscard]] const uri_builder& target() const noexcept { return _target; }

  // The body of a POST: `callback` writes it into the stream it is given (once per attempt).
  // Throws std::logic_error for a GET.
  void set_write_callback(std::function<void(std::ostream&)> callback);
  void write_content(std::function<void(std::ostream&)> callback) {
    set_write_callback(std::move(callback));
  }

  // Runs the attempts and returns the last response: a server's answer or a failure response
  // (status -1, the failure text as message; cancelled_text after a cancel of the token). Never
  // throws for network, TLS or protocol failures; the connection is closed when it returns.
  [[nodiscard]] std::shared_ptr<http_response> send();

  // A cancel of `token` (any thread) ends the attempt in progress at once and runs no further
  // attempt: send() then returns a failure response with cancelled_text. Set before send().
  void set_cancel_token(std::shared_ptr<const cancel_token> token) { _cancel = std::move(token); }

  // The number of attempts the last send() ran.
  [[nodiscard]] int attempts() const noexcept { return _attempts; }
  [[nodiscard]] retry_policy& get_retry_policy() noexcept { return _retry; }
  void set_read_timeout(std::chrono::milliseconds timeout) noexcept { _read_timeout = timeout; }

 private:
  std::shared_ptr<http_response> attempt(const std::string& body);

  http_method _method;
  uri_builder _target;
  std::shared_ptr<http_headers> _headers = std::make_shared<http_headers>();
  std::optional<http_proxy> _proxy;
  retry_policy _retry;
  std::chrono::milliseconds _read_timeout;
  std::chrono::milliseconds _connect_timeout;
  tls_settings _tls;
  bool _keep_alive = false;
  std::function<void(std::ostream&)> _write_callback;
  int _attempts = 0;
  std::shared_ptr<const cancel_token> _cancel;
};

}  // namespace rest
