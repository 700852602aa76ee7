#pragma once
// The failure type of the built-in HTTPS client: every transport, TLS, framing or time-out
// failure of a request is reported as one, so that the service requests' retry loop treats
// them alike. A plain value; any thread.
#include <stdexcept>
#include <string>

namespace Halvoric::Qrv {

class HttpException : public std::logic_error {
 public:
  explicit HttpException(const std::string& message) : std::logic_error(message) {}
};

}  // namespace Halvoric::Qrv
