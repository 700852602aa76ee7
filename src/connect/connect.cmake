# Server connectors: the serial and parallel connection strategies over a transfer's candidate
# servers, their factory, and the host-name check of a server certificate. The engine is reached
# through the header-only ITransferEngine face (no link to the bridge).
add_library(ferrybox_connect STATIC
  SerialServerConnectionAddressImpl.cpp
  ParallelServerConnectionAddressImpl.cpp
  ServerConnector.cpp
  SerialServerConnectorImpl.cpp
  ParallelServerConnectorImpl.cpp
  ServerConnectionArtifactGenerator.cpp
  SSLServerIdentifyVerifier.cpp
)
target_include_directories(ferrybox_connect PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ferrybox_connect PUBLIC ferrybox_library ferrybox_service
  ferrybox_transport OpenSSL::SSL OpenSSL::Crypto)
