// See stats_board.hpp.
#include "stats_board.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace linkem {

StatsBoard::StatsBoard(std::vector<std::string> direction_names) {
  for (auto& name : direction_names) {
    // Names are moved out of the by-value vector; both counter sets start value-initialised.
    stats_.push_back(DirectionStats{std::move(name), {}, {}});
  }
}

void StatsBoard::publish(std::size_t index, const Direction& direction) {
  const std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an index beyond the names given to the constructor; the lock
  // keeps snapshot from seeing a direction half-updated.
  stats_.at(index).link = direction.counters();
  stats_.at(index).io = direction.io_counters();
}

std::vector<DirectionStats> StatsBoard::snapshot() const {
  const std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller formats it without holding the mutex.
  return stats_;
}

namespace {
void append_direction(std::ostringstream& out, const DirectionStats& d) {
  // The IO counter dropped_no_slot is written under the key dropped_no_buffer.
  out << "\"" << d.name << "\":{\"packets_in\":" << d.link.packets_in
      << ",\"bytes_in\":" << d.link.bytes_in << ",\"dropped_random\":" << d.link.dropped_random
      << ",\"dropped_queue\":" << d.link.dropped_queue << ",\"delivered\":" << d.link.delivered
      << ",\"reordered\":" << d.link.reordered << ",\"duplicated\":" << d.link.duplicated
      << ",\"max_queue_bytes\":" << d.link.max_queue_bytes
      << ",\"dropped_no_buffer\":" << d.io.dropped_no_slot
      << ",\"dropped_oversize\":" << d.io.dropped_oversize
      << ",\"write_errors\":" << d.io.write_errors << "}";
}
}  // namespace

std::string stats_json(const std::vector<DirectionStats>& stats, const LinkSettings& settings) {
  std::ostringstream out;
  out << "{\"settings\":{\"rate_bps\":" << settings.rate_bps
      << ",\"delay_us\":" << settings.delay_us << ",\"queue_bytes\":" << settings.queue_bytes
      << ",\"loss\":" << settings.loss << ",\"reorder\":" << settings.reorder
      << ",\"reorder_delay_us\":" << settings.reorder_delay_us
      << ",\"duplicate\":" << settings.duplicate << ",\"seed\":" << settings.seed << "}";
  // Each direction becomes a sibling of "settings" keyed by its name, each preceded by a comma.
  for (const auto& d : stats) {
    out << ",";
    append_direction(out, d);
  }
  out << "}\n";
  return out.str();
}

bool write_file_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << text;
    // close() flushes, so a write error that shows only when flushing is still caught by the
    // stream check.
    file.close();
    if (!file) {
      return false;
    }
  }
  // The temporary sits beside the target so the rename stays on one filesystem, where it replaces
  // the old file in one step.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace linkem
