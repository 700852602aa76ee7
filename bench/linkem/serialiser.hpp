// The link's serialiser: turns packet arrivals into departure times at a fixed bit rate, the way a
// real line card does. Times are microseconds on any monotonic clock. Departures are computed from
// the start of the current busy period and the bytes sent in it, so no rounding error builds up
// however long the link stays busy.
#pragma once

#include <cstdint>

namespace linkem {

class Serialiser {
 public:
  // rate_bps > 0.
  explicit Serialiser(std::uint64_t rate_bps) : rate_bps_(rate_bps) {}

  // Bytes accepted but not yet fully on the wire at time now_us (the packet being sent counts
  // whole until its last bit leaves). now_us must not go backwards between calls.
  [[nodiscard]] std::uint64_t backlog_bytes(std::uint64_t now_us) const;

  // Serialises a packet of `bytes` arriving at now_us; returns the time its last bit leaves:
  // max(now, previous departure) + bytes * 8 / rate, rounded up to whole microseconds.
  std::uint64_t send(std::uint64_t now_us, std::uint32_t bytes);

 private:
  // Microseconds needed to send `bytes` at the link rate, rounded up.
  [[nodiscard]] std::uint64_t wire_time_us(std::uint64_t bytes) const;

  std::uint64_t rate_bps_;
  std::uint64_t busy_start_us_ = 0;  // when the current busy period began
  std::uint64_t busy_bytes_ = 0;     // bytes accepted in the current busy period
  std::uint64_t last_departure_us_ = 0;
};

}  // namespace linkem
