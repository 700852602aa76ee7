#include "support/sslhelper/ssl_errors.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

namespace SSLhelper {

namespace {

std::string error_text(unsigned long code) {
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return std::string(buffer.data());
}

}  // namespace

std::string format_ssl_error(const std::string& text, long code) {
  // The TLS library's reason texts are loaded only once something initialised it; make sure
  // they are, so that the message never shows bare reason numbers.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::string out = text + ": " + error_text(static_cast<unsigned long>(code)) + "(" +
                    std::to_string(code) + ") | ";
  while (const unsigned long queued = ERR_get_error()) {
    out += " - " + error_text(queued) + "\n";
  }
  return out;
}

std::string format_cert_verify_error(const std::string& text, long code) {
  return text + ": " + X509_verify_cert_error_string(code) + " (" + std::to_string(code) + ")";
}

}  // namespace SSLhelper
