// Small helpers of the transfer run: the exponential wait before a transfer restart.
#ifndef FERRYBOX_LIBRARY_DUROUTIL_HPP
#define FERRYBOX_LIBRARY_DUROUTIL_HPP

#include <cstdint>

namespace Halvoric::Qrv {

// Stateless; any thread.
class DuroUtil {
 public:
  DuroUtil() = delete;

  // coeff x 2^retryCount milliseconds. Computed in floating point and converted to an unsigned
  // 64-bit count; a result that does not fit is UINT64_MAX (never undefined behaviour). A
  // negative retryCount counts as 0.
  static std::uint64_t getWaitTimeExponentialMillisecondsAWS(int retryCount,
                                                             std::uint64_t coeff) noexcept;

  // max(minimumDelayMilliseconds, retryCount x 1000 + getWaitTimeExponentialMillisecondsAWS(
  // retryCount, 1000)), saturating at UINT64_MAX. A negative retryCount counts as 0. With the
  // minimum 10000 the waits for 1, 2, 3, 4, 5 are 10000, 10000, 11000, 20000, 37000.
  static std::uint64_t getWaitTimeExponentialMilliseconds(
      int retryCount, std::uint64_t minimumDelayMilliseconds) noexcept;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_DUROUTIL_HPP
