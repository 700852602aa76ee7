/*
 * Turns filter attributes into filters on a bridge. The builder's constructor fills a
 * name-to-creator map. Each attribute's hex key and IV texts are converted to bytes and passed to
 * an AES-256-CTR filter, and the byte copies are cleansed afterwards. Every filter is created
 * before any is added.
 */
#include "bridge/cte_io_filter_builder.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "bridge/hex_key_converter.hpp"
#include "support/sslhelper/openssl_instance.hpp"

namespace halvoric {

namespace {

void wipe(std::string& text) noexcept {
  // OPENSSL_cleanse overwrites the buffer in a way an optimiser may not remove, unlike a plain
  // memset before release.
  if (!text.empty()) {
    OPENSSL_cleanse(text.data(), text.size());
  }
}

void wipe(std::vector<unsigned char>& bytes) noexcept {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// Byte vector that is wiped when it goes away.
struct wiped_bytes {
  std::vector<unsigned char> bytes;
  // Wiping in the destructor clears the bytes even when a later conversion or the filter
  // constructor throws.
  ~wiped_bytes() { wipe(bytes); }
};

std::vector<unsigned char> convert(const std::string& text, const char* what) {
  try {
    return crypto::hex_key_converter::hex_to_byte_vector(text);
  } catch (const std::exception& e) {
    // The cause is prefixed with the value that failed, so an odd-length key gives
    // invalid_argument "Error creating encryption key: Invalid value specified.". The converter's
    // length_error is turned into invalid_argument as well.
    throw std::invalid_argument(std::string(what) + e.what());
  }
}

}  // namespace

cte_io_filter_attribute::cte_io_filter_attribute(std::string name, std::string key, std::string iv)
    : _name(std::move(name)), _key(std::move(key)), _iv(std::move(iv)) {}

cte_io_filter_attribute::~cte_io_filter_attribute() {
  wipe(_key);
  wipe(_iv);
}

std::shared_ptr<crypto::filter> aes_fitler_creator::create(const std::string& key,
                                                           const std::string& iv) const {
  SSLhelper::openssl_instance::get();
  wiped_bytes keyBytes{convert(key, "Error creating encryption key: ")};
  // If this conversion throws, keyBytes is already constructed and its destructor wipes it.
  wiped_bytes ivBytes{convert(iv, "Error creating encryption iv: ")};
  return std::make_shared<crypto::evp_crypto_filter>(keyBytes.bytes, ivBytes.bytes, _direction);
}

cte_io_filter_builder::cte_io_filter_builder(crypto::direction_type direction,
                                             const cte_io_filter_attribute_list& attributes,
                                             cte_io_bridge& bridge)
    : _attributes(attributes), _bridge(bridge) {
  _creators.emplace(crypto::aes_256_ctr_traits::cipher_name,
                    std::make_shared<aes_fitler_creator>(direction));
}

std::shared_ptr<crypto::filter> cte_io_filter_builder::create_filter(
    const cte_io_filter_attribute& attribute) const {
  const auto it = _creators.find(attribute.get_name());
  if (it == _creators.end()) {
    throw std::runtime_error("invalid crypto type parameter");
  }
  return it->second->create(attribute.get_key(), attribute.get_iv());
}

void cte_io_filter_builder::create_filters() {
  // Collecting first means that a failure on a later attribute leaves the bridge without the
  // earlier filters too.
  std::vector<std::shared_ptr<crypto::filter>> made;
  for (const auto& attribute : _attributes.get_filter_attribute_list()) {
    made.push_back(create_filter(attribute));
  }
  for (auto& filter : made) {
    _bridge.add_filter(std::move(filter));
  }
}

}  // namespace halvoric
