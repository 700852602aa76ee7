#pragma once

// URI handling of the REST client: splitting a URL given as text into protocol, host, port, path
// and query, percent-encoding the path and the query for the request line, and the value of the
// "host" header. Pure text work, no I/O; every function may be called from any thread (a
// uri_builder is a plain value, not synchronised).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace rest {

// Percent-encodes `text` for a request path: ASCII letters, digits and "/.-_" stay as they are;
// every other byte becomes "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string encode_path(std::string_view text);

// Percent-encodes `text` for a query: ASCII letters, digits and "?=&-" stay as they are; every
// other byte (including ".", "_" and an existing "%") becomes "%XX" with upper-case digits.
[[nodiscard]] std::string encode_query(std::string_view text);

class uri_builder {
 public:
  // Parses `uri`: the protocol is the text before the first "://" (lower-cased); the rest up to
  // the first "?" is host part and path, the host part ending at the first "/"; a ":" in the host
  // part separates a decimal port. The port defaults to 80, or to 443 for "https" (which also
  // marks the URI secure) when no port is given. A missing path becomes "/".
  // Throws std::invalid_argument "no protocol specified" without "://" (or with a protocol that
  // is empty or holds other than letters, digits, "+", "-", "."), std::invalid_argument
  // "no host specified" for an empty host, std::invalid_argument "invalid host: ..." for a host
  // holding a control byte, a blank or "@", std::invalid_argument "invalid port: <text>" for a
  // port that is not plain decimal digits and std::out_of_range for one outside 1..65535.
  explicit uri_builder(const std::string& uri);

  [[nodiscard]] const std::string& uri() const noexcept { return _uri; }
  [[nodiscard]] const std::string& protocol() const noexcept { return _protocol; }
  [[nodiscard]] const std::string& host() const noexcept { return _host; }
  [[nodiscard]] const std::string& path() const noexcept { return _path; }
  // The raw query (text after the first "?", without it); empty when there is none.
  [[nodiscard]] const std::string& query() const noexcept { return _query; }
  [[nodiscard]] std::uint16_t port() const noexcept { return _port; }
  [[nodiscard]] bool is_secure() const noexcept { return _is_secure; }
  // The query's "name=value" pairs split at "&" and the first "="; a repeated name keeps its
  // last value. The values are raw text, as given.
  [[nodiscard]] const std::map<std::string, std::string>& query_map() const noexcept {
    return _query_map;
  }

  // What the request line names: encode_path(path), then "?" and encode_query(query) when the
  // query is not empty.
  [[nodiscard]] const std::string& resource() const noexcept { return _resource; }

  // The full encoded URL, as a request through a proxy names it: protocol "://" host, ":" port
  // unless the port is the protocol's default (80 for http, 443 for https), then resource().
  [[nodiscard]] const std::string& canonical() const noexcept { return _canonical; }

  // The "host" header value: the host alone, or when `with_port` is set and the port is neither
  // 80 nor 443, host ":" port.
  [[nodiscard]] std::string host_header(bool with_port) const;

 private:
  std::string _uri;
  std::string _canonical;
  std::string _protocol;
  std::string _host;
  std::string _path;
  std::string _query;
  std::uint16_t _port = 80;
  std::string _resource;
  bool _is_secure = false;
  std::map<std::string, std::string> _query_map;
};

}  // namespace rest
