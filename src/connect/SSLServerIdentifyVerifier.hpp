// Host-name check of a server certificate: the verification callback of the built-in HTTPS
// client, and the same identity rules on a certificate given as PEM text.
#ifndef FERRYBOX_CONNECT_SSLSERVERIDENTIFYVERIFIER_HPP
#define FERRYBOX_CONNECT_SSLSERVERIDENTIFYVERIFIER_HPP

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/ssl_handler.hpp"

namespace Halvoric::Qrv {

// The identity rules are those of the engine's channels: subject alternative DNS names first,
// then the first common name (also when DNS names exist), single-label wildcards, host names
// compared in lower case, names holding a NUL byte never match.
//
// An object owns its parsed certificate; it is not copyable. Its const operations may be used
// from several threads at once; verifyServerCertificate touches no shared state.
class SSLServerIdentifyVerifier {
 public:
  // Parses the first PEM certificate of `pemCertificate` and collects its DNS subject
  // alternative names (non-empty ones, in certificate order). Throws std::runtime_error:
  //   "cannot initialize certificate: memory allocation failed" (no memory BIO),
  //   "cannot initialize certificate: read failed" (no certificate could be read).
  // Leaves no error of its own in this thread's OpenSSL error queue.
  explicit SSLServerIdentifyVerifier(const std::string& pemCertificate);
  ~SSLServerIdentifyVerifier();
  SSLServerIdentifyVerifier(const SSLServerIdentifyVerifier&) = delete;
  SSLServerIdentifyVerifier& operator=(const SSLServerIdentifyVerifier&) = delete;

  // The verification callback (Asio's verify_callback shape): `x509StoreContext` is the
  // X509_STORE_CTX* of the chain check. False when OpenSSL did not pre-verify the certificate
  // (or no context is given); true for a chain certificate (depth above 0), which OpenSSL
  // verified; for the peer's own certificate, true when it names `hostName` (never when
  // `hostName` holds a NUL byte).
  [[nodiscard]] static bool verifyServerCertificate(bool preverified, void* x509StoreContext,
                                                    const std::string& hostName);

  // The identity checks on this certificate against cbInfo->serverName (traces go through
  // cbInfo->miobp when set). True on a match; false also for a null cbInfo.
  [[nodiscard]] bool isValid(const ssl_callback_info* cbInfo) const;
  [[nodiscard]] bool isSubjectAltNameMatch(const ssl_callback_info* cbInfo) const;
  [[nodiscard]] bool isCommonNameMatch(const ssl_callback_info* cbInfo) const;

  // Whether `dnsName` (a name or single-label wildcard pattern, trailing dots ignored) covers
  // `serverName`, compared in lower case. False when either holds a NUL byte.
  [[nodiscard]] static bool isDnsNameMatch(const std::string& serverName,
                                           const std::string& dnsName);

  // The first common name of the subject; empty when there is none or it holds a NUL byte.
  [[nodiscard]] std::string getCommonName() const;
  [[nodiscard]] const std::vector<std::string>& getSubjectAltNames() const noexcept {
    return _subjAltNames;
  }
  // The parsed certificate; owned by this object and valid while it lives.
  [[nodiscard]] X509* getNativeX509Handle() const noexcept { return _pX509.get(); }

 private:
  struct X509Free {
    void operator()(X509* certificate) const noexcept;
  };

  std::unique_ptr<X509, X509Free> _pX509;
  std::vector<std::string> _subjAltNames;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_SSLSERVERIDENTIFYVERIFIER_HPP
