// OpenSSL failure reporting for the crypto filters.
#ifndef FERRYBOX_BRIDGE_OPENSSL_CRYPTO_HPP
#define FERRYBOX_BRIDGE_OPENSSL_CRYPTO_HPP

#include <string>

namespace halvoric::crypto {

class openssl_crypto {
 public:
  // Throws std::runtime_error with message + ":" + the text of the first error queued in the
  // calling thread's OpenSSL error queue ("no OpenSSL error" when the queue is empty). The
  // queue is cleared. Any thread.
  [[noreturn]] static void throw_error(const std::string& message);
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_OPENSSL_CRYPTO_HPP
