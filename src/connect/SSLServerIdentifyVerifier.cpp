// Server certificate host-name checks over the channel layer's identity rules.
#include "connect/SSLServerIdentifyVerifier.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <limits>
#include <stdexcept>

#include "messages/miob.hpp"
#include "transport/ssl_server_identity_verify.hpp"

namespace Halvoric::Qrv {

namespace {

// The callback has nowhere to report traces: a message block whose routines do nothing.
void silentMessage(void* /*ctx*/, unsigned int /*msgId*/, int /*severity*/,
                   const char* /*msgSource*/, const char* /*sourceInfo*/, const char* /*fmt*/,
                   ...) {}
// Serves as both the trace and the text routine, which share this shorter argument list.
void silentTrace(void* /*ctx*/, const char* /*fmt*/, ...) {}

// Value-initialized, so any MIOB member not set below is zero. The caller must keep the returned
// block alive while a check runs, because ssl_callback_info::miobp only points at it.
MIOB silentMiob() {
  MIOB miob{};
  miob.errorRtn = &silentMessage;
  miob.infoRtn = &silentMessage;
  miob.traceRtn = &silentTrace;
  miob.textRtn = &silentTrace;
  return miob;
}

// A std::string can carry an embedded NUL. The C identity functions stop at the first one, so
// "host\0extra" would be read as "host".
bool holdsNul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

std::string lowerAscii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return text;
}

// Deleter for the memory BIO, so it is freed on every exit path of the constructor, including the
// throws.
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

// Runs one of the identity functions on a private copy of the caller's record, so that the
// caller's record stays untouched.
bool identityCheck(int (*check)(ssl_callback_info*, X509*), const ssl_callback_info* cbInfo,
                   X509* certificate) {
  // A null record gives false without calling the check.
  if (cbInfo == nullptr) {
    return false;
  }
  // The check functions take a non-const pointer and may write into the record, so they get a
  // copy. The copy is shallow: serverName and miobp still point at the caller's data.
  ssl_callback_info info = *cbInfo;
  // The C functions report a match as 0.
  return check(&info, certificate) == 0;
}

}  // namespace

// std::unique_ptr calls this deleter only when it holds a non-null certificate.
void SSLServerIdentifyVerifier::X509Free::operator()(X509* certificate) const noexcept {
  X509_free(certificate);
}

SSLServerIdentifyVerifier::SSLServerIdentifyVerifier(const std::string& pemCertificate) {
  // BIO_new_mem_buf takes an int length, so text longer than INT_MAX is refused with the same
  // read-failure message rather than truncated.
  if (pemCertificate.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("cannot initialize certificate: read failed");
  }
  // A read-only memory BIO reads straight from pemCertificate's buffer, so it must not outlive the
  // string; it is released right after parsing.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pemCertificate.data(), static_cast<int>(pemCertificate.size())));
  if (!bio) {
    ERR_clear_error();
    throw std::runtime_error("cannot initialize certificate: memory allocation failed");
  }
  // Only the first PEM certificate is read, and no password callback is given. Any text after that
  // certificate is ignored.
  _pX509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  bio.reset();
  if (!_pX509) {
    // Empties this thread's error queue, so the parse failure is not reported later by unrelated
    // OpenSSL calls.
    ERR_clear_error();
    throw std::runtime_error("cannot initialize certificate: read failed");
  }
  int count = 0;
  GENERAL_NAMES* names = get_subject_alt_names(_pX509.get(), &count);
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) {
      int length = 0;
      const char* name = get_dns_name(names, i, &length);
      // Names that are absent or empty are skipped. The explicit length is used, so the name need
      // not be NUL-terminated.
      if (name != nullptr && length > 0) {
        _subjAltNames.emplace_back(name, static_cast<std::size_t>(length));
      }
    }
    // The names were copied into _subjAltNames, so nothing points into the freed structure.
    GENERAL_NAMES_free(names);
  }
}

SSLServerIdentifyVerifier::~SSLServerIdentifyVerifier() = default;

bool SSLServerIdentifyVerifier::verifyServerCertificate(bool preverified, void* x509StoreContext,
                                                        const std::string& hostName) {
  if (!preverified || x509StoreContext == nullptr) {
    return false;
  }
  if (holdsNul(hostName)) {
    return false;
  }
  auto* context = static_cast<X509_STORE_CTX*>(x509StoreContext);
  // Depth 0 is the peer's own certificate. Deeper chain certificates were already pre-verified, so
  // they pass without a name check.
  if (X509_STORE_CTX_get_error_depth(context) > 0) {
    return true;
  }
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  // Local to this call, like info; info.miobp stays valid only while verify_server_identity runs.
  MIOB miob = silentMiob();
  ssl_callback_info info{};
  info.serverName = hostName.c_str();
  info.isVerifyServerIdentity = 0;
  info.miobp = &miob;
  return verify_server_identity(&info, certificate) == 0;
}

bool SSLServerIdentifyVerifier::isValid(const ssl_callback_info* cbInfo) const {
  // isValid, isSubjectAltNameMatch and isCommonNameMatch differ only in which C check they pass,
  // each against this object's parsed certificate.
  return identityCheck(&verify_server_identity, cbInfo, _pX509.get());
}

bool SSLServerIdentifyVerifier::isSubjectAltNameMatch(const ssl_callback_info* cbInfo) const {
  return identityCheck(&matches_subject_alternative_name, cbInfo, _pX509.get());
}

bool SSLServerIdentifyVerifier::isCommonNameMatch(const ssl_callback_info* cbInfo) const {
  return identityCheck(&matches_common_name, cbInfo, _pX509.get());
}

bool SSLServerIdentifyVerifier::isDnsNameMatch(const std::string& serverName,
                                               const std::string& dnsName) {
  // The C functions read up to a NUL byte: a name holding one would be compared cut short.
  if (holdsNul(serverName) || holdsNul(dnsName) ||
      serverName.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  // Names are compared in lower case, as the certificate checks of the channels do.
  const std::string server = lowerAscii(serverName);
  const std::string dns = lowerAscii(dnsName);
  // The server name goes in with its length, which the check above keeps within int range. dnsName
  // is read up to its NUL, which holdsNul guarantees is its real end.
  return is_dns_name_match_with_trailing_dots(server.c_str(), static_cast<int>(server.size()),
                                              dns.c_str()) == 0;
}

std::string SSLServerIdentifyVerifier::getCommonName() const {
  int length = 0;
  // The length comes back separately, so the name is built from it and not from a terminating NUL.
  const char* name = get_common_name(_pX509.get(), &length);
  if (name == nullptr || length <= 0) {
    return {};
  }
  return std::string(name, static_cast<std::size_t>(length));
}

}  // namespace Halvoric::Qrv
