// The transport tables of the UDP and HTTP transports (the TCP table is the TCP binding's own).
#include "transport/http_binding.hpp"
#include "transport/transport_interface.hpp"
#include "transport/udp_binding.hpp"

const transport_interface* udp_transport_get_interface(void) {
  return udp_binding_get_interface();
}

const transport_interface* http_transport_get_interface(void) {
  return http_binding_get_interface();
}
