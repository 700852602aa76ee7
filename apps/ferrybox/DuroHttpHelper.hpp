#pragma once
// The application's HTTP helper: carries the library's service requests (key validation and
// statistics) over the REST client. Shared between threads by pointer, but calls must not
// overlap (one transfer runs at a time); setProxy() must not run during a request.
#include <chrono>
#include <memory>
#include <string>

#include "service/HttpHelper.hpp"
#include "support/rest/http_client.hpp"
#include "support/rest/http_client_settings.hpp"
#include "support/rest/http_response.hpp"

namespace Halvoric::Qrv {

class DuroHttpHelper : public HttpHelper {
 public:
  // A REST client with default settings.
  DuroHttpHelper();
  // A REST client with `settings` (tests: a CA bundle, a short read time-out, a retry policy
  // that does not sleep).
  explicit DuroHttpHelper(const rest::http_client_settings& settings);

  // Each returns the server's answer whatever its status. Connection, TLS, protocol and
  // time-out failures (after the REST client's own attempts) come back as status 65535 with the
  // failure text as message and an empty body.
  // Throws MalformedUrlException or std::invalid_argument for a URL that cannot be parsed,
  // std::invalid_argument "Unsupported protocol: <scheme>" for a scheme other than https, or
  // plain http to a host that is not a loopback address (no connection is attempted), and
  // std::invalid_argument for a header name or value the REST client refuses (CR, LF, NUL).
  HttpResponse performGet(const std::string& url) override;
  HttpResponse performGet(const HttpRequest& request) override;
  HttpResponse performPost(const HttpRequest& request) override;
  // As performGet/performPost; a cancel of `cancellation` while the request runs ends it at
  // once (its connect, handshake, read or write is woken, no further attempt is made) and it
  // comes back as status 65535 "Request cancelled". A request begun after the cancel runs as
  // performGet/performPost do.
  HttpResponse performCancellableRequest(
      const HttpRequest& request, HttpRequest::HttpMethod method,
      const std::shared_ptr<const RequestCancellation>& cancellation) override;

  // Status (-1 read as 65535 in 16 bits), message, the whole body, and the headers with both
  // name and value lower-cased.
  HttpResponse convertRestResponseToZorResponse(std::shared_ptr<rest::http_response> response);

  // Read time-out of later requests.
  void setReadTimeout(std::chrono::milliseconds timeout);

  // True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
  [[nodiscard]] static bool isLoopbackHost(const std::string& host);

 private:
  std::shared_ptr<rest::http_request> makeRequest(const HttpRequest& request, bool post);
  HttpResponse send(const HttpRequest& request, bool post,
                    const std::shared_ptr<const RequestCancellation>& cancellation);

  std::shared_ptr<rest::http_client> _httpClient;
};

}  // namespace Halvoric::Qrv
