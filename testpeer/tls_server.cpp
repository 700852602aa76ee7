#include "tls_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <memory>

#include "event_log.hpp"
#include "util/base64.hpp"

namespace ferrybox::testpeer {

std::optional<ChannelEncryption> parseEncryptionWord(std::string_view word) {
  if (word == "high")
    return ChannelEncryption::High;
  if (word == "none")
    return ChannelEncryption::None;
  if (word == "off")
    return ChannelEncryption::Off;
  return std::nullopt;
}

std::string_view encryptionWord(ChannelEncryption enc) {
  switch (enc) {
    case ChannelEncryption::High:
      return "high";
    case ChannelEncryption::None:
      return "none";
    case ChannelEncryption::Off:
      return "off";
  }
  return "?";
}

std::string takeTlsError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0)
    return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

TlsServerContexts::~TlsServerContexts() {
  SSL_CTX_free(strong_);
  SSL_CTX_free(null_);
}

namespace {

std::string setUp(SSL_CTX*& ctx, const char* ciphers, const std::string& chainFile,
                  const std::string& keyFile) {
  ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr)
    return "cannot create TLS context: " + takeTlsError("out of memory");
  // Clear text may follow the handshake on the same socket (the "off" mode and the
  // re-handshake after "reinitializeSSL"), so the TLS layer must never read ahead of its
  // records, and TLS 1.3 (which ignores cipher lists and sends tickets after the handshake)
  // is not offered.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_read_ahead(ctx, 0);
  // A client that just closes its socket ends the stream like one that sends close_notify.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1)
    return std::string("cannot set cipher list ") + ciphers + ": " + takeTlsError("?");
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1)
    return "cannot load certificate chain " + chainFile + ": " + takeTlsError("?");
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return "cannot load key " + keyFile + ": " + takeTlsError("?");
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return "certificate " + chainFile + " and key " + keyFile + " do not match";
  }
  return {};
}

}  // namespace

std::string TlsServerContexts::load(const std::string& chainFile, const std::string& keyFile) {
  if (std::string e = setUp(strong_, kStrongCipherList, chainFile, keyFile); !e.empty())
    return e;
  return setUp(null_, kNullCipherList, chainFile, keyFile);
}

SSL_CTX* TlsServerContexts::context(ChannelEncryption enc) const {
  return enc == ChannelEncryption::High ? strong_ : null_;
}

EVP_PKEY* TlsServerContexts::privateKey() const {
  return strong_ == nullptr ? nullptr : SSL_CTX_get0_privatekey(strong_);
}

void TlsServerContexts::logServerNames(EventLog& log) {
  sniLog_.store(&log);
  for (SSL_CTX* ctx : {strong_, null_}) {
    if (ctx != nullptr)
      SSL_CTX_set_client_hello_cb(ctx, &TlsServerContexts::onClientHello, this);
  }
}

namespace {

// The first host_name of a server_name extension's bytes (RFC 6066: a 2-byte list length, then
// entries of a 1-byte type, a 2-byte length and the name). False when the bytes are malformed.
bool firstHostName(const unsigned char* p, std::size_t n, std::string& name) {
  if (n < 2 || static_cast<std::size_t>((p[0] << 8) | p[1]) != n - 2)
    return false;
  for (std::size_t at = 2; at + 3 <= n;) {
    const unsigned type = p[at];
    const std::size_t len = static_cast<std::size_t>((p[at + 1] << 8) | p[at + 2]);
    if (at + 3 + len > n)
      return false;
    if (type == 0) {  // host_name
      name.assign(reinterpret_cast<const char*>(p + at + 3), len);
      return true;
    }
    at += 3 + len;
  }
  return false;
}

}  // namespace

int TlsServerContexts::onClientHello(SSL* ssl, int* /*alert*/, void* arg) {
  EventLog* log = static_cast<TlsServerContexts*>(arg)->sniLog_.load();
  if (log == nullptr)
    return SSL_CLIENT_HELLO_SUCCESS;
  // What this hello carries, read from its bytes (a resumed session's stored name would hide a
  // hello without one).
  JsonObject event;
  event.str("event", "client_hello");
  const unsigned char* ext = nullptr;
  std::size_t extLen = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &extLen) == 1) {
    std::string name;
    if (firstHostName(ext, extLen, name))
      event.str("sni", name);
    else
      event.flag("sni_malformed", true);
  }
  log->write(event);
  return SSL_CLIENT_HELLO_SUCCESS;  // any name, or none, is accepted
}

UserdataError decryptUserdata(EVP_PKEY* key, std::string_view base64, std::string& plain) {
  plain.clear();
  std::string cipher;
  if (base64.empty() || !b64_decode(base64, B64_STANDARD, cipher))
    return UserdataError::BadBase64;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return UserdataError::NotRsaKey;
  // The ciphertext of RSA is exactly as long as the modulus; anything else is refused before
  // it reaches the library.
  if (cipher.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key)))
    return UserdataError::DecryptFailed;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipher.size()) <= 0) {
    ERR_clear_error();
    return UserdataError::DecryptFailed;
  }
  std::string out(outLen, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       cipher.size()) <= 0) {
    ERR_clear_error();
    return UserdataError::DecryptFailed;
  }
  out.resize(outLen);
  plain = std::move(out);
  return UserdataError::None;
}

std::string_view userdataErrorText(UserdataError e) {
  switch (e) {
    case UserdataError::None:
      return "ok";
    case UserdataError::BadBase64:
      return "not valid Base64";
    case UserdataError::NotRsaKey:
      return "the server key is not an RSA key";
    case UserdataError::DecryptFailed:
      return "RSA decryption failed";
  }
  return "?";
}

}  // namespace ferrybox::testpeer
