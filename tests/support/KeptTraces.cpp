/*
 * Copies the named log files of the running GoogleTest test into a folder named after its suite
 * and test, under the build's trace folder. It does this only when the test has failed or
 * FERRYBOX_KEEP_TRACES is set, then prints that folder on standard error.
 */
#include "KeptTraces.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ferrybox::test {

void keepTracesIfFailed(const char* kind, const std::filesystem::path& from,
                        std::initializer_list<const char*> names) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = ::testing::Test::HasFailure();
  // Outside a running test there is no suite or test name to build the folder from, so nothing is
  // kept.
  if (info == nullptr || (!failed && std::getenv("FERRYBOX_KEEP_TRACES") == nullptr))
    return;
  const std::filesystem::path keep = std::filesystem::path(FERRYBOX_TEST_TRACE_DIR) / kind /
                                     (std::string(info->test_suite_name()) + "." + info->name());
  // Failures are collected in ec and ignored, so a missing folder or an uncopyable file never
  // fails the test.
  std::error_code ec;
  std::filesystem::create_directories(keep, ec);
  for (const char* name : names) {
    if (!std::filesystem::exists(from / name, ec))
      continue;
    std::filesystem::copy_file(from / name, keep / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::fprintf(stderr, "logs of %s.%s kept in %s\n", info->test_suite_name(), info->name(),
               keep.c_str());
}

}  // namespace ferrybox::test
