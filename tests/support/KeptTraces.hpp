#pragma once

#include <filesystem>
#include <initializer_list>

namespace ferrybox::test {

// Keeps the logs of the running GoogleTest test when it failed (of every test when
// FERRYBOX_KEEP_TRACES is set): copies each named file of `from` that exists into
// <build tree>/test-traces/<kind>/<suite>.<test>/ and says where on standard error. Logs never
// land in the source tree, whatever the working folder.
void keepTracesIfFailed(const char* kind, const std::filesystem::path& from,
                        std::initializer_list<const char*> names);

}  // namespace ferrybox::test
