#pragma once
// Reads the service's key validation answer: where statistics go, which statistics fields to
// leave out, and which transfer servers (host names) the key may use.
//
// Threads: a plain value; one thread at a time per object.
#include <string>
#include <vector>

#include <json/value.h>

namespace Halvoric::Qrv {

class ApiKeyResponseParser {
 public:
  static inline const std::string STATS_URL_KEY = "transferStatsUrl";
  static inline const std::string VALID_AGENTS_LIST_KEY = "validAgentsList";
  static inline const std::string EXCLUDE_IDENTITY_DATA = "excludeIdentityData";
  static inline const std::string EXCLUDE_IDENTITY_DATA_FIELDS = "fields";

  ApiKeyResponseParser() = default;
  // parse(answer) at once; throws as parse.
  explicit ApiKeyResponseParser(const std::string& answer) { parse(answer); }
  virtual ~ApiKeyResponseParser() = default;

  // Replaces the three results. An answer that is not a JSON object yields empty results.
  // - statistics URL: member "transferStatsUrl" as a string ("" when absent or not a scalar);
  // - restricted hosts: the elements of "validAgentsList", lower-cased, in order; none when the
  //   member is absent or null (every server permitted). A list of another type, or holding an
  //   array or object, cannot be read safely and throws ApiKeyValidationException
  //   ("api.key.invalid.json.response") instead of permitting every server;
  // - identity excludes: member "excludeIdentityData" (an object, or a string holding JSON text
  //   of one), its member "excludeIdentityData", and that one's member "fields" as a string,
  //   split at every "," (empty pieces kept, no trimming). Absent or malformed at any step: none.
  void parse(const std::string& answer);

  [[nodiscard]] const std::string& getStatsURL() const noexcept { return _statsURL; }
  [[nodiscard]] const std::vector<std::string>& getRestrictedHosts() const noexcept {
    return _restrictedHosts;
  }
  [[nodiscard]] const std::vector<std::string>& getIdentityDataExcludes() const noexcept {
    return _identityExcludes;
  }

  // Strict JSON reading shared by the service requests: no comments, no trailing text, no
  // duplicate member names. Returns false (and leaves `out` unspecified) for anything else.
  [[nodiscard]] static bool parseJsonText(const std::string& text, Json::Value& out);

 protected:
  std::string _statsURL;
  std::vector<std::string> _identityExcludes;
  std::vector<std::string> _restrictedHosts;
};

}  // namespace Halvoric::Qrv
