/*
 * Builds the HS256 token for a storage configuration: the stored clock gives the issue time, and
 * rest::jwt holds the claims and signs them with an HMAC keyed by the secret.
 */
#include "JwtGenerator.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "support/rest/hash_sha256.hpp"
#include "support/rest/jwt.hpp"

namespace Halvoric::Qrv {

JwtGenerator::JwtGenerator() : _clock([] { return std::chrono::system_clock::now(); }) {}

JwtGenerator::JwtGenerator(Clock clock) : _clock(std::move(clock)) {
  // An empty clock is refused here, so createToken never calls an empty std::function.
  if (!_clock)
    throw std::invalid_argument("JwtGenerator needs a clock");
}

std::string JwtGenerator::createToken(const std::string& apiKey, const std::string& secretKey,
                                      const std::string& configId,
                                      std::chrono::seconds expiry) const {
  rest::jwt token(expiry, _clock());
  token.add_claim(AUDIENCE_CLAIM, AUDIENCE);
  token.add_claim(ISSUER_CLAIM, apiKey);
  token.add_claim(CONFIG_ID_CLAIM, configId);
  return token.sign(std::make_shared<rest::hash_sha256>(), secretKey);
}

}  // namespace Halvoric::Qrv
