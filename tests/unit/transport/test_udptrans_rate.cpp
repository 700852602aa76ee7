// Send-rate control and receive-window calculation of the UDP transport (time passed in; no
// sockets, no clocks).
#include "transport/udptrans_rate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace udptrans;

namespace {

udp_rate_settings settings(int aggressiveness = 1, int protocol = 7) {
  udp_rate_settings s;
  s.udpAggressiveness = aggressiveness;
  s.protocolVersion = protocol;
  return s;
}

// A state whose link rate is known, sending at `interval` with the given capture interval.
udp_rate_state measured_state(int64_t interval, int aggressiveness = 1, int protocol = 7,
                              int64_t capture = 100000) {
  udp_rate_state st{};
  udp_rate_init(&st, settings(aggressiveness, protocol), 1024);
  st.bandwidthMeasured = true;
  st.sendInterval = interval;
  st.sendRateCaptureInterval = capture;
  return st;
}

// Puts a finished block into slot idx: `sent` packets at `interval`, sent over `duration` µs,
// `lost` reported lost, the receiver's figures summing to `bwSum` over `bwCount` ACKs (the last
// of them their mean unless `bwLast` is given), `stalls` window-full and `idles` empty-queue
// moments while it was sent.
void put_block(udp_rate_state* st, int idx, int flags, int64_t interval, int sent, int lost,
               uint64_t duration, int64_t bwSum, int64_t bwCount, int stalls = 0, int idles = 0,
               int64_t bwLast = -1) {
  send_rate_info& b = st->sri_array[idx];
  b = send_rate_info{};
  b.sri_flags = SRI_FLAG_ACTIVE | SRI_FLAG_SENDING_COMPLETE | flags;
  b.sri_start_time = 5000000;
  b.sri_capture_time = 5000000 + duration;
  b.sri_send_interval = interval;
  b.sri_capture_interval = st->sendRateCaptureInterval;
  b.sri_pkts_send_count = sent;
  b.sri_pkts_lost_count = lost;
  b.sri_recv_bandwidth_accumulator = bwSum;
  b.sri_recv_bandwidth_counter = bwCount;
  b.sri_stalled_count = stalls;
  b.sri_idle_count = idles;
  b.sri_recv_bandwidth_last = bwLast >= 0 ? bwLast : (bwCount > 0 ? bwSum / bwCount : 0);
}

const udp_rate_send_view kIdleView{1, 0, 0, 0};

udp_rtt_state rtt_with_base(int64_t base) {
  udp_rtt_state r;
  udp_rtt_init(&r);
  r.baseRoundTripTime = base;
  return r;
}

// Drives the sender hooks: packets go out at the pacing interval, ACKs release everything.
struct Sim {
  udp_rate_state st{};
  uint32_t next = 0x3FFFFFF0;  // crosses the 30-bit wrap early
  uint64_t now = 1000000;
  int64_t queued = 1000000;
  int64_t unacked = 0;

  udp_rate_send_view view() const { return {next, queued, unacked, 0}; }
  void start() { initialize_send_rate_info(&st, now, view()); }
  // Sends the current block to its end; pace multiplies the pacing interval. Returns the marks.
  std::vector<int> send_block(double pace = 1.0) {
    std::vector<int> marks;
    const int idx = st.sri_array_idx;
    while (st.sri_array_idx == idx && !st.sendsPaused) {
      const uint32_t seq = next;
      next = (next + 1) & 0x3FFFFFFF;
      queued--;
      unacked++;
      const int64_t gap = static_cast<int64_t>(udp_rate_pacing_interval(&st) * pace);
      marks.push_back(udp_rate_on_packet_sent(&st, now, seq, view()));
      now += gap;
    }
    return marks;
  }
  bool ack_all(int64_t bandwidth) {
    unacked = 0;
    return udp_rate_on_ack(&st, now, (next - 1) & 0x3FFFFFFF, bandwidth, view());
  }
};

TEST(UdpRateLimits, IntervalsFromCeilingFloorAndPayload) {
  struct Case {
    int64_t ceiling, floor;
    int payload;
    int64_t minInterval, maxInterval;
  };
  const std::vector<Case> cases = {
      {0, 0, 1024, 1, 200000},
      {10200, 0, 1024, 100393, 200000},  // ceil(1 000 000 / (10 200 / 1024))
      {2040000000, 0, 1464, 1, 200000},  // integer maths would give 0
      {1464000000, 0, 1464, 1, 200000},
      {732000000, 0, 1464, 2, 200000},
      {1000000, 0, 1464, 1464, 200000},  // exact: no rounding up past 1464
      {0, 10200, 1024, 1, 100393},
      {0, 10200, 2040, 1, 200000},
      {0, 10200, 2048, 1, 200000},  // 200 784 clamps to 200 000
      {0, 20000000, 1464, 1, 74},
      {100000, 50000, 1000, 10000, 20000},
      {5, 0, 1024, 100393, 200000},        // below the clamp: 10 200
      {3000000000LL, 0, 1024, 1, 200000},  // above the clamp: 2 040 000 000
  };
  for (const Case& c : cases) {
    udp_rate_settings s;
    s.udpMaxBandwidth = c.ceiling;
    s.udpMinBandwidth = c.floor;
    udp_rate_state st{};
    udp_rate_init(&st, s, c.payload);
    EXPECT_EQ(st.minSendInterval, c.minInterval) << c.ceiling << "/" << c.floor << "/" << c.payload;
    EXPECT_EQ(st.maxSendInterval, c.maxInterval) << c.ceiling << "/" << c.floor << "/" << c.payload;
    EXPECT_GE(st.sendInterval, st.minSendInterval);
    EXPECT_LE(st.sendInterval, st.maxSendInterval);
  }
}

TEST(UdpRateLimits, SettingLimitsClampsTheRateAndForcesAMeasurement) {
  udp_rate_state st = measured_state(250);
  udp_rate_set_max_bandwidth(&st, 10200);
  EXPECT_EQ(st.sendInterval, 100393);
  EXPECT_FALSE(st.bandwidthMeasured);
  // A floor above the ceiling raises the ceiling; a ceiling below the floor lowers the floor.
  udp_rate_set_min_bandwidth(&st, 50000);
  EXPECT_EQ(st.cfg.udpMaxBandwidth, 50000);
  EXPECT_EQ(st.minSendInterval, st.maxSendInterval);
  udp_rate_set_max_bandwidth(&st, 20000);
  EXPECT_EQ(st.cfg.udpMinBandwidth, 20000);
  udp_rate_set_max_bandwidth(&st, 0);
  udp_rate_set_min_bandwidth(&st, 0);
  EXPECT_EQ(st.minSendInterval, 1);
  EXPECT_EQ(st.maxSendInterval, 200000);
  // A new payload moves the limits.
  udp_rate_set_max_bandwidth(&st, 1464000);
  udp_rate_set_payload(&st, 1464);
  EXPECT_EQ(st.minSendInterval, 1000);
}

TEST(UdpRateProbe, ProbeIntervalTable) {
  struct Case {
    int aggressiveness;
    int64_t interval, minInterval, probe;
  };
  const std::vector<Case> cases = {
      {1, 1000, 1, 961},  // floor(1000 / 1.04)
      {0, 1000, 1, 970},
      {2, 1000, 1, 952},
      {1, 100000, 1, 90909},   // raised to 11 packets/s
      {1, 200000, 1, 166666},  // 5 -> 6 packets/s
      {1, 2, 1, 1},
      {1, 1, 1, 0},            // nothing faster than 1 µs: no probe, no interval of 0
      {1, 1000, 980, 980},     // clamped to the ceiling
      {1, 1000, 1000, 0},      // at the ceiling: no probe
      {1, 100393, 100393, 0},  // low ceiling: the raise would pass it (91 232 µs)
      {1, 100500, 100393, 100393},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(c.interval, c.aggressiveness);
    st.minSendInterval = c.minInterval;
    EXPECT_EQ(udp_rate_probe_interval(&st), c.probe) << c.interval << " min " << c.minInterval;
  }
}

TEST(UdpRateCapture, IntervalLengthAndProbeSpacing) {
  struct Case {
    int64_t interval, capture;
    int packets;
    int64_t newCapture;
    int probeInterval;
  };
  const std::vector<Case> cases = {
      {1000, 100000, 100, 100000, 3},  {250, 100000, 400, 100000, 3},  // not above 100 000: kept
      {10, 100000, 10000, 100000, 3},  {2000, 100000, 100, 200000, 2},
      {20000, 100000, 50, 1000000, 2}, {200000, 100000, 5, 1000000, 2},
      {500, 1000000, 200, 100000, 5},  // shortened to 100 000
      {1500, 300000, 133, 200000, 2},  // shortened to 66 packets, then lengthened again
      {1500, 200000, 133, 200000, 3},  // 100..199 keeps everything
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(c.interval, 1, 7, c.capture);
    st.probeInterval = 3;
    st.sri_array_idx = 1;  // not a probe slot
    initialize_send_rate_info(&st, 0, kIdleView);
    const send_rate_info& b = st.sri_array[1];
    EXPECT_EQ(b.sri_flags, SRI_FLAG_ACTIVE) << c.interval;
    EXPECT_EQ(b.sri_pkts_send_count, c.packets) << c.interval << "/" << c.capture;
    EXPECT_EQ(b.sri_pkts_remaining, c.packets);
    EXPECT_EQ(st.sendRateCaptureInterval, c.newCapture) << c.interval << "/" << c.capture;
    EXPECT_EQ(st.probeInterval, c.probeInterval) << c.interval << "/" << c.capture;
  }
}

TEST(UdpRateCapture, ProbeSlotsAndTheirSuppression) {
  struct Case {
    const char* name;
    int suppress;
    bool probePending;
    int64_t minInterval;
    bool probe;
    int suppressAfter;
  };
  const std::vector<Case> cases = {
      {"free slot", 0, false, 1, true, 0},
      {"suppressed slot", 2, false, 1, false, 1},
      {"previous probe without results", 0, true, 1, false, 0},
      {"already at the ceiling", 0, false, 1000, false, 0},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(1000);
    st.probeSupressCount = c.suppress;
    st.probesPaused = c.probePending;
    st.minSendInterval = c.minInterval;
    st.sri_array_idx = 5;
    initialize_send_rate_info(&st, 0, kIdleView);
    const send_rate_info& b = st.sri_array[5];
    EXPECT_EQ((b.sri_flags & SRI_FLAG_PROBE) != 0, c.probe) << c.name;
    EXPECT_EQ(b.sri_send_interval, c.probe ? 961 : 1000) << c.name;
    EXPECT_EQ(st.probeSupressCount, c.suppressAfter) << c.name;
    EXPECT_EQ(st.probesPaused, c.probe || c.probePending) << c.name;
    if (c.probe) {
      EXPECT_EQ(b.sri_pkts_send_count, 104);  // 100 000 / 961
      EXPECT_EQ(st.minProbedInterval, 961);
      EXPECT_EQ(udp_rate_pacing_interval(&st), 961);
      EXPECT_EQ(st.sendInterval, 1000);  // the current rate is unchanged until confirmed
    }
  }
}

TEST(UdpRateQuickStart, BurstIsMarkedAndSetsTheMeasuredRate) {
  Sim sim;
  udp_rate_init(&sim.st, settings(), 1024);
  sim.start();
  ASSERT_TRUE(sim.st.sri_array[0].sri_flags & SRI_FLAG_MEASUREMENT);
  EXPECT_EQ(udp_rate_pacing_interval(&sim.st), 1);  // as fast as the ceiling allows
  const std::vector<int> marks = sim.send_block();
  ASSERT_EQ(marks.size(), 32u);
  EXPECT_EQ(marks.front(), CPKT_FLAG_MEASURE_FIRST);
  EXPECT_EQ(marks.back(), CPKT_FLAG_MEASURE_LAST);
  for (size_t i = 1; i + 1 < marks.size(); ++i) {
    EXPECT_EQ(marks[i], CPKT_FLAG_MEASURE_INSIDE) << i;
  }
  // The next block waits for the burst to be acknowledged.
  EXPECT_TRUE(sim.st.sendsPaused);
  EXPECT_EQ(sim.st.sri_array_idx, 1);
  EXPECT_TRUE(sim.ack_all(8000));
  EXPECT_FALSE(sim.st.sendsPaused);
  EXPECT_TRUE(sim.st.bandwidthMeasured);
  EXPECT_EQ(sim.st.lastOutcome, RATE_OUTCOME_MEASURED);
  EXPECT_EQ(sim.st.sendInterval, 125);  // ceil(1 000 000 / 8000)
  EXPECT_EQ(sim.st.probeSupressCount, 1);
  EXPECT_EQ(sim.st.sri_array[1].sri_pkts_send_count, 800);
  EXPECT_EQ(sim.send_block()[0], 0);  // regular packets carry no marks
}

TEST(UdpRateQuickStart, LossShrinksTheBurstThenFallsBack) {
  struct Case {
    int64_t floor;
    int64_t fallback;
  };
  // Without a floor 100 000 µs; a floor of 20 480 B/s at 1024 bytes allows at most 50 000 µs.
  for (const Case& c : {Case{0, 100000}, Case{20480, 50000}}) {
    Sim sim;
    udp_rate_settings s = settings();
    s.udpMinBandwidth = c.floor;
    udp_rate_init(&sim.st, s, 1024);
    sim.start();
    std::vector<int> bursts;
    for (int round = 0; round < 5 && !sim.st.bandwidthMeasured; ++round) {
      const uint32_t first = sim.next;
      bursts.push_back(static_cast<int>(sim.send_block().size()));
      udp_rate_on_packet_lost(&sim.st, first);
      sim.ack_all(8000);
    }
    EXPECT_EQ(bursts, (std::vector<int>{32, 16, 8, 4})) << c.floor;
    EXPECT_EQ(sim.st.lastOutcome, RATE_OUTCOME_MEASURE_FALLBACK);
    EXPECT_EQ(sim.st.sendInterval, c.fallback) << c.floor;
    EXPECT_EQ(sim.st.quickstartBurstSize, 32);
  }
}

TEST(UdpRateQuickStart, MeasurementEvaluationTable) {
  struct Case {
    const char* name;
    int protocol;
    int64_t ceiling;
    int64_t bwSum, bwCount, bwLast;
    int stalls;
    RATE_EVALUATION_OUTCOME outcome;
    int64_t interval;
  };
  const std::vector<Case> cases = {
      {"rate from the receiver", 7, 0, 8000, 1, 8000, 0, RATE_OUTCOME_MEASURED, 125},
      // An acknowledgement sent before the burst arrived carried the old rate (50/s): the burst
      // is judged by the covering acknowledgement's figure alone, not by the mean (4025/s).
      {"covering figure, not the mean", 7, 0, 8050, 2, 8000, 0, RATE_OUTCOME_MEASURED, 125},
      {"no figure keeps the interval", 7, 0, 0, 1, 0, 0, RATE_OUTCOME_MEASURED, 250},
      {"slower than the floor", 7, 0, 3, 1, 3, 0, RATE_OUTCOME_MEASURED, 200000},
      {"faster than the ceiling", 7, 10200, 8000, 1, 8000, 0, RATE_OUTCOME_MEASURED, 100393},
      {"stall repeats at protocol 5", 5, 0, 8000, 1, 8000, 1, RATE_OUTCOME_MEASURE_RESTART, 250},
      {"stall ignored at protocol 7", 7, 0, 8000, 1, 8000, 1, RATE_OUTCOME_MEASURED, 125},
  };
  for (const Case& c : cases) {
    udp_rate_settings s = settings(1, c.protocol);
    s.udpMaxBandwidth = c.ceiling;
    udp_rate_state st{};
    udp_rate_init(&st, s, 1024);
    put_block(&st, 0, SRI_FLAG_MEASUREMENT, 1, 32, 0, 0, c.bwSum, c.bwCount, c.stalls, 0,
              c.bwLast);
    st.sri_array_idx = 1;
    check_send_rate(&st, 0, 6000000, kIdleView);
    EXPECT_EQ(st.lastOutcome, c.outcome) << c.name;
    EXPECT_EQ(st.sendInterval, std::max<int64_t>(c.interval, st.minSendInterval)) << c.name;
    EXPECT_EQ(st.sri_array[0].sri_flags & SRI_FLAG_ACTIVE, 0) << c.name;
  }
}

// A burst whose packets arrive closer together than the clock can time (all in the same
// microsecond on loopback, where the receiver takes a batch of datagrams at one reading of the
// clock) is as fast as the sender's ceiling allows, not "no information": the receiver must not
// report the rate it had before the burst.
TEST(UdpRateQuickStart, BurstFasterThanTheClockMeasuresAtTheCeiling) {
  struct Case {
    const char* name;
    uint64_t spacing;  // µs between arrivals
    int64_t ceiling;   // the sender's, bytes/s
    int64_t recvRate;  // the receiver's figure after the burst
    int64_t interval;  // the sender's afterwards
  };
  const std::vector<Case> cases = {
      {"same microsecond", 0, 0, 31000000, 1},  // 31 packets since the base, over 1 µs
      {"same microsecond, ceiling 100 MB/s", 0, 100000000, 31000000, 11},  // ceil(10.24)
      {"one microsecond apart", 1, 0, 1000000, 1},
      {"50 microseconds apart", 50, 0, 20000, 50},
  };
  for (const Case& c : cases) {
    udp_rate_state rx{};
    udp_rate_init(&rx, settings(), 1024);
    rx.recvRate = 50;  // from before the burst
    const udp_rtt_state rtt = rtt_with_base(100);
    uint64_t t = 3000000;
    bool done = false;
    for (uint32_t i = 0; i < 32; ++i, t += c.spacing) {
      const int flags = i == 0    ? CPKT_FLAG_MEASURE_FIRST
                        : i == 31 ? CPKT_FLAG_MEASURE_LAST
                                  : CPKT_FLAG_MEASURE_INSIDE;
      done = check_recv_rate(&rx, t, 100 + i, flags, 101 + i, &rtt);
    }
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(rx.recvRate, c.recvRate) << c.name;

    Sim tx;
    udp_rate_settings s = settings();
    s.udpMaxBandwidth = c.ceiling;
    udp_rate_init(&tx.st, s, 1024);
    tx.start();
    tx.send_block();
    EXPECT_TRUE(tx.ack_all(rx.recvRate)) << c.name;
    EXPECT_EQ(tx.st.lastOutcome, RATE_OUTCOME_MEASURED) << c.name;
    EXPECT_EQ(tx.st.sendInterval, c.interval) << c.name;
  }
}

// A burst that lost a packet never completes its measurement; the sender repeats a smaller
// burst. The repeat is timed from its own first packet, and the late resend of the first
// burst's lost packet (still marked) measures nothing.
TEST(UdpRateQuickStart, RepeatedBurstIsTimedFromItsOwnFirstPacket) {
  udp_rate_state st{};
  udp_rate_init(&st, settings(), 1024);
  const udp_rtt_state rtt = rtt_with_base(20000);
  const uint32_t lostSeq = 105;
  uint64_t t = 1000000;
  for (uint32_t seq = 100; seq < 116; ++seq, t += 10) {  // first burst: 16 packets, 105 lost
    if (seq == lostSeq) {
      continue;
    }
    const int flags = seq == 100   ? CPKT_FLAG_MEASURE_FIRST
                      : seq == 115 ? CPKT_FLAG_MEASURE_LAST
                                   : CPKT_FLAG_MEASURE_INSIDE;
    EXPECT_FALSE(check_recv_rate(&st, t, seq, flags, lostSeq, &rtt));
  }
  t += 30000;  // the sender saw the loss and repeats with 8 packets, 10 µs apart
  for (uint32_t seq = 116; seq < 124; ++seq, t += 10) {
    const int flags = seq == 116   ? CPKT_FLAG_MEASURE_FIRST
                      : seq == 123 ? CPKT_FLAG_MEASURE_LAST
                                   : CPKT_FLAG_MEASURE_INSIDE;
    EXPECT_FALSE(check_recv_rate(&st, t, seq, flags, lostSeq, &rtt));
  }
  EXPECT_EQ(st.recvRate, 100000);  // 7 packets since its first over 70 µs
  // The resend of the lost packet fills the last gap: the measurement completes, unchanged.
  EXPECT_TRUE(check_recv_rate(&st, t + 5000, lostSeq, CPKT_FLAG_MEASURE_INSIDE, 124, &rtt));
  EXPECT_EQ(st.recvRate, 100000);
  EXPECT_FALSE(st.quickstartRecvRateMeasurement);
}

// A packet of the burst held back on the path arrives after the stop packet: the burst's pace
// is the one up to its stop packet, not stretched to the late arrival. 8 packets 10 µs apart.
TEST(UdpRateQuickStart, LateArrivalAfterTheStopPacketDoesNotStretchTheBurst) {
  struct Case {
    const char* name;
    uint32_t heldBack;  // offset in the burst of the late packet (0: none)
    uint64_t lateBy;    // µs after the stop packet
    int64_t recvRate;
  };
  const std::vector<Case> cases = {
      {"in order", 0, 0, 100000},            // 7 packets since the first over 70 µs
      {"one held back 3 ms", 3, 3000, 85715},  // 6 over 70 µs, not 7 over 3070 µs (2281)
      {"one held back 30 ms", 5, 30000, 85715},
  };
  for (const Case& c : cases) {
    udp_rate_state st{};
    udp_rate_init(&st, settings(), 1024);
    const udp_rtt_state rtt = rtt_with_base(20000);
    const uint32_t first = 200;
    uint64_t t = 1000000;
    const uint32_t gap = c.heldBack ? first + c.heldBack : first + 8;
    for (uint32_t i = 0; i < 8; ++i, t += 10) {
      const int flags = i == 0   ? CPKT_FLAG_MEASURE_FIRST
                        : i == 7 ? CPKT_FLAG_MEASURE_LAST
                                 : CPKT_FLAG_MEASURE_INSIDE;
      if (c.heldBack && i == c.heldBack) {
        continue;
      }
      const bool done = check_recv_rate(&st, t, first + i, flags, std::min(gap, first + i + 1),
                                        &rtt);
      EXPECT_EQ(done, c.heldBack == 0 && i == 7) << c.name;
    }
    if (c.heldBack) {
      EXPECT_TRUE(check_recv_rate(&st, t - 10 + c.lateBy, gap, CPKT_FLAG_MEASURE_INSIDE,
                                  first + 8, &rtt))
          << c.name;
    }
    EXPECT_EQ(st.recvRate, c.recvRate) << c.name;
  }
}

// The figure that judges a burst is the one of the acknowledgement covering its last packet,
// even when an acknowledgement with the receiver's old rate arrived first.
TEST(UdpRateQuickStart, StaleFigureBeforeTheBurstIsNotAveragedIn) {
  Sim sim;
  udp_rate_init(&sim.st, settings(), 1024);
  sim.start();
  sim.send_block();
  const uint32_t last = (sim.next - 1) & 0x3FFFFFFF;
  sim.unacked = 32;
  EXPECT_FALSE(udp_rate_on_ack(&sim.st, sim.now, (last - 32) & 0x3FFFFFFF, 50, sim.view()));
  EXPECT_FALSE(sim.st.bandwidthMeasured);
  EXPECT_TRUE(sim.ack_all(8000));
  EXPECT_EQ(sim.st.lastOutcome, RATE_OUTCOME_MEASURED);
  EXPECT_EQ(sim.st.sendInterval, 125);  // not ceil(10^6 / 4025) = 249
}

TEST(UdpRateEvaluation, ProbeAndRegularOutcomes) {
  struct Case {
    const char* name;
    int aggressiveness;
    int flags;
    int64_t blockInterval;
    int lost;
    uint64_t duration;
    int64_t bandwidth;  // 0: the receiver gave no figure
    int stalls;
    int suppressBefore;
    int64_t capture;
    RATE_EVALUATION_OUTCOME outcome;
    int64_t interval;  // afterwards; the current rate is 1000 µs
    int suppressAfter;
  };
  const int P = SRI_FLAG_PROBE;
  // 100 packets over 99 000 µs at 1000 µs: actual 1010/s, nominal 1000/s.
  const std::vector<Case> cases = {
      {"regular acceptable", 1, 0, 1000, 0, 99000, 1000, 0, 0, 100000, RATE_OUTCOME_UNCHANGED, 1000,
       0},
      {"regular low bandwidth", 1, 0, 1000, 0, 99000, 800, 0, 0, 100000, RATE_OUTCOME_DECREASED,
       1076, 4},
      {"regular unsustainable", 1, 0, 1000, 0, 120000, 1000, 0, 0, 100000, RATE_OUTCOME_DECREASED,
       1076, 4},
      {"regular loss 3/103", 1, 0, 1000, 3, 99000, 1000, 0, 0, 100000, RATE_OUTCOME_DECREASED, 1076,
       4},
      {"regular loss 2/102", 1, 0, 1000, 2, 99000, 1000, 0, 0, 100000, RATE_OUTCOME_UNCHANGED, 1000,
       0},
      {"regular without a receiver figure", 1, 0, 1000, 0, 99000, 0, 0, 0, 100000,
       RATE_OUTCOME_UNCHANGED, 1000, 0},
      {"regular sent in no time", 1, 0, 1000, 0, 0, 1000, 0, 0, 100000, RATE_OUTCOME_UNCHANGED,
       1000, 0},
      {"decrease keeps pending suppression", 1, 0, 1000, 0, 99000, 800, 0, 2, 100000,
       RATE_OUTCOME_DECREASED, 1076, 2},
      {"decrease aggressiveness 0", 0, 0, 1000, 0, 99000, 700, 0, 0, 100000, RATE_OUTCOME_DECREASED,
       1099, 8},
      {"decrease aggressiveness 2", 2, 0, 1000, 0, 99000, 700, 0, 0, 100000, RATE_OUTCOME_DECREASED,
       1064, 2},
      {"decrease at 300 ms", 1, 0, 1000, 0, 99000, 800, 0, 0, 300000, RATE_OUTCOME_DECREASED, 1076,
       1},
      {"older block after a decrease", 1, 0, 900, 0, 89100, 700, 0, 0, 100000,
       RATE_OUTCOME_UNCHANGED, 1000, 0},
      {"probe confirmed", 1, P, 961, 0, 95139, 1040, 0, 0, 100000, RATE_OUTCOME_PROBE_CONFIRMED,
       961, 0},
      {"probe low bandwidth", 1, P, 961, 0, 95139, 700, 0, 0, 100000, RATE_OUTCOME_PROBE_FAILED,
       1000, 4},
      {"probe loss", 1, P, 961, 5, 95139, 1040, 0, 0, 100000, RATE_OUTCOME_PROBE_FAILED, 1000, 4},
      {"probe failed at 300 ms", 1, P, 961, 5, 95139, 1040, 0, 0, 300000, RATE_OUTCOME_PROBE_FAILED,
       1000, 1},
      {"probe stalled", 1, P, 961, 0, 95139, 700, 1, 0, 100000, RATE_OUTCOME_UNCHANGED, 1000, 0},
      {"probe unsustainable", 1, P, 961, 0, 120000, 1040, 0, 0, 100000, RATE_OUTCOME_UNCHANGED,
       1000, 0},
      {"probe after a decrease", 1, P, 961, 0, 95139, 1040, 0, 3, 100000, RATE_OUTCOME_UNCHANGED,
       1000, 3},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(1000, c.aggressiveness, 7, c.capture);
    st.probeSupressCount = c.suppressBefore;
    st.probesPaused = (c.flags & SRI_FLAG_PROBE) != 0;
    put_block(&st, 0, c.flags, c.blockInterval, 100, c.lost, c.duration, c.bandwidth,
              c.bandwidth ? 1 : 0, c.stalls);
    st.sri_array_idx = 1;
    check_send_rate(&st, 0, 6000000, kIdleView);
    EXPECT_EQ(st.lastOutcome, c.outcome) << c.name;
    EXPECT_EQ(st.sendInterval, c.interval) << c.name;
    EXPECT_EQ(st.probeSupressCount, c.suppressAfter) << c.name;
    EXPECT_FALSE(st.probesPaused) << c.name;
  }
}

// A regular block held back by a full send window or by an empty queue went below its pace
// (and the receiver saw less) for reasons of its own: neither ratio lowers the rate. Its loss
// still does. 100 packets at 1000 µs; the current rate is 1000 µs.
TEST(UdpRateEvaluation, WindowOrQueueLimitedBlocksAreNotJudgedByTheirPace) {
  struct Case {
    const char* name;
    int stalls, idles;
    uint64_t duration;
    int64_t bandwidth;
    int lost;
    RATE_EVALUATION_OUTCOME outcome;
    int64_t interval;
  };
  const std::vector<Case> cases = {
      {"slow, not limited", 0, 0, 400000, 250, 0, RATE_OUTCOME_DECREASED, 1076},
      {"slow, window full", 1, 0, 400000, 250, 0, RATE_OUTCOME_UNCHANGED, 1000},
      {"slow, queue empty", 0, 3, 400000, 250, 0, RATE_OUTCOME_UNCHANGED, 1000},
      {"receiver behind, not limited", 0, 0, 99000, 700, 0, RATE_OUTCOME_DECREASED, 1076},
      {"receiver behind, queue empty", 0, 1, 99000, 700, 0, RATE_OUTCOME_UNCHANGED, 1000},
      {"loss, queue empty", 0, 1, 400000, 250, 5, RATE_OUTCOME_DECREASED, 1076},
      {"loss, window full", 2, 0, 400000, 250, 5, RATE_OUTCOME_DECREASED, 1076},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(1000);
    st.runningIntervalLossCount = 0;
    put_block(&st, 0, 0, 1000, 100, c.lost, c.duration, c.bandwidth, 1, c.stalls, c.idles);
    st.sri_array_idx = 1;
    check_send_rate(&st, 0, 6000000, kIdleView);
    EXPECT_EQ(st.lastOutcome, c.outcome) << c.name;
    EXPECT_EQ(st.sendInterval, c.interval) << c.name;
    EXPECT_EQ(st.bestSustainedInterval, RATE_MAX_SEND_INTERVAL_US) << c.name;  // proves nothing
  }
}

// A gap whose resends are lost as well holds the cumulative acknowledgement back. The figures of
// a run on an emulated 100 Mbit/s, 200 ms path after a quick start that measured a compressed
// train: sending every 20 µs (about 50 000 packets/s, six times the path), 83 % of the packets
// dropped at the path's queue. Judged only once the cumulative acknowledgement covered them,
// no interval was judged for the rest of the 20 s run and the rate never came down; judged once
// the receiver has had two round trips and its report delays to report them, the first
// acknowledgement after that lowers it.
TEST(UdpRateEvaluation, AnIntervalHeldBackByAnOldGapIsJudgedOnceItsReportsAreIn) {
  struct Case {
    const char* name;
    uint64_t reportWait;
    uint64_t ackAt;  // µs after the block's last packet
    bool judged;
  };
  constexpr uint64_t kWait = 2 * 200000 + 10000 + 2 * 10000;
  const std::vector<Case> cases = {
      {"before the reports are in", kWait, kWait - 1, false},
      {"reports in", kWait, kWait, true},
      {"cumulative acknowledgement only", 0, 20 * kWait, false},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(20);
    put_block(&st, 0, 0, 20, 5000, 4150, 100000, 8500, 1);
    st.sri_array[0].sri_first_sequence = 1000;
    st.sri_array[0].sri_last_sequence = 5999;
    st.sri_array_idx = 1;
    st.sri_last_acked_idx = 0;
    const udp_rate_send_view view{6000, 100000, 5000, c.reportWait};
    const uint64_t at = st.sri_array[0].sri_capture_time + c.ackAt;
    udp_rate_on_ack(&st, at, 999, 8500, view);  // the gap at 1000 is still open
    EXPECT_EQ((st.sri_array[0].sri_flags & SRI_FLAG_ACTIVE) == 0, c.judged) << c.name;
    EXPECT_EQ(st.sendInterval, c.judged ? 22 : 20) << c.name;  // ceil(20 / 0.93)
  }
}

TEST(UdpRateEvaluation, LossIsJudgedOverTheLastSecond) {
  struct Case {
    int64_t capture;
    double earlier;  // loss of the nine earlier blocks
    int lost;        // of 100 sent in this block
    bool decreased;
  };
  const std::vector<Case> cases = {
      {100000, 0.0, 5, false},                            // mean of 10: 0.0048
      {100000, 0.03, 3, true},   {500000, 0.0, 5, true},  // mean of 2: 0.024
      {1000000, 0.0, 3, true},                            // only this block
      {1000000, 0.05, 1, false},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(1000, 1, 7, c.capture);
    for (int i = 0; i < 9; ++i) {
      st.runningIntervalLossRate[i] = c.earlier;
    }
    st.runningIntervalLossCount = 9;
    st.runningIntervalLossIdx = 9;
    put_block(&st, 0, 0, 1000, 100, c.lost, 99000, 1000, 1);
    st.sri_array_idx = 1;
    check_send_rate(&st, 0, 6000000, kIdleView);
    EXPECT_EQ(st.lastOutcome == RATE_OUTCOME_DECREASED, c.decreased)
        << c.capture << " " << c.earlier << " " << c.lost;
    if (c.decreased) {
      EXPECT_EQ(st.runningIntervalLossCount, 0);  // the ring starts afresh after a decrease
    }
  }
}

TEST(UdpRateEvaluation, ProbeThenDecreaseSequence) {
  Sim sim;
  sim.st = measured_state(500);
  sim.start();  // block 0 is a probe slot
  ASSERT_TRUE(sim.st.sri_array[0].sri_flags & SRI_FLAG_PROBE);
  EXPECT_EQ(udp_rate_pacing_interval(&sim.st), 480);  // floor(500 / 1.04)
  sim.send_block();
  // Regular block 1 is sent at the old rate before the probe's results come in.
  EXPECT_EQ(udp_rate_pacing_interval(&sim.st), 500);
  sim.unacked = 0;
  EXPECT_FALSE(
      udp_rate_on_ack(&sim.st, sim.now, sim.st.sri_array[0].sri_last_sequence, 2080, sim.view()));
  EXPECT_EQ(sim.st.lastOutcome, RATE_OUTCOME_PROBE_CONFIRMED);
  EXPECT_EQ(sim.st.sendInterval, 480);
  sim.send_block();  // block 1 at 500 µs
  sim.send_block();  // block 2 at 480 µs
  // The receiver sees only 1400 packets/s: block 1 lowers the rate from its 500 µs to
  // ceil(500 / 0.93) = 538; block 2 (480 µs, proposal 517) does not lower it again.
  sim.ack_all(1400);
  EXPECT_EQ(sim.st.sendInterval, 538);
  EXPECT_EQ(sim.st.probeSupressCount, 4);
  EXPECT_EQ(sim.st.lastOutcome, RATE_OUTCOME_UNCHANGED);
  EXPECT_EQ(sim.st.sri_last_acked_idx, 3);
  // Block 5 is the next probe slot but four slots are held back: 5, 10, 15, 20 stay regular.
  std::vector<int> probes;
  while (sim.st.sri_array_idx < 26) {
    if (sim.st.sri_array[sim.st.sri_array_idx].sri_flags & SRI_FLAG_PROBE) {
      probes.push_back(sim.st.sri_array_idx);
    }
    sim.send_block();
    sim.ack_all(1000000 / 538);
  }
  EXPECT_EQ(probes, (std::vector<int>{25}));
  EXPECT_EQ(sim.st.sendInterval, 517);  // the probe of slot 25 (floor(538 / 1.04)) held
  EXPECT_EQ(sim.st.probeInterval, 5);
}

TEST(UdpRateHooks, LossResendAndStallGoToTheirBlocks) {
  Sim sim;
  sim.st = measured_state(1000);
  sim.st.sri_array_idx = 1;
  sim.start();
  const uint32_t firstOfBlock1 = sim.next;
  sim.send_block();
  const uint32_t firstOfBlock2 = sim.next;
  for (int i = 0; i < 10; ++i) {
    udp_rate_on_packet_sent(&sim.st, sim.now, sim.next, sim.view());
    sim.next = (sim.next + 1) & 0x3FFFFFFF;
  }
  udp_rate_on_packet_lost(&sim.st, firstOfBlock1 + 3);
  udp_rate_on_packet_lost(&sim.st, (firstOfBlock2 + 1) & 0x3FFFFFFF);
  udp_rate_on_packet_lost(&sim.st, (firstOfBlock1 - 50) & 0x3FFFFFFF);  // before any block
  udp_rate_on_packet_resent(&sim.st);
  udp_rate_on_send_stalled(&sim.st);
  udp_rate_on_send_idle(&sim.st);
  EXPECT_EQ(sim.st.sri_array[2].sri_idle_count, 1);
  EXPECT_EQ(sim.st.sri_array[1].sri_idle_count, 0);
  EXPECT_EQ(sim.st.sri_array[1].sri_pkts_lost_count, 1);
  EXPECT_EQ(sim.st.sri_array[2].sri_pkts_lost_count, 1);
  EXPECT_EQ(sim.st.sri_array[2].sri_pkts_resent_count, 1);
  EXPECT_EQ(sim.st.sri_array[2].sri_stalled_count, 1);
  EXPECT_EQ(sim.st.sri_array[1].sri_pkts_resent_count, 0);
}

TEST(UdpRateHooks, ShortQueuePlansAtLeastOnePacket) {
  udp_rate_state st{};
  udp_rate_init(&st, settings(), 1024);
  initialize_send_rate_info(&st, 0, udp_rate_send_view{7, 0, 0, 0});
  EXPECT_EQ(st.sri_array[0].sri_pkts_send_count, 1);
  EXPECT_FALSE(st.sri_array[0].sri_flags & SRI_FLAG_MEASUREMENT);
  st.sri_array_idx = 1;
  initialize_send_rate_info(&st, 0, udp_rate_send_view{7, 20, 0, 0});
  EXPECT_EQ(st.sri_array[1].sri_pkts_send_count, 20);
}

TEST(UdpRateHooks, PausedSendingResumesWhenEverythingIsAcknowledged) {
  Sim sim;
  udp_rate_init(&sim.st, settings(), 1024);
  sim.queued = 10;
  sim.start();
  sim.send_block();  // 10 packets: too few for a burst
  sim.queued = 1000;
  sim.st.sri_array_idx = 1;  // a fresh block while the 10 are outstanding
  sim.st.sri_array[1] = send_rate_info{};
  sim.start();
  EXPECT_TRUE(sim.st.sendsPaused);
  // An ACK that covers only part of the first block leaves the pause.
  sim.unacked = 4;
  EXPECT_FALSE(udp_rate_on_ack(&sim.st, sim.now, (sim.next - 5) & 0x3FFFFFFF, 900, sim.view()));
  EXPECT_TRUE(sim.st.sendsPaused);
  EXPECT_TRUE(sim.ack_all(900));
  EXPECT_FALSE(sim.st.sendsPaused);
  EXPECT_TRUE(sim.st.sri_array[1].sri_flags & SRI_FLAG_MEASUREMENT);
}

std::vector<std::string>* g_lines = nullptr;
void collect(void*, const char* line) {
  g_lines->push_back(line);
}

TEST(UdpRateTickle, SixteenReportsBelowTheThresholdRemeasure) {
  struct Case {
    int64_t ceiling;
    int64_t packets;  // per 1 s report at 1024 bytes
    int remeasureAt;  // report number, 0 = never within 40
  };
  const std::vector<Case> cases = {
      {0, 500, 16},      // 4096 kbit/s < 5000
      {0, 700, 0},       // 5734 kbit/s
      {100000, 500, 0},  // threshold 800 kbit/s from the ceiling
      {100000, 50, 16},  // 409.6 kbit/s
      {0, 0, 16},
  };
  for (const Case& c : cases) {
    udp_rate_state st = measured_state(1000);
    if (c.ceiling) {
      udp_rate_set_max_bandwidth(&st, c.ceiling);
      st.bandwidthMeasured = true;
    }
    int first = 0;
    for (int report = 1; report <= 40 && first == 0; ++report) {
      if (udp_rate_tickle(&st, c.packets, 1000000)) {
        first = report;
        EXPECT_FALSE(st.bandwidthMeasured);
      }
    }
    EXPECT_EQ(first, c.remeasureAt) << c.ceiling << "/" << c.packets;
  }
  // One report at or above the threshold starts the count again; no elapsed time, no change.
  udp_rate_state st = measured_state(1000);
  std::vector<std::string> lines;
  g_lines = &lines;
  st.trace = collect;
  for (int i = 0; i < 15; ++i) {
    EXPECT_FALSE(udp_rate_tickle(&st, 500, 1000000));
  }
  EXPECT_FALSE(udp_rate_tickle(&st, 0, 0));
  EXPECT_FALSE(udp_rate_tickle(&st, 700, 1000000));
  EXPECT_EQ(st.tickleCounter, 0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_FALSE(udp_rate_tickle(&st, 500, 1000000));
  }
  EXPECT_TRUE(udp_rate_tickle(&st, 500, 1000000));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "Running below the tickle threshold of 5000 Kbits/second for 16 seconds - will "
            "remeasure the bandwidth\n");
  g_lines = nullptr;
}

TEST(UdpRateReceiver, WindowSizesPerCalculation) {
  struct Case {
    RECV_WIN_CALC_TYPE type;
    int64_t baseRtt, recvRate;
    int before, after;
  };
  const std::vector<Case> cases = {
      {RWC_CONNECT, 50000, 10000, 500, 128},
      {RWC_MEASURE_START, 50000, 10000, 128, 160},
      {RWC_MEASURE_START, 50000, 10000, 99990, 99999},
      {RWC_PMTU_COMPLETE, 50000, 10000, 128, 2228},  // required 2100
      {RWC_PMTU_COMPLETE, 0, 0, 128, 608},           // 4000 packets/s assumed: 480
      {RWC_MEASURE_COMPLETE, 50000, 10000, 99000, 99999},
      {RWC_MEASURE_COMPLETE, 0, 5, 10, 32},
      {RWC_NORMAL, 50000, 10000, 1000, 2100},
      {RWC_NORMAL, 50000, 1000000, 1000, 99999},
      {RWC_NORMAL, 50000, 10000, 3000, 2700},
      {RWC_NORMAL, 50000, 10000, 2200, 2200},  // a step would pass the required size
      {RWC_NORMAL, 0, 5, 33, 32},
      {RWC_IDLE, 50000, 10000, 3000, 2700},
      {RWC_IDLE, 50000, 10000, 2200, 2100},
      {RWC_IDLE, 50000, 10000, 1000, 1000},
      {RWC_IDLE, 0, 5, 140, 128},
      {RWC_IDLE, 0, 5, 100, 100},
  };
  for (const Case& c : cases) {
    udp_rate_state st{};
    udp_rate_init(&st, settings(), 1024);
    const udp_rtt_state rtt = rtt_with_base(c.baseRtt);
    st.recvRate = c.recvRate;
    st.recvWindowSize = c.before;
    EXPECT_EQ(compute_new_recv_window_size(&st, c.type, &rtt), c.after)
        << c.type << " from " << c.before;
    EXPECT_EQ(st.recvWindowSize, c.after);
    EXPECT_GE(st.recvWindowHighWaterMark, c.after);
  }
  udp_rate_state st{};
  udp_rate_init(&st, settings(), 1024);
  const udp_rtt_state rtt = rtt_with_base(50000);
  st.recvRate = 10000;
  EXPECT_EQ(udp_rate_required_window(&st, &rtt), 2100);
}

TEST(UdpRateReceiver, NormalIntervalsAverageTheRate) {
  udp_rate_state st{};
  udp_rate_init(&st, settings(), 1024);
  const udp_rtt_state rtt = rtt_with_base(50000);
  uint32_t seq = 100;
  uint64_t t = 1000000;
  EXPECT_FALSE(check_recv_rate(&st, t, seq, 0, seq + 1, &rtt));  // sets the base
  for (int i = 0; i < 101; ++i) {
    t += 100;
    ++seq;
    check_recv_rate(&st, t, seq, 0, seq + 1, &rtt);
  }
  EXPECT_EQ(st.recvRate, 5000);  // (10 000 + 0) / 2
  EXPECT_EQ(st.recvWindowSize, 1050);
  for (int i = 0; i < 101; ++i) {
    t += 100;
    ++seq;
    check_recv_rate(&st, t, seq, 0, seq + 1, &rtt);
  }
  EXPECT_EQ(st.recvRate, 7500);
}

TEST(UdpRateReceiver, QuickStartMeasurement) {
  udp_rate_state st{};
  udp_rate_init(&st, settings(), 1024);
  st.recvRate = 777;
  const udp_rtt_state rtt = rtt_with_base(0);
  const uint32_t first = 0x3FFFFFF0;  // the burst crosses the wrap
  uint64_t t = 2000000;
  // The first packet is its own base: no rate yet (no division by an elapsed time of 0).
  EXPECT_FALSE(check_recv_rate(&st, t, first, CPKT_FLAG_MEASURE_FIRST, first + 1, &rtt));
  EXPECT_EQ(st.recvRate, 777);
  EXPECT_EQ(st.recvWindowSize, 160);
  for (uint32_t i = 1; i < 32; ++i) {
    t += 50;
    const uint32_t seq = (first + i) & 0x3FFFFFFF;
    const int flags = i == 31 ? CPKT_FLAG_MEASURE_LAST : CPKT_FLAG_MEASURE_INSIDE;
    // Sequence first+10 is missing until the end.
    const uint32_t firstMissing = i < 10 ? ((seq + 1) & 0x3FFFFFFF) : ((first + 10) & 0x3FFFFFFF);
    if (i == 10) {
      continue;
    }
    EXPECT_FALSE(check_recv_rate(&st, t, seq, flags, firstMissing, &rtt)) << i;
  }
  EXPECT_EQ(st.recvRate, 19355);  // ceil(30 packets since the base x 10^6 / 1550 µs)
  // An unmarked packet while the measurement runs is counted but measures nothing.
  EXPECT_FALSE(check_recv_rate(&st, t + 10, 5, 0, (first + 10) & 0x3FFFFFFF, &rtt));
  EXPECT_EQ(st.recvRate, 19355);
  EXPECT_TRUE(st.quickstartRecvRateMeasurement);
  // The resent packet (unmarked) closes the gap: the measurement completes.
  t += 50;
  EXPECT_TRUE(
      check_recv_rate(&st, t, (first + 10) & 0x3FFFFFFF, 0, (first + 32) & 0x3FFFFFFF, &rtt));
  EXPECT_FALSE(st.quickstartRecvRateMeasurement);
  EXPECT_EQ(st.recvWindowSize, 160 + 2323);  // required at 19 355 packets/s and 20 ms
  // Normal intervals take over again.
  EXPECT_FALSE(check_recv_rate(&st, t + 20000, 7, 0, 8, &rtt));
  EXPECT_EQ(st.recvRate, 9702);  // (ceil(1 x 10^6 / 20 000) + 19 355) / 2
}

}  // namespace
