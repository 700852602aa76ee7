// AES-256 in counter mode as a filter of the file I/O chain, over an OpenSSL EVP context.
//
// Stored format: byte i of a file is the plaintext byte i XOR keystream byte i, where the
// keystream is AES-256 of the counter blocks IV, IV+1, IV+2, ... (128-bit big-endian). This is
// exactly what "openssl enc -aes-256-ctr -K <key> -iv <iv>" produces for the whole file, so a
// file can be decrypted with the key and IV alone.
#ifndef FERRYBOX_BRIDGE_EVP_CRYPTO_FILTER_HPP
#define FERRYBOX_BRIDGE_EVP_CRYPTO_FILTER_HPP

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/aes_iv.hpp"
#include "bridge/aes_security_key.hpp"
#include "bridge/filter.hpp"

namespace halvoric::crypto {

// Direction of a transfer as the chain sees it: an upload encrypts what it reads, a download
// decrypts what it writes.
enum direction_type : int { DIRECTION_DOWNLOAD = 0, DIRECTION_UPLOAD = 1 };

struct aes_256_ctr_traits {
  static constexpr const char* cipher_name = "aes-256-ctr";
  static constexpr std::size_t key_size = 32;
  static constexpr std::size_t iv_size = 16;
};

// One OpenSSL cipher context with its key and its configured initial counter block.
//
// The constructor and reset(key, iv) validate the lengths and throw:
//   std::length_error "Invalid key size.  The size should be 32 Bytes (256 bits)." (and the
//     same for "iv" with 16 and 128), and
//   std::runtime_error "Failed to initialize cipher:<OpenSSL error>" when OpenSSL refuses.
// The key lives in a wiped key object; the context (and its key schedule) is freed, and so
// wiped by OpenSSL, with the object. Not thread-safe.
class basic_openssl_evp {
 public:
  using key_type = aes_security_key<aes_256_ctr_traits::key_size>;
  using iv_type = aes_iv;

  basic_openssl_evp(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                    direction_type direction);
  // A new context from an existing one's key, configured IV and direction, at offset 0.
  basic_openssl_evp(const key_type& key, const iv_type& iv, direction_type direction);
  ~basic_openssl_evp();
  basic_openssl_evp(const basic_openssl_evp&) = delete;
  basic_openssl_evp& operator=(const basic_openssl_evp&) = delete;

  // One cipher update. Throws std::runtime_error "Failed to update cipher:<...>".
  int update(unsigned char* out, const unsigned char* in, unsigned int length);
  // Cipher finalisation (no bytes in counter mode). Throws "Failed to finalize cipher:<...>".
  int finalize(unsigned char* out);
  // Restarts the keystream at the block for absolute byte `offset` (configured IV advanced
  // by offset / 16, then offset % 16 keystream bytes consumed). The configured IV is never
  // changed. Throws std::runtime_error "Failed to initialize cipher:<...>".
  void position(unsigned long offset);
  // New key and IV (validated as in the constructor), keystream at offset 0.
  void reset(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv);

  [[nodiscard]] const key_type& key() const { return _key; }
  [[nodiscard]] const iv_type& iv() const { return _iv; }
  [[nodiscard]] direction_type direction() const { return _direction; }

 private:
  void initialise();

  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> _cipher{nullptr, &EVP_CIPHER_free};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> _ctx{nullptr,
                                                                       &EVP_CIPHER_CTX_free};
  key_type _key;
  iv_type _iv;
  direction_type _direction;
};

// The counter-mode filter: process = one cipher update (returns length), finalize = 0 bytes,
// seek(offset) = absolute position (returns offset), reset() = back to offset 0, clone() = a
// fresh context from the same key and IV. Exceptions as basic_openssl_evp.
class evp_crypto_filter final : public filter {
 public:
  evp_crypto_filter(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                    direction_type direction);

  int process(unsigned char* out, const unsigned char* in, unsigned int length) override;
  int finalize(unsigned char* out) override;
  unsigned long seek(unsigned long offset) override;
  void reset(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv) override;
  void reset() override;
  [[nodiscard]] std::shared_ptr<filter> clone() const override;

 private:
  struct copy_tag {};
  evp_crypto_filter(copy_tag, const evp_crypto_filter& from);

  basic_openssl_evp _evp;
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_EVP_CRYPTO_FILTER_HPP
