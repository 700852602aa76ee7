/*
 * Connects the direct HTTPS client. connectURL first builds a TLS context that trusts only the
 * certificates of the configured CA text and checks the peer against the target host, then
 * resolves and connects. doSslConnection then sets verification and SNI on the stream, runs the
 * handshake under its deadline, writes the request and reads the response. Failures at each stage
 * are rewrapped with the connect-error prefix.
 */
#include "service/BoostHttpsClientImpl.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "service/HttpException.hpp"
#include "service/HttpRequestBufferBuilder.hpp"
#include "support/sslhelper/peer_verify.hpp"

namespace Halvoric::Qrv {
namespace {

constexpr const char* kConnectError = "Https start connect error: ";

// Decides whether SNI is left out, since the server name extension does not carry IP literals; the
// buffer only receives the parsed address.
bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Adds every certificate of the PEM text `pem` to `store`; returns how many were added.
int addCertificates(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) {
    return 0;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return 0;
  }
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
      break;
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      // A certificate the store refuses makes the whole text unusable; createSslContext treats -1
      // like zero.
      return -1;
    }
    ++added;
  }
  ERR_clear_error();  // the read past the last certificate leaves "no start line"
  return added;
}

}  // namespace

BoostHttpsClientImpl::BoostHttpsClientImpl(const HttpRequest& request, HttpClientSettings settings)
    : AbstractBoostHttpClientImpl(request, std::move(settings)) {}

void BoostHttpsClientImpl::startConnect() {
  // doSslConnection stays outside this try because it wraps its own failures; wrapping it here
  // would add the prefix twice.
  try {
    connectURL(_url);
  } catch (const std::exception& e) {
    throw HttpException(kConnectError + std::string(e.what()));
  }
  doSslConnection();
}

void BoostHttpsClientImpl::createSslContext() {
  _ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = _ctx->native_handle();
  // Only the configured CA: no default paths, no system store.
  const int added = addCertificates(SSL_CTX_get_cert_store(ctx), _settings.trustedCaPem);
  if (added <= 0) {
    throw std::runtime_error(
        "add_certificate_authority: no usable certificate in the trusted CA text");
  }
  // SSLv2/SSLv3 off, cipher list, verification with the host check against the target host.
  // Set on the context before the stream exists, so the stream's handle inherits it.
  if (!SSLhelper::setupPeerVerifyCallback(ctx, true, false, _url.getHost())) {
    ERR_clear_error();
    throw std::runtime_error("set_verify_callback: cannot set up peer verification");
  }
}

void BoostHttpsClientImpl::connectURL(const URL& url) {
  // The host is checked before any context or socket exists, and the context must exist before
  // connectSocket builds the TLS stream from it.
  checkRequestHost(url.getHost());
  createSslContext();
  connectSocket(url.getHost(), url.getPort(), *_ctx);
}

void BoostHttpsClientImpl::setCertVerifyFunction() {
  SSL_CTX* ctx = _ctx->native_handle();
  SSL* ssl = _socket->native_handle();
  // The context's verify mode and callback are applied to this connection's own handle as well.
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx), SSL_CTX_get_verify_callback(ctx));
  const std::string& host = _url.getHost();
  if (!isIpAddress(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("set_server_name: cannot set the server name");
  }
}

void BoostHttpsClientImpl::doSslConnection() {
  try {
    setCertVerifyFunction();
    boost::system::error_code error;
    // The handler writes `error` by reference, and runWithDeadline runs the I/O context until the
    // handshake completes or is aborted, so `error` is set before it is read.
    _socket->async_handshake(boost::asio::ssl::stream_base::client,
                             [&](const boost::system::error_code& ec) { error = ec; });
    runWithDeadline(_settings.handshakeTimeout, "handshake");
    if (error) {
      std::string text = "handshake: " + error.message();
      const long verify = SSL_get_verify_result(_socket->native_handle());
      // The certificate check's reason is added only when verification itself failed, for example
      // when the chain does not lead to the trusted CA.
      if (verify != X509_V_OK) {
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      ERR_clear_error();
      throw std::runtime_error(text);
    }
    writeAll(Layer::Tls, _requestStreamBuf);
  } catch (const std::exception& e) {
    throw HttpException(kConnectError + std::string(e.what()));
  }
  // The response is read only after the whole request is written; processHeaders decides the
  // framing that tells readBody where the body ends.
  try {
    readHeaders(Layer::Tls);
    processHeaders();
    readBody(Layer::Tls);
  } catch (const std::exception& e) {
    throw HttpException(kConnectError + std::string(e.what()));
  }
}

}  // namespace Halvoric::Qrv
