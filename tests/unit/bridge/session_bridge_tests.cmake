# The engine session bridge: engine object, transfer engine object, callbacks.
ferrybox_add_test(bridge_session_test
  SOURCES test_VUZTransferEngine.cpp test_DuroCCallbackBridge.cpp test_TransferVUZTamer.cpp
  LIBS ferrybox_bridge ferrybox_test_support
  LABELS bridge)
add_dependencies(bridge_session_test test_certs)
