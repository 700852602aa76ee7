# The session's lists and manifest handling: names as tables, the lists on a bare block, the
# upload scan and responses, the download descriptors on a temporary destination.
ferrybox_add_test(engine_cte_names_test SOURCES test_cte_names.cpp
  LIBS ferrybox_engine LABELS engine)
ferrybox_add_test(engine_cte_lists_test SOURCES test_cte_lists.cpp
  LIBS ferrybox_engine LABELS engine)
ferrybox_add_test(engine_cte_manifest_test
  SOURCES test_cte_manifest_upload.cpp test_cte_manifest_download.cpp
  LIBS ferrybox_engine ferrybox_test_support OpenSSL::Crypto LABELS engine)
