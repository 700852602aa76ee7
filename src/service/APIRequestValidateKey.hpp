#pragma once
// The key validation request: GET of the validation URL with the retry policy of APIRequest,
// turning every answer but 200 into the matching exception.
//
// Threads: one object per validation, used by one thread.
#include <string>

#include "service/APIRequest.hpp"

namespace Halvoric::Qrv {

class APIRequestValidateKey : public APIRequest {
 public:
  explicit APIRequestValidateKey(HttpHelper* httpConn,
                                 std::uint8_t maxRetryCount = DEFAULT_MAX_RETRY_COUNT)
      : APIRequest(httpConn, maxRetryCount) {}

  [[nodiscard]] std::string getRequestUrl() override { return _url; }
  [[nodiscard]] HttpRequest::HttpMethod getHttpMethod() override { return HttpRequest::HttpGET; }

  // GETs `url` with retries and returns the body of a 200 answer. Otherwise throws what
  // generateException throws; MalformedUrlException for a malformed URL or proxy.
  [[nodiscard]] std::string validateApiKey(const std::string& url);

  // For an answer other than 200. A non-empty body that is a JSON object:
  // InvalidApiKeyException(its "resultCode", its "result"), each as a string ("" when absent or
  // not a scalar). Otherwise ApiKeyValidationException with the parsing code and message (a
  // non-empty body) or the unexpected-error code and message (no body), one blank and the
  // answer's status message appended. Secrets in every text are replaced by "********".
  // Always throws (an override must too).
  virtual void generateException(const HttpResponse& response);

 protected:
  std::string _url;
};

}  // namespace Halvoric::Qrv
