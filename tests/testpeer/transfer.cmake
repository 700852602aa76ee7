# The transfer-server mode of ferrybox-testpeer: pure pieces in process, the mode itself as a
# child process driven by the test's own channel client over loopback.
ferrybox_add_test(testpeer_transfer_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transfer_server.cpp
  LIBS ferrybox_testpeer_core ferrybox_test_support ferrybox_util OpenSSL::SSL OpenSSL::Crypto
    JsonCpp::JsonCpp
  LABELS testpeer)
add_dependencies(testpeer_transfer_server ferrybox-testpeer)
if(TARGET test_certs)
  add_dependencies(testpeer_transfer_server test_certs)
endif()
