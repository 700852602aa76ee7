# The built-in HTTPS client (CppHttpHelper and its Boost.Asio/OpenSSL client classes).
target_sources(ferrybox_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BuiltInCertificate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpRequestBufferBuilder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AbstractBoostHttpClientImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoostHttpsClientImpl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoostProxyHttpsClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CppHttpHelper.cpp)
target_link_libraries(ferrybox_service PUBLIC ferrybox_support Boost::headers OpenSSL::SSL
  Threads::Threads)
