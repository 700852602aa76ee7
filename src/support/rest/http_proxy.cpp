#include "support/rest/http_proxy.hpp"

#include <stdexcept>

namespace rest {

http_proxy http_proxy::from_spec(const std::string& spec) {
  if (spec.find("://") != std::string::npos) {
    return http_proxy(uri_builder(spec));
  }
  const auto colon = spec.rfind(':');
  if (colon == std::string::npos || colon + 1 == spec.size()) {
    throw std::invalid_argument("invalid proxy: " + spec);
  }
  // A leading colon, as in ":8080", leaves the host empty.
  if (colon == 0) {
    throw std::invalid_argument("no host specified");
  }
  return http_proxy(uri_builder("http://" + spec));
}

}  // namespace rest
