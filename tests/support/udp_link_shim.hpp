#pragma once
// An in-process impaired link between two UDP endpoints (A and B), each seen by its user as a
// datagram backend (udptrans::udp_io), over a virtual clock. Nothing touches a socket and
// nothing sleeps: time moves only when the test calls advance_to() or a udp_link_sim steps.
//
// Each direction has its own impairments (changeable at any time; they apply to later sends)
// and its own random source seeded from the link's seed, so a run is exactly repeatable.
// A datagram sent at time `now` goes through, in this order:
//   1. size: above 65 507 bytes, or above `mtu` while the sender has don't-fragment on, the
//      send answers UDP_IO_MSG_TOO_BIG (EMSGSIZE) and nothing is sent; with `mtuSilentDrop` the
//      oversized datagram is taken and lost on the path instead (a path MTU black hole).
//      With don't-fragment off an oversized datagram is carried (fragmented).
//   2. three draws from the direction's random source, always all three and in this order:
//      drop, duplicate, reorder (each `unit()` of link_random);
//   3. black hole: lost;  4. `dropIf` predicate: lost;  5. drop draw < dropProbability: lost;
//   6. rate limit (rateBytesPerSec > 0): a drop-tail queue of `queueLimitBytes` (0 = no limit)
//      in front of a serialiser; a datagram that does not fit is lost, otherwise it departs at
//      busy-period start + ceil(bytes of the busy period × 1e6 / rate) µs (no rounding drift);
//   7. arrival = departure + delayUs, + reorderDelayUs when the reorder draw < reorderProbability;
//   8. duplicate draw < duplicateProbability: a copy arrives duplicateGapUs after the original.
// Datagrams sent to an address that is not the other endpoint's are lost (counted).
// Arrivals at the same time are delivered in the order they were scheduled. A delivery takes a
// buffer from the receiving endpoint's receiver pool, fills it (bytes, the sender's address as
// source, the receiver's own address as packet information, the arrival time) and calls the
// receive entry; no receiver, no buffer, or a datagram over 2048 bytes: lost and counted.
//
// `wait` never blocks and never moves time: it reports a pending wake-up (UDP_WAIT_WOKEN) or
// UDP_WAIT_TIMEOUT; datagrams are delivered while the link is advanced.
//
// inject() schedules arbitrary bytes with any source address (spoofed, malformed) for one
// endpoint, bypassing every impairment.
//
// Threads: one thread drives a link (the test, or a udp_link_sim); wake() may come from any
// thread. Test code only: each scheduled datagram is a small allocation.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <span>
#include <vector>

#include "transport/udptrans_io.hpp"

namespace ferrybox::test {

// splitmix64; unit() = top 53 bits / 2^53, in [0, 1).
class link_random {
 public:
  explicit link_random(uint64_t seed) : state_(seed) {}
  uint64_t next();
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// What a drop predicate sees.
struct udp_link_packet {
  const uint8_t* data = nullptr;
  size_t len = 0;
  uint64_t index = 0;  // datagrams sent in this direction before this one
  uint64_t sendTime = 0;
  // The sequence of a connection packet (first byte below 128, at least 8 bytes), else -1.
  int64_t connectionSequence() const;
};

struct udp_link_impairments {
  double dropProbability = 0;
  std::function<bool(const udp_link_packet&)> dropIf;  // true: lose it
  uint64_t delayUs = 0;                                // one-way delay
  double reorderProbability = 0;                       // held back by reorderDelayUs
  uint64_t reorderDelayUs = 0;
  double duplicateProbability = 0;
  uint64_t duplicateGapUs = 0;
  uint64_t rateBytesPerSec = 0;  // 0: no rate limit
  size_t queueLimitBytes = 0;    // drop-tail queue in front of the rate limit; 0: unbounded
  size_t mtu = 0;                // largest datagram the path carries; 0: no limit
  bool mtuSilentDrop = false;
  bool blackHole = false;
};

struct udp_link_direction_stats {
  uint64_t sent = 0;  // datagrams taken by send (not counting refused ones)
  uint64_t delivered = 0;
  uint64_t tooBig = 0;  // refused with EMSGSIZE
  uint64_t lostMtu = 0;
  uint64_t lostBlackHole = 0;
  uint64_t lostPredicate = 0;
  uint64_t lostRandom = 0;
  uint64_t lostQueue = 0;
  uint64_t lostMisaddressed = 0;
  uint64_t lostNoReceiver = 0;  // no receive entry, or its pool was empty
  uint64_t lostTruncated = 0;   // longer than a receive buffer
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t maxQueueBytes = 0;
};

struct udp_link_settings {
  uint64_t seed = 1;
  uint32_t addressA = 0x7f000001;  // 127.0.0.1, host order
  uint16_t portA = 40001;
  uint32_t addressB = 0x7f000001;
  uint16_t portB = 40002;
  udp_link_impairments aToB;
  udp_link_impairments bToA;
};

class udp_link_shim {
 public:
  enum side : int { A = 0, B = 1 };

  explicit udp_link_shim(const udp_link_settings& settings = {});
  ~udp_link_shim();
  udp_link_shim(const udp_link_shim&) = delete;
  udp_link_shim& operator=(const udp_link_shim&) = delete;

  udptrans::udp_io io(side s);
  const sockaddr_storage& address(side s) const { return ends_[s].addr; }
  // The route an endpoint uses to reach `s`.
  udptrans::udp_route route_to(side s) const;
  udp_link_impairments& impairments(side from) { return dirs_[from].imp; }
  const udp_link_direction_stats& stats(side from) const { return dirs_[from].stats; }
  bool dont_fragment(side s) const { return ends_[s].dontFragment; }

  // Schedules `bytes` for endpoint `to` as if sent from `from`, arriving at `at` (>= now).
  void inject(side to, const sockaddr_storage& from, std::span<const uint8_t> bytes, uint64_t at);

  // True (and cleared) when `s` was woken since the last call.
  bool take_wake(side s) { return ends_[s].wake.exchange(false); }
  bool wake_pending(side s) const { return ends_[s].wake.load(); }

  uint64_t now() const { return now_; }
  // Arrival time of the next scheduled datagram, UINT64_MAX when none.
  uint64_t next_event_time() const;
  // Delivers every datagram due at or before `t`, in time order, then sets the clock to `t`.
  // `t` below now() is taken as now().
  void advance_to(uint64_t t);
  size_t scheduled() const { return events_.size(); }

 private:
  struct endpoint {
    udp_link_shim* link = nullptr;
    side self = A;
    sockaddr_storage addr{};
    udptrans::udp_receiver receiver;
    bool dontFragment = false;
    std::atomic<bool> wake{false};
  };
  struct direction {
    udp_link_impairments imp;
    udp_link_direction_stats stats;
    link_random rnd{0};
    uint64_t index = 0;
    // rate limit
    uint64_t busyStart = 0;
    uint64_t busyBytes = 0;
    uint64_t freeAt = 0;
    std::deque<std::pair<uint64_t, size_t>> queue;  // departure, bytes
    uint64_t queueBytes = 0;
  };
  struct event {
    uint64_t time;
    uint64_t order;
    side to;
    sockaddr_storage from;
    std::vector<uint8_t> bytes;
  };
  struct later {
    bool operator()(const event* a, const event* b) const {
      return a->time != b->time ? a->time > b->time : a->order > b->order;
    }
  };

  static udptrans::udp_send_result send_one(void* ctx, const udptrans::udp_route& route,
                                            const uint8_t* data, size_t len);
  static udptrans::udp_send_result send_burst(void* ctx, const udptrans::udp_route& route,
                                              const udptrans::udp_datagram_ref* dgs, int count);
  static void set_receiver(void* ctx, const udptrans::udp_receiver& r);
  static udptrans::udp_wait_result wait(void* ctx, uint64_t deadline);
  static void wake(void* ctx);
  static uint64_t clock(void* ctx);
  static int set_df(void* ctx, bool on);
  static const udptrans::udp_io_ops kOps;

  udptrans::udp_send_result transmit(side from, const udptrans::udp_route& route,
                                     const uint8_t* data, size_t len);
  // Departure time through the rate limit, or false when the queue is full.
  bool pass_queue(direction& d, size_t len, uint64_t* departure);
  void schedule(side to, const sockaddr_storage& from, const uint8_t* data, size_t len,
                uint64_t at);
  void deliver(event& e);

  endpoint ends_[2];
  direction dirs_[2];
  uint64_t now_ = 0;
  uint64_t order_ = 0;
  std::priority_queue<event*, std::vector<event*>, later> events_;
};

// Drives a link and the endpoints' owners ("agents", e.g. sessions) in virtual time: each step
// goes to the earliest of the next arrival and the agents' next times (a woken endpoint's agent
// is due at once), delivers what arrives at that time, then runs every agent that is due.
class udp_link_sim {
 public:
  struct agent {
    udp_link_shim::side side = udp_link_shim::A;  // whose wake-ups make it due
    std::function<uint64_t()> nextTime;           // UINT64_MAX: nothing planned
    std::function<void(uint64_t now)> run;
  };

  explicit udp_link_sim(udp_link_shim& link) : link_(link) {}
  void add_agent(agent a) { agents_.push_back(std::move(a)); }

  // The time of the next event (UINT64_MAX when nothing is planned or scheduled).
  uint64_t next_time() const;
  // Advances to the next event and handles it; false when there is none.
  bool step();
  // Steps while the next event is at or before `t`, then sets the clock to `t`. False when
  // `maxSteps` were used up first (a runaway agent).
  bool run_until(uint64_t t, uint64_t maxSteps = 100000000);
  uint64_t steps() const { return steps_; }

 private:
  udp_link_shim& link_;
  std::vector<agent> agents_;
  uint64_t steps_ = 0;
};

}  // namespace ferrybox::test
