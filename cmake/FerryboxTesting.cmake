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
endfunction()
