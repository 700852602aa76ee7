#include "StorageConfig.hpp"

#include <json/reader.h>
#include <json/value.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "support/rest/compact_json.hpp"

namespace Halvoric::Qrv {
namespace {

// The text of member `name` of `root`: "" when missing or null, a string as it is, a boolean as
// "true"/"false". Anything else is refused; jsoncpp on its own would turn numbers into text.
std::string memberText(const Json::Value& root, const char* name) {
  const Json::Value* member = root.find(name, name + std::strlen(name));
  if (member == nullptr || member->isNull())
    return {};
  if (member->isString())
    return member->asString();
  if (member->isBool())
    return member->asBool() ? "true" : "false";
  throw std::runtime_error("Type is not convertible to string");
}

// Parses `json` (comments allowed, nothing but whitespace and comments after the value) into
// `root`. True when that succeeds and the root is an object.
bool parseObject(const std::string& json, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The reader's error text may quote the input, which can hold credentials: it is not kept.
  std::string errors;
  return reader->parse(json.data(), json.data() + json.size(), &root, &errors) && root.isObject();
}

}  // namespace

StorageConfig::StorageConfig(const std::string& json) {
  parseConfig(json);
}

bool StorageConfig::isJsonObject(const std::string& json) {
  Json::Value root;
  return parseObject(json, root);
}

bool StorageConfig::parseConfig(const std::string& json) {
  Json::Value root;
  if (!parseObject(json, root))
    return false;

  // Read every member before touching a field, so that a refused member changes nothing.
  StorageConfig parsed;
  parsed._signature = memberText(root, SIGNATURE_MEMBER);
  parsed._configId = memberText(root, CONFIG_ID_MEMBER);
  parsed._accessKey = memberText(root, ACCESS_KEY_MEMBER);
  parsed._secretKey = memberText(root, SECRET_KEY_MEMBER);
  parsed._bucket = memberText(root, BUCKET_MEMBER);
  parsed._accountName = memberText(root, ACCOUNT_NAME_MEMBER);
  parsed._container = memberText(root, CONTAINER_MEMBER);
  *this = std::move(parsed);
  return true;
}

std::string StorageConfig::getJson() const {
  Json::Value root(Json::objectValue);
  const std::pair<const char*, const std::string*> fields[] = {
      {SIGNATURE_MEMBER, &_signature},  {CONFIG_ID_MEMBER, &_configId},
      {ACCESS_KEY_MEMBER, &_accessKey}, {SECRET_KEY_MEMBER, &_secretKey},
      {BUCKET_MEMBER, &_bucket},        {ACCOUNT_NAME_MEMBER, &_accountName},
      {CONTAINER_MEMBER, &_container},
  };
  for (const auto& [name, value] : fields) {
    if (!value->empty())
      root[name] = *value;
  }
  if (root.empty())
    return {};
  return rest::compact_json(root);
}

}  // namespace Halvoric::Qrv
