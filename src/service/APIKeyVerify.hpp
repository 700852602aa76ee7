#pragma once
// API key validation with a process-wide cache: the first successful validation of a key against
// a service is remembered until the process ends, later ones answer from the cache.
//
// The key travels percent-encoded as one path segment of the validation URL, so whatever it holds
// ("/", "?", "#", blanks, line breaks) cannot change the request. The key never appears in an
// exception text.
//
// Threads: every operation is static and may be called from any thread. The cache and the URLs
// are guarded by locks; lookup and insertion lock separately, so two threads validating the same
// new key at once may both ask the service (the first answer stored wins).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "service/APIRequestValidateKey.hpp"
#include "service/RequestCancellation.hpp"

namespace Halvoric::Qrv {

enum class KeyStatus { NOT_EXIST = 0, VALID = 1 };

struct ApiKeyStatus {
  KeyStatus _keyStatus = KeyStatus::NOT_EXIST;
  std::string _keyMetadata;  // the service's validation answer
};

class APIKeyVerify {
 public:
  virtual ~APIKeyVerify() = default;

  // A new validation request from APIRequestFactory.
  [[nodiscard]] static std::shared_ptr<APIRequestValidateKey> getRequest();

  // The service's REST base URL (initially empty; the library front sets it).
  static void setBaseUrl(const std::string& baseUrl);
  [[nodiscard]] static std::string getBaseUrl();
  // The proxy URL the library front uses (kept for its messages; requests take the proxy from
  // the HTTP helper).
  static void setProxyUrl(const std::string& proxyUrl);
  [[nodiscard]] static std::string getProxyUrl();

  // The service's validation answer (a JSON object text) for `apiKey` at the current base URL:
  // from the cache, or from the service (then cached). Blocks for the request and its retry
  // waits; a cancel of `cancellation` ends a wait at once (then ApiKeyValidationException
  // "api.key.unexpected.error" with a message ending "Request cancelled").
  // Throws InvalidApiKeyException (the service refused the key), ApiKeyValidationException
  // ("api.key.not.specified" for an empty key, without a request; "api.key.invalid.json.response"
  // for an answer that is not a JSON object; "api.key.unexpected.error" for failures),
  // MalformedUrlException for a malformed base or proxy URL.
  // A cancel also aborts the request in flight when the helper can (performCancellableRequest).
  // `retryNotice` (may be null) is told of each retry (APIRequest::setRetryNotice).
  [[nodiscard]] static std::string verify(
      const std::string& apiKey, std::shared_ptr<const RequestCancellation> cancellation = nullptr,
      APIRequest::RetryNotice retryNotice = nullptr);

  // The cached status of `apiKey` at the current base URL, or (NOT_EXIST, "").
  [[nodiscard]] static ApiKeyStatus getKeyStatus(const std::string& apiKey);
  // Caches `status` for `apiKey` at the current base URL; an entry already present is kept.
  static void addKey(const std::string& apiKey, const ApiKeyStatus& status);
  // Asks the service (no cache) and returns the answer body of a 200; throws as verify.
  [[nodiscard]] static std::string sendKeyVerify(
      const std::string& apiKey, std::shared_ptr<const RequestCancellation> cancellation = nullptr,
      APIRequest::RetryNotice retryNotice = nullptr);
  // base URL + "/apiKey/" + percentEncodePathSegment(apiKey) + "/validate".
  [[nodiscard]] static std::string generateURLForKeyValidation(const std::string& apiKey);
  // Throws ApiKeyValidationException(parsing code, parsing message) unless `answer` is a JSON
  // object text.
  static void validateBody(const std::string& answer);

  // Every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%XX" (upper-case hex); a segment made of
  // dots only ("." or "..") has its dots encoded too, so it never reads as a relative path step.
  [[nodiscard]] static std::string percentEncodePathSegment(std::string_view segment);

  // Test setting: forgets every cached answer.
  static void clearKeyCacheForTesting();

 private:
  static std::string validationUrl(const std::string& baseUrl, const std::string& apiKey);
  static ApiKeyStatus lookup(const std::string& baseUrl, const std::string& apiKey);
  static void store(const std::string& baseUrl, const std::string& apiKey,
                    const ApiKeyStatus& status);
  static std::string send(const std::string& baseUrl, const std::string& apiKey,
                          std::shared_ptr<const RequestCancellation> cancellation,
                          APIRequest::RetryNotice retryNotice);

  static std::mutex _urlMutex;  // guards _baseUrl and _proxyUrl
  static std::string _baseUrl;
  static std::string _proxyUrl;
  static std::mutex _keyMapMutex;  // guards _keyMap
  // (base URL, key) -> status: a changed base URL never answers from another service's entry.
  static std::map<std::pair<std::string, std::string>, ApiKeyStatus> _keyMap;
};

}  // namespace Halvoric::Qrv
