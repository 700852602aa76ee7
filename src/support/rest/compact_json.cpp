/*
 * Sets jsoncpp's writer to no indentation and no comments, then appends the single trailing
 * newline.
 */
#include "support/rest/compact_json.hpp"

#include <json/writer.h>

namespace rest {

std::string compact_json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  std::string text = Json::writeString(builder, value);
  text.push_back('\n');
  return text;
}

}  // namespace rest
