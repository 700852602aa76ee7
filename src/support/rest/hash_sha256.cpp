/*
 * Computes HMAC-SHA-256 through OpenSSL's EVP_MAC interface. It fetches HMAC, makes a context,
 * initialises it with the SHA256 digest and the key, feeds the data and reads the tag. Both
 * objects are held by unique_ptrs with custom deleters, so every early throw frees them.
 */
#include "support/rest/hash_sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace rest {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

constexpr size_t kDigestSize = 32;

[[noreturn]] void signingFailed() {
  throw std::runtime_error("Error signing string");
}

}  // namespace

std::string hash_sha256::get_algorithm_name() const {
  return "HS256";
}

std::string hash_sha256::sign(std::string_view data, std::string_view key) const {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac)
    signingFailed();
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx)
    signingFailed();

  // This is a mutable array because the parameter constructor takes char*. Length 0 makes the
  // library measure the string itself.
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // The HMAC provider reads a null key as "no new key" and then fails for want of one, so an
  // empty key goes in as a valid pointer with length zero.
  static const unsigned char kNoKeyBytes = 0;
  const auto* keyBytes =
      key.empty() ? &kNoKeyBytes : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1)
    signingFailed();
  // Empty data skips the update call; final still produces the HMAC of the empty message.
  if (!data.empty() &&
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    signingFailed();
  }

  std::string out(kDigestSize, '\0');
  size_t written = 0;
  // Final must write exactly 32 bytes; any other count is treated as a failure.
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                    out.size()) != 1 ||
      written != kDigestSize) {
    signingFailed();
  }
  return out;
}

}  // namespace rest
