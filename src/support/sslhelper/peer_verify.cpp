/*
 * Sets up peer verification on a client TLS context and supplies its verification callbacks. The
 * host to check is copied into a per-context ex-data slot. During the handshake OpenSSL calls the
 * chosen callback for each certificate of the chain, and the host-checking callbacks find the host
 * again through the handshake's SSL object and its context. Four callbacks cover the combinations
 * of hostname check and acceptance of soft chain errors.
 */
#include "support/sslhelper/peer_verify.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <mutex>

#include "support/logger/logger.hpp"
#include "support/sslhelper/openssl_truststore.hpp"
#include "support/sslhelper/verify_hostname.hpp"

namespace SSLhelper {

namespace {

std::shared_ptr<logger::logger> verify_log() {
  static const auto log = logger::logger::get("SSLhelper");
  return log;
}

// Free callback of the slot, run by OpenSSL when a context is freed.
void free_host(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
               void* /*argp*/) {
  OPENSSL_free(ptr);
}

// Context slot holding the host text (an OPENSSL_strdup copy, freed with the context).
int host_slot() {
  // Allocated once per process as a function-local static; a negative index means allocation
  // failed, and setup then refuses to go on.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_host);
  return index;
}

const char* stored_host(X509_STORE_CTX* store) {
  // The handshake's SSL object sits in the store context under OpenSSL's well-known index; a
  // missing SSL or context yields null, which verify_hostname rejects as a bad argument, so the
  // check fails.
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) {
    return nullptr;
  }
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  return ctx ? static_cast<const char*>(SSL_CTX_get_ex_data(ctx, host_slot())) : nullptr;
}

int plain_strict(int preverify, X509_STORE_CTX* /*store*/) {
  return preverify;
}

int plain_lenient(int preverify, X509_STORE_CTX* store) {
  // preverify is OpenSSL's own result for this certificate; returning 1 over a soft error lets
  // verification go on.
  return preverify == 1 || isSoftError(X509_STORE_CTX_get_error(store)) ? 1 : 0;
}

int check_host(int preverify, X509_STORE_CTX* store, bool lenient) {
  if (preverify != 1 && !(lenient && isSoftError(X509_STORE_CTX_get_error(store)))) {
    return 0;
  }
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const X509* cert = X509_STORE_CTX_get_current_cert(store);
  verify_log()->print<logger::level::debug>("Verifying cert at depth: ", depth, " ",
                                            describe_certificate(cert));
  // Only the leaf at depth 0 is checked against the host; in a leaf, intermediate and root chain,
  // depths 2 and 1 pass here once their chain checks pass.
  if (depth >= 1) {
    return 1;
  }
  if (verify_hostname(cert, stored_host(store)) == HOSTNAME_MATCH) {
    return 1;
  }
  // Leave a result that says what went wrong; without it the handshake fails with "ok".
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

int host_strict(int preverify, X509_STORE_CTX* store) {
  return check_host(preverify, store, false);
}

int host_lenient(int preverify, X509_STORE_CTX* store) {
  return check_host(preverify, store, true);
}

}  // namespace

bool isSoftError(long verifyResult) noexcept {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return true;
    default:
      return false;
  }
}

bool setupPeerVerifyCallback(SSL_CTX* ctx, bool verifyHostName, bool allowSelfSigned,
                             const std::string& host) {
  if (ctx == nullptr) {
    return false;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
  if (SSL_CTX_set_cipher_list(ctx, DEFAULT_CIPHER_LIST) != 1) {
    return false;
  }
  const int slot = host_slot();
  if (slot < 0) {
    return false;
  }
  char* copy = OPENSSL_strndup(host.c_str(), host.size());
  if (copy == nullptr) {
    return false;
  }
  // A host holding a NUL byte is cut there by the copy; refuse it instead of checking a
  // shorter name than the caller meant.
  if (std::strlen(copy) != host.size()) {
    OPENSSL_free(copy);
    return false;
  }
  // The old copy is freed first; if storing fails, the slot is cleared so it never points at freed
  // text.
  OPENSSL_free(SSL_CTX_get_ex_data(ctx, slot));
  if (SSL_CTX_set_ex_data(ctx, slot, copy) != 1) {
    SSL_CTX_set_ex_data(ctx, slot, nullptr);
    OPENSSL_free(copy);
    return false;
  }
  SSL_verify_cb callback = nullptr;
  if (verifyHostName) {
    callback = allowSelfSigned ? host_lenient : host_strict;
  } else {
    callback = allowSelfSigned ? plain_lenient : plain_strict;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, callback);
  return true;
}

}  // namespace SSLhelper
