# Channel security: identity rules and the chain callback (no network), and the handshake and
# SSL I/O against an in-process TLS server over loopback.
ferrybox_add_test(transport_ssl_identity_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ssl_identity.cpp
  LIBS ferrybox_transport LABELS transport)
ferrybox_add_test(transport_ssl_handler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ssl_handler.cpp
  LIBS ferrybox_transport ferrybox_test_support LABELS transport)
add_dependencies(transport_ssl_handler_test test_certs)
