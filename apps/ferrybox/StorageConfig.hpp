#pragma once

#include <string>

namespace Halvoric::Qrv {

// The cloud storage target of a transfer: an object store configuration id, S3 credentials and
// bucket, or an Azure account and container, plus the signed token that vouches for them. It
// is handed to the server as one JSON text (getJson). The values come from the user; several
// are credentials, so neither the fields nor the JSON text may be logged or printed.
//
// A plain value type; not synchronised (it is used on the main thread during start-up).
class StorageConfig {
 public:
  // The JSON member name of each field.
  static constexpr const char* SIGNATURE_MEMBER = "signature";
  static constexpr const char* CONFIG_ID_MEMBER = "configId";
  static constexpr const char* ACCESS_KEY_MEMBER = "access-key";
  static constexpr const char* SECRET_KEY_MEMBER = "secret-key";
  static constexpr const char* BUCKET_MEMBER = "bucket";
  static constexpr const char* ACCOUNT_NAME_MEMBER = "account-name";
  static constexpr const char* CONTAINER_MEMBER = "container";

  // All fields empty.
  StorageConfig() = default;

  // All fields empty, then parseConfig(json). Passes on parseConfig's exception.
  explicit StorageConfig(const std::string& json);

  // Takes every field from the member of its name in the JSON object `json` (comments allowed):
  // a missing or null member gives "", a string its text, a boolean "true" or "false"; members
  // of other names are ignored.
  // Returns true when the fields were taken from the text. Returns false, changing nothing,
  // when the text is not valid JSON (trailing text after the value included) or its root is
  // not an object; callers decide whether that deserves a warning (an empty text gives false
  // too). Throws std::runtime_error("Type is not convertible to string") when one of the seven
  // members is a number, an array or an object; the fields are then left as they were.
  bool parseConfig(const std::string& json);

  // Whether parseConfig would take the fields from `json`: true when it is valid JSON (comments
  // allowed, nothing but whitespace and comments after it) whose root is an object. Lets a caller
  // warn about a text that will be ignored before building from it. Never throws for bad input.
  static bool isJsonObject(const std::string& json);

  // "" when every field is empty. Otherwise the compact one-line JSON object (rest::compact_json:
  // members in byte order of their names, then "\n") holding a string member for each non-empty
  // field.
  std::string getJson() const;

  void setSignature(const std::string& value) { _signature = value; }
  const std::string& getSignature() const { return _signature; }
  void setConfigId(const std::string& value) { _configId = value; }
  const std::string& getConfigId() const { return _configId; }
  void setAccessKey(const std::string& value) { _accessKey = value; }
  const std::string& getAccessKey() const { return _accessKey; }
  void setSecretKey(const std::string& value) { _secretKey = value; }
  const std::string& getSecretKey() const { return _secretKey; }
  void setBucket(const std::string& value) { _bucket = value; }
  const std::string& getBucket() const { return _bucket; }
  void setAccountName(const std::string& value) { _accountName = value; }
  const std::string& getAccountName() const { return _accountName; }
  void setContainer(const std::string& value) { _container = value; }
  const std::string& getContainer() const { return _container; }

  bool operator==(const StorageConfig&) const = default;

 private:
  std::string _signature;
  std::string _configId;
  std::string _accessKey;
  std::string _secretKey;
  std::string _bucket;
  std::string _accountName;
  std::string _container;
};

}  // namespace Halvoric::Qrv
