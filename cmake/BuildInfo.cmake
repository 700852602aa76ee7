# The build number and build date printed by the programs' banners.
# The number is the commit count of the source tree (override with -DFERRYBOX_BUILD_NUMBER=N);
# the date is the time of configuration, or SOURCE_DATE_EPOCH when set, so builds can be
# reproduced. Both are written to a generated source file, rewritten only when they change.
if(NOT DEFINED FERRYBOX_BUILD_NUMBER OR FERRYBOX_BUILD_NUMBER STREQUAL "")
  set(_number "0")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _count MATCHES "^[0-9]+$")
      set(_number "${_count}")
    endif()
  endif()
  set(FERRYBOX_BUILD_NUMBER_VALUE "${_number}")
else()
  set(FERRYBOX_BUILD_NUMBER_VALUE "${FERRYBOX_BUILD_NUMBER}")
endif()
string(TIMESTAMP FERRYBOX_BUILD_DATE_VALUE "%b %d %Y %H:%M:%S")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
