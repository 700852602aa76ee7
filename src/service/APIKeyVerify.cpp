#include "service/APIKeyVerify.hpp"

#include <json/json.h>

#include "service/APIRequestFactory.hpp"
#include "service/ApiKeyResponseParser.hpp"
#include "service/ApiKeyValidationException.hpp"

namespace Halvoric::Qrv {

std::mutex APIKeyVerify::_urlMutex;
std::string APIKeyVerify::_baseUrl;
std::string APIKeyVerify::_proxyUrl;
std::mutex APIKeyVerify::_keyMapMutex;
std::map<std::pair<std::string, std::string>, ApiKeyStatus> APIKeyVerify::_keyMap;

std::shared_ptr<APIRequestValidateKey> APIKeyVerify::getRequest() {
  return APIRequestFactory::getValidateKeyRequest();
}

void APIKeyVerify::setBaseUrl(const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(_urlMutex);
  _baseUrl = baseUrl;
}

std::string APIKeyVerify::getBaseUrl() {
  std::lock_guard<std::mutex> lock(_urlMutex);
  return _baseUrl;
}

void APIKeyVerify::setProxyUrl(const std::string& proxyUrl) {
  std::lock_guard<std::mutex> lock(_urlMutex);
  _proxyUrl = proxyUrl;
}

std::string APIKeyVerify::getProxyUrl() {
  std::lock_guard<std::mutex> lock(_urlMutex);
  return _proxyUrl;
}

std::string APIKeyVerify::verify(const std::string& apiKey,
                                 std::shared_ptr<const RequestCancellation> cancellation,
                                 APIRequest::RetryNotice retryNotice) {
  if (apiKey.empty()) {
    throw ApiKeyValidationException(ApiKeyValidationException::NO_API_KEY_ERROR_CODE,
                                    ApiKeyValidationException::NO_API_KEY_ERROR_MSG);
  }
  // One base URL for the whole call: the lookup, the request and the cache entry agree.
  const std::string baseUrl = getBaseUrl();
  const ApiKeyStatus cached = lookup(baseUrl, apiKey);
  if (cached._keyStatus == KeyStatus::VALID) {
    return cached._keyMetadata;
  }
  const std::string answer = send(baseUrl, apiKey, std::move(cancellation), std::move(retryNotice));
  validateBody(answer);
  store(baseUrl, apiKey, ApiKeyStatus{KeyStatus::VALID, answer});
  return answer;
}

ApiKeyStatus APIKeyVerify::getKeyStatus(const std::string& apiKey) {
  return lookup(getBaseUrl(), apiKey);
}

void APIKeyVerify::addKey(const std::string& apiKey, const ApiKeyStatus& status) {
  store(getBaseUrl(), apiKey, status);
}

std::string APIKeyVerify::sendKeyVerify(const std::string& apiKey,
                                        std::shared_ptr<const RequestCancellation> cancellation,
                                        APIRequest::RetryNotice retryNotice) {
  return send(getBaseUrl(), apiKey, std::move(cancellation), std::move(retryNotice));
}

std::string APIKeyVerify::generateURLForKeyValidation(const std::string& apiKey) {
  return validationUrl(getBaseUrl(), apiKey);
}

void APIKeyVerify::validateBody(const std::string& answer) {
  Json::Value value;
  if (!ApiKeyResponseParser::parseJsonText(answer, value) || !value.isObject()) {
    throw ApiKeyValidationException(ApiKeyValidationException::RESPONSE_PARSING_ERROR_CODE,
                                    ApiKeyValidationException::RESPONSE_PARSING_ERROR_MSG);
  }
}

std::string APIKeyVerify::percentEncodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dotsOnly =
      !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size() * 3);
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                            byte == '~' || (byte == '.' && !dotsOnly);
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

void APIKeyVerify::clearKeyCacheForTesting() {
  std::lock_guard<std::mutex> lock(_keyMapMutex);
  _keyMap.clear();
}

std::string APIKeyVerify::validationUrl(const std::string& baseUrl, const std::string& apiKey) {
  return baseUrl + "/apiKey/" + percentEncodePathSegment(apiKey) + "/validate";
}

ApiKeyStatus APIKeyVerify::lookup(const std::string& baseUrl, const std::string& apiKey) {
  std::lock_guard<std::mutex> lock(_keyMapMutex);
  const auto it = _keyMap.find({baseUrl, apiKey});
  return it == _keyMap.end() ? ApiKeyStatus{} : it->second;
}

void APIKeyVerify::store(const std::string& baseUrl, const std::string& apiKey,
                         const ApiKeyStatus& status) {
  std::lock_guard<std::mutex> lock(_keyMapMutex);
  _keyMap.emplace(std::make_pair(baseUrl, apiKey), status);
}

std::string APIKeyVerify::send(const std::string& baseUrl, const std::string& apiKey,
                               std::shared_ptr<const RequestCancellation> cancellation,
                               APIRequest::RetryNotice retryNotice) {
  std::shared_ptr<APIRequestValidateKey> request = getRequest();
  request->addSecret(apiKey);
  request->addSecret(percentEncodePathSegment(apiKey));
  request->setCancellation(std::move(cancellation));
  request->setRetryNotice(std::move(retryNotice));
  return request->validateApiKey(validationUrl(baseUrl, apiKey));
}

}  // namespace Halvoric::Qrv
