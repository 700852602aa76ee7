#pragma once

// The proxy a REST client sends its requests through. A plain value.

#include <string>

#include "support/rest/uri.hpp"

namespace rest {

class http_proxy {
 public:
  explicit http_proxy(const uri_builder& uri) : _uri(uri) {}
  [[nodiscard]] const uri_builder& get_uri() const noexcept { return _uri; }

  // A proxy given as "host:port" (split at the last colon, so only the port follows it) or as
  // a URL with "://". Throws std::invalid_argument for a text without a port or with an empty
  // host, and what uri_builder throws for a bad port.
  [[nodiscard]] static http_proxy from_spec(const std::string& spec);

 private:
  uri_builder _uri;
};

}  // namespace rest
