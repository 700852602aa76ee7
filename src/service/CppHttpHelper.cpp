/*
 * Serves blocking HTTPS requests. Each call has makeClient build the request bytes and a fresh
 * client, direct or through the request's proxy, then runs sendRequest on it. The cancellable form
 * registers a callback that closes the connection.
 */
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
  std::string text;
  return makeClient(request, method, text)->sendRequest(text);
}

HttpResponse CppHttpHelper::performCancellableRequest(
    const HttpRequest& request, HttpRequest::HttpMethod method,
    const std::shared_ptr<const RequestCancellation>& cancellation) {
  // Any method other than HttpPost is sent as GET.
  const std::string verb = method == HttpRequest::HttpPost ? "POST" : "GET";
  // With no cancellation, or one already cancelled, no callback is registered.
  if (!cancellation || cancellation->isCancelled()) {
    return performRequest(request, verb);
  }
  std::string text;
  const std::unique_ptr<IHttpClientImpl> client = makeClient(request, verb, text);
  IHttpClientImpl* target = client.get();
  // The callback holds a raw pointer, so it is removed, on success or any exception, before
  // `client` is destroyed at scope end.
  const std::uint64_t id = cancellation->onCancel([target] { target->cancel(); });
  try {
    HttpResponse response = client->sendRequest(text);
    cancellation->removeCallback(id);
    return response;
  } catch (...) {
    cancellation->removeCallback(id);
    throw;
  }
}

std::unique_ptr<IHttpClientImpl> CppHttpHelper::makeClient(const HttpRequest& request,
                                                           const std::string& method,
                                                           std::string& text) const {
  const std::string& scheme = request.getUrl().getScheme();
  std::string lowered = scheme;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The comparison is lower-cased, so "HTTPS" passes, while "http" gives "Unsupported protocol:
  // http".
  if (lowered != "https") {
    throw HttpException("Unsupported protocol: " + scheme);
  }
  // The bytes are built before any client is made, so an unwritable request fails first.
  text = HttpRequestBufferBuilder(request, method).build();
  if (!request.getProxy().getUrl().empty()) {
    return std::make_unique<BoostProxyHttpsClient>(request, _settings);
  }
  return std::make_unique<BoostHttpsClientImpl>(request, _settings);
}

}  // namespace Halvoric::Qrv
