# Channel security: the SSL handle, handshake and I/O over the transport BIOs, and the server
# certificate and identity checks.
if(TARGET ferrybox_transport)
  target_sources(ferrybox_transport PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ssl_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssl_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ssl_server_identity_verify.cpp
  )
endif()
