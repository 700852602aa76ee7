#pragma once

// The OpenSSL pieces of the transfer-server mode: one server context per channel encryption
// (strong ciphers, or the authenticated NULL ciphers), both capped at TLS 1.2 and without
// read-ahead, since clear text follows the handshake on the same socket in some modes; and
// the server's side of the encrypted password (RSA PKCS #1 v1.5 under the certificate's key).

#include <openssl/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace ferrybox::testpeer {

class EventLog;

// The encryption word of a "connect" line.
enum class ChannelEncryption {
  High,  // "high": strong cipher suites
  None,  // "none": NULL cipher suites (authenticated, not encrypted)
  Off,   // "off": NULL cipher suites for the handshake, then clear text on the raw socket
};

[[nodiscard]] std::optional<ChannelEncryption> parseEncryptionWord(std::string_view word);
[[nodiscard]] std::string_view encryptionWord(ChannelEncryption enc);

inline constexpr const char* kStrongCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-"
    "AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";
inline constexpr const char* kNullCipherList = "NULL:@SECLEVEL=0";

// Text of the oldest queued OpenSSL error (the queue of this thread is then cleared), or
// `fallback` when the queue is empty.
[[nodiscard]] std::string takeTlsError(std::string_view fallback);

// The two server contexts, sharing one certificate chain and key. Loaded once, then only read
// (contexts are safe to share between connection threads).
class TlsServerContexts {
 public:
  TlsServerContexts() = default;
  ~TlsServerContexts();
  TlsServerContexts(const TlsServerContexts&) = delete;
  TlsServerContexts& operator=(const TlsServerContexts&) = delete;

  // Loads the PEM chain and key into both contexts. Returns "" or an error text. Call once.
  [[nodiscard]] std::string load(const std::string& chainFile, const std::string& keyFile);
  // The context for `enc` ("none" and "off" share the NULL context). Valid after load().
  [[nodiscard]] SSL_CTX* context(ChannelEncryption enc) const;
  // The private key (owned by the contexts). Valid after load().
  [[nodiscard]] EVP_PKEY* privateKey() const;
  // From now on every client hello that reaches either context is logged as
  // {"event":"client_hello","sni":"<name>"}, without "sni" when the client named no server. No
  // name is ever required. Call after load(), before connections are served; `log` must outlive
  // the contexts' use.
  void logServerNames(EventLog& log);

 private:
  // The contexts' client-hello callback (arg: this object).
  static int onClientHello(SSL* ssl, int* alert, void* arg);

  SSL_CTX* strong_ = nullptr;
  SSL_CTX* null_ = nullptr;
  std::atomic<EventLog*> sniLog_{nullptr};
};

// Why a userdata value could not be turned back into a password.
enum class UserdataError { None, BadBase64, NotRsaKey, DecryptFailed };

// Decodes the Base64 text and decrypts it with `key` (RSA, PKCS #1 v1.5 padding). On success
// returns UserdataError::None with the plain bytes in `plain`; otherwise `plain` is empty.
// Any input is safe: malformed text, wrong lengths and non-RSA keys are reported, never fatal.
[[nodiscard]] UserdataError decryptUserdata(EVP_PKEY* key, std::string_view base64,
                                            std::string& plain);
[[nodiscard]] std::string_view userdataErrorText(UserdataError e);

}  // namespace ferrybox::testpeer
