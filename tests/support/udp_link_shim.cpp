/*
 * Implements the two-endpoint virtual UDP link: each endpoint's udp_io hands the static kOps
 * functions a pointer to that endpoint, and sends go through transmit, which applies the sender's
 * direction impairments and schedules copies as timed events in a priority queue. advance_to pops
 * due events and deliver hands them to the receiver's pool and callback. udp_link_sim sits on top,
 * choosing the next time from pending events and agents' plans and running due agents after
 * deliveries at that time.
 */
#include "udp_link_shim.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrybox::test {

using udptrans::udp_io_ops;
using udptrans::udp_route;
using udptrans::udp_send_result;

namespace {

constexpr size_t kLargestUdpDatagram = 65507;  // IPv4: 65535 − IP header − UDP header

sockaddr_storage make_v4(uint32_t hostOrderAddr, uint16_t port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(hostOrderAddr);
  return s;
}

// Only IPv4 addresses compare; any other family compares unequal, so a route holding another
// family counts as misaddressed in transmit.
bool same_v4(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != AF_INET || b.ss_family != AF_INET) {
    return false;
  }
  const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
  const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
  return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}

// Rounds up without computing a + b - 1, so it cannot overflow near the top of the range; 7 and 2
// give 3 + 1 = 4. The caller passes a nonzero rate as b.
uint64_t ceil_div(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

// The state advances by a fixed step on every call, so the whole sequence depends only on the
// seed.
uint64_t link_random::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Reads the first four bytes big-endian; bytes 00 00 01 02 give 258. A first byte below 128 keeps
// the result non-negative.
int64_t udp_link_packet::connectionSequence() const {
  if (data == nullptr || len < 8 || data[0] >= 128) {
    return -1;
  }
  return (static_cast<int64_t>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
}

// Entries must stay in the field order of udp_io_ops; each function gets the endpoint pointer
// passed by io() as ctx.
const udp_io_ops udp_link_shim::kOps = {
    &udp_link_shim::send_one,      // send: through the sender's direction
    &udp_link_shim::send_burst,    // send_burst: one by one, stops at the first refusal
    &udp_link_shim::set_receiver,  // set_receiver: used for deliveries to this endpoint
    &udp_link_shim::wait,          // wait: never blocks; reports a pending wake-up
    &udp_link_shim::wake,          // wake: flags the endpoint (any thread)
    &udp_link_shim::clock,         // now_us: the link's virtual clock
    &udp_link_shim::set_df,        // set_dont_fragment: decides the MTU answer
};

// Direction A carries A to B. Seed 1 gives the streams 2 (A to B) and 3 (B to A).
udp_link_shim::udp_link_shim(const udp_link_settings& settings) {
  ends_[A].addr = make_v4(settings.addressA, settings.portA);
  ends_[B].addr = make_v4(settings.addressB, settings.portB);
  dirs_[A].imp = settings.aToB;
  dirs_[B].imp = settings.bToA;
  for (int s = A; s <= B; ++s) {
    ends_[s].link = this;
    ends_[s].self = static_cast<side>(s);
    // Independent, repeatable streams per direction.
    dirs_[s].rnd = link_random(settings.seed * 2 + static_cast<uint64_t>(s));
  }
}

// Events are owned as raw pointers, so undelivered ones are freed here.
udp_link_shim::~udp_link_shim() {
  while (!events_.empty()) {
    delete events_.top();
    events_.pop();
  }
}

// The context points into this object, so the shim must outlive every udp_io it hands out.
udptrans::udp_io udp_link_shim::io(side s) {
  return {&kOps, &ends_[s]};
}

udp_route udp_link_shim::route_to(side s) const {
  udp_route r;
  r.remote = ends_[s].addr;
  r.remoteLen = sizeof(sockaddr_in);
  return r;
}

void udp_link_shim::inject(side to, const sockaddr_storage& from, std::span<const uint8_t> bytes,
                           uint64_t at) {
  // Clamping to now_ keeps an injected arrival from lying in the past.
  schedule(to, from, bytes.data(), bytes.size(), std::max(at, now_));
}

uint64_t udp_link_shim::next_event_time() const {
  return events_.empty() ? UINT64_MAX : events_.top()->time;
}

// The clock moves to each event's time before delivery, so receive times and clock() read the
// arrival time; datagrams sent during a delivery and due by t are delivered in the same loop.
void udp_link_shim::advance_to(uint64_t t) {
  while (!events_.empty() && events_.top()->time <= t) {
    event* e = events_.top();
    events_.pop();
    now_ = std::max(now_, e->time);
    deliver(*e);
    delete e;
  }
  now_ = std::max(now_, t);
}

void udp_link_shim::schedule(side to, const sockaddr_storage& from, const uint8_t* data, size_t len,
                             uint64_t at) {
  // order_ breaks ties between equal times so arrivals keep their scheduling order; the bytes are
  // copied, so the sender's buffer may be reused at once.
  auto* e = new event{at, order_++, to, from, std::vector<uint8_t>(data, data + len)};
  events_.push(e);
}

// An event for A was sent by B, so its losses and deliveries count in B's direction.
void udp_link_shim::deliver(event& e) {
  endpoint& to = ends_[e.to];
  // Losses at delivery are charged to the direction that leads to this endpoint.
  udp_link_direction_stats& st = dirs_[e.to == A ? B : A].stats;
  if (e.bytes.size() > udptrans::kDgbDatagramBytes) {
    ++st.lostTruncated;
    return;
  }
  // The size check above comes first, so an oversized datagram never takes a pool buffer.
  udptrans::datagram_buffer* d =
      to.receiver.on_datagram != nullptr ? udptrans::dgb_get(to.receiver.pool) : nullptr;
  if (d == nullptr) {
    ++st.lostNoReceiver;
    return;
  }
  if (!e.bytes.empty()) {
    std::memcpy(d->dgb_dg, e.bytes.data(), e.bytes.size());
  }
  d->dgb_dg_len = static_cast<int16_t>(e.bytes.size());
  d->dgb_snd_rcv_time = now_;
  d->pktSrcAddr = e.from;
  d->pktIfInfo = {};
  d->pktIfInfo.family = AF_INET;
  std::memcpy(d->pktIfInfo.addr, &reinterpret_cast<const sockaddr_in*>(&to.addr)->sin_addr, 4);
  ++st.delivered;
  // False from the receiver means it kept nothing, so the buffer returns to its pool.
  if (!to.receiver.on_datagram(to.receiver.ctx, d)) {
    udptrans::dgb_put(to.receiver.pool, d);
  }
}

// Queue entries whose departure is at or before now have left and free their bytes before the
// limit check.
bool udp_link_shim::pass_queue(direction& d, size_t len, uint64_t* departure) {
  const uint64_t rate = d.imp.rateBytesPerSec;
  if (rate == 0) {
    *departure = now_;
    return true;
  }
  while (!d.queue.empty() && d.queue.front().first <= now_) {
    d.queueBytes -= d.queue.front().second;
    d.queue.pop_front();
  }
  if (d.imp.queueLimitBytes > 0 && d.queueBytes + len > d.imp.queueLimitBytes) {
    return false;
  }
  // Departures come from the busy period's total bytes, not per datagram: at 1000 bytes/s, two
  // 100-byte datagrams sent at 0 leave at 100000 and 200000 µs, with no accumulated rounding.
  if (now_ >= d.freeAt) {  // the serialiser was idle: a new busy period
    d.busyStart = now_;
    d.busyBytes = 0;
  }
  d.busyBytes += len;
  *departure = d.busyStart + ceil_div(d.busyBytes * 1000000u, rate);
  d.freeAt = *departure;
  d.queue.emplace_back(*departure, len);
  d.queueBytes += len;
  d.stats.maxQueueBytes = std::max(d.stats.maxQueueBytes, d.queueBytes);
  return true;
}

udp_send_result udp_link_shim::transmit(side from, const udp_route& route, const uint8_t* data,
                                        size_t len) {
  direction& d = dirs_[from];
  const udp_link_impairments& imp = d.imp;
  const bool oversized = imp.mtu > 0 && len > imp.mtu;
  // A refused send returns before the index, the sent count and the random draws, so it leaves the
  // direction's state unchanged.
  if (len > kLargestUdpDatagram || (oversized && ends_[from].dontFragment && !imp.mtuSilentDrop)) {
    ++d.stats.tooBig;
    return {udptrans::UDP_IO_MSG_TOO_BIG, 0, EMSGSIZE};
  }
  const udp_link_packet pkt{data, len, d.index++, now_};
  ++d.stats.sent;
  // All three draws are taken for every accepted datagram, lost or not, so later outcomes stay
  // aligned with the seed.
  const double rDrop = d.rnd.unit();
  const double rDup = d.rnd.unit();
  const double rReorder = d.rnd.unit();
  const side to = from == A ? B : A;
  uint64_t departure = 0;
  // Oversized datagrams only reach here with don't-fragment on under mtuSilentDrop; with it off
  // they are carried.
  if (oversized && ends_[from].dontFragment) {
    ++d.stats.lostMtu;
  } else if (!same_v4(route.remote, ends_[to].addr)) {
    ++d.stats.lostMisaddressed;
  } else if (imp.blackHole) {
    ++d.stats.lostBlackHole;
  } else if (imp.dropIf && imp.dropIf(pkt)) {
    ++d.stats.lostPredicate;
  } else if (rDrop < imp.dropProbability) {
    ++d.stats.lostRandom;
  } else if (!pass_queue(d, len, &departure)) {
    ++d.stats.lostQueue;
  } else {
    uint64_t arrival = departure + imp.delayUs;
    if (rReorder < imp.reorderProbability) {
      arrival += imp.reorderDelayUs;
      ++d.stats.reordered;
    }
    // The duplicate shares the arrival, reorder delay included, and does not pass the rate queue
    // again.
    schedule(to, ends_[from].addr, data, len, arrival);
    if (rDup < imp.duplicateProbability) {
      schedule(to, ends_[from].addr, data, len, arrival + imp.duplicateGapUs);
      ++d.stats.duplicated;
    }
  }
  // Lost datagrams also report one sent, so the sender cannot tell a loss.
  return {udptrans::UDP_IO_SENT, 1, 0};
}

udp_send_result udp_link_shim::send_one(void* ctx, const udp_route& route, const uint8_t* data,
                                        size_t len) {
  auto* e = static_cast<endpoint*>(ctx);
  return e->link->transmit(e->self, route, data, len);
}

// Stops at the first refusal, returning its status and error, with sent counting the datagrams
// taken before it.
udp_send_result udp_link_shim::send_burst(void* ctx, const udp_route& route,
                                          const udptrans::udp_datagram_ref* dgs, int count) {
  udp_send_result total;
  for (int i = 0; i < count; ++i) {
    const udp_send_result r = send_one(ctx, route, dgs[i].data, dgs[i].len);
    if (r.status != udptrans::UDP_IO_SENT) {
      total.status = r.status;
      total.error = r.error;
      break;
    }
    ++total.sent;
  }
  return total;
}

void udp_link_shim::set_receiver(void* ctx, const udptrans::udp_receiver& r) {
  static_cast<endpoint*>(ctx)->receiver = r;
}

// The deadline is ignored; exchange clears the wake flag as it reports it.
udptrans::udp_wait_result udp_link_shim::wait(void* ctx, uint64_t) {
  auto* e = static_cast<endpoint*>(ctx);
  udptrans::udp_wait_result r;
  r.status = e->wake.exchange(false) ? udptrans::UDP_WAIT_WOKEN : udptrans::UDP_WAIT_TIMEOUT;
  return r;
}

void udp_link_shim::wake(void* ctx) {
  static_cast<endpoint*>(ctx)->wake.store(true);
}

uint64_t udp_link_shim::clock(void* ctx) {
  return static_cast<endpoint*>(ctx)->link->now_;
}

int udp_link_shim::set_df(void* ctx, bool on) {
  static_cast<endpoint*>(ctx)->dontFragment = on;
  return 0;
}

// A woken agent is due now, and an overdue time is raised to now: at now 500 a planned 300 gives
// 500, so the clock never runs back. UINT64_MAX stays as nothing planned.
uint64_t udp_link_sim::next_time() const {
  uint64_t t = link_.next_event_time();
  for (const agent& a : agents_) {
    const uint64_t at = link_.wake_pending(a.side) ? link_.now() : a.nextTime();
    t = std::min(t, std::max(at, at == UINT64_MAX ? at : link_.now()));
  }
  return t;
}

// Arrivals at t are delivered before any agent runs; agents then run in the order added when woken
// or due.
bool udp_link_sim::step() {
  const uint64_t t = next_time();
  if (t == UINT64_MAX) {
    return false;
  }
  link_.advance_to(t);
  for (agent& a : agents_) {
    const bool woken = link_.take_wake(a.side);
    if (woken || a.nextTime() <= t) {
      a.run(t);
    }
  }
  ++steps_;
  return true;
}

// When maxSteps run out the clock is not moved to t.
bool udp_link_sim::run_until(uint64_t t, uint64_t maxSteps) {
  for (uint64_t n = 0; next_time() <= t; ++n) {
    if (n >= maxSteps) {
      return false;
    }
    step();
  }
  link_.advance_to(t);
  return true;
}

}  // namespace ferrybox::test
