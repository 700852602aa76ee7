// Where forwarding threads publish their counters and the stats writer picks them up: a mutex
// around a copy, so the per-packet path touches only its own thread's counters and publishes
// them a few times per stats interval.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "direction.hpp"
#include "link_model.hpp"

namespace linkem {

struct DirectionStats {
  std::string name;
  LinkCounters link;
  IoCounters io;
};

class StatsBoard {
 public:
  explicit StatsBoard(std::vector<std::string> direction_names);

  // Called by the forwarding thread that owns `direction`; index is its place in the board.
  void publish(std::size_t index, const Direction& direction);

  [[nodiscard]] std::vector<DirectionStats> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DirectionStats> stats_;
};

// The board and the link settings as one JSON object (one line).
std::string stats_json(const std::vector<DirectionStats>& stats, const LinkSettings& settings);

// Writes `text` to path atomically (a temporary file beside it, then rename). Returns false and
// leaves any earlier file in place if the write fails.
bool write_file_atomically(const std::string& path, const std::string& text);

}  // namespace linkem
