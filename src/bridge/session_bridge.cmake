# Engine session bridge: the engine object owning one session at a time, the transfer's engine
# object driven by the server connectors, and the callbacks the engine calls.
target_sources(ferrybox_bridge PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VUZTransferEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransferVUZTamer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DuroCCallbackBridge.cpp
)
target_link_libraries(ferrybox_bridge PUBLIC ferrybox_library)
