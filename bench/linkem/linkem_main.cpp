// linkem: a user-space wide-area link emulator between two TUN devices. Packets read from one
// device pass through a model of the link (loss, drop-tail queue, serialisation at the link rate,
// delay, reordering, duplication) and are written to the other device when they are due.
// Counters go to a JSON file every 100 ms. Ends on SIGTERM or SIGINT.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "direction.hpp"
#include "forward_loop.hpp"
#include "options.hpp"
#include "stats_board.hpp"
#include "tun_device.hpp"

namespace {

using namespace linkem;

constexpr int kExitUsage = 2;
constexpr long kStatsIntervalNs = 100'000'000;
constexpr std::uint64_t kSeedOfDirectionB = 0x5bd1e995;  // mixed into the seed of b-to-a

// Blocks the stop signals in this thread and every thread it starts, so the main thread can wait
// for them in sigtimedwait.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Writes stats every 100 ms until a stop signal arrives.
void serve_until_signal(const sigset_t& signals, const Options& options, const StatsBoard& board) {
  const timespec interval{0, kStatsIntervalNs};
  for (;;) {
    if (!options.stats_path.empty() &&
        !write_file_atomically(options.stats_path, stats_json(board.snapshot(), options.link))) {
      std::cerr << "linkem: cannot write " << options.stats_path << ": " << std::strerror(errno)
                << "\n";
    }
    const int signal = sigtimedwait(&signals, nullptr, &interval);
    if (signal == SIGINT || signal == SIGTERM) {
      return;
    }
  }
}

int run(const Options& options) {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const sigset_t signals = block_stop_signals();
  const int fd_a = open_tun(options.tun_a);
  const int fd_b = open_tun(options.tun_b);
  LinkSettings b_to_a = options.link;
  b_to_a.seed ^= kSeedOfDirectionB;
  auto forward = std::make_unique<Direction>("a_to_b", fd_a, fd_b, options.link);
  auto backward = std::make_unique<Direction>("b_to_a", fd_b, fd_a, b_to_a);
  StatsBoard board({forward->name(), backward->name()});
  std::atomic<bool> stop{false};
  LoopSettings loop;
  loop.spin_us = options.spin_us;
  loop.realtime = options.realtime;
  std::vector<std::vector<OwnedDirection>> groups;
  if (options.threads == 1) {
    groups.push_back({{forward.get(), 0}, {backward.get(), 1}});
  } else {
    groups.push_back({{forward.get(), 0}});
    groups.push_back({{backward.get(), 1}});
  }
  std::vector<std::thread> threads;
  for (const auto& group : groups) {
    threads.emplace_back([&, group] { run_forward_loop(group, board, stop, loop); });
  }
  std::cout << "linkem: forwarding between " << options.tun_a << " and " << options.tun_b << "\n"
            << std::flush;
  serve_until_signal(signals, options, board);
  stop = true;
  for (auto& t : threads) {
    t.join();
  }
  if (!options.stats_path.empty()) {
    write_file_atomically(options.stats_path, stats_json(board.snapshot(), options.link));
  }
  ::close(fd_a);
  ::close(fd_b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage();
    return 0;
  }
  auto parsed = parse_options(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "linkem: " << *error << "\n" << usage();
    return kExitUsage;
  }
  try {
    return run(std::get<Options>(parsed));
  } catch (const std::system_error& e) {
    std::cerr << "linkem: " << e.what() << "\n";
    return 1;
  }
}
