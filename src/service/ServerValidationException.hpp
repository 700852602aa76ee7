#pragma once
// Raised by the transfer when one of its servers is not among the hosts the API key may use.
// A plain value; any thread.
#include <exception>
#include <string>

namespace Halvoric::Qrv {

class ServerValidationException : public std::exception {
 public:
  explicit ServerValidationException(std::string errorMsg) : _errorMsg(std::move(errorMsg)) {}
  [[nodiscard]] const char* what() const noexcept override { return _errorMsg.c_str(); }

 private:
  std::string _errorMsg;
};

}  // namespace Halvoric::Qrv
