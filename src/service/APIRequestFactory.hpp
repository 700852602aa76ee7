#pragma once
// Makes the service requests, each bound to the library's current HTTP helper.
//
// The helper comes from a process-wide source that the library front installs at start-up (the
// service client does not call the front itself). All operations are static and may be called
// from any thread; the source itself is called outside the factory's lock.
#include <functional>
#include <memory>

#include "service/APIRequestPublishStats.hpp"
#include "service/APIRequestPublishStatsDetailed.hpp"
#include "service/APIRequestValidateKey.hpp"
#include "service/HttpHelper.hpp"

namespace Halvoric::Qrv {

class APIRequestFactory {
 public:
  // Installs the source of the helper (an empty function removes it). The source must stay
  // callable from any thread; the helpers it returns are not owned by the factory.
  static void setHttpHelperSource(std::function<HttpHelper*()> source);
  // source(), or nullptr when no source is installed.
  [[nodiscard]] static HttpHelper* getHttpConnection();

  // New requests bound to getHttpConnection() (which may be null: such a request answers 500
  // "HTTP Helper object not found").
  [[nodiscard]] static std::shared_ptr<APIRequestValidateKey> getValidateKeyRequest();
  [[nodiscard]] static std::shared_ptr<APIRequestPublishStats> getPublishStatsRequest();
  [[nodiscard]] static std::shared_ptr<APIRequestPublishStatsDetailed>
  getPublishStatsDetailedRequest();
};

}  // namespace Halvoric::Qrv
