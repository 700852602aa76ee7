#pragma once

#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/rest/signer.hpp"

namespace rest {

// A signed JSON Web Token in compact form: three base64url sections joined by ".".
//
// The header is {"alg":<signer's algorithm>,"typ":"JWT"}; the claims hold "iat" (issue time)
// and "exp" (expiry) as unsigned whole seconds since the epoch plus the string claims added by
// the caller. Each section is written as compact_json (one line, members in byte order of their
// names, then "\n" -- the newline is part of the encoded and signed bytes) and encoded with
// base64_url_encoder. The signature is the signer's raw output over
// "<encoded header>.<encoded claims>", encoded the same way.
//
// Not thread-safe; use one object per token.
class jwt {
 public:
  // Claims "iat" = `now` in whole seconds (rounded down) and "exp" = that + `expiry`.
  // Throws std::invalid_argument when `expiry` is negative or `now` lies before the epoch
  // (neither can be written as an unsigned time).
  explicit jwt(std::chrono::seconds expiry, std::chrono::system_clock::time_point now);

  // As above, issued at the current system time.
  explicit jwt(std::chrono::seconds expiry);

  // Adds the string claim `name` = `value`, replacing an earlier claim of that name.
  // Throws std::invalid_argument for "iat" and "exp", which come from the clock.
  void add_claim(const std::string& name, const std::string& value);

  // Builds and returns the token signed by `algorithm` with the bytes of `secret`; it is also
  // kept for to_string(). Throws std::invalid_argument for a null signer and passes on the
  // signer's std::runtime_error.
  std::string sign(const std::shared_ptr<signer>& algorithm, std::string_view secret);

  // The token made by the last successful sign(), or "" before the first. The token carries
  // credentials: never log it.
  const std::string& to_string() const { return _token; }

 private:
  Json::Value _claims;
  std::string _token;
};

}  // namespace rest
