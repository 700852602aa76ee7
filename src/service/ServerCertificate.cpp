/*
 * Holds a server's CA certificate text and checks that it is a usable PEM certificate.
 * getFormattedCertificateLF turns escaped line breaks into real line feeds. validateCert runs a
 * quick header and footer check on that text, then hands it to load_ca_cert. load_ca_cert parses
 * it with OpenSSL and frees the result at once.
 */
#include "service/ServerCertificate.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "library/ValidationException.hpp"

namespace Halvoric::Qrv {

namespace {

// The search resumes after the inserted text, so a replacement is never scanned again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string ServerCertificate::getFormattedCertificateLF() const {
  std::string text = _certificate;
  // "\\n" goes first so an escaped pair "\\r\\n" becomes "\\r" plus a line feed; the next step
  // drops the "\\r", leaving one line feed.
  replaceAll(text, "\\n", "\n");
  replaceAll(text, "\\r", "");
  replaceAll(text, "\r", "");
  return text;
}

void ServerCertificate::validateCert() const {
  const std::string formatted = getFormattedCertificateLF();
  if (formatted.empty() || formatted.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
      formatted.find("-----END CERTIFICATE-----") == std::string::npos) {
    throw ValidationException("Invalid server certificate: missing header or footer");
  }
  load_ca_cert(formatted.c_str());
}

void ServerCertificate::load_ca_cert(const char* pem) {
  const char* text = pem != nullptr ? pem : "";
  const std::size_t length = std::strlen(text);
  // Clears the queue first, so the error read after a failed parse comes from this parse.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text, length > 0x7fffffffU ? -1 : static_cast<int>(length)), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    throw ValidationException("Unable to validate certicate: insufficient memory");
  }
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  bio.reset();
  if (cert == nullptr) {
    // Takes the oldest queued error's reason, then empties the queue so no error is left behind
    // for later OpenSSL calls on this thread.
    const unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    throw ValidationException(std::string("Invalid server certificate: ") +
                              (reason != nullptr ? reason : "failed to load in openSSL"));
  }
  X509_free(cert);
}

}  // namespace Halvoric::Qrv
