/*
 * Implements the pacer's arithmetic: setRate resets the paid-until time, sent pushes it forward by
 * each batch's cost, and wait reports the gap to it.
 */
#include "send_pacer.hpp"

#include <algorithm>

namespace ferrybox::testpeer {

void SendPacer::setRate(int64_t bytesPerSecond, Clock::time_point now) {
  const int64_t rate = std::max<int64_t>(bytesPerSecond, 0);
  if (rate == rate_)
    return;
  rate_ = rate;
  paidUntil_ = now;
}

SendPacer::Clock::duration SendPacer::wait(Clock::time_point now) const {
  if (rate_ <= 0 || paidUntil_ <= now)
    return Clock::duration::zero();
  return paidUntil_ - now;
}

void SendPacer::sent(uint64_t bytes, Clock::time_point now) {
  if (rate_ <= 0)
    return;
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
  // Clamping to now - kCatchUp caps idle credit: at 1,000,000 bytes/s, 10,000 bytes cost 10 ms, so
  // after a long idle paidUntil_ becomes now - 10 ms and wait still returns zero.
  paidUntil_ = std::max(paidUntil_, now - kCatchUp) + cost;
}

}  // namespace ferrybox::testpeer
