// The model of one direction of an emulated wide-area link, free of I/O: given a packet's size and
// its arrival time it decides whether the packet is lost, dropped at the queue, or when it (and
// perhaps a duplicate) reaches the far end. Order of stages: random loss, drop-tail queue in front
// of a serialiser at the link rate, one-way delay, optional reordering delay, optional duplicate.
// Counts everything it decides. One instance per direction; not thread-safe.
#pragma once

#include <cstdint>

#include "serialiser.hpp"
#include "splitmix64.hpp"

namespace linkem {

// How a direction of the link behaves. Probabilities are in [0, 1].
struct LinkSettings {
  std::uint64_t rate_bps = 100'000'000;
  std::uint64_t delay_us = 0;         // one-way propagation delay
  std::uint64_t queue_bytes = 65536;  // drop-tail limit of the queue in front of the serialiser
  double loss = 0.0;                  // random loss, drawn before the queue
  double reorder = 0.0;               // share of packets held back by reorder_delay_us
  std::uint64_t reorder_delay_us = 0;
  double duplicate = 0.0;  // share of packets delivered twice
  std::uint64_t seed = 1;  // seed of this direction's random stream
};

// What happened to the packets offered so far.
struct LinkCounters {
  std::uint64_t packets_in = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t dropped_random = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t delivered = 0;  // reported by the caller through count_delivered()
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t max_queue_bytes = 0;
};

// The fate of one offered packet.
struct Admission {
  enum class Outcome { kLost, kQueueFull, kForwarded };
  Outcome outcome = Outcome::kLost;
  std::uint64_t arrival_us = 0;            // when it reaches the far end (kForwarded only)
  bool duplicate = false;                  // deliver a second copy ...
  std::uint64_t duplicate_arrival_us = 0;  // ... at this time
};

class LinkModel {
 public:
  // Gap between a packet and its duplicate.
  static constexpr std::uint64_t kDuplicateGapUs = 5;

  // settings.rate_bps > 0.
  explicit LinkModel(const LinkSettings& settings);

  // Decides the fate of a packet of `bytes` offered at now_us; now_us must not go backwards.
  Admission offer(std::uint64_t now_us, std::uint32_t bytes);

  // The caller handed `copies` packets to the far end.
  void count_delivered(std::uint64_t copies) { counters_.delivered += copies; }

  [[nodiscard]] const LinkCounters& counters() const { return counters_; }
  [[nodiscard]] const LinkSettings& settings() const { return settings_; }

 private:
  LinkSettings settings_;
  SplitMix64 random_;
  Serialiser serialiser_;
  LinkCounters counters_;
};

}  // namespace linkem
