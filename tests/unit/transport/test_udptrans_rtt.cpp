// Round-trip estimator of the UDP transport (time passed in).
#include "transport/udptrans_rtt.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace udptrans;

namespace {

// Records ACK `n` at `sent` and answers it at `sent + rtt`; returns the sample.
int64_t round_trip(udp_rtt_state* st, uint16_t n, uint64_t sent, int64_t rtt) {
  udp_rtt_ack_sent(st, n, 1000u + n, sent);
  return udp_rtt_ack2_received(st, n, sent + static_cast<uint64_t>(rtt));
}

TEST(UdpRtt, WhichSamplesCount) {
  udp_rtt_state st;
  udp_rtt_init(&st);
  EXPECT_EQ(st.averageRoundTripTime, 20000);
  EXPECT_EQ(round_trip(&st, 1, 1000000, 5000), 20000);  // raised to the 20 ms floor
  EXPECT_EQ(round_trip(&st, 2, 1000000, 45000), 45000);
  // Answered twice: only the first answer is a sample.
  EXPECT_EQ(udp_rtt_ack2_received(&st, 2, 1100000), 0);
  // Never recorded.
  EXPECT_EQ(udp_rtt_ack2_received(&st, 77, 1100000), 0);
  // The slot of 5 now holds 1029 (same slot modulo 1024): an answer to 5 is stale.
  udp_rtt_ack_sent(&st, 5, 1, 1000000);
  udp_rtt_ack_sent(&st, 1029, 2, 1010000);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 5, 1100000), 0);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 1029, 1100000), 90000);
  // 16-bit numbers wrap: 65535 and 0 are different records.
  udp_rtt_ack_sent(&st, 65535, 3, 2000000);
  udp_rtt_ack_sent(&st, 0, 4, 2000000);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 0, 2030000), 30000);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 65535, 2040000), 40000);
  // An answer stamped before its record (a corrupt record) is dropped, not sampled.
  udp_rtt_ack_sent(&st, 9, 5, 3000000);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 9, 2999999), 0);
  EXPECT_EQ(udp_rtt_ack2_received(&st, 9, 3100000), 0);  // and the record is gone
  EXPECT_EQ(st.rttCount, 5);
  EXPECT_EQ(st.baseRoundTripTime, 20000);  // the smallest sample
}

TEST(UdpRtt, GroupsOf32FeedALongTermMeanOverEightGroups) {
  struct Case {
    const char* name;
    std::vector<int64_t> groupSamples;  // one value per group of 32 equal samples
    int extraSamples;                   // samples of 99 000 µs after the groups
    int64_t average;
  };
  const std::vector<Case> cases = {
      {"31 samples leave the seed", {}, 31, 20000},
      {"one group", {30000}, 0, 30000},
      {"a partial group does not count", {30000}, 31, 30000},
      {"two groups", {30000, 50000}, 0, 40000},
      {"eight groups", {20000, 40000, 20000, 40000, 20000, 40000, 20000, 40000}, 0, 30000},
      // After eight groups the long-term sum restarts from their mean: (30 000 + 90 000) / 2.
      {"ninth group", {20000, 40000, 20000, 40000, 20000, 40000, 20000, 40000, 90000}, 0, 60000},
      {"tenth group",
       {20000, 40000, 20000, 40000, 20000, 40000, 20000, 40000, 90000, 30000},
       0,
       50000},
  };
  for (const Case& c : cases) {
    udp_rtt_state st;
    udp_rtt_init(&st);
    uint16_t n = 0;
    uint64_t t = 1000000;
    for (int64_t g : c.groupSamples) {
      for (int i = 0; i < 32; ++i, ++n, t += 100000) {
        ASSERT_EQ(round_trip(&st, n, t, g), g);
      }
    }
    for (int i = 0; i < c.extraSamples; ++i, ++n, t += 100000) {
      round_trip(&st, n, t, 99000);
    }
    EXPECT_EQ(st.averageRoundTripTime, c.average) << c.name;
  }
}

TEST(UdpRtt, SeedAndPeerFigureAreBounded) {
  udp_rtt_state st;
  udp_rtt_init(&st);
  udp_rtt_seed(&st, 5000);
  EXPECT_EQ(st.connectRoundTripTime, 20000);
  EXPECT_EQ(st.baseRoundTripTime, 20000);
  EXPECT_EQ(st.averageRoundTripTime, 20000);
  udp_rtt_seed(&st, 120000);
  EXPECT_EQ(st.averageRoundTripTime, 120000);
  EXPECT_EQ(round_trip(&st, 1, 0, 60000), 60000);
  EXPECT_EQ(st.baseRoundTripTime, 60000);
  udp_rtt_set_receiver_rtt(&st, -5);
  EXPECT_EQ(st.receiverRoundTripTime, 0);
  udp_rtt_set_receiver_rtt(&st, 4000000000LL);
  EXPECT_EQ(st.receiverRoundTripTime, RTT_MAX_PEER_FIGURE_US);
  udp_rtt_set_receiver_rtt(&st, 35000);
  EXPECT_EQ(st.receiverRoundTripTime, 35000);
}

}  // namespace
