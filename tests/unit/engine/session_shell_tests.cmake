# The session shell: creation and settings without a server, then the shell against
# ferrybox-testpeer over loopback (connect, log-on, cancel, heartbeat silence).
ferrybox_add_test(engine_cte_session_test SOURCES test_cte_session.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine)
if(TARGET test_certs)
  add_dependencies(engine_cte_session_test test_certs)
endif()
ferrybox_add_test(engine_cte_session_peer_test SOURCES test_cte_session_peer.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine integration)
add_dependencies(engine_cte_session_peer_test ferrybox-testpeer)
if(TARGET test_certs)
  add_dependencies(engine_cte_session_peer_test test_certs)
endif()
