# Test helpers shared by every test folder.
find_package(GTest REQUIRED)
include(GoogleTest)

# ferrybox_add_test(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
# Builds one GoogleTest executable and registers each of its tests with CTest under the
# given labels (the subsystem folder, plus "integration" or "e2e" where it applies).
function(ferrybox_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Discovery hands the properties on as a flat list, which keeps only the first of several
  # labels; a second include file, read after the discovered tests exist, sets them all.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
