/*
 * Builds on the stats publishing by keeping the document generator. Its "apiKey" is registered as
 * a secret before sending, and its "userAgent" becomes an extra header each time the retry loop
 * builds a request.
 */
#include "service/APIRequestPublishStatsDetailed.hpp"

#include <stdexcept>

namespace Halvoric::Qrv {

void APIRequestPublishStatsDetailed::addHeaders(HttpRequest& request) {
  APIRequestPublishStats::addHeaders(request);
  if (!_statsGenerator) {
    return;
  }
  const Json::Value userAgent = _statsGenerator->getValue("userAgent");
  if (!userAgent.isString() || userAgent.asString().empty()) {
    return;
  }
  std::string value = userAgent.asString();
  // A CR or LF would split the header line, so each control byte becomes a blank. For example,
  // "a\r\nb" is sent as "a  b".
  for (char& c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      c = ' ';
    }
  }
  request.addHeader(HeaderUserAgent, value);
}

void APIRequestPublishStatsDetailed::publishDetailedStats(
    const std::string& url, std::shared_ptr<TransferStatsGenerator> generator,
    std::shared_ptr<const RequestCancellation> cancellation) {
  if (!generator) {
    throw std::invalid_argument("No statistics document to publish");
  }
  // Stored before publishStats runs, because addHeaders reads it while the request is being built.
  _statsGenerator = std::move(generator);
  const Json::Value apiKey = _statsGenerator->getValue("apiKey");
  if (apiKey.isString()) {
    addSecret(apiKey.asString());
  }
  const std::string body = _statsGenerator->asString();
  publishStats(url, body, std::move(cancellation));
}

}  // namespace Halvoric::Qrv
