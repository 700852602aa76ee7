/*
 * Keeps a 16-byte AES counter block. The constructor checks the length, get_counter reads the low
 * 8 bytes big-endian, and increment rewrites only those bytes. advance builds a 128-bit add on top
 * of increment by detecting when the low half wraps and carrying into the high 8 bytes.
 */
#include "bridge/aes_iv.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "bridge/openssl_crypto.hpp"

namespace halvoric::crypto {

aes_iv::aes_iv(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < SIZE) {
    throw std::length_error("Invalid length. The length is smaller than the minimum value.");
  }
  if (bytes.size() > SIZE) {
    throw std::length_error("Invalid length. The length is exceeds the maximum value.");
  }
  std::copy(bytes.begin(), bytes.end(), _bytes.begin());
}

aes_iv::~aes_iv() {
  OPENSSL_cleanse(_bytes.data(), _bytes.size());
}

uint64_t aes_iv::get_counter() const {
  uint64_t counter = 0;
  for (std::size_t i = 8; i < SIZE; ++i) {
    counter = (counter << 8) | _bytes[i];
  }
  return counter;
}

void aes_iv::increment(uint64_t n) {
  uint64_t counter = get_counter() + n;
  for (std::size_t i = SIZE; i-- > 8;) {
    _bytes[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
}

void aes_iv::advance(uint64_t n) {
  const uint64_t before = get_counter();
  increment(n);
  // Because n is below 2^64, the low half can wrap at most once, so a single carry is enough. A
  // wrap shows as the new counter being below the old one: for example, 2^64 - 1 plus 2 gives 1.
  if (get_counter() >= before) {
    return;
  }
  // The low half wrapped: carry one into the high half (which wraps modulo 2^64 itself).
  for (std::size_t i = 8; i-- > 0;) {
    if (++_bytes[i] != 0) {
      break;
    }
  }
}

void aes_iv::generate() {
  if (RAND_bytes(_bytes.data(), static_cast<int>(_bytes.size())) != 1) {
    openssl_crypto::throw_error("Failed to generate iv");
  }
}

}  // namespace halvoric::crypto
