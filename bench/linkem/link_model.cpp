// See link_model.hpp.
#include "link_model.hpp"

#include <algorithm>

namespace linkem {

LinkModel::LinkModel(const LinkSettings& settings)
    : settings_(settings), random_(settings.seed), serialiser_(settings.rate_bps) {}

Admission LinkModel::offer(std::uint64_t now_us, std::uint32_t bytes) {
  Admission result;
  ++counters_.packets_in;
  counters_.bytes_in += bytes;
  // Lost packets are counted in packets_in and bytes_in but never take queue space.
  if (random_.chance(settings_.loss)) {
    ++counters_.dropped_random;
    result.outcome = Admission::Outcome::kLost;
    return result;
  }
  const std::uint64_t backlog = serialiser_.backlog_bytes(now_us);
  // Drop-tail example: a 60,000-byte backlog plus a 6,000-byte packet exceeds 65,536, so the
  // packet is dropped.
  if (backlog + bytes > settings_.queue_bytes) {
    ++counters_.dropped_queue;
    result.outcome = Admission::Outcome::kQueueFull;
    return result;
  }
  counters_.max_queue_bytes = std::max(counters_.max_queue_bytes, backlog + bytes);
  result.outcome = Admission::Outcome::kForwarded;
  // Arrival is the time serialiser_.send returns plus the one-way delay. Reordering and
  // duplication only push it later.
  result.arrival_us = serialiser_.send(now_us, bytes) + settings_.delay_us;
  // The three draws happen in a fixed order, so one seed and one packet sequence always give the
  // same fates.
  if (random_.chance(settings_.reorder)) {
    ++counters_.reordered;
    result.arrival_us += settings_.reorder_delay_us;
  }
  if (random_.chance(settings_.duplicate)) {
    ++counters_.duplicated;
    result.duplicate = true;
    result.duplicate_arrival_us = result.arrival_us + kDuplicateGapUs;
  }
  return result;
}

}  // namespace linkem
