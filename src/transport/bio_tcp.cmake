# Transport BIOs, their readiness waits, and the TCP binding. Other fragments add their sources
# to the same library with target_sources(ferrybox_transport PRIVATE ...).
add_library(ferrybox_transport STATIC
  ${CMAKE_CURRENT_LIST_DIR}/transport_bio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_binding.cpp
)
target_include_directories(ferrybox_transport PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ferrybox_transport
  PUBLIC ferrybox_runtime ferrybox_messages OpenSSL::SSL OpenSSL::Crypto)
