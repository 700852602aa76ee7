#pragma once

// Settings of one REST client, copied into the client at construction and into each request it
// creates. A plain value.

#include <chrono>

#include "support/rest/http_connection.hpp"
#include "support/rest/retry_policy.hpp"

namespace rest {

struct http_client_settings {
  // Bound on every wait for the peer (each read, write and the TLS handshake).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Zero: the system's own connect limit.
  std::chrono::milliseconds connect_timeout{0};
  // Each request starts from a copy of this policy (3 attempts, 100 ms, factor 2); tests shorten
  // the wait time here.
  retry_policy default_retry;
  tls_settings tls;
};

}  // namespace rest
