/*
 * Builds the exception text for OpenSSL failures from the calling thread's error queue.
 */
#include "bridge/openssl_crypto.hpp"

#include <openssl/err.h>

#include <array>
#include <stdexcept>

namespace halvoric::crypto {

void openssl_crypto::throw_error(const std::string& message) {
  const unsigned long code = ERR_get_error();
  // Clearing the rest of the queue keeps stale entries out of a later, unrelated failure message.
  ERR_clear_error();
  std::string text = "no OpenSSL error";
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
  }
  throw std::runtime_error(message + ":" + text);
}

}  // namespace halvoric::crypto
