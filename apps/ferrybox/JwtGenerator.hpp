#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace Halvoric::Qrv {

// How long a storage configuration token stays valid: six days.
inline constexpr std::chrono::seconds JWT_EXPIRY{518400};

// Makes the HS256 token that vouches for a storage configuration (its "signature" member).
//
// The token's header is {"alg":"HS256","typ":"JWT"}, its claims {"aud":AUDIENCE,"cfg":<config
// id>,"exp":<iat + expiry>,"iat":<now>,"iss":<API key>}; each section is compact one-line JSON
// followed by "\n", in unpadded base64url, and the signature is HMAC-SHA-256 over
// "<header>.<claims>" keyed with the secret's bytes (see rest::jwt).
//
// The token carries the API key and is a credential: never log it. Holds only its clock;
// createToken may be called from any thread if the clock may.
class JwtGenerator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr const char* ISSUER_CLAIM = "iss";
  static constexpr const char* CONFIG_ID_CLAIM = "cfg";
  static constexpr const char* AUDIENCE_CLAIM = "aud";
  static constexpr const char* AUDIENCE = "halvoric_zephyl_console";

  // Tokens are issued at the current system time.
  JwtGenerator();

  // Tokens are issued at the time `clock` returns (tests pin it). Throws std::invalid_argument
  // for an empty function.
  explicit JwtGenerator(Clock clock);

  // The token issued now (whole seconds, rounded down) and expiring `expiry` later, signed with
  // `secretKey`. Throws std::invalid_argument for a negative expiry or a clock before the epoch,
  // and std::runtime_error("Error signing string") when the HMAC cannot be computed.
  std::string createToken(const std::string& apiKey, const std::string& secretKey,
                          const std::string& configId, std::chrono::seconds expiry) const;

 private:
  Clock _clock;
};

}  // namespace Halvoric::Qrv
