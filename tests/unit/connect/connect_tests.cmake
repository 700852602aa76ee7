# Server connectors against a scripted engine (try order, positions, cancel, factory), and the
# certificate host-name check with certificates made in the test.
ferrybox_add_test(connect_connector_test SOURCES test_ServerConnector.cpp
  LIBS ferrybox_connect LABELS connect)
ferrybox_add_test(connect_identity_test SOURCES test_SSLServerIdentifyVerifier.cpp
  LIBS ferrybox_connect LABELS connect)
