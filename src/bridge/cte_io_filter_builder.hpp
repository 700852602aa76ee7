// Making the filters of a bridge from a list of filter attributes (name, key text, IV text).
#ifndef FERRYBOX_BRIDGE_CTE_IO_FILTER_BUILDER_HPP
#define FERRYBOX_BRIDGE_CTE_IO_FILTER_BUILDER_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/cte_io_bridge.hpp"
#include "bridge/evp_crypto_filter.hpp"
#include "bridge/filter.hpp"

namespace halvoric {

// One filter to make: its name ("aes-256-ctr") and the key and IV as hexadecimal texts. The
// texts are wiped when the attribute goes away.
class cte_io_filter_attribute {
 public:
  cte_io_filter_attribute(std::string name, std::string key, std::string iv);
  ~cte_io_filter_attribute();
  cte_io_filter_attribute(const cte_io_filter_attribute& other) = default;
  cte_io_filter_attribute& operator=(const cte_io_filter_attribute& other) = delete;

  [[nodiscard]] const std::string& get_name() const { return _name; }
  [[nodiscard]] const std::string& get_key() const { return _key; }
  [[nodiscard]] const std::string& get_iv() const { return _iv; }

 private:
  std::string _name;
  std::string _key;
  std::string _iv;
};

class cte_io_filter_attribute_list {
 public:
  void add_attribue(const cte_io_filter_attribute& attribute) { _list.push_back(attribute); }
  [[nodiscard]] const std::vector<cte_io_filter_attribute>& get_filter_attribute_list() const {
    return _list;
  }
  [[nodiscard]] bool empty() const { return _list.empty(); }

 private:
  std::vector<cte_io_filter_attribute> _list;
};

// Makes one kind of filter from key and IV texts.
class filter_creator {
 public:
  virtual ~filter_creator() = default;
  [[nodiscard]] virtual std::shared_ptr<crypto::filter> create(const std::string& key,
                                                               const std::string& iv) const = 0;
};

// Makes an AES-256-CTR filter (encrypting for an upload, decrypting for a download). Throws:
//   std::invalid_argument "Error creating encryption key: " + cause, when the key text is not
//     hexadecimal (cause "Invalid value specified." or "Received invalid hex digit"), and
//     "Error creating encryption iv: " + cause for the IV text;
//   std::length_error "Invalid key size.  The size should be 32 Bytes (256 bits)." or
//     "Invalid iv size.  The size should be 16 Bytes (128 bits)." for a wrong length;
//   std::runtime_error "Failed to initialize cipher:<OpenSSL error>".
// The byte copies of key and IV made on the way are wiped.
class aes_fitler_creator final : public filter_creator {
 public:
  explicit aes_fitler_creator(crypto::direction_type direction) : _direction(direction) {}
  [[nodiscard]] std::shared_ptr<crypto::filter> create(const std::string& key,
                                                       const std::string& iv) const override;

 private:
  crypto::direction_type _direction;
};

// Adds one filter per attribute to a bridge, through the creator registered for the
// attribute's name ("aes-256-ctr" only).
class cte_io_filter_builder {
 public:
  cte_io_filter_builder(crypto::direction_type direction,
                        const cte_io_filter_attribute_list& attributes, cte_io_bridge& bridge);

  // Throws std::runtime_error "invalid crypto type parameter" for an unknown name, and the
  // creator's exceptions.
  [[nodiscard]] std::shared_ptr<crypto::filter> create_filter(
      const cte_io_filter_attribute& attribute) const;
  // Creates every filter first, then adds them all to the bridge (in list order); on an
  // exception the bridge is left unchanged.
  void create_filters();

 private:
  const cte_io_filter_attribute_list& _attributes;
  cte_io_bridge& _bridge;
  std::map<std::string, std::shared_ptr<filter_creator>> _creators;
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_CTE_IO_FILTER_BUILDER_HPP
