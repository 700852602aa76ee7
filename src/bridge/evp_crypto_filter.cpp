/*
 * Implements the AES-256-CTR filter over an OpenSSL EVP cipher context. basic_openssl_evp owns the
 * fetched cipher, the context, the key and the configured IV. initialise binds the cipher, key, IV
 * and direction to the context, update runs bytes through it, and position rebuilds the counter
 * state for an absolute offset. evp_crypto_filter forwards each filter call to that object.
 */
#include "bridge/evp_crypto_filter.hpp"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "bridge/openssl_crypto.hpp"

namespace halvoric::crypto {

namespace {

std::string sizeMessage(const char* component, std::size_t bytes) {
  return std::string("Invalid ") + component + " size.  The size should be " +
         std::to_string(bytes) + " Bytes (" + std::to_string(bytes * 8) + " bits).";
}

// A length_error from the key or IV constructor is replaced by one naming the component, e.g.
// "Invalid iv size.  The size should be 16 Bytes (128 bits).".
template <class T>
T checkedLength(const std::vector<unsigned char>& bytes, const char* component, std::size_t size) {
  try {
    return T(bytes);
  } catch (const std::length_error&) {
    throw std::length_error(sizeMessage(component, size));
  }
}

}  // namespace

basic_openssl_evp::basic_openssl_evp(const std::vector<unsigned char>& key,
                                     const std::vector<unsigned char>& iv, direction_type direction)
    : _key(checkedLength<key_type>(key, "key", aes_256_ctr_traits::key_size)),
      _iv(checkedLength<iv_type>(iv, "iv", aes_256_ctr_traits::iv_size)),
      _direction(direction) {
  initialise();
}

basic_openssl_evp::basic_openssl_evp(const key_type& key, const iv_type& iv,
                                     direction_type direction)
    : _key(key), _iv(iv), _direction(direction) {
  initialise();
}

basic_openssl_evp::~basic_openssl_evp() = default;

// The cipher and context are created only once, so calls from reset just reinitialise the existing
// context. The encrypt flag is 1 for upload and 0 for download; counter mode XORs the same
// keystream either way.
void basic_openssl_evp::initialise() {
  if (!_cipher) {
    _cipher.reset(EVP_CIPHER_fetch(nullptr, aes_256_ctr_traits::cipher_name, nullptr));
    if (!_cipher) {
      openssl_crypto::throw_error("Failed to initialize cipher");
    }
  }
  if (!_ctx) {
    _ctx.reset(EVP_CIPHER_CTX_new());
    if (!_ctx) {
      openssl_crypto::throw_error("Failed to initialize cipher");
    }
  }
  if (EVP_CipherInit_ex2(_ctx.get(), _cipher.get(), _key.data(), _iv.data(),
                         _direction == DIRECTION_UPLOAD ? 1 : 0, nullptr) != 1) {
    openssl_crypto::throw_error("Failed to initialize cipher");
  }
}

int basic_openssl_evp::update(unsigned char* out, const unsigned char* in, unsigned int length) {
  // EVP_CipherUpdate takes an int length, so larger lengths are refused instead of turning
  // negative. A zero length skips the call and returns 0.
  if (length > static_cast<unsigned int>(INT_MAX)) {
    throw std::runtime_error("Failed to update cipher:length too large");
  }
  int produced = 0;
  if (length > 0 &&
      EVP_CipherUpdate(_ctx.get(), out, &produced, in, static_cast<int>(length)) != 1) {
    openssl_crypto::throw_error("Failed to update cipher");
  }
  return produced;
}

int basic_openssl_evp::finalize(unsigned char* out) {
  int produced = 0;
  if (EVP_CipherFinal_ex(_ctx.get(), out, &produced) != 1) {
    openssl_crypto::throw_error("Failed to finalize cipher");
  }
  return produced;
}

void basic_openssl_evp::position(unsigned long offset) {
  // Works on a copy so the configured IV stays the base of every seek. Offset 40 advances the copy
  // by 2 blocks, then discards 8 keystream bytes.
  iv_type block = _iv;
  block.advance(offset / aes_256_ctr_traits::iv_size);
  // Key and cipher stay; only the counter block (and the partial-block state) restarts.
  if (EVP_CipherInit_ex2(_ctx.get(), nullptr, nullptr, block.data(), -1, nullptr) != 1) {
    openssl_crypto::throw_error("Failed to initialize cipher");
  }
  const unsigned int skip = static_cast<unsigned int>(offset % aes_256_ctr_traits::iv_size);
  if (skip > 0) {
    std::array<unsigned char, aes_256_ctr_traits::iv_size> discard{};
    int produced = 0;
    // Running zeros through the cipher consumes skip keystream bytes, so the next update starts
    // mid-block. The output is cleansed because it is raw keystream.
    const int rc = EVP_CipherUpdate(_ctx.get(), discard.data(), &produced, discard.data(),
                                    static_cast<int>(skip));
    OPENSSL_cleanse(discard.data(), discard.size());
    if (rc != 1) {
      openssl_crypto::throw_error("Failed to initialize cipher");
    }
  }
}

void basic_openssl_evp::reset(const std::vector<unsigned char>& key,
                              const std::vector<unsigned char>& iv) {
  // Both values are validated before either member changes, so a length error keeps the old key
  // and IV.
  key_type newKey = checkedLength<key_type>(key, "key", aes_256_ctr_traits::key_size);
  iv_type newIv = checkedLength<iv_type>(iv, "iv", aes_256_ctr_traits::iv_size);
  _key = newKey;
  _iv = newIv;
  initialise();
}

evp_crypto_filter::evp_crypto_filter(const std::vector<unsigned char>& key,
                                     const std::vector<unsigned char>& iv, direction_type direction)
    : _evp(key, iv, direction) {}

// Only the key, configured IV and direction are taken, so the clone starts at offset 0 whatever
// the source's position.
evp_crypto_filter::evp_crypto_filter(copy_tag, const evp_crypto_filter& from)
    : _evp(from._evp.key(), from._evp.iv(), from._evp.direction()) {}

int evp_crypto_filter::process(unsigned char* out, const unsigned char* in, unsigned int length) {
  return _evp.update(out, in, length);
}

int evp_crypto_filter::finalize(unsigned char* out) {
  return _evp.finalize(out);
}

unsigned long evp_crypto_filter::seek(unsigned long offset) {
  _evp.position(offset);
  return offset;
}

void evp_crypto_filter::reset(const std::vector<unsigned char>& key,
                              const std::vector<unsigned char>& iv) {
  _evp.reset(key, iv);
}

void evp_crypto_filter::reset() {
  _evp.position(0);
}

std::shared_ptr<filter> evp_crypto_filter::clone() const {
  // Uses new because make_shared cannot reach the private copy-tag constructor.
  return std::shared_ptr<evp_crypto_filter>(new evp_crypto_filter(copy_tag{}, *this));
}

}  // namespace halvoric::crypto
