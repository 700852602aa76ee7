// A symmetric key of a fixed size, wiped when it goes away.
#ifndef FERRYBOX_BRIDGE_AES_SECURITY_KEY_HPP
#define FERRYBOX_BRIDGE_AES_SECURITY_KEY_HPP

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace halvoric::crypto {

// The common shape of the keys: raw bytes and their size.
class security_key {
 public:
  virtual ~security_key() = default;
  [[nodiscard]] virtual const unsigned char* data() const = 0;
  [[nodiscard]] virtual std::size_t size() const = 0;
};

// A key of exactly N bytes. Its bytes are wiped (OPENSSL_cleanse) by the destructor and when
// a copy is overwritten by assignment, so key material does not outlive its owner.
template <std::size_t N>
class aes_security_key final : public security_key {
 public:
  static constexpr std::size_t SIZE = N;

  aes_security_key() = default;
  // Exactly N bytes. Throws std::length_error "Invalid length. The length is smaller than
  // the minimum value." or "Invalid length. The length is exceeds the maximum value.".
  explicit aes_security_key(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < N) {
      throw std::length_error("Invalid length. The length is smaller than the minimum value.");
    }
    if (bytes.size() > N) {
      throw std::length_error("Invalid length. The length is exceeds the maximum value.");
    }
    std::copy(bytes.begin(), bytes.end(), _bytes.begin());
  }
  aes_security_key(const aes_security_key&) = default;
  aes_security_key& operator=(const aes_security_key& other) {
    if (this != &other) {
      OPENSSL_cleanse(_bytes.data(), _bytes.size());
      _bytes = other._bytes;
    }
    return *this;
  }
  ~aes_security_key() override { OPENSSL_cleanse(_bytes.data(), _bytes.size()); }

  [[nodiscard]] const unsigned char* data() const override { return _bytes.data(); }
  [[nodiscard]] std::size_t size() const override { return N; }

 private:
  std::array<unsigned char, N> _bytes{};
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_AES_SECURITY_KEY_HPP
