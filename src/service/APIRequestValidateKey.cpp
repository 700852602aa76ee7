/*
 * Runs the key check as a GET with retries and returns the body of a 200 answer. Otherwise it
 * builds an exception from the answer. A JSON object body gives the service's own result code and
 * text; any other answer gives a fixed code followed by the status message.
 */
#include "service/APIRequestValidateKey.hpp"

#include <json/json.h>

#include "service/ApiKeyResponseParser.hpp"
#include "service/ApiKeyValidationException.hpp"

namespace Halvoric::Qrv {

namespace {

// A member as text: strings and other scalars converted, absent or structured values as "".
std::string scalarText(const Json::Value& object, const std::string& name) {
  // On a const object a missing member reads as null, so it falls into the empty-string case.
  const Json::Value& value = object[name];
  if (value.isNull() || value.isArray() || value.isObject()) {
    return {};
  }
  return value.asString();
}

}  // namespace

std::string APIRequestValidateKey::validateApiKey(const std::string& url) {
  _url = url;
  const HttpResponse response = performHttpRequestWithRetry();
  if (response.getStatusCode() == HttpResponse::HTTP_STATUS_OK) {
    return response.getBody();
  }
  generateException(response);
  // generateException always throws; an override that returned would land here.
  throw ApiKeyValidationException(ApiKeyValidationException::UNEXPECTED_ERROR_CODE,
                                  ApiKeyValidationException::UNEXPECTED_ERROR_MSG);
}

void APIRequestValidateKey::generateException(const HttpResponse& response) {
  std::string code = ApiKeyValidationException::UNEXPECTED_ERROR_CODE;
  std::string message = ApiKeyValidationException::UNEXPECTED_ERROR_MSG;
  // An empty body skips parsing and keeps the unexpected-error code. A body that fails to parse,
  // or parses to something other than an object, switches to the parsing-error code.
  if (!response.getBody().empty()) {
    Json::Value answer;
    if (ApiKeyResponseParser::parseJsonText(response.getBody(), answer) && answer.isObject()) {
      throw InvalidApiKeyException(redact(scalarText(answer, RESULT_CODE_KEY)),
                                   redact(scalarText(answer, RESULT_KEY)));
    }
    code = ApiKeyValidationException::RESPONSE_PARSING_ERROR_CODE;
    message = ApiKeyValidationException::RESPONSE_PARSING_ERROR_MSG;
  }
  throw ApiKeyValidationException(code, message + " " + redact(response.getMessage()));
}

}  // namespace Halvoric::Qrv
