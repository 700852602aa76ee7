/*
 * Filters a line-per-object JSON log down to the objects whose "event" string matches, in file
 * order; a missing file gives no lines to read.
 */
#include "PeerLog.hpp"

#include <fstream>
#include <sstream>

namespace ferrybox::test {

std::vector<Json::Value> readPeerEvents(const std::filesystem::path& file,
                                        const std::string& event) {
  std::vector<Json::Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    std::istringstream s(line);
    std::string errs;
    if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs) && v.isObject() &&
        v["event"].asString() == event)
      out.push_back(v);
  }
  return out;
}

}  // namespace ferrybox::test
