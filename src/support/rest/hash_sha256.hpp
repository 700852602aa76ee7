#pragma once

#include <string>
#include <string_view>

#include "support/rest/signer.hpp"

namespace rest {

// HMAC-SHA-256 (RFC 2104 over SHA-256), the "HS256" token algorithm. Stateless; one object may
// be used from several threads at once.
class hash_sha256 : public signer {
 public:
  // "HS256".
  std::string get_algorithm_name() const override;

  // The 32 raw bytes of HMAC-SHA-256 of `data` keyed with the bytes of `key` (any length,
  // empty included). Throws std::runtime_error("Error signing string") when the crypto library
  // fails.
  std::string sign(std::string_view data, std::string_view key) const override;
};

}  // namespace rest
