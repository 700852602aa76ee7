#include "service/APIRequest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>

namespace Halvoric::Qrv {

namespace {

std::atomic<std::int64_t> g_retryDelayUnitMs{1000};

constexpr std::string_view kRedacted = "********";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string schemeOf(const std::string& url) {
  const auto sep = url.find("://");
  return sep == std::string::npos ? std::string() : url.substr(0, sep);
}

// The user-info part of a URL text ("user:password" in "http://user:password@host/"), or "".
std::string userInfoOf(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) {
    return {};
  }
  const std::string rest = url.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  return at == std::string::npos ? std::string() : authority.substr(0, at);
}

// "HTTP <status> <reason>" of a failed answer, the reason without surrounding blanks.
std::string statusText(std::uint16_t status, const std::string& reason) {
  const auto first = reason.find_first_not_of(" \t");
  const auto last = reason.find_last_not_of(" \t");
  return "HTTP " + std::to_string(status) +
         (first == std::string::npos ? "" : " " + reason.substr(first, last - first + 1));
}

}  // namespace

APIRequest::APIRequest(HttpHelper* httpConn, std::uint8_t maxRetryCount)
    : _httpConn(httpConn), _maxRetryCount(maxRetryCount) {}

std::chrono::milliseconds APIRequest::getRetryDelay(std::uint16_t retryCount) const {
  // 2^n + n reaches the cap of 30 at n = 5; larger n never computes a power.
  const std::int64_t factor =
      retryCount >= 5 ? 30
                      : std::min<std::int64_t>((std::int64_t{1} << retryCount) + retryCount, 30);
  return getRetryDelayUnit() * factor;
}

void APIRequest::addHeaders(HttpRequest& /*request*/) {}

std::string APIRequest::getRequestBody() {
  return {};
}

void APIRequest::addSecret(const std::string& text) {
  if (!text.empty() && std::find(_secrets.begin(), _secrets.end(), text) == _secrets.end()) {
    _secrets.push_back(text);
    // Longer secrets first, so that a secret holding a shorter one is replaced whole.
    std::stable_sort(
        _secrets.begin(), _secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

std::string APIRequest::redact(std::string text) const {
  for (const auto& secret : _secrets) {
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

HttpRequest APIRequest::getRequest() {
  try {
    HttpRequest request(getRequestUrl());
    if (_httpConn != nullptr && !_httpConn->getProxy().empty()) {
      request.setProxy(_httpConn->getProxy());
    }
    const std::string body = getRequestBody();
    if (!body.empty()) {
      request.setBody(body);
    }
    addHeaders(request);
    return request;
  } catch (const MalformedUrlException& e) {
    throw MalformedUrlException(redact(e.what()));
  }
}

HttpResponse APIRequest::performHttpRequestWithRetry() {
  if (_httpConn == nullptr) {
    return HttpResponse(HttpResponse::HTTP_STATUS_INTERNAL_SERVER_ERROR, HTTP_HELPER_NOT_FOUND_MSG,
                        "");
  }
  // A proxy's credentials never reach a message.
  const std::string proxyUserInfo = userInfoOf(_httpConn->getProxy());
  addSecret(proxyUserInfo);
  if (const auto colon = proxyUserInfo.find(':'); colon != std::string::npos) {
    addSecret(proxyUserInfo.substr(colon + 1));
  }

  // Building first: a malformed URL or proxy is a MalformedUrlException, as always.
  const HttpRequest request = getRequest();
  const std::string& url = request.getUrl().getUrl();
  if (!isPermittedServiceUrl(url)) {
    const std::string scheme = lower(schemeOf(url));
    if (scheme == "http") {
      return HttpResponse(STATUS_NOT_SENT,
                          redact("Plain http is refused for the non-loopback host '" +
                                 hostOfUrl(url) + "'; use https"),
                          "");
    }
    return HttpResponse(STATUS_NOT_SENT, redact(UNSUPPORTED_PROTOCOL_PREFIX + schemeOf(url)), "");
  }

  const HttpRequest::HttpMethod method = getHttpMethod();
  std::uint16_t retryCount = 0;
  std::string lastError;
  while (true) {
    try {
      HttpResponse response = _httpConn->performCancellableRequest(request, method, _cancellation);
      const auto status = response.getStatusCode();
      if (status != HttpResponse::HTTP_STATUS_INTERNAL_SERVER_ERROR &&
          status != HttpResponse::HTTP_STATUS_REQUEST_TIMEOUT) {
        response.setStatusMessage(redact(response.getMessage()));
        return response;
      }
      lastError = redact(statusText(status, response.getMessage()));
    } catch (const std::exception& e) {
      lastError = redact(e.what());
      // The built-in client refuses a scheme it does not speak (plain http, also to loopback):
      // the same request would fail the same way after every wait.
      if (lastError.rfind(UNSUPPORTED_PROTOCOL_PREFIX, 0) == 0) {
        return HttpResponse(STATUS_NOT_SENT, lastError, "");
      }
    }
    ++retryCount;
    if (retryCount > _maxRetryCount) {
      return HttpResponse(HttpResponse::HTTP_STATUS_REQUEST_TIMEOUT,
                          RETRY_EXHAUSTED_MSG + lastError, "");
    }
    const auto delay = getRetryDelay(retryCount);
    if (_cancellation && _cancellation->isCancelled()) {
      return HttpResponse(HttpResponse::HTTP_STATUS_REQUEST_TIMEOUT, REQUEST_CANCELLED_MSG, "");
    }
    tellRetry(request.getUrl(), lastError, retryCount, delay);
    const bool waited =
        _cancellation ? _cancellation->waitFor(delay) : RequestCancellation().waitFor(delay);
    if (!waited) {
      return HttpResponse(HttpResponse::HTTP_STATUS_REQUEST_TIMEOUT, REQUEST_CANCELLED_MSG, "");
    }
  }
}

void APIRequest::tellRetry(const URL& url, const std::string& what, std::uint16_t retryCount,
                           std::chrono::milliseconds delay) const {
  if (!_retryNotice) {
    return;
  }
  const auto ms = delay.count();
  const std::string wait =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  try {
    _retryNotice(redact("Service request to " + url.getScheme() + "://" + url.getHost() + ":" +
                        std::to_string(url.getPort()) + " failed (" + what + "); retry " +
                        std::to_string(retryCount) + " of " + std::to_string(_maxRetryCount) +
                        " in " + wait));
  } catch (...) {
    // A notice that fails never ends the request.
  }
}

std::string APIRequest::hostOfUrl(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) {
    return {};
  }
  const std::string rest = url.substr(sep + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) {
    host = host.substr(at + 1);
  }
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? std::string() : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

bool APIRequest::isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool APIRequest::isPermittedServiceUrl(const std::string& url) {
  const std::string scheme = lower(schemeOf(url));
  if (scheme == "https") {
    return true;
  }
  return scheme == "http" && isLoopbackHost(hostOfUrl(url));
}

void APIRequest::setRetryDelayUnitForTesting(std::chrono::milliseconds unit) {
  g_retryDelayUnitMs.store(unit.count());
}

std::chrono::milliseconds APIRequest::getRetryDelayUnit() {
  return std::chrono::milliseconds(g_retryDelayUnitMs.load());
}

}  // namespace Halvoric::Qrv
