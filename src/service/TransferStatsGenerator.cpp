/*
 * Holds the statistics document as one JSON object. addValues and addValue set members by name,
 * and the last write wins; asString applies the stored exclusion list before writing compact UTF-8
 * JSON.
 */
#include "service/TransferStatsGenerator.hpp"

#include <json/writer.h>

namespace Halvoric::Qrv {

void TransferStatsGenerator::addValues(const std::map<std::string, Json::Value>& values) {
  for (const auto& [name, value] : values) {
    _statsJson[name] = value;
  }
}

void TransferStatsGenerator::addValue(const std::string& name, const std::string& value) {
  _statsJson[name] = value;
}

Json::Value TransferStatsGenerator::getValue(const std::string& name) const {
  return _statsJson.isMember(name) ? _statsJson[name] : Json::Value();
}

void TransferStatsGenerator::excludeAttributes(const std::vector<std::string>& excludes) {
  _excludes = excludes;
}

void TransferStatsGenerator::removeAttributes() {
  // Removal changes _statsJson itself, so excluded members are also gone for later getValue calls.
  for (const auto& name : _excludes) {
    _statsJson.removeMember(name);
  }
}

std::string TransferStatsGenerator::asString() {
  removeAttributes();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, _statsJson) + "\n";
}

}  // namespace Halvoric::Qrv
