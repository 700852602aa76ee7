#pragma once
// The rate a running transfer shows: the bytes that moved over a sliding window of time,
// divided by the time the window covers.
//
// The caller feeds a count of moved bytes (one that only grows) with the time of a monotonic
// clock, and asks for the rate at a time of the same clock. The window reaches back to the
// newest sample at least `span` old (or to the oldest sample while the samples cover less than
// that), so:
//   - the rate is never 0 while bytes moved within the window (at least 1 byte per second);
//   - the rate never exceeds what moved in the window divided by the time it covers, and that
//     time is never taken as less than `minimumSpan`, so a burst between two close samples
//     cannot show as a spike.
//
// Pure: no clock, no I/O, no lock. The owner serialises calls.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace Halvoric::Qrv {

struct TransferRateWindowSettings {
  std::int64_t spanUs = 5'000'000;         // how far back the window reaches when it can
  std::int64_t minimumSpanUs = 1'000'000;  // the shortest time a rate is ever computed over
  std::size_t maxSamples = 256;            // bound on the kept samples (oldest dropped first)
};

class TransferRateWindow {
 public:
  explicit TransferRateWindow(TransferRateWindowSettings settings = {}) noexcept;

  // Forgets every sample.
  void reset() noexcept;
  // `movedBytes` had moved by `nowUs`. A time before the newest sample counts as the newest
  // sample's time; a count below the newest sample's (a new count) starts the window afresh.
  void add(std::int64_t nowUs, std::uint64_t movedBytes);
  // Bytes per second over the window ending at `nowUs` (a time before the newest sample counts
  // as the newest sample's time); 0 without samples or when nothing moved in the window.
  [[nodiscard]] std::uint64_t rate(std::int64_t nowUs) const noexcept;

  [[nodiscard]] std::size_t sampleCount() const noexcept { return _samples.size(); }
  [[nodiscard]] const TransferRateWindowSettings& settings() const noexcept { return _settings; }

 private:
  struct Sample {
    std::int64_t timeUs;
    std::uint64_t bytes;
  };
  TransferRateWindowSettings _settings;
  std::deque<Sample> _samples;
};

}  // namespace Halvoric::Qrv
