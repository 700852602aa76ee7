/*
 * Initialises OpenSSL once per process through a never-freed function-local static, throwing when
 * the library or its random generator is not ready.
 */
#include "support/sslhelper/openssl_instance.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace SSLhelper {

openssl_instance::openssl_instance() {
  const uint64_t options = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                           OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                           OPENSSL_INIT_LOAD_CONFIG;
  if (OPENSSL_init_ssl(options, nullptr) != 1) {
    throw std::runtime_error("Failed to initialize openssl");
  }
  // RAND_status is 1 only when the random generator is seeded enough.
  if (RAND_status() != 1) {
    throw std::runtime_error("Failed to initialize openssl random");
  }
}

openssl_instance& openssl_instance::get() {
  // Never destroyed, so that no exit-time destructor races a thread still using TLS.
  static openssl_instance* instance = new openssl_instance;
  return *instance;
}

}  // namespace SSLhelper
