// A small, fast, seedable pseudo-random generator (splitmix64) for the link emulator's loss,
// reordering and duplication draws. Same seed, same sequence, on every machine.
#pragma once

#include <cstdint>

namespace linkem {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  // Next 64 pseudo-random bits.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // True with probability p (0 <= p <= 1); p == 0 never draws true, p == 1 always does.
  bool chance(double p) {
    constexpr double kTwoTo53 = 9007199254740992.0;
    return static_cast<double>(next() >> 11) / kTwoTo53 < p;
  }

 private:
  std::uint64_t state_;
};

}  // namespace linkem
