#pragma once
// The built-in HTTPS client's seam: one client object sends one request over one connection.
// Also the settings every built-in client object is made with.
#include <chrono>
#include <cstddef>
#include <string>

#include "service/BuiltInCertificate.hpp"
#include "service/HttpHelper.hpp"

namespace Halvoric::Qrv {

// Settings of the built-in HTTPS client. A plain value, copied into each client object.
// The time-outs keep their defaults in production; tests shorten them.
struct HttpClientSettings {
  // The only trusted CA certificate(s), PEM. No system trust store is ever loaded.
  std::string trustedCaPem = COMODO_CERTIFICATE;
  // Name resolution plus TCP connect (to the server or to the proxy).
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // The TLS handshake.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
  // Each single write and each single read (the time the peer may stay silent).
  std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
  // The whole request, from the first connect to the last byte of the response.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(120)};
  // Status line plus headers (of the server's or the proxy's answer).
  std::size_t maxHeaderBytes = 64 * 1024;
  // The response body as received (chunk framing included) and decoded.
  std::size_t maxBodyBytes = 16u << 20;
};

class IHttpClientImpl {
 public:
  virtual ~IHttpClientImpl() = default;
  // Sends `requestText` (complete request bytes) and returns the whole response. Blocks the
  // calling thread. Throws HttpException for transport, TLS, framing and time-out failures
  // (std::runtime_error "Response from proxy error" when a proxy refuses the tunnel). Call at
  // most once per object.
  virtual HttpResponse sendRequest(const std::string& requestText) = 0;
  // Any thread, at any time (also before or after sendRequest): ends the request at once;
  // sendRequest then throws HttpException("Request cancelled"). The default does nothing.
  virtual void cancel() {}
};

}  // namespace Halvoric::Qrv
