// The UDP transport session core between two endpoints over the in-process impaired link, in
// virtual time: set-up with and without the path MTU phase, byte-exact transfers under loss,
// reordering and duplication, sequence wrap, a stalled receiver, malformed and spoofed input,
// shutdown and reset handling, closing, the time-to-live abort, and the rate control reaching the
// link's rate on clean, lossy and unlimited paths (goodput counted in virtual time).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "transport/udptrans_seq.hpp"
#include "transport/udptrans_session_core.hpp"
#include "udp_link_shim.hpp"

namespace {

using namespace udptrans;
using ferrybox::test::udp_link_settings;
using ferrybox::test::udp_link_shim;
using ferrybox::test::udp_link_sim;

constexpr uint16_t kPortA = 40001;
constexpr uint16_t kPortB = 40002;
constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint64_t kSecond = 1000000;
constexpr uint8_t kSrcCid = 1;
constexpr uint8_t kTgtCid = 2;

// The byte at offset `off` of a pseudo-random stream: nothing is stored, both ends regenerate it.
uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void fill_stream(uint64_t seed, uint64_t off, uint8_t* out, size_t n) {
  uint64_t word_index = off / 8;
  uint64_t word = mix(seed ^ word_index);
  for (size_t i = 0; i < n; ++i, ++off) {
    if (off / 8 != word_index) {
      word_index = off / 8;
      word = mix(seed ^ word_index);
    }
    out[i] = static_cast<uint8_t>(word >> (8 * (off % 8)));
  }
}

// The connection layer as a test sees it: checks every data payload against the stream, can
// play a full receive queue, and records state changes.
struct test_delegate : session_delegate {
  datagram_pool* pool = nullptr;
  uint64_t seed = 0;
  uint64_t received = 0;
  bool corrupt = false;
  bool queue_full = false;
  int64_t sent = 0, rooms = 0, acks = 0;
  std::vector<std::pair<udp_session_state, int>> states;

  deliver_result deliver(datagram_buffer* dgb, pkt_discard_reason*) override {
    if (queue_full)
      return deliver_result::queue_full;
    const size_t n = static_cast<size_t>(dgb->dgb_dg_len) - kCpktHeaderSize;
    uint8_t expect[kMaxPayload];
    fill_stream(seed, received, expect, n);
    if (dgb->dgb_dg[4] != CPKT_DATA || std::memcmp(expect, dgb->dgb_dg + 8, n) != 0)
      corrupt = true;
    received += n;
    dgb_put(pool, dgb);
    return deliver_result::taken;
  }
  void packet_sent(const datagram_buffer*) override { ++sent; }
  void send_room() override { ++rooms; }
  void ack_built() override { ++acks; }
  void session_state_changed(udp_session_state s, int error) override {
    states.emplace_back(s, error);
  }
};

struct fixed_random {
  uint32_t value;
};
bool fixed_random_fn(void* ctx, uint32_t* out) {
  *out = static_cast<fixed_random*>(ctx)->value;
  return true;
}

struct endpoint {
  datagram_pool* pool = nullptr;
  test_delegate del;
  fixed_random rnd{0};
  std::unique_ptr<session_core> core;
  uint64_t next = kNoTimer;
  uint64_t to_send = 0;  // bytes of the outgoing stream
  uint64_t queued = 0;
  uint64_t out_seed = 0;
  int feed_cap = 2048;

  ~endpoint() {
    core.reset();
    if (pool != nullptr)
      datagram_pool_destroy(pool);
  }
  // Queues stream packets up to the cap.
  void feed(uint64_t now) {
    const bool open = core->state() == SES_CONNECTED;
    while (open && queued < to_send && core->send_queue_count() < feed_cap) {
      datagram_buffer* d = dgb_get(pool);
      if (d == nullptr)
        return;
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(core->payload_size(), to_send - queued));
      connection_pkt h;
      h.type = CPKT_DATA;
      h.src_id = kSrcCid;
      h.tgt_id = kTgtCid;
      encode_cpkt_header(h, {d->dgb_dg, kCpktHeaderSize});
      fill_stream(out_seed, queued, d->dgb_dg + kCpktHeaderSize, n);
      d->dgb_dg_len = static_cast<int16_t>(kCpktHeaderSize + n);
      if (!core->enqueue(d, d, 1, now)) {
        dgb_put(pool, d);
        return;
      }
      queued += n;
    }
  }
};

// Two cores, A connecting and B accepting, over one link, stepped by a udp_link_sim.
class core_pair {
 public:
  explicit core_pair(const udp_link_settings& ls = {}, session_settings sa = {},
                     session_settings sb = {}, uint32_t isn_a = 0x1000, uint32_t isn_b = 0x2000)
      : link(ls), sim(link) {
    sa.handshake.local_port = kPortA;
    sb.handshake.local_port = kPortB;
    init(&a, sa, udp_link_shim::A, isn_a, 11);
    init(&b, sb, udp_link_shim::B, isn_b, 22);
  }

  void start() {
    ASSERT_EQ(b.core->start_accept(link.now()), 0);
    ASSERT_EQ(a.core->start_connect(link.now(), make_endpoint_v4(kLoopback, kPortB), "127.0.0.1"),
              0);
    a.next = a.core->run(link.now());
    b.next = b.core->run(link.now());
  }
  // Steps until `done` holds; false when the events ran out or `limit_us` of virtual time passed.
  bool run_until(const std::function<bool()>& done, uint64_t limit_us) {
    const uint64_t deadline = link.now() + limit_us;
    while (!done()) {
      if (sim.next_time() > deadline || !sim.step())
        return false;
    }
    return true;
  }
  void run_for(uint64_t us) { sim.run_until(link.now() + us); }
  bool connect() {
    start();
    return run_until(
        [&] { return a.core->state() == SES_CONNECTED && b.core->state() == SES_CONNECTED; },
        120 * kSecond);
  }
  sockaddr_storage addr(udp_link_shim::side s, uint16_t port_override = 0) const {
    sockaddr_storage st = link.address(s);
    if (port_override != 0)
      reinterpret_cast<sockaddr_in*>(&st)->sin_port = htons(port_override);
    return st;
  }
  void inject(udp_link_shim::side to, const sockaddr_storage& from, std::vector<uint8_t> bytes) {
    link.inject(to, from, bytes, link.now());
  }

  udp_link_shim link;
  udp_link_sim sim;
  endpoint a, b;

 private:
  void init(endpoint* e, const session_settings& s, udp_link_shim::side side, uint32_t isn,
            uint64_t seed) {
    e->pool = datagram_pool_create();
    e->rnd.value = isn;
    session_settings cfg = s;
    cfg.handshake.random = &fixed_random_fn;
    cfg.handshake.random_ctx = &e->rnd;
    cfg.handshake.local_host_name = "127.0.0.1";
    cfg.send_queue_max_pkts = 4096;
    e->del.pool = e->pool;
    e->del.seed = seed == 11 ? 22 : 11;  // each side checks what the other sends
    e->out_seed = seed;
    e->core = std::make_unique<session_core>(cfg, link.io(side), e->pool, &e->del);
    endpoint* ep = e;
    sim.add_agent({side, [ep] { return ep->core->has_inbound() ? 0 : ep->next; },
                   [ep](uint64_t now) {
                     ep->feed(now);
                     ep->next = ep->core->run(now);
                     ep->feed(now);
                   }});
  }
};

bool transfer_done(const endpoint& from, const endpoint& to) {
  return to.del.received >= from.to_send && from.core->sender_window().unacked() == 0;
}

// ---- set-up ----

struct setup_case {
  const char* name;
  uint8_t version;
  size_t path_mtu;       // largest datagram on the path (0: no limit)
  bool drop_probes;      // every path MTU probe lost
  uint16_t payload;      // negotiated payload both ends use
  bool pmtu_phase;
};

// Version 5 has no path MTU phase: both sides negotiate, so both use 1430. From version 6 on
// the accepting side probes 528, 1024, 1352, 1430, 1464 (datagrams 8 bytes longer): an
// unlimited path gives 1464; a path of 1360-byte datagrams carries 1352 + 8 but not 1430 + 8;
// with every probe lost the phase ends after its first wait with the starting size 528.
const setup_case kSetupCases[] = {
    {"v5_no_pmtu", 5, 0, false, 1430, false},
    {"v7_loopback", 7, 0, false, 1464, true},
    {"v7_path_1360", 7, 1360, false, 1352, true},
    {"v7_probes_lost", 7, 0, true, 528, true},
};

class SessionCoreSetup : public ::testing::TestWithParam<setup_case> {};

TEST_P(SessionCoreSetup, ConnectsWithTheExpectedPayloadAndCarriesData) {
  const setup_case& c = GetParam();
  udp_link_settings ls;
  ls.aToB.delayUs = ls.bToA.delayUs = 2000;
  ls.aToB.mtu = ls.bToA.mtu = c.path_mtu;
  if (c.drop_probes) {
    ls.bToA.dropIf = [](const ferrybox::test::udp_link_packet& p) {
      return p.len > 1 && p.data[0] == TPKT_PMTU && p.data[1] == PMTU_FLAG_PROBE;
    };
  }
  session_settings sa;
  sa.handshake.protocol_version = c.version;
  core_pair p(ls, sa);
  ASSERT_TRUE(p.connect());
  EXPECT_EQ(p.a.core->payload_size(), c.payload);
  EXPECT_EQ(p.b.core->payload_size(), c.payload);
  const int pmtu_sent = static_cast<int>(p.b.core->counters().transport_sent[TPKT_PMTU - TPKT_CONNECT]);
  EXPECT_EQ(pmtu_sent > 0, c.pmtu_phase);
  EXPECT_FALSE(p.link.dont_fragment(udp_link_shim::A));  // switched off after the phase
  EXPECT_FALSE(p.link.dont_fragment(udp_link_shim::B));
  p.a.to_send = 3 * 1000 * 1000;
  p.b.to_send = 500 * 1000;
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b) && transfer_done(p.b, p.a); },
                          120 * kSecond));
  EXPECT_FALSE(p.b.del.corrupt);
  EXPECT_FALSE(p.a.del.corrupt);
  EXPECT_EQ(p.b.del.received, p.a.to_send);
  EXPECT_EQ(p.a.del.received, p.b.to_send);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the rate control's decisions from the sender's trace.
struct rate_tally {
  int64_t unsustainable = 0, low_bandwidth = 0, loss = 0;
  int64_t measured = 0;

  static void hook(void* ctx, const char* line) {
    auto* t = static_cast<rate_tally*>(ctx);
    if (std::strstr(line, "Decreasing the send rate") != nullptr) {
      if (std::strstr(line, "unsustainable") != nullptr)
        ++t->unsustainable;
      else if (std::strstr(line, "low bandwidth") != nullptr)
        ++t->low_bandwidth;
      else
        ++t->loss;
    } else if (std::strstr(line, "measured link rate") != nullptr) {
      ++t->measured;
    }
  }
  int64_t decreases() const { return unsustainable + low_bandwidth + loss; }
};

// ---- transfers ----

udp_link_settings lossy_link(uint64_t seed) {
  udp_link_settings ls;
  ls.seed = seed;
  for (auto* d : {&ls.aToB, &ls.bToA}) {
    d->delayUs = 5000;
    d->dropProbability = 0.05;
    d->reorderProbability = 0.05;
    d->reorderDelayUs = 3000;
    d->duplicateProbability = 0.02;
    d->duplicateGapUs = 500;
    d->rateBytesPerSec = 80 * 1000 * 1000;
    d->queueLimitBytes = 4 * 1000 * 1000;
  }
  return ls;
}

// The 5 % random loss is above the default loss tolerance (2 %), so the rate control treats it
// as congestion and keeps the rate low; the transfer must still complete byte-exact. Intervals
// held back by the window (frequent under this loss) must not be judged unsustainable.
TEST(SessionCoreTransfer, OneGigabyteByteExactUnderLossReorderAndDuplication) {
  rate_tally tally;
  session_settings sa;
  sa.trace = &rate_tally::hook;
  sa.trace_ctx = &tally;
  core_pair p(lossy_link(7), sa);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 1000ull * 1000 * 1000;
  p.b.to_send = 20ull * 1000 * 1000;
  const uint64_t start = p.link.now();
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b) && transfer_done(p.b, p.a); },
                          3600 * kSecond));
  RecordProperty("virtual_seconds", static_cast<int>((p.link.now() - start) / kSecond));
  EXPECT_EQ(p.b.del.received, p.a.to_send);
  EXPECT_EQ(p.a.del.received, p.b.to_send);
  EXPECT_FALSE(p.b.del.corrupt);
  EXPECT_FALSE(p.a.del.corrupt);
  const session_counters& ca = p.a.core->counters();
  const session_counters& cb = p.b.core->counters();
  EXPECT_GT(ca.pkts_resent, 0);
  EXPECT_GT(cb.pkts_rejected_dup, 0);
  EXPECT_GT(cb.naks_sent, 0);
  EXPECT_GT(ca.send_window_filled_count, 0);
  EXPECT_EQ(tally.unsustainable, 0);
  EXPECT_EQ(p.a.core->state(), SES_CONNECTED);
  EXPECT_EQ(p.b.core->state(), SES_CONNECTED);
}

TEST(SessionCoreTransfer, SequencesWrapAroundTheThirtyBitSpace) {
  core_pair p(lossy_link(9), {}, {}, 0x3FFFFFF0u, 0x3FFFFF00u);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 30ull * 1000 * 1000;
  p.b.to_send = 30ull * 1000 * 1000;
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b) && transfer_done(p.b, p.a); },
                          600 * kSecond));
  EXPECT_FALSE(p.b.del.corrupt);
  EXPECT_FALSE(p.a.del.corrupt);
  EXPECT_EQ(p.b.del.received, p.a.to_send);
  EXPECT_LT(p.a.core->sender_window().next_seq(), 0x3FFFFFF0u);  // wrapped past 0
  EXPECT_LT(p.b.core->sender_window().next_seq(), 0x3FFFFF00u);
}

// A clean rate-limited path: goodput (in virtual time) near the link rate and few resends.
TEST(SessionCoreTransfer, CleanPathReachesTheLinkRateWithFewResends) {
  udp_link_settings ls;
  for (auto* d : {&ls.aToB, &ls.bToA}) {
    d->delayUs = 10000;
    d->rateBytesPerSec = 40 * 1000 * 1000;
    d->queueLimitBytes = 2 * 1000 * 1000;
  }
  core_pair p(ls);
  ASSERT_TRUE(p.connect());
  const uint64_t start = p.link.now();
  p.a.to_send = 200ull * 1000 * 1000;
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b); }, 600 * kSecond));
  const uint64_t elapsed = p.link.now() - start;
  const double goodput = static_cast<double>(p.a.to_send) * kSecond / static_cast<double>(elapsed);
  const session_counters& c = p.a.core->counters();
  RecordProperty("goodput_bytes_per_virtual_second", static_cast<int>(goodput));
  EXPECT_GT(goodput, 0.5 * 40e6);
  EXPECT_LT(c.pkts_resent, c.pkts_sent / 20);
  EXPECT_FALSE(p.b.del.corrupt);
}

// ---- reaching the link's rate ----

struct rate_case {
  const char* name;
  uint64_t rate;        // link rate each way, bytes/s (0: none)
  uint64_t delay_us;    // one way
  double loss;          // random loss each way
  uint64_t warmup_us;   // not counted
  uint64_t measure_us;  // goodput counted over this span after the warm-up
  double min_goodput;   // bytes/s of payload delivered in virtual time
};

void PrintTo(const rate_case& c, std::ostream* os) {
  *os << c.name;
}

udp_link_settings rate_link(uint64_t rate, uint64_t delay_us, double loss) {
  udp_link_settings ls;
  for (auto* d : {&ls.aToB, &ls.bToA}) {
    d->delayUs = delay_us;
    d->dropProbability = loss;
    d->rateBytesPerSec = rate;
    d->queueLimitBytes = rate > 0 ? rate / 100 : 2 * 1000 * 1000;  // 10 ms at the link rate
  }
  return ls;
}

// Payload bytes B received per virtual second over `span_us` from now.
double goodput_over(core_pair& p, uint64_t span_us) {
  const uint64_t before = p.b.del.received;
  p.run_for(span_us);
  return static_cast<double>(p.b.del.received - before) * kSecond / static_cast<double>(span_us);
}

// Goodput after the warm-up on clean, lossy and unlimited (loopback-like) paths. Payload 1464
// in 1472-byte datagrams at whole-microsecond intervals: at 100 MB/s the sender moves between
// 14 µs (104.6 MB/s, over the link) and 15-16 µs (97.6-91.5 MB/s); with no rate limit it reaches
// the fastest pace there is, 1 µs (1464 MB/s).
const rate_case kRateCases[] = {
    {"clean_100MBps_1ms", 100000000, 1000, 0, kSecond, 4 * kSecond, 0.9 * 100e6},
    {"loss1pct_100MBps_rtt20ms", 100000000, 10000, 0.01, kSecond, 6 * kSecond, 0.7 * 100e6},
    {"unlimited_50us", 0, 50, 0, kSecond / 2, kSecond / 2, 100e6},
};

class SessionCoreRate : public ::testing::TestWithParam<rate_case> {};

TEST_P(SessionCoreRate, GoodputReachesTheLink) {
  const rate_case& c = GetParam();
  core_pair p(rate_link(c.rate, c.delay_us, c.loss));
  ASSERT_TRUE(p.connect());
  p.a.to_send = 100ull * 1000 * 1000 * 1000;  // more than the run can send
  p.run_for(c.warmup_us);
  const double goodput = goodput_over(p, c.measure_us);
  RecordProperty("goodput_bytes_per_virtual_second", std::to_string(goodput));
  EXPECT_GE(goodput, c.min_goodput);
  EXPECT_FALSE(p.b.del.corrupt);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreRate, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first capture interval after connect holds the one packet there was to send, and the
// connection layer queued it some time after the interval began: its pace says nothing about
// the path, and it must not lower the rate before the link is even measured.
TEST(SessionCoreRateControl, FirstIntervalAfterConnectLowersNothing) {
  rate_tally tally;
  session_settings sa;
  sa.trace = &rate_tally::hook;
  sa.trace_ctx = &tally;
  core_pair p(rate_link(40000000, 10000, 0), sa);
  ASSERT_TRUE(p.connect());
  p.run_for(50000);  // the connection layer has nothing to send yet
  p.a.to_send = 100ull * 1000 * 1000;
  p.a.feed(p.link.now());  // queued by the connection layer: wakes the session
  p.run_for(kSecond / 2);  // no probe yet: the first probe slot after a measurement is skipped
  EXPECT_EQ(tally.measured, 1);
  EXPECT_EQ(tally.decreases(), 0);
}

// A sender offered data at 30 % of the link for three seconds is application-limited: its
// intervals run short of their pace and the receiver sees less, which must not ratchet the
// rate down. When data becomes plentiful it sends at the link rate at once.
TEST(SessionCoreRateControl, ApplicationLimitedSenderKeepsItsRate) {
  constexpr uint64_t kLink = 40000000;
  constexpr uint64_t kStep = 10000;
  rate_tally tally;
  session_settings sa;
  sa.trace = &rate_tally::hook;
  sa.trace_ctx = &tally;
  core_pair p(rate_link(kLink, 5000, 0), sa);
  ASSERT_TRUE(p.connect());
  for (uint64_t t = 0; t < 3 * kSecond; t += kStep) {
    p.a.to_send += kLink * 3 / 10 * kStep / kSecond;
    p.a.feed(p.link.now());
    p.run_for(kStep);
  }
  EXPECT_EQ(tally.unsustainable, 0);
  EXPECT_EQ(tally.low_bandwidth, 0);
  const int64_t limited_interval = p.a.core->rate().sendInterval;
  EXPECT_LE(limited_interval, 40);  // 1464 bytes at 40 MB/s: 36.6 µs
  p.a.to_send = 100ull * 1000 * 1000 * 1000;
  p.a.feed(p.link.now());
  EXPECT_GE(goodput_over(p, kSecond / 2), 0.85 * kLink);
  EXPECT_FALSE(p.b.del.corrupt);
}

// Under a low ceiling the measurement burst is paced at the ceiling's interval (sent at once it
// would run half a second ahead of it). Lifting the ceiling makes the next capture interval a
// new measurement, paced at 1 µs; charging that burst at the ceiling's interval (32 x 14 640
// µs) would hold the sender back for half a second after it. Either way the interval that
// follows would be judged unsustainable and lower the rate.
TEST(SessionCoreRateControl, LiftingTheCeilingRemeasuresAndSendsAtOnce) {
  constexpr uint64_t kLink = 40000000;
  rate_tally tally;
  session_settings sa;
  sa.trace = &rate_tally::hook;
  sa.trace_ctx = &tally;
  sa.rate.udpMaxBandwidth = 100000;  // 100 KB/s: one packet per 14 640 µs
  core_pair p(rate_link(kLink, 1000, 0), sa);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 100ull * 1000 * 1000 * 1000;
  p.run_for(2 * kSecond);
  EXPECT_EQ(p.a.core->rate().sendInterval, 14640);
  const int64_t measured_before = tally.measured;
  p.a.core->set_max_bandwidth(0);
  ASSERT_TRUE(p.run_until([&] { return tally.measured > measured_before; }, 5 * kSecond));
  EXPECT_GE(goodput_over(p, kSecond / 4), 0.5 * kLink);
  EXPECT_EQ(tally.unsustainable, 0);
}

// A path whose rate drops to a sixth under a running transfer: the sender keeps most of the new
// rate without flooding the path's queue (acknowledgements pace it while its nominal rate is
// still the old one: intervals held back by the window are judged by their loss alone).
TEST(SessionCoreRateControl, APathThatSlowsToASixthKeepsMostOfTheNewRate) {
  constexpr uint64_t kFast = 12500000;
  constexpr uint64_t kSlow = kFast / 6;
  core_pair p(rate_link(kFast, 50000, 0));
  for (auto side : {udp_link_shim::A, udp_link_shim::B})
    p.link.impairments(side).queueLimitBytes = kFast / 10;  // 100 ms at the first rate
  ASSERT_TRUE(p.connect());
  p.a.to_send = 100ull * 1000 * 1000 * 1000;
  p.a.feed_cap = 16000;
  p.run_for(3 * kSecond);
  p.link.impairments(udp_link_shim::A).rateBytesPerSec = kSlow;
  p.run_for(6 * kSecond);
  const auto& st = p.link.stats(udp_link_shim::A);
  const uint64_t sent_before = st.sent, dropped_before = st.lostQueue;
  const double goodput = goodput_over(p, 2 * kSecond);
  const double dropped = static_cast<double>(st.lostQueue - dropped_before) /
                         static_cast<double>(std::max<uint64_t>(1, st.sent - sent_before));
  RecordProperty("queue_drop_share", std::to_string(dropped));
  EXPECT_LT(dropped, 0.2);
  EXPECT_GE(goodput, 0.6 * kSlow);
  EXPECT_FALSE(p.b.del.corrupt);
}

// ---- a receiver that stops taking data ----

struct stall_case {
  const char* name;
  bool call_resume;  // the connection layer reports the freed room; else only timers notice
};

class SessionCoreStall : public ::testing::TestWithParam<stall_case> {};

TEST_P(SessionCoreStall, ReceiverQueueFullThenDrainedCompletes) {
  udp_link_settings ls;
  for (auto* d : {&ls.aToB, &ls.bToA}) {
    d->delayUs = 5000;
    d->rateBytesPerSec = 20 * 1000 * 1000;
    d->queueLimitBytes = 1000 * 1000;
  }
  core_pair p(ls);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 20ull * 1000 * 1000;
  ASSERT_TRUE(p.run_until([&] { return p.b.del.received > 2 * 1000 * 1000; }, 60 * kSecond));
  p.b.del.queue_full = true;
  p.run_for(10 * kSecond);
  const uint64_t during = p.b.del.received;
  EXPECT_TRUE(p.b.core->delivery_stalled());
  EXPECT_LT(during, p.a.to_send);
  EXPECT_GT(p.a.core->counters().stalled_probes, 0);
  EXPECT_EQ(p.a.core->state(), SES_CONNECTED);
  p.b.del.queue_full = false;
  if (GetParam().call_resume) {
    p.b.core->resume_delivery(p.link.now());
  }
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b); }, 120 * kSecond));
  EXPECT_FALSE(p.b.del.corrupt);
  EXPECT_EQ(p.b.del.received, p.a.to_send);
  EXPECT_FALSE(p.b.core->delivery_stalled());
}

const stall_case kStallCases[] = {{"resume_called", true}, {"timers_only", false}};
INSTANTIATE_TEST_SUITE_P(Table, SessionCoreStall, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- malformed and spoofed input ----

std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v)
    out.push_back(static_cast<uint8_t>(x));
  return out;
}

std::vector<uint8_t> ack_bytes(uint16_t num, uint32_t cum, uint32_t window) {
  transport_ack a;
  a.ack_seq = num;
  a.cpkt_sequence = cum;
  a.round_trip_time = 20000;
  a.window_size = window;
  std::vector<uint8_t> out(kAckSize);
  encode_ack(a, out);
  return out;
}

struct inject_case {
  const char* name;
  std::function<std::vector<uint8_t>(const core_pair&)> packet;
  uint16_t from_port;  // 0: the peer's own address and port
  int reason;          // discard counted at B
};

const inject_case kInjectCases[] = {
    // An ACK naming packets B never sent: refused before it releases anything.
    {"ack_beyond_sent",
     [](const core_pair& p) {
       return ack_bytes(0x4000, seq_add(p.b.core->sender_window().next_seq(), 5000), 128);
     },
     0, PKT_DISCARD_INVALID},
    // A NAK whose last entry opens a range that never ends.
    {"nak_range_bit_last",
     [](const core_pair&) { return bytes_of({130, 0, 0, 1, 0x80, 0, 0, 5}); }, 0,
     PKT_DISCARD_INVALID},
    {"nak_length_mismatch",
     [](const core_pair&) { return bytes_of({130, 0, 0, 2, 0, 0, 0, 5}); }, 0,
     PKT_DISCARD_INVALID},
    {"reset_other_port", [](const core_pair&) { return bytes_of({134}); }, 40999,
     PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS},
    {"shutdown_other_port", [](const core_pair&) { return bytes_of({133}); }, 40999,
     PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS},
    {"data_other_port", [](const core_pair&) { return bytes_of({0, 0, 0, 1, 1, 0, 1, 2, 9}); },
     40999, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS},
    {"short_header", [](const core_pair&) { return bytes_of({0, 0, 0, 1, 1}); }, 0,
     PKT_DISCARD_SHORT_HEADER},
    {"unknown_type", [](const core_pair&) { return bytes_of({140, 0, 0, 0}); }, 0,
     PKT_DISCARD_INVALID},
    {"connect_while_connected",
     [](const core_pair&) {
       transport_cnct c;
       c.max_payload = 1024;
       c.initial_sequence = 5;
       c.flow_window_size = 128;
       c.tgt_port = kPortB;
       std::vector<uint8_t> out(kCnctSize);
       encode_cnct(c, out);
       return out;
     },
     0, PKT_DISCARD_WRONG_STATE},
};

class SessionCoreInject : public ::testing::TestWithParam<inject_case> {};

TEST_P(SessionCoreInject, DiscardedAndCountedSessionUnharmed) {
  const inject_case& c = GetParam();
  core_pair p;
  ASSERT_TRUE(p.connect());
  p.b.to_send = 2 * 1000 * 1000;
  p.a.to_send = 2 * 1000 * 1000;
  ASSERT_TRUE(p.run_until([&] { return p.a.del.received > 500 * 1000; }, 60 * kSecond));
  const int64_t before = p.b.core->counters().discarded[c.reason];
  const uint32_t left_before = p.b.core->sender_window().next_unacked();
  p.inject(udp_link_shim::B, p.addr(udp_link_shim::A, c.from_port), c.packet(p));
  p.run_for(1000);
  EXPECT_EQ(p.b.core->counters().discarded[c.reason], before + 1);
  EXPECT_TRUE(seq_ahead_or_equal(p.b.core->sender_window().next_unacked(), left_before));
  EXPECT_EQ(p.b.core->state(), SES_CONNECTED);
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b) && transfer_done(p.b, p.a); },
                          120 * kSecond));
  EXPECT_FALSE(p.a.del.corrupt);
  EXPECT_FALSE(p.b.del.corrupt);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreInject, ::testing::ValuesIn(kInjectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Peer windows outside 1..99 999 are clamped, never used as they are.
TEST(SessionCoreInput, PeerWindowsAreClamped) {
  core_pair p;
  ASSERT_TRUE(p.connect());
  const uint32_t cum = seq_dec(p.b.core->sender_window().next_unacked());
  p.inject(udp_link_shim::B, p.addr(udp_link_shim::A), ack_bytes(0x100, cum, 0));
  p.run_for(1000);
  EXPECT_EQ(p.b.core->sender_window().window_size(), 1u);
  p.inject(udp_link_shim::B, p.addr(udp_link_shim::A), ack_bytes(0x101, cum, 1000000000));
  p.run_for(1000);
  EXPECT_EQ(p.b.core->sender_window().window_size(), kMaxWindowPackets);
}

// A keepalive is answered; an answer coming back is not answered again (both ends run this
// code, so answering every keepalive would bounce one between them for ever).
TEST(SessionCoreInput, KeepaliveIsAnsweredOnceNotBounced) {
  core_pair p;
  ASSERT_TRUE(p.connect());
  constexpr int kKeepalive = TPKT_KEEPALIVE - TPKT_CONNECT;
  const int64_t a_before = p.a.core->counters().transport_sent[kKeepalive];
  const int64_t b_before = p.b.core->counters().transport_sent[kKeepalive];
  p.inject(udp_link_shim::A, p.addr(udp_link_shim::B), bytes_of({132}));
  p.run_for(5 * kSecond);
  EXPECT_EQ(p.a.core->counters().transport_sent[kKeepalive], a_before + 1);
  EXPECT_EQ(p.b.core->counters().transport_sent[kKeepalive], b_before + 1);
  EXPECT_EQ(p.a.core->counters().transport_received[kKeepalive], 2);
  EXPECT_EQ(p.a.core->state(), SES_CONNECTED);
}

// ---- shutdown and reset received ----

enum class reach { connecting, connected, close_pending, closing };

struct shutdown_case {
  const char* name;
  reach where;
  uint8_t type;  // TPKT_SHUTDOWN or TPKT_RESET
  udp_session_state state_after;
  int error_after;
  bool answers_shutdown;
};

const shutdown_case kShutdownCases[] = {
    {"connecting_shutdown", reach::connecting, TPKT_SHUTDOWN, SES_TERMINATING, ECONNREFUSED, false},
    {"connecting_reset", reach::connecting, TPKT_RESET, SES_TERMINATING, ECONNREFUSED, false},
    {"connected_shutdown", reach::connected, TPKT_SHUTDOWN, SES_CLOSE_WAIT, ECONNRESET, true},
    {"connected_reset", reach::connected, TPKT_RESET, SES_TERMINATING, ECONNRESET, false},
    {"close_pending_shutdown", reach::close_pending, TPKT_SHUTDOWN, SES_TERMINATING, 0, true},
    {"close_pending_reset", reach::close_pending, TPKT_RESET, SES_TERMINATING, ECONNRESET, false},
    {"closing_shutdown", reach::closing, TPKT_SHUTDOWN, SES_TERMINATING, 0, false},
    {"closing_reset", reach::closing, TPKT_RESET, SES_TERMINATING, ECONNRESET, false},
};

class SessionCoreShutdown : public ::testing::TestWithParam<shutdown_case> {};

TEST_P(SessionCoreShutdown, FollowsTheTableAndTellsTheDelegate) {
  const shutdown_case& c = GetParam();
  core_pair p;
  if (c.where == reach::connecting) {
    ASSERT_EQ(p.a.core->start_connect(0, make_endpoint_v4(kLoopback, kPortB), "127.0.0.1"), 0);
    ASSERT_EQ(p.a.core->state(), SES_CONNECTING);
  } else {
    ASSERT_TRUE(p.connect());
  }
  if (c.where == reach::close_pending || c.where == reach::closing) {
    p.link.impairments(udp_link_shim::A).blackHole = true;  // nothing from A reaches B
    if (c.where == reach::close_pending)
      p.a.to_send = 100 * 1000;
    p.run_for(100000);
    ASSERT_EQ(p.a.core->disconnect(p.link.now(), 10), 0);
    p.run_for(1000);
    ASSERT_EQ(p.a.core->state(), c.where == reach::closing ? SES_CLOSING : SES_CLOSE_PENDING);
  }
  const int64_t shut_before = p.a.core->counters().transport_sent[TPKT_SHUTDOWN - TPKT_CONNECT];
  p.inject(udp_link_shim::A, p.addr(udp_link_shim::B), bytes_of({c.type}));
  p.link.advance_to(p.link.now() + 10);
  p.a.core->run(p.link.now());
  EXPECT_EQ(p.a.core->state(), c.state_after);
  EXPECT_EQ(p.a.core->last_error(), c.error_after);
  EXPECT_EQ(p.a.core->counters().transport_sent[TPKT_SHUTDOWN - TPKT_CONNECT] - shut_before,
            c.answers_shutdown ? 1 : 0);
  ASSERT_FALSE(p.a.del.states.empty());
  EXPECT_EQ(p.a.del.states.back().first, c.state_after);  // every change reaches the delegate
  EXPECT_EQ(p.a.del.states.back().second, c.error_after);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreShutdown, ::testing::ValuesIn(kShutdownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- closing ----

TEST(SessionCoreClose, CleanCloseDeliversEverythingThenBothEnd) {
  udp_link_settings ls = lossy_link(3);
  core_pair p(ls);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 10 * 1000 * 1000;
  p.run_for(1000);
  p.a.feed(p.link.now());
  ASSERT_EQ(p.a.core->disconnect(p.link.now(), 10), 0);
  EXPECT_EQ(p.a.core->state(), SES_CLOSE_PENDING);
  ASSERT_TRUE(p.run_until([&] { return p.a.core->state() == SES_TERMINATING; }, 600 * kSecond));
  EXPECT_EQ(p.a.core->last_error(), 0);
  EXPECT_EQ(p.b.del.received, p.a.queued);
  EXPECT_FALSE(p.b.del.corrupt);
  EXPECT_EQ(p.b.core->state(), SES_CLOSE_WAIT);
  EXPECT_EQ(p.b.core->last_error(), ECONNRESET);
  EXPECT_EQ(p.b.core->disconnect(p.link.now(), 10), 0);
  EXPECT_EQ(p.b.core->state(), SES_TERMINATING);
  EXPECT_EQ(p.b.core->last_error(), 0);
}

struct attempts_case {
  int asked;
  int64_t sent;
};

class SessionCoreDisconnectAttempts : public ::testing::TestWithParam<attempts_case> {};

TEST_P(SessionCoreDisconnectAttempts, UnansweredShutdownsEndWithTimeout) {
  core_pair p;
  ASSERT_TRUE(p.connect());
  p.link.impairments(udp_link_shim::A).blackHole = true;
  const int64_t before = p.a.core->counters().transport_sent[TPKT_SHUTDOWN - TPKT_CONNECT];
  ASSERT_EQ(p.a.core->disconnect(p.link.now(), GetParam().asked), 0);
  ASSERT_TRUE(p.run_until([&] { return p.a.core->state() == SES_TERMINATING; }, 60 * kSecond));
  EXPECT_EQ(p.a.core->last_error(), ETIMEDOUT);
  EXPECT_EQ(p.a.core->counters().transport_sent[TPKT_SHUTDOWN - TPKT_CONNECT] - before,
            GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreDisconnectAttempts,
                         ::testing::Values(attempts_case{1, 1}, attempts_case{3, 3},
                                           attempts_case{10, 10}, attempts_case{0, 1},
                                           attempts_case{25, 10}));

TEST(SessionCoreClose, DisconnectOutsideASessionIsRefused) {
  core_pair p;
  EXPECT_EQ(p.a.core->disconnect(0, 3), ENOTCONN);
  ASSERT_EQ(p.b.core->start_accept(0), 0);
  EXPECT_EQ(p.b.core->disconnect(0, 3), 0);  // a half-open accept is simply reset
  EXPECT_EQ(p.b.core->state(), SES_IDLE);
}

// ---- failures ----

TEST(SessionCoreFailure, BlackHoledPeerAbortsAfterFiveHundredSends) {
  core_pair p;
  ASSERT_TRUE(p.connect());
  p.link.impairments(udp_link_shim::A).blackHole = true;
  p.a.to_send = 10 * 1000;
  ASSERT_TRUE(p.run_until([&] { return p.a.core->state() == SES_TERMINATING; }, 3600 * kSecond));
  EXPECT_EQ(p.a.core->last_error(), ECONNABORTED);
  // The newest packet went out once and was resent 499 times: its 500 sends are used up.
  EXPECT_EQ(p.a.core->counters().pkts_resent, 499);
  EXPECT_EQ(p.a.del.states.back().first, SES_TERMINATING);
}

// Acknowledgements whose answers never arrive: the receiver keeps acknowledging at the idle
// pace, never faster, and the transfer is not disturbed.
TEST(SessionCoreFailure, UnansweredAcknowledgementsStayAtTheIdlePace) {
  udp_link_settings ls;
  ls.aToB.dropIf = [](const ferrybox::test::udp_link_packet& pk) {
    return pk.len > 0 && pk.data[0] == TPKT_ACK2;
  };
  core_pair p(ls);
  ASSERT_TRUE(p.connect());
  p.a.to_send = 2 * 1000 * 1000;
  ASSERT_TRUE(p.run_until([&] { return transfer_done(p.a, p.b); }, 60 * kSecond));
  p.run_for(kSecond);
  const int64_t acks = p.b.core->counters().acks_sent;
  p.run_for(30 * kSecond);
  EXPECT_LE(p.b.core->counters().acks_sent - acks, 11);
  EXPECT_FALSE(p.b.del.corrupt);
}

struct abort_case {
  const char* name;
  std::function<void(udp_link_settings*)> impair;
  udp_session_state stuck_in;
};

// A set-up stuck in any connection-phase state ends at once with ETIMEDOUT when aborted.
const abort_case kAbortCases[] = {
    {"connecting", [](udp_link_settings* ls) { ls->aToB.blackHole = true; }, SES_CONNECTING},
    {"connect_complete_wait",
     [](udp_link_settings* ls) {
       ls->bToA.dropIf = [](const ferrybox::test::udp_link_packet& pk) {
         return pk.len > 0 && (pk.data[0] == TPKT_ACK2 || pk.data[0] == TPKT_PMTU);
       };
     },
     SES_CONNECT_CMPLT_WAIT},
    {"pmtu_client",
     [](udp_link_settings* ls) {
       ls->bToA.dropIf = [](const ferrybox::test::udp_link_packet& pk) {
         return pk.len > 1 && pk.data[0] == TPKT_PMTU && (pk.data[1] & PMTU_FLAG_CONFIRM);
       };
     },
     SES_PMTU_DETERMINATION_CLIENT},
};

class SessionCoreAbortConnect : public ::testing::TestWithParam<abort_case> {};

TEST_P(SessionCoreAbortConnect, EndsWithTimeout) {
  udp_link_settings ls;
  GetParam().impair(&ls);
  core_pair p(ls);
  p.start();
  ASSERT_TRUE(p.run_until([&] { return p.a.core->state() == GetParam().stuck_in; }, 5 * kSecond));
  p.run_for(kSecond);
  ASSERT_EQ(p.a.core->state(), GetParam().stuck_in);
  p.a.core->abort_connect();
  EXPECT_EQ(p.a.core->state(), SES_TERMINATING);
  EXPECT_EQ(p.a.core->last_error(), ETIMEDOUT);
  EXPECT_EQ(p.a.del.states.back(), std::make_pair(SES_TERMINATING, ETIMEDOUT));
}

INSTANTIATE_TEST_SUITE_P(Table, SessionCoreAbortConnect, ::testing::ValuesIn(kAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the receive window's first missing sequence ----

TEST(RecvWindowFirstMissing, FollowsArrivalsAndDelivery) {
  recv_window w;
  w.reset(0x3FFFFFFE);
  int dummy[8];
  struct step {
    uint32_t arrive;  // sequence arriving (or 0xFFFFFFFF: take one)
    uint32_t first_missing;
  };
  const step steps[] = {
      {0x3FFFFFFF, 0x3FFFFFFE},  // a gap at the start
      {0x00000001, 0x3FFFFFFE},  // beyond the wrap
      {0x3FFFFFFE, 0x00000000},  // the start filled: run up to the next gap
      {0x00000000, 0x00000002},  // the gap filled: run through 1
      {0xFFFFFFFF, 0x00000002},  // delivery does not change it
      {0x00000002, 0x00000003},
  };
  int k = 0;
  for (const step& s : steps) {
    if (s.arrive == 0xFFFFFFFF)
      ASSERT_NE(w.take_next(), nullptr);
    else
      w.on_arrival(s.arrive, &dummy[k++ % 8]);
    EXPECT_EQ(w.first_missing_seq(), s.first_missing);
  }
}

// Under steady loss a NAK goes out every acknowledgement interval with the newest gaps in it.
// A gap whose resend was lost too must be reported again once its last report is older than
// the hold (round trip + one packet time + 10 ms), however many newer NAKs came since;
// otherwise the window's left edge stays stuck until the window fills.
TEST(RecvWindowNak, OldGapIsReportedAgainWhileNewerLossesKeepComing) {
  recv_window w;
  w.reset(1);
  int dummy = 0;
  nak_scan_input in;
  in.round_trip_us = 20000;
  in.recv_rate_pps = 1000;  // hold: 20 000 + 1000 + 10 000 = 31 000 µs
  in.now_us = 1000000;
  uint32_t next = 1;
  auto arrive_with_gap_at = [&](uint32_t gap) {
    for (; next <= gap + 2; ++next)
      if (next != gap)
        w.on_arrival(next, &dummy);
  };
  struct step {
    uint32_t new_gap;
    std::vector<uint32_t> nak;
  };
  const step steps[] = {
      {5, {5}},       // t0
      {20, {20}},     // +10 ms: 5 is within its hold
      {30, {30}},     // +20 ms
      {40, {40}},     // +30 ms
      {50, {5, 50}},  // +40 ms: the report of 5 is 40 ms old; 20, 30, 40 are recent
      {60, {20, 60}},  // +50 ms
  };
  uint32_t entries[kMaxNakEntries];
  for (const step& s : steps) {
    arrive_with_gap_at(s.new_gap);
    const size_t n = w.build_nak(in, entries);
    EXPECT_EQ(std::vector<uint32_t>(entries, entries + n), s.nak) << "gap " << s.new_gap;
    in.now_us += 10000;
  }
}

}  // namespace
