/*
 * Assembles a session's file I/O chain. buildFilterAttributeList reads the file encryption setting
 * from the configuration table into a list of filter attributes. build wraps a device from the
 * factory in a shared bridge, adds filters only when that list has entries, and gives the bridge
 * to a new adapter. buildCteIoInterface runs the two steps in that order.
 */
#include "bridge/cte_io_builder.hpp"

#include "bridge/FileCryptConfig.hpp"
#include "messages/property_keys.hpp"

namespace halvoric {

cte_io_filter_attribute_list cte_io_builder::buildFilterAttributeList(vartable* configTable) {
  cte_io_filter_attribute_list attributes;
  const char* value = var_get(configTable, PROP_KEY_FILE_CRYPT_CONFIG);
  // An undefined or empty setting yields an empty list, so build creates no filters and the bridge
  // carries no filters.
  if (value == nullptr || *value == '\0') {
    return attributes;
  }
  Halvoric::Qrv::FileCryptConfig config;
  config.loadConfig(value);
  attributes.add_attribue(cte_io_filter_attribute(crypto::aes_256_ctr_traits::cipher_name,
                                                  config.getKey(), config.getIv()));
  return attributes;
}

std::unique_ptr<cte_io_adapter> cte_io_builder::build(
    crypto::direction_type direction, const cte_io_filter_attribute_list& attributes,
    const cte_io_device_factory& factory) {
  auto bridge = std::make_shared<cte_io_bridge>(factory.create());
  if (!attributes.empty()) {
    cte_io_filter_builder(direction, attributes, *bridge).create_filters();
  }
  return std::make_unique<cte_io_adapter>(std::move(bridge));
}

std::unique_ptr<cte_io_adapter> cte_io_builder::buildCteIoInterface(
    vartable* configTable, crypto::direction_type direction) {
  return build(direction, buildFilterAttributeList(configTable));
}

}  // namespace halvoric
