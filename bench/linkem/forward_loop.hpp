// The forwarding loop: reads packets from the directions it owns, runs them through their models
// and writes each to the far device when it is due. Waits in ppoll with a microsecond deadline
// (the calling thread's timer slack should be 1 ns). On the virtual machines we run on, a ppoll
// wake-up comes 25-60 us late (median) and 200 us or more late at the 99th percentile, so
// deliveries due within spin_us are waited for by polling the devices in a loop instead; while
// spinning, arriving packets are also stamped the moment they are readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "direction.hpp"
#include "stats_board.hpp"

namespace linkem {

// Real-time priority of a forwarding loop with settings.realtime: low, above every normal task.
inline constexpr int kRealtimePriority = 10;

struct LoopSettings {
  std::uint64_t spin_us = 0;  // deadlines this close are spun for, not slept for (--spin-us)
  bool realtime = false;      // run the loop under SCHED_FIFO at kRealtimePriority
  std::uint64_t max_wait_us = 20'000;  // longest sleep, so `stop` is seen promptly
  std::uint64_t publish_every_us = 20'000;
};

// One member of the directions this loop owns and its index on the stats board.
struct OwnedDirection {
  Direction* direction;
  std::size_t board_index;
};

// Runs until `stop` becomes true, then publishes the final counters. With settings.realtime the
// calling thread switches to SCHED_FIFO first (a warning on stderr if that is not permitted).
void run_forward_loop(const std::vector<OwnedDirection>& owned, StatsBoard& board,
                      const std::atomic<bool>& stop, const LoopSettings& settings);

}  // namespace linkem
