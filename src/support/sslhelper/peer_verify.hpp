#pragma once

#include <openssl/ssl.h>

#include <string>

namespace SSLhelper {

// Cipher list of TLS 1.2 and older connections (TLS 1.3 keeps OpenSSL's own suites).
inline constexpr const char* DEFAULT_CIPHER_LIST =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-"
    "AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";

// Prepares the client context `ctx` to verify its peer:
//  1. SSLv2 and SSLv3 off;
//  2. cipher list DEFAULT_CIPHER_LIST;
//  3. verify the peer, and fail when it sends no certificate;
//  4. the verification callback: with `verifyHostName` it also checks the leaf certificate
//     against `host` (verify_hostname; a mismatch fails the handshake with the verification
//     result X509_V_ERR_HOSTNAME_MISMATCH), otherwise only the chain. With `allowSelfSigned`
//     the soft chain errors of isSoftError are accepted; any other error still fails.
// The context keeps its own copy of `host` (freed with the context); calling this again on the
// same context replaces it.
// Returns false (context possibly half set up; do not use it) when `ctx` is null, the cipher
// list is refused or the host copy cannot be stored. Call from the thread that owns `ctx`,
// before connections are made from it.
[[nodiscard]] bool setupPeerVerifyCallback(SSL_CTX* ctx, bool verifyHostName, bool allowSelfSigned,
                                           const std::string& host);

// True for the X.509 verification results accepted when self-signed certificates are allowed:
// unable to get issuer certificate (2), self-signed certificate (18), self-signed certificate
// in certificate chain (19), unable to get local issuer certificate (20) and unable to verify
// the first certificate (21).
[[nodiscard]] bool isSoftError(long verifyResult) noexcept;

}  // namespace SSLhelper
