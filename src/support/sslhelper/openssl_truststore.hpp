#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/logger/logger.hpp"

namespace SSLhelper {

struct x509_deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
// An owned reference to a certificate; copies are taken with X509_up_ref.
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

// Base of the trust stores that load trusted CA certificates into TLS contexts. Holds a list of
// trusted certificates (freed with the store). All members are thread-safe.
class openssl_truststore {
 public:
  virtual ~openssl_truststore();

  openssl_truststore(const openssl_truststore&) = delete;
  openssl_truststore& operator=(const openssl_truststore&) = delete;

  // Loads the trusted CA certificates into the certificate store of `ctx`. This base loads the
  // certificates of the list (getOSTrustedCAlist); `path` is a source the platform store may
  // read. Does nothing when `ctx` is null. Never throws and reports no failure: a store that
  // loads nothing makes every peer certificate fail verification.
  virtual void populateCerts(SSL_CTX* ctx, const std::string& path);

  // Fills the list from the platform's own certificate store. The base does nothing.
  virtual void createOSTrustedCAlist();

  // Fills the list with createOSTrustedCAlist when it is empty, then returns new references to
  // its certificates (the caller owns them).
  [[nodiscard]] std::vector<x509_ptr> getOSTrustedCAlist();

  // Parses the first certificate of the PEM text `pem` and appends it to the list, logging
  // "Importing trusted certificate " with its subject and issuer. Returns false (and changes
  // nothing) when `pem` holds no certificate.
  bool add_trusted_ca_from_pem(const std::string& pem);

 protected:
  explicit openssl_truststore(std::string_view logger_name);

  const std::shared_ptr<logger::logger> _log;

 private:
  std::mutex _fill_mutex;  // serialises filling the list; taken before _mutex
  std::mutex _mutex;       // guards _certs
  std::vector<x509_ptr> _certs;
};

// Subject and issuer of `cert` in one line, for log lines: "subject=<...> issuer=<...>".
[[nodiscard]] std::string describe_certificate(const X509* cert);

}  // namespace SSLhelper
