# Server identity: glob matcher against a reference, certificate name readers on any DER.
ferrybox_add_fuzzer(fuzz_ssl_identity SOURCES fuzz_ssl_identity.cpp LIBS ferrybox_transport
  LABELS transport)
