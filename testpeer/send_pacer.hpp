#pragma once

// Paces what the transfer server sends on a data channel to the bandwidth a client asked for
// with "setbwlimits <bytes per second>::" on its control channel, as a server throttles a
// download. Pure: the caller passes the time in and does the waiting.
//
// The pacer keeps the time at which the bytes handed out so far have been "paid for" at the
// rate. Sending may go on while that time is not in the future; a sender that woke late may
// catch up for at most kCatchUp, and an idle sender gains no more credit than that, so the rate
// holds over any stretch longer than kCatchUp.
//
// Threads: one thread uses a pacer at a time.

#include <chrono>
#include <cstdint>

namespace ferrybox::testpeer {

class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Credit a late or idle sender may use.
  static constexpr Clock::duration kCatchUp = std::chrono::milliseconds(20);

  // Sets the rate in bytes per second; 0 or less means unlimited. A changed rate starts
  // afresh at `now` (what was sent before is not paid again at the new rate).
  void setRate(int64_t bytesPerSecond, Clock::time_point now);
  [[nodiscard]] int64_t rate() const { return rate_; }
  // How long the sender must wait from `now` before it sends more (zero: send now).
  [[nodiscard]] Clock::duration wait(Clock::time_point now) const;
  // Counts `bytes` handed out at `now`.
  void sent(uint64_t bytes, Clock::time_point now);

 private:
  int64_t rate_ = 0;
  Clock::time_point paidUntil_{};
};

}  // namespace ferrybox::testpeer
