# Service requests, key validation and its answer, statistics publishing and the statistics
# document, against a scripted HTTP helper.
ferrybox_add_test(service_requests_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_RequestCancellation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_APIRequest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_APIKeyVerify.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_ApiKeyResponseParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_APIRequestPublishStats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_TransferStatsBuilder.cpp
  LIBS ferrybox_service
  LABELS service)

# Key validation and statistics publishing through the built-in HTTPS client against the test
# peer's cloud mode over loopback.
ferrybox_add_test(service_requests_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_APIKeyVerifyPeer.cpp
  LIBS ferrybox_service ferrybox_test_support
  LABELS service)
add_dependencies(service_requests_peer_test ferrybox-testpeer test_certs)
