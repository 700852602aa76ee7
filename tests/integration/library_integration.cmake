# The transfer library against ferrybox-testpeer (transfer server and cloud service): whole
# uploads and downloads through Upload/Download with statistics and their POST, refused keys,
# servers a key may not use, restarts, file encryption (test_library_transfers.cpp), and a cancel
# in every phase of a run (test_library_cancel.cpp). Each program re-runs itself in a network
# namespace of its own (root and util-linux unshare), so the transfer server takes the engine's
# default port 49221 and the programs run in parallel.
if(TARGET ferrybox_transfer)
  set(library_integration_timeout_file
    ${CMAKE_CURRENT_BINARY_DIR}/library_integration_test_timeout.cmake)
  file(WRITE ${library_integration_timeout_file} "")
  foreach(program library_transfer_test library_cancel_test)
    if(program STREQUAL "library_transfer_test")
      set(source test_library_transfers.cpp)
    else()
      set(source test_library_cancel.cpp)
    endif()
    ferrybox_add_test(${program} SOURCES ${source}
      LIBS ferrybox_transfer ferrybox_test_support JsonCpp::JsonCpp OpenSSL::Crypto
      LABELS library integration)
    add_dependencies(${program} ferrybox-testpeer test_certs)
    # A hang fails the test instead of blocking the run (each run also has a watchdog).
    file(APPEND ${library_integration_timeout_file}
      "foreach(t IN LISTS ${program}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES TIMEOUT 900)\n"
      "endforeach()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${library_integration_timeout_file})
endif()
