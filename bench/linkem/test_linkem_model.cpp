// The link emulator's model in virtual time: serialisation spacing without drift, the drop-tail
// queue, repeatable random loss, reordering and duplication, delivery order, and option checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "delivery_queue.hpp"
#include "link_model.hpp"
#include "options.hpp"
#include "serialiser.hpp"

namespace linkem {
namespace {

// 1000 us one-way delay and, unless given, a 1 GiB queue that these tests never fill.
LinkSettings plain_link(std::uint64_t rate_bps, std::uint64_t queue_bytes = 1ULL << 30) {
  LinkSettings s;
  s.rate_bps = rate_bps;
  s.delay_us = 1000;
  s.queue_bytes = queue_bytes;
  return s;
}

TEST(SerialiserTest, BackToBackPacketsLeaveAtTheLinkRateWithoutDrift) {
  struct Case {
    std::uint64_t rate_bps;
    std::uint32_t bytes;
    std::uint64_t packets;
    std::uint64_t last_departure_us;  // exact: bytes * 8 * packets / rate, rounded up once
  };
  // 1500 bytes * 8 * 83'334 packets = 1'000'008'000 bits, exactly 1'000'008 us at 1 Gbit/s; at
  // 333'333'333 bit/s the total is 3'600'000.0036 us, rounded up to 3'600'001.
  const Case cases[] = {
      {100'000'000, 1400, 1000, 112'000},
      {1'000'000'000, 1500, 83'334, 1'000'008},
      {7'000'000, 1500, 7000, 12'000'000},  // 1714.29 us each; rounding each would add 5 ms
      {333'333'333, 1500, 100'000, 3'600'001},
  };
  for (const Case& c : cases) {
    Serialiser s(c.rate_bps);
    std::uint64_t departure = 0;
    for (std::uint64_t i = 0; i < c.packets; ++i) {
      // Every packet arrives at time 0, so after the first one the link never idles and all stay
      // in one busy period.
      const std::uint64_t next = s.send(0, c.bytes);
      ASSERT_GT(next, departure) << "rate " << c.rate_bps;
      departure = next;
    }
    EXPECT_EQ(departure, c.last_departure_us) << "rate " << c.rate_bps;
  }
}

TEST(SerialiserTest, IdleLinkStartsAFreshBusyPeriodAndBacklogDrains) {
  Serialiser s(8'000'000);  // one byte per microsecond
  EXPECT_EQ(s.send(100, 1000), 1100u);
  EXPECT_EQ(s.backlog_bytes(100), 1000u);
  // Half of the 1000 bytes have gone by 600, 500 us into the busy period.
  EXPECT_EQ(s.backlog_bytes(600), 500u);
  // Same busy period: 100 plus 2000 bytes of wire time.
  EXPECT_EQ(s.send(600, 1000), 2100u);  // waits for the first packet
  EXPECT_EQ(s.backlog_bytes(2100), 0u);
  EXPECT_EQ(s.send(5000, 10), 5010u);  // idle in between: no credit carried over
}

TEST(LinkModelTest, DropTailAtTheQueueLimit) {
  LinkModel model(plain_link(8'000'000, 10'000));  // one byte per microsecond
  for (int i = 0; i < 10; ++i) {
    // Ten 1000-byte packets at time 0 fill the 10'000-byte limit exactly.
    EXPECT_EQ(model.offer(0, 1000).outcome, Admission::Outcome::kForwarded) << i;
  }
  EXPECT_EQ(model.offer(0, 1000).outcome, Admission::Outcome::kQueueFull);
  // At 999 us the first packet has not fully left, so an eleventh still does not fit.
  EXPECT_EQ(model.offer(999, 1000).outcome, Admission::Outcome::kQueueFull);
  const Admission after_one = model.offer(1000, 1000);  // the first packet has left
  ASSERT_EQ(after_one.outcome, Admission::Outcome::kForwarded);
  // The ten queued packets hold the wire until 10'000 us, this one until 11'000 us, then 1000 us
  // of delay.
  EXPECT_EQ(after_one.arrival_us, 11'000u + 1000u);
  EXPECT_EQ(model.counters().dropped_queue, 2u);
  EXPECT_EQ(model.counters().max_queue_bytes, 10'000u);
  // packets_in counts all 13 offers, the two drops included.
  EXPECT_EQ(model.counters().packets_in, 13u);
}

// Fates of `packets` packets offered one per 100 us (never queued) on a lossy link.
std::vector<Admission::Outcome> fates(double loss, std::uint64_t seed, int packets) {
  // At 1 Gbit/s a 1500-byte packet takes 12 us, well under the 100 us spacing.
  LinkSettings s = plain_link(1'000'000'000);
  s.loss = loss;
  s.seed = seed;
  LinkModel model(s);
  std::vector<Admission::Outcome> out;
  for (int i = 0; i < packets; ++i) {
    out.push_back(model.offer(static_cast<std::uint64_t>(i) * 100, 1500).outcome);
  }
  return out;
}

TEST(LinkModelTest, RandomLossMatchesTheRatioAndRepeatsWithTheSeed) {
  constexpr int kPackets = 200'000;
  const auto first = fates(0.01, 42, kPackets);
  const auto lost = std::count(first.begin(), first.end(), Admission::Outcome::kLost);
  // 1% of 200'000 is 2000 losses; the tolerance of 0.1 percentage point allows 200 either way.
  EXPECT_NEAR(static_cast<double>(lost) / kPackets, 0.01, 0.001);
  EXPECT_EQ(fates(0.01, 42, kPackets), first);
  // Another seed must change at least one of the 200'000 fates.
  EXPECT_NE(fates(0.01, 43, kPackets), first);
  const auto none = fates(0.0, 42, 1000);
  EXPECT_EQ(std::count(none.begin(), none.end(), Admission::Outcome::kLost), 0);
  const auto all = fates(1.0, 42, 1000);
  EXPECT_EQ(std::count(all.begin(), all.end(), Admission::Outcome::kLost), 1000);
}

TEST(LinkModelTest, ReorderingHoldsPacketsBackAndDuplicatesFollowShortly) {
  LinkSettings s = plain_link(8'000'000);
  s.reorder = 0.25;
  s.reorder_delay_us = 5000;
  s.duplicate = 1.0;
  LinkModel model(s);
  constexpr int kPackets = 20'000;
  int held = 0;
  for (int i = 0; i < kPackets; ++i) {
    // One 100-byte packet per 1000 us takes 100 us on the wire, so the link is idle at every
    // offer.
    const std::uint64_t now = static_cast<std::uint64_t>(i) * 1000;
    const Admission a = model.offer(now, 100);  // 100 us on the wire, 1000 us delay
    ASSERT_EQ(a.outcome, Admission::Outcome::kForwarded);
    ASSERT_TRUE(a.duplicate);
    EXPECT_EQ(a.duplicate_arrival_us, a.arrival_us + LinkModel::kDuplicateGapUs);
    const std::uint64_t normal = now + 100 + 1000;
    // Normal arrival is offer time, 100 us wire and 1000 us delay; a held packet gets the 5000 us
    // reorder delay on top.
    ASSERT_TRUE(a.arrival_us == normal || a.arrival_us == normal + 5000) << i;
    held += a.arrival_us != normal;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(held), model.counters().reordered);
  EXPECT_NEAR(static_cast<double>(held) / kPackets, 0.25, 0.02);
  EXPECT_EQ(model.counters().duplicated, static_cast<std::uint64_t>(kPackets));
}

TEST(DeliveryQueueTest, LeavesInDueOrderAndFifoAmongEqualTimes) {
  DeliveryQueue q(16);
  // Slots 1 and 4 are due at 10, slot 3 at 30, then 0, 2 and 5 at 50, so ties show FIFO order.
  const std::uint64_t due[] = {50, 10, 50, 30, 10, 50};
  for (std::uint32_t slot = 0; slot < 6; ++slot) {
    q.push(due[slot], slot, 100 + slot);
  }
  std::vector<std::uint32_t> order;
  while (!q.empty()) {
    order.push_back(q.top().slot);
    q.pop();
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 4, 3, 0, 2, 5}));
}

// The options of a valid command line with `key` set to `values` (replaced where the line has
// the key already, appended otherwise; no values: the bare key).
std::vector<std::string> command_line_with(const std::string& key,
                                           const std::vector<std::string>& values) {
  // A valid base line whose 100 Mbit/s and 50'000 us give the default queue checked below.
  std::vector<std::string> args = {"--tun-a",     "x",   "--tun-b",    "y",
                                   "--rate-mbit", "100", "--delay-us", "50000"};
  const auto it = std::find(args.begin(), args.end(), key);
  // Only a single value replaces an existing one, so "--tun-b" with "x" makes both devices "x";
  // several values or none are appended, giving multi-option cases and a bare key.
  if (it != args.end() && values.size() == 1) {
    *(it + 1) = values[0];
    return args;
  }
  args.push_back(key);
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

TEST(OptionsTest, DefaultsTheQueueToTheRoundTripBdpAndAtLeast64KiB) {
  const auto ok = parse_options(command_line_with("--seed", {"9"}));
  ASSERT_TRUE(std::holds_alternative<Options>(ok));
  // 100'000'000 * 2 * 50'000 bits / 8'000'000 = 1'250'000 bytes.
  EXPECT_EQ(std::get<Options>(ok).link.queue_bytes, 1'250'000u);
  EXPECT_EQ(std::get<Options>(ok).link.seed, 9u);
  // 1 Gbit/s and 500 us give exactly 125'000; 1 Mbit/s and 100 us give 25 bytes, raised to 64 KiB.
  EXPECT_EQ(default_queue_bytes(1'000'000'000, 500), 125'000u);
  EXPECT_EQ(default_queue_bytes(1'000'000, 100), 65'536u);
}

TEST(OptionsTest, RejectsEveryBadValue) {
  struct Case {
    std::string key;
    std::vector<std::string> values;
  };
  // Each case breaks one rule, among them "--reorder" without its delay, "--tun-b x" matching
  // "--tun-a", "--seed -1" with a sign, "--duplicate" with no value and a queue below one packet.
  const Case cases[] = {
      {"--loss", {"1.5"}},
      {"--loss", {"-0.1"}},
      {"--loss", {"abc"}},
      {"--rate-mbit", {"0"}},
      {"--rate-mbit", {"1e9"}},
      {"--queue-bytes", {"10"}},
      {"--reorder", {"0.1"}},
      {"--threads", {"3"}},
      {"--seed", {"-1"}},
      {"--bogus", {"1"}},
      {"--duplicate", {}},
      {"--realtime", {"2"}},
      {"--tun-a", {"way-too-long-name"}},
      {"--tun-b", {"x"}},
      {"--tun-a", {"a/b"}},
      {"--stats", {""}},
      {"--delay-us", {"ten"}},
      {"--threads", {"2", "--realtime", "1"}},
      {"--loss", {"0.1", "--loss", "0.2"}},
  };
  for (const Case& c : cases) {
    const auto args = command_line_with(c.key, c.values);
    // Only whether an error comes back is checked, not which message.
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_options(args)))
        << c.key << " " << (c.values.empty() ? "" : c.values[0]);
  }
}

}  // namespace
}  // namespace linkem
