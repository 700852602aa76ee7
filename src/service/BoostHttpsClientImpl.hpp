#pragma once
// The built-in HTTPS client for one request sent directly to the server: TCP connect, TLS
// (SSLv2/SSLv3 off, the project's cipher list for TLS 1.2 and older, the configured trusted CA
// only, SNI, the server certificate checked against the URL's host), the request, the whole
// response. One object per request; one thread at a time.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "service/AbstractBoostHttpClientImpl.hpp"

namespace Halvoric::Qrv {

class BoostHttpsClientImpl : public AbstractBoostHttpClientImpl {
 public:
  // Keeps copies of `request` and `settings`; nothing is connected yet.
  BoostHttpsClientImpl(const HttpRequest& request, HttpClientSettings settings);

  // Connects to the URL's host and port and runs doSslConnection(). Every failure is an
  // HttpException "Https start connect error: " + the underlying message (resolve, connect,
  // trusted CA, handshake and certificate, write, read, time-outs, framing).
  void startConnect() override;

 protected:
  // createSslContext(), then resolve `url`'s host and connect to its port. Throws
  // std::exception subclasses (not yet wrapped).
  void connectURL(const URL& url);
  // A TLS client context with SSLv2 and SSLv3 off, the cipher list, peer verification against
  // the trusted CA of the settings with the host check against the target host. Throws
  // std::runtime_error "add_certificate_authority: ..." when the trusted CA text holds no
  // usable certificate.
  void createSslContext();
  // Peer verification on the stream (failing without a peer certificate) and SNI with the
  // target host (not for an IP address).
  void setCertVerifyFunction();
  // Over the connected socket: handshake, write the request, read the response head and body.
  // Failures: HttpException "Https start connect error: " + message.
  void doSslConnection();

  std::shared_ptr<boost::asio::ssl::context> _ctx;
};

}  // namespace Halvoric::Qrv
