/*
 * Platform trust store that loads CA certificates from a PEM bundle file straight into each TLS
 * context; its single instance is never freed, so it outlives every user.
 */
#include "support/sslhelper/linux_openssl_truststore.hpp"

#include <openssl/err.h>

namespace SSLhelper {

linux_openssl_truststore::linux_openssl_truststore()
    : openssl_truststore("linux_openssl_truststore") {}

linux_openssl_truststore& linux_openssl_truststore::instance() {
  static linux_openssl_truststore* store = new linux_openssl_truststore;
  return *store;
}

void linux_openssl_truststore::populateCerts(SSL_CTX* ctx, const std::string& path) {
  _log->print<logger::level::trace>("loading certs from location: ", path);
  if (ctx == nullptr) {
    return;
  }
  // The mark and pop drop whatever errors the load pushes, so later error reports do not show
  // them.
  ERR_set_mark();
  const int loaded = SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr);
  ERR_pop_to_mark();
  if (loaded != 1) {
    _log->print<logger::level::debug>("no CA certificates loaded from ", path);
  }
}

}  // namespace SSLhelper
