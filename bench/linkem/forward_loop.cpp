// See forward_loop.hpp.
#include "forward_loop.hpp"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace linkem {

namespace {

// Only the first two owned directions are polled and driven; run_forward_loop ignores any more.
constexpr std::size_t kMaxOwned = 2;

void publish_all(const std::vector<OwnedDirection>& owned, StatsBoard& board) {
  for (const auto& o : owned) {
    board.publish(o.board_index, *o.direction);
  }
}

// Sleeps until a device is readable or until wait_us have passed.
void wait_for_input(std::array<pollfd, kMaxOwned>& fds, std::size_t count, std::uint64_t wait_us) {
  const timespec timeout{static_cast<time_t>(wait_us / 1'000'000),
                         static_cast<long>(wait_us % 1'000'000) * 1000};
  ::ppoll(fds.data(), count, &timeout, nullptr);
}

void enter_realtime() {
  // Failure only prints a warning, and the loop continues at normal priority.
  const sched_param param{kRealtimePriority};
  if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::fprintf(stderr, "linkem: no SCHED_FIFO (%s); forwarding at normal priority\n",
                 std::strerror(errno));
  }
}

}  // namespace

void run_forward_loop(const std::vector<OwnedDirection>& owned, StatsBoard& board,
                      const std::atomic<bool>& stop, const LoopSettings& settings) {
  if (settings.realtime) {
    enter_realtime();
  }
  std::array<pollfd, kMaxOwned> fds{};
  const std::size_t count = std::min(owned.size(), kMaxOwned);
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{owned[i].direction->in_fd(), POLLIN, 0};
  }
  // Starting at the current time makes the first pass publish immediately.
  std::uint64_t next_publish = monotonic_us();
  while (!stop.load(std::memory_order_relaxed)) {
    bool more_input = false;
    std::uint64_t next_due = UINT64_MAX;
    for (std::size_t i = 0; i < count; ++i) {
      Direction& d = *owned[i].direction;
      // Delivering again after the batch sends packets whose arrival time has already passed, for
      // example with zero delay, without waiting for another pass.
      d.deliver_due(monotonic_us());
      more_input = d.read_batch() || more_input;
      d.deliver_due(monotonic_us());
      next_due = std::min(next_due, d.next_due_us());
    }
    const std::uint64_t now = monotonic_us();
    if (now >= next_publish) {
      publish_all(owned, board);
      next_publish = now + settings.publish_every_us;
    }
    // Loops straight back while input may remain or the next delivery is within spin_us. This is
    // the spinning that avoids late ppoll wake-ups.
    if (more_input || next_due <= now + settings.spin_us) {
      continue;
    }
    // Wakes spin_us before the deadline, capped at max_wait_us. Example: now 1000, due 1500, spin
    // 100 gives wake 1400, a 400 us sleep. With nothing due, it sleeps 20,000 us. The earlier
    // check guarantees next_due − spin_us > now.
    const std::uint64_t wake = std::min(next_due - settings.spin_us, now + settings.max_wait_us);
    wait_for_input(fds, count, wake - now);
  }
  // Publishes once more after stop, so the board holds the final counts.
  publish_all(owned, board);
}

}  // namespace linkem
