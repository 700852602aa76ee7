// The rate window of the progress records: cases of samples and the rate read at a time, and a
// paced transfer seen the way the engine reports it (a record from the statistics timer and one
// when the server's answer arrives, a millisecond apart), whose rate must never read 0 while
// bytes move nor exceed the pace.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "service/TransferRateWindow.hpp"

namespace Halvoric::Qrv {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

struct Sample {
  std::int64_t timeUs;
  std::uint64_t bytes;
};

struct RateCase {
  const char* what;
  std::vector<Sample> samples;
  std::int64_t at;
  std::uint64_t rate;
};

TEST(TransferRateWindow, RateOverTheWindow) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const RateCase cases[] = {
      {"no samples", {}, 10 * kSecond, 0},
      {"one sample: no interval yet", {{0, 5000}}, kSecond, 0},
      {"steady 1 MB/s: the last five seconds",
       {{0, 0},
        {1 * kSecond, 1'000'000},
        {2 * kSecond, 2'000'000},
        {3 * kSecond, 3'000'000},
        {4 * kSecond, 4'000'000},
        {5 * kSecond, 5'000'000},
        {6 * kSecond, 6'000'000},
        {7 * kSecond, 7'000'000}},
       7 * kSecond,
       1'000'000},
      {"younger than the span: from the first sample",
       {{0, 0}, {2 * kSecond, 3'000'000}},
       2 * kSecond,
       1'500'000},
      {"two close samples: never divided by less than the minimum span",
       {{0, 0}, {1000, 64'000}},
       1000,
       64'000},
      {"read later than the newest sample: the idle time counts",
       {{0, 0}, {1 * kSecond, 1'000'000}},
       4 * kSecond,
       250'000},
      {"a stall inside the window does not read 0",
       {{0, 0},
        {1 * kSecond, 2'000'000},
        {2 * kSecond, 2'000'000},
        {3 * kSecond, 2'000'000},
        {4 * kSecond, 2'000'000}},
       4 * kSecond,
       500'000},
      {"a stall longer than the window reads 0",
       {{0, 0},
        {1 * kSecond, 2'000'000},
        {7 * kSecond, 2'000'000},
        {8 * kSecond, 2'000'000},
        {12 * kSecond, 2'000'000}},
       12 * kSecond,
       0},
      {"one byte in five seconds still reads as moving",
       {{0, 0}, {5 * kSecond, 1}},
       5 * kSecond,
       1},
      {"a time before the newest sample counts as the newest sample's",
       {{0, 0}, {2 * kSecond, 2'000'000}, {1 * kSecond, 3'000'000}},
       0,
       1'500'000},
      {"a count below the newest starts afresh",
       {{0, 0}, {1 * kSecond, 5'000'000}, {2 * kSecond, 10}},
       3 * kSecond,
       0},
      {"figures at the limit are clamped, never wrapped", {{0, 0}, {kSecond, kMax}}, kSecond, kMax},
  };
  for (const RateCase& c : cases) {
    TransferRateWindow window;
    for (const Sample& s : c.samples) {
      window.add(s.timeUs, s.bytes);
    }
    EXPECT_EQ(window.rate(c.at), c.rate) << c.what;
  }
}

TEST(TransferRateWindow, KeepsOnlyWhatTheWindowNeeds) {
  TransferRateWindow window(TransferRateWindowSettings{5 * kSecond, kSecond, 8});
  for (int i = 0; i <= 100; ++i) {
    window.add(i * kSecond, static_cast<std::uint64_t>(i) * 1000);
  }
  // Five seconds of samples plus the one at the window's start.
  EXPECT_EQ(window.sampleCount(), 6U);
  EXPECT_EQ(window.rate(100 * kSecond), 1000U);
  // Samples closer than the span are bounded by the count.
  TransferRateWindow dense(TransferRateWindowSettings{5 * kSecond, kSecond, 8});
  for (int i = 0; i < 100; ++i) {
    dense.add(i, static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(dense.sampleCount(), 8U);
  dense.reset();
  EXPECT_EQ(dense.sampleCount(), 0U);
  EXPECT_EQ(dense.rate(kSecond), 0U);
}

// A transfer paced at 25 MB/s, reported twice a second by the engine: once by its statistics
// timer and once, a millisecond later, when the server's figures arrive; the count moves only
// in the first of each pair. An interval rate between the two reads 0 and one between a pair's
// second record and the next timer record reads a burst; the window reads neither.
TEST(TransferRateWindow, PairedRecordsOfAPacedTransferNeverReadZeroNorAboveThePace) {
  constexpr std::uint64_t kPace = 25'000'000;
  struct PaceCase {
    const char* what;
    std::int64_t firstRecordUs;  // when the first record comes after the attempt's start
  };
  for (const PaceCase& c : {PaceCase{"records from the first second", kSecond},
                            PaceCase{"a late first record", 3 * kSecond}}) {
    TransferRateWindow window;
    window.add(0, 0);  // the attempt's start
    std::uint64_t bytes = 0;
    for (std::int64_t t = c.firstRecordUs; t <= 30 * kSecond; t += kSecond) {
      bytes = static_cast<std::uint64_t>(t) * kPace / kSecond;
      for (const std::int64_t at : {t, t + 1000}) {
        window.add(at, bytes);
        const std::uint64_t rate = window.rate(at);
        EXPECT_GT(rate, 0U) << c.what << " at " << at;
        EXPECT_LE(rate, kPace) << c.what << " at " << at;
        if (at >= 6 * kSecond) {
          // Once the window is full it reads the pace within the pair's millisecond.
          EXPECT_GE(rate, kPace - kPace / 1000) << c.what << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
