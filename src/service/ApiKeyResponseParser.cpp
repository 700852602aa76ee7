/*
 * Reads the key validation answer with a strict JSON reader and fills the three results of
 * ApiKeyResponseParser; the helpers test for scalars, lower-case host names, split the field list
 * and dig the identity excludes out of their doubly nested member. parse clears all results first,
 * so an answer that is not a JSON object leaves them empty, while a malformed agent list throws
 * through malformedAnswer().
 */
#include "service/ApiKeyResponseParser.hpp"

#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "service/ApiKeyValidationException.hpp"

namespace Halvoric::Qrv {

namespace {

// Numbers, booleans and strings count as scalars; asString() turns each into text.
bool isScalar(const Json::Value& value) {
  return !value.isNull() && !value.isArray() && !value.isObject();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Always yields at least one piece: "a,,b" gives "a", "", "b", and "" gives one empty piece; the
// last piece runs to the end because substr with npos takes the rest.
std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) {
      return pieces;
    }
    start = comma + 1;
  }
}

std::vector<std::string> identityExcludes(const Json::Value& answer) {
  const Json::Value& member = answer[ApiKeyResponseParser::EXCLUDE_IDENTITY_DATA];
  Json::Value outer;
  if (member.isNull()) {
    return {};
  }
  if (isScalar(member)) {
    const std::string text = member.asString();
    // A string member must itself hold strict JSON text; an empty string or text that does not
    // parse means no excludes.
    if (text.empty() || !ApiKeyResponseParser::parseJsonText(text, outer)) {
      return {};
    }
  } else {
    outer = member;
  }
  if (!outer.isObject()) {
    return {};
  }
  const Json::Value& inner = outer[ApiKeyResponseParser::EXCLUDE_IDENTITY_DATA];
  if (!inner.isObject()) {
    return {};
  }
  const Json::Value& fields = inner[ApiKeyResponseParser::EXCLUDE_IDENTITY_DATA_FIELDS];
  if (!isScalar(fields)) {
    return {};
  }
  return splitAtCommas(fields.asString());
}

[[noreturn]] void malformedAnswer() {
  throw ApiKeyValidationException(ApiKeyValidationException::RESPONSE_PARSING_ERROR_CODE,
                                  ApiKeyValidationException::RESPONSE_PARSING_ERROR_MSG);
}

}  // namespace

bool ApiKeyResponseParser::parseJsonText(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["allowSpecialFloats"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    // Any std::exception from the reader is reported as a failed parse.
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

void ApiKeyResponseParser::parse(const std::string& answer) {
  _statsURL.clear();
  _identityExcludes.clear();
  _restrictedHosts.clear();
  Json::Value root;
  if (!parseJsonText(answer, root) || !root.isObject()) {
    return;
  }
  if (const Json::Value& url = root[STATS_URL_KEY]; isScalar(url)) {
    _statsURL = url.asString();
  }
  const Json::Value& agents = root[VALID_AGENTS_LIST_KEY];
  if (!agents.isNull()) {
    // A list that is present but not an array throws rather than being skipped, since no hosts
    // would permit every server; _statsURL is already set when this throws.
    if (!agents.isArray()) {
      malformedAnswer();
    }
    std::vector<std::string> hosts;
    for (const Json::Value& agent : agents) {
      if (agent.isArray() || agent.isObject()) {
        malformedAnswer();
      }
      hosts.push_back(lower(agent.asString()));
    }
    _restrictedHosts = std::move(hosts);
  }
  _identityExcludes = identityExcludes(root);
}

}  // namespace Halvoric::Qrv
