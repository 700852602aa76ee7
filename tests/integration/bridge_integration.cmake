# The transfer's engine object (src/bridge) against ferrybox-testpeer's transfer server, in a
# network namespace of its own.
ferrybox_add_test(bridge_session_integration_test SOURCES test_bridge_session.cpp
  LIBS ferrybox_bridge ferrybox_transport ferrybox_test_support JsonCpp::JsonCpp OpenSSL::Crypto
  LABELS bridge integration)
add_dependencies(bridge_session_integration_test ferrybox-testpeer test_certs)
set(bridge_session_timeout_file ${CMAKE_CURRENT_BINARY_DIR}/bridge_session_test_timeout.cmake)
file(WRITE ${bridge_session_timeout_file}
  "foreach(t IN LISTS bridge_session_integration_test_TESTS)\n"
  "  set_tests_properties(\"\${t}\" PROPERTIES TIMEOUT 600)\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${bridge_session_timeout_file})
