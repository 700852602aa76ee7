# The transfer-server mode of ferrybox-testpeer (channel connect and log-on conversation, then
# a session handler). Base64 comes from the engine's peer-neutral util library.
target_sources(ferrybox_testpeer_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/itc_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel_conversation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_server.cpp)
target_link_libraries(ferrybox_testpeer_core PUBLIC ferrybox_util)
