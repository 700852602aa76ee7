#pragma once
// Failures of API key validation. ApiKeyValidationException carries a code and a message (the
// message is what() returns); InvalidApiKeyException is the kind raised when the service itself
// refused the key and said why (its resultCode and result). Neither text ever holds the API key
// (the requests replace it by "********" before building one). Plain values; any thread.
#include <exception>
#include <memory>
#include <string>

namespace Halvoric::Qrv {

class ApiKeyValidationException : public std::exception {
 public:
  static inline const std::string RESPONSE_KEY_NOT_FOUND_ERROR_CODE = "api.key.not.found";
  static inline const std::string RESPONSE_PARSING_ERROR_CODE = "api.key.invalid.json.response";
  static inline const std::string RESPONSE_PARSING_ERROR_MSG =
      "Invalid response received for ApiKey validation";
  static inline const std::string UNEXPECTED_ERROR_CODE = "api.key.unexpected.error";
  static inline const std::string UNEXPECTED_ERROR_MSG =
      "An unexpected error occurred while validating the ApiKey";
  static inline const std::string NO_API_KEY_ERROR_CODE = "api.key.not.specified";
  static inline const std::string NO_API_KEY_ERROR_MSG = "An API key was not specified";
  static inline const std::string HTTP_ERROR_CODE = "api.key.http.error";
  static inline const std::string HTTP_ERROR_MSG = "HTTP error";
  static inline const std::string SSL_ERROR_CODE = "api.key.ssl.error";
  static inline const std::string SSL_ERROR_MSG = "SSL error";

  ApiKeyValidationException(std::string errorCode, std::string errorMsg)
      : _errorCode(std::move(errorCode)), _errorMsg(std::move(errorMsg)) {}
  ~ApiKeyValidationException() override = default;
  ApiKeyValidationException(const ApiKeyValidationException&) = default;
  ApiKeyValidationException& operator=(const ApiKeyValidationException&) = default;

  // The message.
  [[nodiscard]] const char* what() const noexcept override { return _errorMsg.c_str(); }
  [[nodiscard]] const std::string& getErrorCode() const noexcept { return _errorCode; }
  [[nodiscard]] const std::string& getErrorMsg() const noexcept { return _errorMsg; }
  // A copy of the same dynamic type (to carry the failure to another thread).
  [[nodiscard]] virtual std::unique_ptr<ApiKeyValidationException> clone() const {
    return std::make_unique<ApiKeyValidationException>(*this);
  }

 private:
  std::string _errorCode;
  std::string _errorMsg;
};

// The service refused the key: code and message are its "resultCode" and "result".
class InvalidApiKeyException : public ApiKeyValidationException {
 public:
  using ApiKeyValidationException::ApiKeyValidationException;
  [[nodiscard]] std::unique_ptr<ApiKeyValidationException> clone() const override {
    return std::make_unique<InvalidApiKeyException>(*this);
  }
};

}  // namespace Halvoric::Qrv
