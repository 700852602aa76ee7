# Fuzz targets of the textbook modules in src/util.
ferrybox_add_fuzzer(fuzz_engine_json SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_engine_json.cpp
  LIBS ferrybox_util LABELS util)
ferrybox_add_fuzzer(fuzz_util_text SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_util_text.cpp
  LIBS ferrybox_util LABELS util)
