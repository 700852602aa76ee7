#pragma once
// A parsed URL as the service client sees it: the full text, scheme, host, port and path.
// A plain value; parsing happens once, on construction. Any thread.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Halvoric::Qrv {

// Thrown by URL parsing; carries the reason as its message.
class MalformedUrlException : public std::logic_error {
 public:
  explicit MalformedUrlException(const std::string& message) : std::logic_error(message) {}
};

class URL {
 public:
  URL() = default;
  // Parses `url`. Requires "://"; the host part runs to the next "/"; an optional ":" separates
  // a decimal port (0..65535). Without a port: 80 for http, 443 for https, 0 otherwise.
  // Throws MalformedUrlException "'://' not found in input: <url>" or
  // "invalid port number: <text>"; in both texts whatever precedes the last "@" is shown as
  // "********" (it may be "user:password").
  explicit URL(const std::string& url);

  [[nodiscard]] const std::string& getUrl() const noexcept { return _url; }
  [[nodiscard]] const std::string& getScheme() const noexcept { return _scheme; }
  [[nodiscard]] const std::string& getHost() const noexcept { return _host; }
  [[nodiscard]] std::uint16_t getPort() const noexcept { return _port; }
  [[nodiscard]] const std::string& getPath() const noexcept { return _path; }

 private:
  std::string _url;
  std::string _scheme;
  std::string _host;
  std::uint16_t _port = 0;
  std::string _path;
};

}  // namespace Halvoric::Qrv
