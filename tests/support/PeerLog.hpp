#pragma once
// Reading the test peer's event log: one JSON object per line.

#include <json/json.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ferrybox::test {

// The events of the log at `file` whose "event" member is `event`, in log order. Lines that are
// not JSON objects are passed over; a missing file gives none.
std::vector<Json::Value> readPeerEvents(const std::filesystem::path& file,
                                        const std::string& event);

}  // namespace ferrybox::test
