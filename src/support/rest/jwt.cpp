/*
 * Builds a token's claims from a clock reading and turns them into a signed compact token. The
 * constructors fix "iat" and "exp", add_claim() adds string claims, and sign() encodes header and
 * claims, has the signer sign the joined text and keeps the result for to_string().
 */
#include "support/rest/jwt.hpp"

#include <stdexcept>

#include "support/rest/base64.hpp"
#include "support/rest/compact_json.hpp"

namespace rest {
namespace {

constexpr const char* kIssuedAt = "iat";
constexpr const char* kExpires = "exp";

}  // namespace

jwt::jwt(std::chrono::seconds expiry, std::chrono::system_clock::time_point now)
    : _claims(Json::objectValue) {
  // Rounds down to whole seconds: a time of 1000.7 s gives iat 1000, and with a 60 s expiry exp
  // becomes 1060.
  const auto issued = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (expiry.count() < 0)
    throw std::invalid_argument("token expiry must not be negative");
  if (issued < 0)
    throw std::invalid_argument("token issue time lies before the epoch");
  const auto iat = static_cast<Json::UInt64>(issued);
  _claims[kIssuedAt] = iat;
  _claims[kExpires] = iat + static_cast<Json::UInt64>(expiry.count());
}

jwt::jwt(std::chrono::seconds expiry) : jwt(expiry, std::chrono::system_clock::now()) {}

void jwt::add_claim(const std::string& name, const std::string& value) {
  if (name == kIssuedAt || name == kExpires) {
    throw std::invalid_argument("claim \"" + name + "\" is set from the clock");
  }
  _claims[name] = value;
}

std::string jwt::sign(const std::shared_ptr<signer>& algorithm, std::string_view secret) {
  if (!algorithm)
    throw std::invalid_argument("no signing algorithm given");

  Json::Value header(Json::objectValue);
  header["alg"] = algorithm->get_algorithm_name();
  header["typ"] = "JWT";

  std::string token = base64_url_encoder::encode(compact_json(header));
  token += '.';
  token += base64_url_encoder::encode(compact_json(_claims));
  // The signature covers the two encoded sections and the dot between them, taken before the
  // second dot is added.
  const std::string signature = algorithm->sign(token, secret);
  token += '.';
  token += base64_url_encoder::encode(signature);

  // Stored only after the signer returned, so a throwing signer leaves the previous token in
  // place.
  _token = token;
  return token;
}

}  // namespace rest
