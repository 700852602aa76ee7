#pragma once

// The answer to one REST request. The body is always read into memory before the connection
// closes, so a response stays readable for as long as it lives. A response made for a failure
// has status -1, close_connection() set and the failure text as its message. A plain value:
// one thread at a time per object.

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "support/rest/http_response_parser.hpp"

namespace rest {

class http_response {
 public:
  http_response() = default;

  // A failure response with `text` as its message.
  [[nodiscard]] static std::shared_ptr<http_response> failure(std::string text);
  // The response a complete parser holds (status, version, status text, headers, body, close).
  [[nodiscard]] static std::shared_ptr<http_response> from_parser(http_response_parser& parser);

  [[nodiscard]] int get_status() const noexcept { return _status; }
  [[nodiscard]] const std::string& get_version() const noexcept { return _version; }
  // The status text of a response from the server, or the failure text of a failure response.
  [[nodiscard]] const std::string& get_message() const noexcept { return _message; }
  // Lower-cased names; values as received without surrounding white space.
  [[nodiscard]] const std::map<std::string, std::string>& get_headers() const noexcept {
    return _headers;
  }
  [[nodiscard]] bool close_connection() const noexcept { return _close; }

  // Writes the body to `out`; returns the number of bytes written. May be called repeatedly.
  std::size_t extract_content(std::ostream& out) const;
  [[nodiscard]] const std::string& body() const noexcept { return _body; }

 private:
  int _status = -1;
  std::string _version;
  std::string _message;
  std::map<std::string, std::string> _headers;
  std::string _body;
  bool _close = true;
};

}  // namespace rest
