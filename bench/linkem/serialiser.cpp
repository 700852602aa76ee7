// See serialiser.hpp.
#include "serialiser.hpp"

namespace linkem {

namespace {
constexpr unsigned __int128 kBitMicros = 8'000'000;  // bits per byte times microseconds per second
}

// Ceiling division: 1500 bytes at 7'000'000 bit/s is 12'000'000'000 / 7'000'000 = 1714.29 us,
// returned as 1715.
std::uint64_t Serialiser::wire_time_us(std::uint64_t bytes) const {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * kBitMicros;
  return static_cast<std::uint64_t>((scaled + rate_bps_ - 1) / rate_bps_);
}

std::uint64_t Serialiser::backlog_bytes(std::uint64_t now_us) const {
  // Past the last departure the link is idle; otherwise the bytes sent since busy_start_us_ are
  // rounded down and subtracted.
  if (now_us >= last_departure_us_) {
    return 0;
  }
  const unsigned __int128 elapsed = now_us - busy_start_us_;
  const auto sent = static_cast<std::uint64_t>(elapsed * rate_bps_ / kBitMicros);
  return sent >= busy_bytes_ ? 0 : busy_bytes_ - sent;
}

std::uint64_t Serialiser::send(std::uint64_t now_us, std::uint32_t bytes) {
  if (now_us >= last_departure_us_) {
    busy_start_us_ = now_us;
    busy_bytes_ = 0;
  }
  busy_bytes_ += bytes;
  // Recomputed from the busy period's start and its total bytes, so rounding happens once instead
  // of adding up packet by packet.
  last_departure_us_ = busy_start_us_ + wire_time_us(busy_bytes_);
  return last_departure_us_;
}

}  // namespace linkem
