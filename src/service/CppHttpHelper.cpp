#include "service/CppHttpHelper.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "service/BoostHttpsClientImpl.hpp"
#include "service/BoostProxyHttpsClient.hpp"
#include "service/HttpException.hpp"
#include "service/HttpRequestBufferBuilder.hpp"

namespace Halvoric::Qrv {

HttpResponse CppHttpHelper::performGet(const std::string& url) {
  return performGet(HttpRequest(url));
}

HttpResponse CppHttpHelper::performGet(const HttpRequest& request) {
  return performRequest(request, "GET");
}

HttpResponse CppHttpHelper::performPost(const HttpRequest& request) {
  return performRequest(request, "POST");
}

HttpResponse CppHttpHelper::performRequest(const HttpRequest& request, const std::string& method) {
  const std::string& scheme = request.getUrl().getScheme();
  std::string lowered = scheme;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != "https") {
    throw HttpException("Unsupported protocol: " + scheme);
  }
  const std::string text = HttpRequestBufferBuilder(request, method).build();
  std::unique_ptr<IHttpClientImpl> client;
  if (!request.getProxy().getUrl().empty()) {
    client = std::make_unique<BoostProxyHttpsClient>(request, _settings);
  } else {
    client = std::make_unique<BoostHttpsClientImpl>(request, _settings);
  }
  return client->sendRequest(text);
}

}  // namespace Halvoric::Qrv
