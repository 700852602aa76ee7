# Unit tests of the engine's manifest record coding and file I/O table.
ferrybox_add_test(engine_manifest_rtns_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_manifest_rtns.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine)
ferrybox_add_test(engine_cte_file_io_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cte_file_io.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine)
