// Transport tables of the transports that are not part of this build yet.
#include "transport/transport_interface.hpp"

// These transports are not in this build yet: the channel refuses their protocols.
const transport_interface* udp_transport_get_interface(void) {
  return nullptr;
}

const transport_interface* http_transport_get_interface(void) {
  return nullptr;
}
