# Transport BIOs and the TCP binding, over loopback.
ferrybox_add_test(transport_bio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transport_bio.cpp
  LIBS ferrybox_transport LABELS transport)
ferrybox_add_test(transport_tcp_binding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tcp_binding.cpp
  LIBS ferrybox_transport LABELS transport)
