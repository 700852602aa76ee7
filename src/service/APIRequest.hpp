#pragma once
// Base of the requests the library sends to the cloud service (key validation, statistics):
// builds the HttpRequest from the subclass's URL, body and headers, and sends it through the
// library's HTTP helper with retries.
//
// Retry policy: an exception from the helper, a 500 or a 408 answer is a failed attempt; after
// failed attempt n (1, 2, ...) the request waits getRetryDelay(n) and tries again, at most
// _maxRetryCount times (so at most _maxRetryCount + 1 attempts). Any other answer is returned as
// it is. The waits end at once when the request's RequestCancellation is cancelled, and the
// helper is asked to abort an attempt in flight too (performCancellableRequest). Before each
// wait the retry notice (when set) is told what failed and when the next attempt comes.
//
// Refused before any attempt (not retried): a URL whose scheme is neither https nor plain http to
// a loopback host (127.0.0.0/8, ::1, "localhost"); no helper. Both come back as answers with
// status 0 (no helper: 500, as the callers have always seen it) and the reason as status message.
// A helper exception whose text starts "Unsupported protocol: " (the built-in client refusing
// plain http) is not retried either: status 0 with that text.
//
// Secrets: texts registered with addSecret (the API key, a proxy's credentials) are replaced by
// "********" in every status message and exception text this class produces or passes on.
//
// Threads: one request object is used by one thread at a time; the delay unit setting is
// process-wide and may be changed from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/HttpHelper.hpp"
#include "service/RequestCancellation.hpp"

namespace Halvoric::Qrv {

class APIRequest {
 public:
  static inline const std::string RESULT_KEY = "result";
  static inline const std::string RESULT_CODE_KEY = "resultCode";
  static constexpr std::uint8_t DEFAULT_MAX_RETRY_COUNT = 6;
  static constexpr std::uint16_t STATUS_NOT_SENT = 0;
  static inline const std::string HTTP_HELPER_NOT_FOUND_MSG = "HTTP Helper object not found";
  static inline const std::string RETRY_EXHAUSTED_MSG = "Request failed, retry count exhausted ";
  static inline const std::string REQUEST_CANCELLED_MSG = "Request cancelled";
  static inline const std::string UNSUPPORTED_PROTOCOL_PREFIX = "Unsupported protocol: ";

  // `httpConn` is not owned and may be null (every request then answers 500 "HTTP Helper object
  // not found"); it must outlive the request.
  explicit APIRequest(HttpHelper* httpConn, std::uint8_t maxRetryCount = DEFAULT_MAX_RETRY_COUNT);
  virtual ~APIRequest() = default;
  APIRequest(const APIRequest&) = delete;
  APIRequest& operator=(const APIRequest&) = delete;

  // Wait after failed attempt `retryCount`: unit * min(2^n + n, 30), unit 1000 ms by default
  // (3000, 6000, 11000, 20000, 30000, 30000, ... ms). Never overflows.
  [[nodiscard]] virtual std::chrono::milliseconds getRetryDelay(std::uint16_t retryCount) const;
  // Adds the subclass's headers (default: none).
  virtual void addHeaders(HttpRequest& request);
  // The body to send (default: none).
  [[nodiscard]] virtual std::string getRequestBody();
  [[nodiscard]] virtual std::string getRequestUrl() = 0;
  [[nodiscard]] virtual HttpRequest::HttpMethod getHttpMethod() = 0;

  // HttpRequest(getRequestUrl()), the helper's proxy text as proxy when not empty, the body when
  // not empty, then addHeaders. Throws MalformedUrlException for a malformed URL or proxy (its
  // text with the secrets replaced).
  [[nodiscard]] HttpRequest getRequest();
  // Sends the request with the retry policy above and returns the final answer: the service's
  // answer; 408 "Request failed, retry count exhausted " + what the last attempt met (the
  // exception text, or "HTTP <status> <reason>" for a 500 or 408 answer; secrets replaced) when
  // the retries ran out; 408 "Request cancelled" when a cancel ended a retry wait
  // (the first attempt is always made); status 0 with the reason for a refused URL; 500 "HTTP
  // Helper object not found" without a helper. Throws only MalformedUrlException (see
  // getRequest).
  [[nodiscard]] HttpResponse performHttpRequestWithRetry();

  // The cancellation that ends retry waits (null: the waits always run to their end).
  void setCancellation(std::shared_ptr<const RequestCancellation> cancellation) {
    _cancellation = std::move(cancellation);
  }
  // Told, before each retry wait, one line without line feed: "Service request to
  // <scheme>://<host>:<port> failed (<what>); retry <n> of <max> in <delay>". Called on the
  // requesting thread; null: nothing is told.
  using RetryNotice = std::function<void(const std::string&)>;
  void setRetryNotice(RetryNotice notice) { _retryNotice = std::move(notice); }

  // `text` (when not empty) is replaced by "********" wherever it would appear in a message.
  void addSecret(const std::string& text);
  // `text` with every registered secret replaced.
  [[nodiscard]] std::string redact(std::string text) const;

  // Whether `url`'s scheme and host may be used for the cloud service: "https" (any case) to any
  // host, "http" (any case) only to 127.0.0.0/8, ::1 or "localhost". Pure; any thread.
  [[nodiscard]] static bool isPermittedServiceUrl(const std::string& url);
  // The host of a URL text as a client would connect to it: after "://", before the first "/",
  // "?" or "#", after the last "@", without brackets and port. Pure.
  [[nodiscard]] static std::string hostOfUrl(const std::string& url);
  // Whether `host` is a loopback address or the name "localhost" (any case). Pure.
  [[nodiscard]] static bool isLoopbackHost(const std::string& host);

  // Test setting: the unit of the retry delays (default 1000 ms). Process-wide; affects waits
  // that start later.
  static void setRetryDelayUnitForTesting(std::chrono::milliseconds unit);
  [[nodiscard]] static std::chrono::milliseconds getRetryDelayUnit();

 protected:
  HttpHelper* _httpConn;
  std::uint8_t _maxRetryCount;
  std::shared_ptr<const RequestCancellation> _cancellation;
  RetryNotice _retryNotice;

 private:
  void tellRetry(const URL& url, const std::string& what, std::uint16_t retryCount,
                 std::chrono::milliseconds delay) const;

  std::vector<std::string> _secrets;
};

}  // namespace Halvoric::Qrv
