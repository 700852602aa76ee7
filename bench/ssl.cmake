# The engine's SSL layer over the TCP transport BIO against OpenSSL over its own socket BIO.
# It uses the build's test certificates, so it exists only when the tests are built.
if(TARGET ferrybox_transport AND TARGET ferrybox_test_support AND TARGET test_certs)
  ferrybox_add_benchmark(ssl_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_bench.cpp
    LIBS ferrybox_transport ferrybox_test_support)
  add_dependencies(ssl_bench test_certs)
endif()
