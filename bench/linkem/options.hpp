// linkem's command line: long options only, every value checked. Parsing is pure (no I/O) so a
// bad option yields a message the caller prints before exiting with status 2.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "link_model.hpp"

namespace linkem {

// Default of --spin-us (see forward_loop.hpp).
inline constexpr std::uint64_t kDefaultSpinUs = 300;

struct Options {
  std::string tun_a;       // device name on the client side
  std::string tun_b;       // device name on the server side
  LinkSettings link;       // both directions; each direction derives its own seed from link.seed
  std::string stats_path;  // empty: no stats file
  int threads = 1;         // 1: one loop for both directions; 2: one thread per direction
  std::uint64_t spin_us = kDefaultSpinUs;  // deliveries this close are spun for, not slept for
  bool realtime = false;                   // forward under SCHED_FIFO (only with threads == 1)
};

// The usage text.
std::string usage();

// Parses argv[1..]; returns the options or a one-line error message.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args);

// The default queue: the bandwidth-delay product of the round trip, at least 64 KiB.
std::uint64_t default_queue_bytes(std::uint64_t rate_bps, std::uint64_t one_way_delay_us);

}  // namespace linkem
