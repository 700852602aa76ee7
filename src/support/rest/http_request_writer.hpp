#pragma once

// The bytes of an HTTP/1.1 request as the REST client writes them: the request line, the headers
// in byte order of their lower-cased names, the blank line and (for a POST) the body; the
// absolute-form request line used through a proxy; and the CONNECT request that opens a tunnel
// through a proxy to a secure target. Pure text work, no I/O. The types here are plain values,
// not synchronised: one thread at a time per object.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/rest/uri.hpp"

namespace rest {

class http_headers {
 public:
  // Stores `value` under the lower-cased `name`, replacing any previous value; the value is kept
  // as given. Throws std::invalid_argument when the name is empty or holds a byte that cannot be
  // part of a header name (control bytes, white space, ':'), or when the value holds CR, LF or
  // NUL: such a value would end the header early and let outside text add headers of its own.
  // On a throw the headers are unchanged.
  void set(std::string_view name, std::string_view value);

  // The value stored under the lower-cased `name`, or an empty string when there is none.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  void remove(std::string_view name);

  // Calls `fn` for each header in byte order of the names.
  void for_each(
      const std::function<void(const std::pair<const std::string, std::string>&)>& fn) const;

  // When set, the request carries "expect: 100-Continue" (the caller then reads an interim
  // response before sending the body).
  void set_expect_100(bool on) noexcept { _expect_100 = on; }
  [[nodiscard]] bool expect_100() const noexcept { return _expect_100; }

  [[nodiscard]] const std::map<std::string, std::string>& map() const noexcept {
    return _header_map;
  }

 private:
  std::map<std::string, std::string> _header_map;
  bool _expect_100 = false;
};

enum class http_method { get, post };

[[nodiscard]] std::string_view method_name(http_method method) noexcept;

// Sets the "host" header the way the request kind wants it: a GET names the host and, when the
// port is neither 80 nor 443, ":" and the port; a POST names the bare host.
void set_host_header(http_method method, const uri_builder& target, http_headers& headers);

// Sets "connection" to "Keep-Alive" or "Close".
void set_connection_header(bool keep_alive, http_headers& headers);

// method " " what " HTTP/1.1", where `what` is target.resource(), or target.canonical() (the
// full encoded URL) when `absolute_form` is set, as a request to a plain-http target through a
// proxy wants it. No line end.
[[nodiscard]] std::string request_line(http_method method, const uri_builder& target,
                                       bool absolute_form);

// The request head: `line` "\r\n", each header as name ": " value "\r\n" in byte order of the
// names (plus "expect: 100-Continue" when headers.expect_100() is set and no "expect" header
// exists), then "\r\n".
[[nodiscard]] std::string write_head(std::string_view line, const http_headers& headers);

struct request_options {
  bool keep_alive = false;     // "connection: Keep-Alive" instead of "Close"
  bool absolute_form = false;  // the request goes to a proxy for a plain-http target
};

// The whole request as sent on the wire: sets "host" (set_host_header), "connection"
// (set_connection_header) and, for a POST, "content-length" to body.size() into `headers`, then
// returns write_head(request_line(...)) followed by `body` (a GET sends no body; a non-empty
// body with a GET throws std::invalid_argument). Headers the caller set before are kept.
[[nodiscard]] std::string write_request(http_method method, const uri_builder& target,
                                        http_headers& headers, const request_options& options,
                                        std::string_view body = {});

// The request that opens a tunnel through a proxy: "CONNECT " host ":" port " HTTP/1.1\r\n",
// "host: " host_value "\r\n", "\r\n". `host_value` is the "host" header of the request that
// will go through the tunnel. Throws std::invalid_argument when `host_value` holds CR, LF or NUL.
[[nodiscard]] std::string write_connect_request(const uri_builder& target,
                                                std::string_view host_value);

}  // namespace rest
