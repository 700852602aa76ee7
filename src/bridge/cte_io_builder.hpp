// Building a session's file I/O chain from its configuration table: the pieces the engine
// session bridge calls when it creates a session.
//
// The session itself is not touched here: buildCteIoInterface returns the adapter, and the
// caller registers adapter->get_interface() with set_file_io_interface(session, table) right
// after creating the session, and keeps the adapter until that session is terminated (the
// previous session's adapter is released when the next one replaces it).
#ifndef FERRYBOX_BRIDGE_CTE_IO_BUILDER_HPP
#define FERRYBOX_BRIDGE_CTE_IO_BUILDER_HPP

#include <memory>

#include "bridge/VuzCteIoDevice.hpp"
#include "bridge/cte_io_adapter.hpp"
#include "bridge/cte_io_filter_builder.hpp"
#include "messages/varsub.hpp"

namespace halvoric {

class cte_io_builder {
 public:
  // The filter attributes configured in `configTable`: empty when the file encryption
  // configuration variable (PROP_KEY_FILE_CRYPT_CONFIG) is undefined or empty, else one
  // attribute ("aes-256-ctr", key text, IV text) from FileCryptConfig::loadConfig, whose
  // std::runtime_error "file encryption config format is wrong" passes through.
  [[nodiscard]] static cte_io_filter_attribute_list buildFilterAttributeList(vartable* configTable);

  // A device from `factory`, a bridge over it with the filters of `attributes` for
  // `direction`, and the adapter owning both with its table filled. Throws the filter
  // creation exceptions (cte_io_filter_builder); nothing is left allocated then.
  [[nodiscard]] static std::unique_ptr<cte_io_adapter> build(
      crypto::direction_type direction, const cte_io_filter_attribute_list& attributes,
      const cte_io_device_factory& factory = VuzCteIoDeviceFactory());

  // build(direction, buildFilterAttributeList(configTable)) over the runtime's files.
  [[nodiscard]] static std::unique_ptr<cte_io_adapter> buildCteIoInterface(
      vartable* configTable, crypto::direction_type direction);
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_CTE_IO_BUILDER_HPP
