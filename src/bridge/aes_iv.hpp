// The 128-bit initial counter block of AES in counter mode.
#ifndef FERRYBOX_BRIDGE_AES_IV_HPP
#define FERRYBOX_BRIDGE_AES_IV_HPP

#include <array>
#include <cstdint>
#include <vector>

namespace halvoric::crypto {

class aes_iv {
 public:
  static constexpr std::size_t SIZE = 16;

  // All zero.
  aes_iv() = default;
  // Exactly 16 bytes. Throws std::length_error "Invalid length. The length is smaller than
  // the minimum value." or "Invalid length. The length is exceeds the maximum value.".
  explicit aes_iv(const std::vector<unsigned char>& bytes);
  // Wipes the bytes.
  ~aes_iv();
  aes_iv(const aes_iv&) = default;
  aes_iv& operator=(const aes_iv&) = default;

  // The block counter: the last 8 bytes read big-endian.
  [[nodiscard]] uint64_t get_counter() const;
  // Adds n to the block counter modulo 2^64; the first 8 bytes are left unchanged.
  void increment(uint64_t n);
  // Adds n to the whole block as a 128-bit big-endian number (the carry out of the low 8
  // bytes reaches the high 8). This is how the cipher itself steps from one block to the next,
  // so the block for byte offset o of a stream is the initial block advanced by o / 16.
  void advance(uint64_t n);
  // Overwrites the 16 bytes.
  void sync(const std::array<unsigned char, SIZE>& bytes) { _bytes = bytes; }
  // Fills the 16 bytes from the OpenSSL random generator; throws std::runtime_error (with the
  // OpenSSL error text) when it fails.
  void generate();

  [[nodiscard]] const unsigned char* data() const { return _bytes.data(); }
  [[nodiscard]] const std::array<unsigned char, SIZE>& bytes() const { return _bytes; }

 private:
  std::array<unsigned char, SIZE> _bytes{};
};

}  // namespace halvoric::crypto

#endif  // FERRYBOX_BRIDGE_AES_IV_HPP
