#include "support/rest/base64.hpp"

// The engine's Base64 module. Named by its path: this folder has a base64.hpp of its own.
#include "util/base64.hpp"

namespace rest {

std::string base64::encode(std::string_view bytes) {
  return b64_encode(bytes, B64_STANDARD, true);
}

std::string base64_url_encoder::encode(std::string_view bytes) {
  return b64_encode(bytes, B64_URL, false);
}

}  // namespace rest
