#pragma once
// The HTTP helper interface through which the transfer library talks to the cloud service, and
// its request and response value types. Requests and responses are plain values (one thread at
// a time per object). A helper implementation states its own threading rules; the base class
// itself holds only the proxy text.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/RequestCancellation.hpp"
#include "service/URL.hpp"

namespace Halvoric::Qrv {

// Header map, sorted by name.
using HttpHeaders = std::map<std::string, std::string>;

class HttpRequest {
 public:
  enum HttpMethod { HttpGET = 0, HttpPost = 1 };

  HttpRequest() = default;
  // Parses `url` (throws MalformedUrlException).
  explicit HttpRequest(const std::string& url) : _url(url) {}
  virtual ~HttpRequest() = default;
  HttpRequest(const HttpRequest&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;

  [[nodiscard]] const URL& getUrl() const noexcept { return _url; }
  [[nodiscard]] const URL& getProxy() const noexcept { return _proxy; }
  // An empty text means no proxy; otherwise parsed (throws MalformedUrlException).
  void setProxy(const std::string& proxy);
  void setBody(const std::string& body) { _body = body; }
  [[nodiscard]] const std::string& getBody() const noexcept { return _body; }
  // Stores both the name and the value lower-cased, replacing an earlier value of that name.
  void addHeader(const std::string& name, const std::string& value);
  [[nodiscard]] const HttpHeaders& getHeaders() const noexcept { return _httpHeaders; }

 private:
  URL _url;
  URL _proxy;
  HttpHeaders _httpHeaders;
  std::string _body;
};

class HttpResponse {
 public:
  static constexpr std::uint16_t HTTP_STATUS_OK = 200;
  static constexpr std::uint16_t HTTP_STATUS_INTERNAL_SERVER_ERROR = 500;
  static constexpr std::uint16_t HTTP_STATUS_REQUEST_TIMEOUT = 408;

  HttpResponse() = default;
  HttpResponse(std::uint16_t status, const std::string& message, const std::string& body)
      : _statusCode(status), _body(body), _statusMessage(message) {}
  virtual ~HttpResponse() = default;
  HttpResponse(const HttpResponse&) = default;
  HttpResponse& operator=(const HttpResponse&) = default;

  [[nodiscard]] std::uint16_t getStatusCode() const noexcept { return _statusCode; }
  void setStatusCode(std::uint16_t status) noexcept { _statusCode = status; }
  [[nodiscard]] const std::string& getBody() const noexcept { return _body; }
  void setBody(const std::string& body) { _body = body; }
  [[nodiscard]] const std::string& getMessage() const noexcept { return _statusMessage; }
  void setStatusMessage(const std::string& message) { _statusMessage = message; }
  // Stores both the name and the value lower-cased, replacing an earlier value of that name.
  void addHeader(const std::string& name, const std::string& value);
  [[nodiscard]] const HttpHeaders& getHeaders() const noexcept { return _httpHeaders; }
  // True when "transfer-encoding" is present and equals "chunked" (any case).
  [[nodiscard]] bool isTransferEncodingChunked() const;

 private:
  std::uint16_t _statusCode = 0;  // 0 until a status line was read
  std::string _body;
  std::string _statusMessage;
  HttpHeaders _httpHeaders;
};

// Base of the service client's HTTP implementations. The library copies its proxy URL into the
// helper before handing it out; callers that want the proxy copy it into their request.
class HttpHelper {
 public:
  HttpHelper() = default;
  virtual ~HttpHelper() = default;
  HttpHelper(const HttpHelper&) = delete;
  HttpHelper& operator=(const HttpHelper&) = delete;

  // Blocking requests; a response is returned whatever its status. The base versions of the
  // request overloads return an empty response (status 0).
  virtual HttpResponse performGet(const std::string& url);
  virtual HttpResponse performGet(const HttpRequest& request);
  virtual HttpResponse performPost(const HttpRequest& request);
  // performPost for HttpPost, else performGet; a helper that can abort a request in flight
  // overrides this and ends the request at once when `cancellation` (may be null) is cancelled
  // (the base version lets a request already sent run to its end).
  virtual HttpResponse performCancellableRequest(
      const HttpRequest& request, HttpRequest::HttpMethod method,
      const std::shared_ptr<const RequestCancellation>& cancellation);

  void setProxy(const std::string& proxyUrl) { _proxyUrl = proxyUrl; }
  [[nodiscard]] const std::string& getProxy() const noexcept { return _proxyUrl; }

 protected:
  std::string _proxyUrl;
};

}  // namespace Halvoric::Qrv
