/*
 * Parses URL text into scheme, host, port and path, stores request and response headers in lower
 * case, and supplies the base HttpHelper. The base request methods do no network work and return a
 * default response with status 0. performGet(url) and performCancellableRequest both route into
 * the request overloads, so a subclass that overrides those two also changes the other entry
 * points.
 */
#include "service/HttpHelper.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace Halvoric::Qrv {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Text of a URL (or of its port part) for an error message: whatever stands before the last
// "@" may be user credentials ("user:password@host"), so it is replaced by asterisks.
std::string withoutCredentials(const std::string& text) {
  const auto at = text.rfind('@');
  return at == std::string::npos ? text : "********" + text.substr(at);
}

}  // namespace

URL::URL(const std::string& url) : _url(url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) {
    throw MalformedUrlException("'://' not found in input: " + withoutCredentials(url));
  }
  _scheme = url.substr(0, sep);
  const std::string rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  // With no "/" after the authority, substr(0, npos) keeps the whole rest as host and port, and
  // the path becomes "/".
  _path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  // The first ":" is taken, so for "user:pw@host:1" the port text is "pw@host:1". That text fails
  // the digit test and is reported as "********@host:1", which is why the port text is masked too.
  const auto colon = hostPort.find(':');
  _host = hostPort.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string portText = hostPort.substr(colon + 1);
    // Plain decimal digits within 16 bits; anything else (sign, blank, overflow) is refused
    // rather than wrapped into another port.
    bool ok = !portText.empty() && portText.size() <= 5 &&
              std::all_of(portText.begin(), portText.end(),
                          [](unsigned char c) { return std::isdigit(c) != 0; });
    // At most five digits keeps stoul from throwing; a value such as 99999 is still refused by the
    // range check below.
    unsigned long value = ok ? std::stoul(portText) : 0;
    if (!ok || value > std::numeric_limits<std::uint16_t>::max()) {
      throw MalformedUrlException("invalid port number: " + withoutCredentials(portText));
    }
    _port = static_cast<std::uint16_t>(value);
  } else {
    const std::string scheme = lower(_scheme);
    // Default ports go only to http and https, in any case; every other scheme without an explicit
    // port gets 0.
    _port = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
  }
}

void HttpRequest::setProxy(const std::string& proxy) {
  // An empty text resets the proxy to a default-constructed URL instead of parsing it.
  _proxy = proxy.empty() ? URL() : URL(proxy);
}

void HttpRequest::addHeader(const std::string& name, const std::string& value) {
  // Because the name is lower-cased, adding "Accept" and then "accept" leaves a single entry
  // holding the later value.
  _httpHeaders[lower(name)] = lower(value);
}

void HttpResponse::addHeader(const std::string& name, const std::string& value) {
  _httpHeaders[lower(name)] = lower(value);
}

bool HttpResponse::isTransferEncodingChunked() const {
  const auto it = _httpHeaders.find("transfer-encoding");
  return it != _httpHeaders.end() && lower(it->second) == "chunked";
}

HttpResponse HttpHelper::performGet(const std::string& url) {
  return performGet(HttpRequest(url));
}

HttpResponse HttpHelper::performGet(const HttpRequest& /*request*/) {
  return HttpResponse();
}

HttpResponse HttpHelper::performPost(const HttpRequest& /*request*/) {
  return HttpResponse();
}

HttpResponse HttpHelper::performCancellableRequest(
    const HttpRequest& request, HttpRequest::HttpMethod method,
    const std::shared_ptr<const RequestCancellation>& /*cancellation*/) {
  // The base version never looks at the cancellation, so cancelling does not cut short a call that
  // is already running.
  return method == HttpRequest::HttpPost ? performPost(request) : performGet(request);
}

}  // namespace Halvoric::Qrv
