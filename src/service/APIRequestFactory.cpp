/*
 * Keeps one process-wide source function for the HTTP helper behind a mutex and passes its result
 * to each new request object. setHttpHelperSource replaces the source, and every get*Request call
 * asks it again, so a request built while no source is installed holds a null helper.
 */
#include "service/APIRequestFactory.hpp"

#include <mutex>

namespace Halvoric::Qrv {

namespace {

std::mutex g_sourceMutex;
std::function<HttpHelper*()> g_source;

}  // namespace

void APIRequestFactory::setHttpHelperSource(std::function<HttpHelper*()> source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  g_source = std::move(source);
}

HttpHelper* APIRequestFactory::getHttpConnection() {
  std::function<HttpHelper*()> source;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    // The function is copied under the lock and called after the lock is released. A source that
    // itself calls setHttpHelperSource therefore cannot deadlock on the non-recursive mutex.
    source = g_source;
  }
  return source ? source() : nullptr;
}

std::shared_ptr<APIRequestValidateKey> APIRequestFactory::getValidateKeyRequest() {
  return std::make_shared<APIRequestValidateKey>(getHttpConnection());
}

std::shared_ptr<APIRequestPublishStats> APIRequestFactory::getPublishStatsRequest() {
  return std::make_shared<APIRequestPublishStats>(getHttpConnection());
}

std::shared_ptr<APIRequestPublishStatsDetailed>
APIRequestFactory::getPublishStatsDetailedRequest() {
  return std::make_shared<APIRequestPublishStatsDetailed>(getHttpConnection());
}

}  // namespace Halvoric::Qrv
