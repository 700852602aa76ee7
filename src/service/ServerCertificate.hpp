#pragma once
// The CA certificate (PEM text) a server's identity must chain to. Plain value type; any thread.
#include <string>

namespace Halvoric::Qrv {

class ServerCertificate {
 public:
  ServerCertificate() = default;
  explicit ServerCertificate(const std::string& certificate) : _certificate(certificate) {}

  void setCertificate(const std::string& certificate) { _certificate = certificate; }
  [[nodiscard]] const std::string& getCertificate() const noexcept { return _certificate; }

  // A copy in which every two-character sequence backslash-n becomes a line feed, then every
  // two-character backslash-r is removed, then every carriage return is removed. Empty stays
  // empty.
  [[nodiscard]] std::string getFormattedCertificateLF() const;

  // Checks that the formatted text holds a PEM header and footer and that OpenSSL reads one
  // X.509 certificate from it. Nothing is kept. Throws ValidationException:
  //   "Invalid server certificate: missing header or footer",
  //   "Invalid server certificate: " + OpenSSL's reason (or "failed to load in openSSL"),
  //   "Unable to validate certicate: insufficient memory".
  // Clears this thread's OpenSSL error queue of what it caused.
  void validateCert() const;

  // Parses one PEM X.509 certificate from `pem` (NUL-terminated; null counts as empty) and
  // frees it at once; throws ValidationException as validateCert does.
  static void load_ca_cert(const char* pem);

  bool operator==(const ServerCertificate& other) const noexcept {
    return _certificate == other._certificate;
  }

 private:
  std::string _certificate;
};

}  // namespace Halvoric::Qrv
