/*
 * Sends HTTP requests through a client made at construction. makeRequest checks the scheme,
 * applies any proxy and copies the request's headers. send adds the body, ties the request to a
 * cancel token when a live cancellation is given, and converts the reply into an HttpResponse.
 * performGet, performPost and performCancellableRequest all go through send, so every request made
 * by this helper uses _httpClient, and proxy and read-timeout settings reach every later request.
 */
#include "DuroHttpHelper.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "support/rest/http_proxy.hpp"
#include "support/rest/uri.hpp"

namespace Halvoric::Qrv {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char, so bytes above 0x7F reach tolower as non-negative values, as
  // tolower requires.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

DuroHttpHelper::DuroHttpHelper() : _httpClient(std::make_shared<rest::http_client>()) {}

DuroHttpHelper::DuroHttpHelper(const rest::http_client_settings& settings)
    : _httpClient(std::make_shared<rest::http_client>(settings)) {}

bool DuroHttpHelper::isLoopbackHost(const std::string& host) {
  std::string h = lower(host);
  // The brackets of a URL's IPv6 host form are removed, so "[::1]" becomes "::1" before it is
  // parsed.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  if (h == "localhost") {
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

std::shared_ptr<rest::http_request> DuroHttpHelper::makeRequest(const HttpRequest& request,
                                                                bool post) {
  // The API key travels in the URL path and in the statistics body: never in clear text to
  // another machine. Checked before anything touches the network.
  const rest::uri_builder target(request.getUrl().getUrl());
  const std::string& scheme = target.protocol();
  if (scheme != "https" && !(scheme == "http" && isLoopbackHost(target.host()))) {
    throw std::invalid_argument(
        "Unsupported protocol: " + scheme +
        (scheme == "http" ? " (plain http only to a loopback address)" : ""));
  }
  if (!_proxyUrl.empty()) {
    // While a proxy URL is set, it is applied to the shared client on every request. An empty
    // _proxyUrl leaves whatever proxy the client already has.
    auto proxy = std::make_shared<rest::http_proxy>(rest::http_proxy::from_spec(_proxyUrl));
    _httpClient->reset_proxy(proxy);
  }
  auto rest = post ? _httpClient->post(target) : _httpClient->get(target);
  auto headers = rest->get_headers();
  for (const auto& [name, value] : request.getHeaders()) {
    headers->set(name, value);  // refuses CR, LF and NUL
  }
  return rest;
}

HttpResponse DuroHttpHelper::performGet(const std::string& url) {
  return performGet(HttpRequest(url));
}

HttpResponse DuroHttpHelper::performGet(const HttpRequest& request) {
  return send(request, false, nullptr);
}

HttpResponse DuroHttpHelper::performPost(const HttpRequest& request) {
  return send(request, true, nullptr);
}

HttpResponse DuroHttpHelper::performCancellableRequest(
    const HttpRequest& request, HttpRequest::HttpMethod method,
    const std::shared_ptr<const RequestCancellation>& cancellation) {
  return send(request, method == HttpRequest::HttpPost, cancellation);
}

HttpResponse DuroHttpHelper::send(const HttpRequest& request, bool post,
                                  const std::shared_ptr<const RequestCancellation>& cancellation) {
  auto rest = makeRequest(request, post);
  const std::string body = request.getBody();
  if (post && !body.empty()) {
    // The length is the body's byte count. The lambda captures body by value, so the text outlives
    // this call while the client writes it. An empty POST body sends neither the header nor any
    // content.
    rest->get_headers()->set("content-length", std::to_string(body.size()));
    rest->write_content([body](std::ostream& out) { out << body; });
  }
  if (!cancellation || cancellation->isCancelled()) {
    // A request begun after the cancel (the statistics of a cancelled run) still gets its
    // attempt, as the request's own retry rule promises; only one in flight is cut short.
    return convertRestResponseToZorResponse(rest->send());
  }
  // The transfer's cancel wakes the request's socket waits through the token.
  auto token = std::make_shared<rest::cancel_token>();
  rest->set_cancel_token(token);
  // onCancel returns an id for unregistering. The callback is removed after send both on success
  // and when send throws, so the cancellation holds no callback for a finished request.
  const std::uint64_t id = cancellation->onCancel([token] { token->cancel(); });
  std::shared_ptr<rest::http_response> answer;
  try {
    answer = rest->send();
  } catch (...) {
    cancellation->removeCallback(id);
    throw;
  }
  cancellation->removeCallback(id);
  return convertRestResponseToZorResponse(answer);
}

HttpResponse DuroHttpHelper::convertRestResponseToZorResponse(
    std::shared_ptr<rest::http_response> response) {
  std::ostringstream content;
  // The whole body is read into memory before the headers are copied.
  response->extract_content(content);
  // The status is narrowed to 16 bits to fit HttpResponse.
  HttpResponse converted(static_cast<std::uint16_t>(response->get_status()),
                         response->get_message(), content.str());
  for (const auto& [name, value] : response->get_headers()) {
    converted.addHeader(name, value);
  }
  return converted;
}

void DuroHttpHelper::setReadTimeout(std::chrono::milliseconds timeout) {
  // The timeout is set on the shared client, so it applies to every later request sent through
  // this helper.
  _httpClient->set_read_timeout(timeout);
}

}  // namespace Halvoric::Qrv
