# The TCP transport BIO against plain send/recv on the same loopback connection.
ferrybox_add_benchmark(transport_bio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_bio_bench.cpp
  LIBS ferrybox_transport)
