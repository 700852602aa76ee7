#pragma once
// The statistics publishing request: POST of a JSON body with the retry policy of APIRequest.
//
// Threads: one object per publishing, used by one thread.
#include <memory>
#include <string>

#include "service/APIRequest.hpp"

namespace Halvoric::Qrv {

class APIRequestPublishStats : public APIRequest {
 public:
  static inline const std::string HeaderContent = "content-type";
  static inline const std::string HeaderAccept = "accept";
  static inline const std::string HeaderUserAgent = "user-agent";
  static inline const std::string HeaderValJSON = "application/json";

  explicit APIRequestPublishStats(HttpHelper* httpConn,
                                  std::uint8_t maxRetryCount = DEFAULT_MAX_RETRY_COUNT)
      : APIRequest(httpConn, maxRetryCount) {}

  [[nodiscard]] std::string getRequestUrl() override { return _url; }
  [[nodiscard]] HttpRequest::HttpMethod getHttpMethod() override { return HttpRequest::HttpPost; }
  [[nodiscard]] std::string getRequestBody() override { return _body; }
  // "content-type" and "accept", both "application/json".
  void addHeaders(HttpRequest& request) override;

  // POSTs `body` to `url` with retries (a cancel of `cancellation` ends a retry wait; the first
  // attempt is always made). A final status other than 200 throws std::runtime_error with the
  // answer's status message (secrets replaced); MalformedUrlException for a malformed URL or
  // proxy.
  virtual void publishStats(const std::string& url, const std::string& body,
                            std::shared_ptr<const RequestCancellation> cancellation = nullptr);

 protected:
  std::string _url;
  std::string _body;
};

}  // namespace Halvoric::Qrv
