#pragma once
// The library's built-in HTTP helper: blocking HTTPS/1.1 requests, one connection per request,
// optionally through an HTTP CONNECT proxy, trusting only the configured CA certificate and
// checking the server's host name. Used when the application registers no helper of its own.
//
// Only https URLs are served (plain http is refused even for loopback; the application's own
// helper is the one that may speak plain http to a loopback test service).
//
// Threads: requests may run concurrently from different threads; each builds its own client,
// I/O context, socket and TLS context. The settings are fixed at construction. The proxy text
// of the HttpHelper base is not used here: a request carries its own proxy URL.
#include <memory>
#include <string>

#include "service/HttpHelper.hpp"
#include "service/IHttpClientImpl.hpp"

namespace Halvoric::Qrv {

class CppHttpHelper : public HttpHelper {
 public:
  // Default settings: the built-in trusted CA (see BuiltInCertificate.hpp), 30 s connect,
  // handshake and per-read/write time-outs, 120 s per request, 64 KiB head, 16 MiB body.
  CppHttpHelper() = default;
  explicit CppHttpHelper(HttpClientSettings settings) : _settings(std::move(settings)) {}

  // performGet(HttpRequest(url)): no proxy.
  HttpResponse performGet(const std::string& url) override;
  // performRequest(request, "GET").
  HttpResponse performGet(const HttpRequest& request) override;
  // performRequest(request, "POST").
  HttpResponse performPost(const HttpRequest& request) override;
  // As performGet/performPost; a cancel of `cancellation` while the request runs closes its
  // connection at once and the call throws HttpException("Request cancelled"). A request begun
  // after the cancel runs as performGet/performPost do.
  HttpResponse performCancellableRequest(
      const HttpRequest& request, HttpRequest::HttpMethod method,
      const std::shared_ptr<const RequestCancellation>& cancellation) override;

  // Sends `request` with `method` and returns the response, whatever its status.
  // Throws HttpException "Unsupported protocol: " + scheme (as written) unless the scheme is
  // https in any case; HttpException for a request that cannot be written safely (see
  // HttpRequestBufferBuilder::build); then what IHttpClientImpl::sendRequest throws.
  HttpResponse performRequest(const HttpRequest& request, const std::string& method);

  [[nodiscard]] const HttpClientSettings& settings() const noexcept { return _settings; }

 private:
  // The client object for `request` (through its proxy when it has one) and its request bytes.
  std::unique_ptr<IHttpClientImpl> makeClient(const HttpRequest& request, const std::string& method,
                                              std::string& text) const;

  HttpClientSettings _settings;
};

}  // namespace Halvoric::Qrv
