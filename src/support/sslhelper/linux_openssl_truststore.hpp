#pragma once

#include "support/sslhelper/openssl_truststore.hpp"

namespace SSLhelper {

// The trust store of this platform: CA certificates come from a PEM bundle file (see
// ca_bundle_path()), loaded into each new TLS context. Logger name "linux_openssl_truststore".
class linux_openssl_truststore final : public openssl_truststore {
 public:
  // The one store of the process, created on first call and kept for the process's life.
  // Thread-safe.
  static linux_openssl_truststore& instance();

  // Logs "loading certs from location: " + path (trace level) and loads the CA certificates
  // of the PEM file at `path` into the certificate store of `ctx` (no directory). A missing
  // or unreadable file leaves the store as it was; the failure is logged at debug level only
  // and leaves nothing on OpenSSL's error queue. Does nothing when `ctx` is null.
  void populateCerts(SSL_CTX* ctx, const std::string& path) override;

  // Nothing to fill: this platform's certificates come from the bundle file.
  void createOSTrustedCAlist() override {}

  linux_openssl_truststore();
};

}  // namespace SSLhelper
