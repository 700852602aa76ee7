/*
 * Opens an HTTPS connection through a proxy. connectProxy sends CONNECT over a plain TCP
 * connection to the proxy, reads only the head of its answer, and requires a 2xx status with no
 * extra bytes. It then clears that answer and runs the inherited TLS handshake, request and
 * response over the same socket.
 */
#include "service/BoostProxyHttpsClient.hpp"

#include <stdexcept>

#include "service/HttpException.hpp"
#include "service/HttpRequestBufferBuilder.hpp"

namespace Halvoric::Qrv {
namespace {

constexpr const char* kProxyError = "Failed to establish connection to proxy: ";

}  // namespace

BoostProxyHttpsClient::BoostProxyHttpsClient(const HttpRequest& request,
                                             HttpClientSettings settings)
    : BoostHttpsClientImpl(request, std::move(settings)) {}

std::string BoostProxyHttpsClient::createProxyConnectRequest(const HttpRequest& request,
                                                             const std::string& method) {
  const URL& url = request.getUrl();
  checkRequestHost(url.getHost());
  const std::string authority = url.getHost() + ":" + std::to_string(url.getPort());
  // For host example.com and port 443: "CONNECT example.com:443 HTTP/1.1\r\nHost:
  // example.com:443\r\n\r\n".
  return method + " " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

void BoostProxyHttpsClient::startConnect() {
  connectProxy();
}

void BoostProxyHttpsClient::doProxyConnectRequest() {
  try {
    // The socket goes to the proxy, but the TLS context built here still checks the certificate
    // against the target host.
    connectURL(_httpRequest.getProxy());
    writeAll(Layer::Plain, createProxyConnectRequest(_httpRequest, "CONNECT"));
  } catch (const std::exception& e) {
    throw HttpException(kProxyError + std::string(e.what()));
  }
  try {
    readHeaders(Layer::Plain);
    processHeaders(true);
  } catch (const std::exception& e) {
    throw HttpException(kProxyError + std::string(e.what()));
  }
}

void BoostProxyHttpsClient::connectProxy() {
  doProxyConnectRequest();
  const int status = _httpResponse.getStatusCode();
  if (status < 200 || status >= 300) {
    throw std::runtime_error("Response from proxy error");
  }
  // The server speaks only after our handshake starts, so nothing may follow the answer yet.
  if (_responseStreamBuf.size() > _headerEnd) {
    throw HttpException(std::string(kProxyError) + "unexpected data after the proxy's answer");
  }
  clearResponse();
  doSslConnection();
}

}  // namespace Halvoric::Qrv
