#pragma once

#include <string>
#include <string_view>

namespace rest {

// A message authentication algorithm for signed tokens.
class signer {
 public:
  virtual ~signer() = default;

  // The algorithm's name as a token header's "alg" member gives it (e.g. "HS256").
  virtual std::string get_algorithm_name() const = 0;

  // The raw (binary, unencoded) signature of `data` under `key`. Both are taken as bytes.
  // Throws std::runtime_error when the signature cannot be made.
  virtual std::string sign(std::string_view data, std::string_view key) const = 0;
};

}  // namespace rest
