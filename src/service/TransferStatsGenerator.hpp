#pragma once
// The statistics document published at the end of a run: a JSON object of named values, minus the
// attributes the service asked to leave out, written as one compact line.
//
// Threads: built and used by one thread (the transfer's worker); no locking.
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

namespace Halvoric::Qrv {

class TransferStatsGenerator {
 public:
  TransferStatsGenerator() = default;
  virtual ~TransferStatsGenerator() = default;

  // Sets each member from the map, replacing a member of the same name.
  void addValues(const std::map<std::string, Json::Value>& values);
  // Sets one string member, replacing a member of the same name.
  void addValue(const std::string& name, const std::string& value);
  // The member's value; a null value when absent.
  [[nodiscard]] Json::Value getValue(const std::string& name) const;
  // Replaces the list of attribute names to leave out.
  void excludeAttributes(const std::vector<std::string>& excludes);
  // Removes every excluded name from the document (absent names are ignored).
  void removeAttributes();
  // removeAttributes(), then the compact one-line JSON text of the document (members in the byte
  // order of their names, unsigned numbers as integers) followed by one "\n".
  [[nodiscard]] std::string asString();

 protected:
  Json::Value _statsJson{Json::objectValue};
  std::vector<std::string> _excludes;
};

}  // namespace Halvoric::Qrv
