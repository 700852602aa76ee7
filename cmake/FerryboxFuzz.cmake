# Fuzz targets. Each target is a file defining LLVMFuzzerTestOneInput.
#
# With FERRYBOX_FUZZ (the "fuzz" preset, clang) a target becomes a libFuzzer program:
#   build/fuzz/tests/fuzz/<name> -max_total_time=60 <corpus-dir>
# In every other build it becomes a plain program that feeds each file of its seed corpus
# (tests/fuzz/corpus/<name>/) to the target once, registered with CTest, so the seeds and every
# crash input added to them stay regression tests under the sanitizer build.
#
# ferrybox_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...>)
function(ferrybox_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(FERRYBOX_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(FERRYBOX_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "${ARG_LABELS};fuzz")
  endif()
endfunction()
