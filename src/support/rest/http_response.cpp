/*
 * Builds responses either from a failure text, keeping the default status -1 and close flag, or
 * from a parser that reached complete.
 */
#include "support/rest/http_response.hpp"

namespace rest {

std::shared_ptr<http_response> http_response::failure(std::string text) {
  auto response = std::make_shared<http_response>();
  response->_message = std::move(text);
  return response;
}

std::shared_ptr<http_response> http_response::from_parser(http_response_parser& parser) {
  auto response = std::make_shared<http_response>();
  response->_status = parser.status();
  response->_version = parser.version();
  response->_message = parser.message();
  response->_headers = parser.headers();
  response->_close = parser.close_connection();
  response->_body = parser.take_body();
  return response;
}

std::size_t http_response::extract_content(std::ostream& out) const {
  // The body stays in the response, so every call writes the same bytes.
  out.write(_body.data(), static_cast<std::streamsize>(_body.size()));
  return _body.size();
}

}  // namespace rest
