# The built-in HTTPS client: request bytes, response reading, and end to end against scripted
# loopback servers and the test peer's cloud and proxy modes.
ferrybox_add_test(service_https_request_test SOURCES test_HttpRequestBufferBuilder.cpp
  test_AbstractBoostHttpClientImpl.cpp LIBS ferrybox_service LABELS service)
ferrybox_add_test(service_https_client_test SOURCES test_CppHttpHelper.cpp
  LIBS ferrybox_service ferrybox_test_support LABELS service)
add_dependencies(service_https_client_test ferrybox-testpeer test_certs)
