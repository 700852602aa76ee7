/*
 * Computes restart waits. The exponential form multiplies coeff by 2^n in double precision and
 * clamps anything at 2^64 or above to UINT64_MAX. The combined form adds a linear term with
 * saturating addition and raises the result to a minimum. For example, retry 3 gives 3000 + 8000 =
 * 11000.
 */
#include "library/DuroUtil.hpp"

#include <cmath>
#include <limits>

namespace Halvoric::Qrv {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  // The comparison a > kMax - b detects overflow without performing the addition.
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

std::uint64_t DuroUtil::getWaitTimeExponentialMillisecondsAWS(int retryCount,
                                                              std::uint64_t coeff) noexcept {
  const int n = retryCount < 0 ? 0 : retryCount;
  const double value = static_cast<double>(coeff) * std::ldexp(1.0, n);
  // 2^64 as a double: every double below it converts exactly enough to fit.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(value < kLimit)) {
    return kMax;
  }
  return static_cast<std::uint64_t>(value);
}

std::uint64_t DuroUtil::getWaitTimeExponentialMilliseconds(
    int retryCount, std::uint64_t minimumDelayMilliseconds) noexcept {
  const int n = retryCount < 0 ? 0 : retryCount;
  const std::uint64_t linear = static_cast<std::uint64_t>(n) * 1000U;
  const std::uint64_t wait = saturatingAdd(linear, getWaitTimeExponentialMillisecondsAWS(n, 1000));
  return wait > minimumDelayMilliseconds ? wait : minimumDelayMilliseconds;
}

}  // namespace Halvoric::Qrv
