// Pacing arithmetic of a channel's bandwidth limit (time passed in; no clocks, no sleeping).
#include "transport/bandwidth_pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kSecond = 1000000;

TEST(BandwidthPacer, DelaysFollowTheBytesSentBefore) {
  struct Step {
    int64_t nowUs;
    int64_t length;
    int64_t delayUs;
  };
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"1 MB/s, 60000-byte buffers back to back",
       1000000,
       {{0, 60000, 0}, {0, 60000, 60000}, {0, 60000, 120000}, {60000, 60000, 120000}}},
      {"1 MB/s, buffers that arrive on time go at once",
       1000000,
       {{0, 60000, 0}, {60000, 60000, 0}, {120000, 60000, 0}, {150000, 60000, 30000}}},
      {"delays under a millisecond count as 0",
       1000000,
       {{0, 500, 0}, {0, 500, 0}, {0, 500, 1000}}},
      {"10 MB/s", 10000000, {{0, 64004, 0}, {0, 64004, 6400}, {3200, 64004, 9600}}},
      {"unlimited", 0, {{0, 64004, 0}, {0, 64004, 0}, {0, 64004, 0}}},
  };
  for (const Case& c : cases) {
    bandwidth_pacer p;
    pacer_reset(&p, c.limit, 0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(pacer_next_delay(&p, s.length, s.nowUs), s.delayUs) << c.name << ", step " << i;
    }
  }
}

TEST(BandwidthPacer, IdleCreditIsCappedAtOneSecond) {
  const int64_t limit = 1000000;
  bandwidth_pacer p;
  pacer_reset(&p, limit, 5 * kSecond);
  // Ten seconds of silence, then a burst of 60000-byte buffers ready at the same moment.
  const int64_t now = 15 * kSecond;
  int64_t burstBytes = 0;
  int firstDelayed = -1;
  for (int i = 0; i < 40; ++i) {
    const int64_t d = pacer_next_delay(&p, 60000, now);
    if (d == 0) {
      burstBytes += 60000;
    } else if (firstDelayed < 0) {
      firstDelayed = i;
      EXPECT_EQ(d, 20000);  // 17 x 60000 - 1 s of budget = 20000 bytes late at 1 MB/s
    }
  }
  EXPECT_EQ(firstDelayed, 17);
  // Without the cap ten seconds of credit (10 MB) would have gone out at once.
  EXPECT_LE(burstBytes, limit + 60000);
}

TEST(BandwidthPacer, ShortIdleKeepsItsCredit) {
  bandwidth_pacer p;
  pacer_reset(&p, 1000000, 0);
  EXPECT_EQ(pacer_next_delay(&p, 100000, 0), 0);
  // 0.4 s later: 0.1 s was used, 0.3 s of credit remains, less than the cap.
  EXPECT_EQ(pacer_next_delay(&p, 300000, 400000), 0);
  EXPECT_EQ(pacer_next_delay(&p, 1000, 400000), 0);
  EXPECT_EQ(pacer_next_delay(&p, 1000, 400000), 1000);
}

TEST(BandwidthPacer, ExactAt100MBpsOverThirtyHours) {
  // limit x elapsed µs passes 2^63 after about 25.6 hours at 100 MB/s.
  const int64_t limit = 100000000;
  const int64_t hour = 3600 * kSecond;
  bandwidth_pacer p;
  pacer_reset(&p, limit, 0);
  for (int h = 0; h < 30; ++h) {
    EXPECT_EQ(pacer_next_delay(&p, limit * 3600, h * hour), 0) << "hour " << h;
  }
  // Thirty hours' worth is counted; ten seconds early means a ten-second delay.
  EXPECT_EQ(pacer_next_delay(&p, 1, 30 * hour - 10 * kSecond), 10 * kSecond);
  EXPECT_EQ(pacer_next_delay(&p, 1, 30 * hour), 0);
}

TEST(BandwidthPacer, ResetStartsANewWindow) {
  bandwidth_pacer p;
  pacer_reset(&p, 1000000, 0);
  EXPECT_EQ(pacer_next_delay(&p, 500000, 0), 0);
  EXPECT_EQ(pacer_next_delay(&p, 1, 0), 500000);
  pacer_reset(&p, 2000000, 0);
  EXPECT_EQ(pacer_next_delay(&p, 500000, 0), 0);
  EXPECT_EQ(pacer_next_delay(&p, 1, 0), 250000);
}

}  // namespace
