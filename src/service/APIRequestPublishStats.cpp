/*
 * Stores the URL and body, then runs the APIRequest retry loop, which reads them back through
 * getRequestUrl and getRequestBody. Any final status other than 200 becomes an exception carrying
 * the answer's message.
 */
#include "service/APIRequestPublishStats.hpp"

#include <stdexcept>

namespace Halvoric::Qrv {

void APIRequestPublishStats::addHeaders(HttpRequest& request) {
  request.addHeader(HeaderContent, HeaderValJSON);
  request.addHeader(HeaderAccept, HeaderValJSON);
}

void APIRequestPublishStats::publishStats(const std::string& url, const std::string& body,
                                          std::shared_ptr<const RequestCancellation> cancellation) {
  _url = url;
  _body = body;
  // A null token leaves any cancellation that was already set in place.
  if (cancellation) {
    setCancellation(std::move(cancellation));
  }
  const HttpResponse response = performHttpRequestWithRetry();
  if (response.getStatusCode() != HttpResponse::HTTP_STATUS_OK) {
    throw std::runtime_error(response.getMessage());
  }
}

}  // namespace Halvoric::Qrv
