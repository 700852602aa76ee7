#pragma once
// The built-in HTTPS client for one request through an HTTP proxy: CONNECT to the target over
// a plain TCP connection to the proxy, then TLS with the target inside the tunnel (the server
// certificate is checked against the target host). No proxy credentials are ever sent. One
// object per request; one thread at a time.
#include <string>

#include "service/BoostHttpsClientImpl.hpp"

namespace Halvoric::Qrv {

class BoostProxyHttpsClient : public BoostHttpsClientImpl {
 public:
  // `request` carries the proxy URL (its host and port are used).
  BoostProxyHttpsClient(const HttpRequest& request, HttpClientSettings settings);

  // connectProxy(). Failures: HttpException "Failed to establish connection to proxy: " +
  // message while reaching the proxy, sending CONNECT or reading its answer; std::runtime_error
  // "Response from proxy error" when the proxy answers with a status other than 2xx; then as
  // BoostHttpsClientImpl ("Https start connect error: ...").
  void startConnect() override;

  // The CONNECT request: "<method> host:port HTTP/1.1\r\nHost: host:port\r\n\r\n" for the
  // target URL of `request`. Throws HttpException for an unusable target host.
  [[nodiscard]] static std::string createProxyConnectRequest(const HttpRequest& request,
                                                             const std::string& method);

 protected:
  // doProxyConnectRequest(), check the status, clear the response, doSslConnection().
  void connectProxy();
  // Connects to the proxy, writes CONNECT on the plain socket and reads only the head of the
  // answer (a 2xx answer to CONNECT has no body; any other answer is not read further).
  void doProxyConnectRequest();
};

}  // namespace Halvoric::Qrv
