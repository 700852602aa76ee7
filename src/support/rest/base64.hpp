#pragma once

#include <string>
#include <string_view>

namespace rest {

// Standard Base64 (RFC 4648 section 4) with '=' padding and no line breaks.
struct base64 {
  static std::string encode(std::string_view bytes);
};

// The encoding of token sections: standard Base64 without line breaks, cut at the first '=',
// with '+' replaced by '-' and '/' by '_' -- that is, unpadded base64url (RFC 4648 section 5).
struct base64_url_encoder {
  static std::string encode(std::string_view bytes);
};

}  // namespace rest
