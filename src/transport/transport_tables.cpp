// Transport tables of the UDP transport, and of those not part of this build yet.
#include "transport/transport_interface.hpp"
#include "transport/udp_binding.hpp"

const transport_interface* udp_transport_get_interface(void) {
  return udp_binding_get_interface();
}

// Not in this build yet: the channel refuses the protocol.
const transport_interface* http_transport_get_interface(void) {
  return nullptr;
}
