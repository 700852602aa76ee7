// Progress rates from engine statistics records: the ring, its slices and weightings, the
// average, percent and time remaining, and the final record. Time is a fake clock.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "service/TransportEngineStats.hpp"

namespace Halvoric::Qrv {
namespace {

// All times are in microseconds.
constexpr std::int64_t kSecond = 1000000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// This clock is shared by every test and keeps its value between them, so each test that relies on
// it sets it before the calls that read it.
std::int64_t fakeNow = 0;
std::int64_t nowRoutine() {
  return fakeNow;
}

// nwacked is set equal to the session count, so send and receive directions see the same bytes.
// The large bytesToTransfer keeps the percent far from 100.
cte_stats_record record(std::int64_t timestamp, std::uint64_t sessionBytes,
                        std::int64_t start = kSecond) {
  cte_stats_record r{};
  std::strcpy(r.csr_protocol, "UDP");
  r.csr_transferStartTime = start;
  r.csr_timestamp = timestamp;
  r.csr_sessionBytesTransferred = sessionBytes;
  r.csr_nwacked = sessionBytes;
  r.csr_bytesToTransfer = 1000000000;
  return r;
}

// Feeds one record per second (time stamps 1 s, 2 s, ...) with the given session byte counts
// and returns the current rate after the last one.
std::uint64_t currentRateAfter(TransportEngineStats& stats,
                               const std::vector<std::uint64_t>& bytes) {
  // Clearing first stops a case from inheriting records from the previous case run on the same
  // object.
  stats.clearCurrentStats();
  std::int64_t t = kSecond;
  for (std::uint64_t b : bytes) {
    auto r = record(t, b, kSecond / 2);
    (void)stats.generateProgressFigures("id", TransferDirection::DOWNLOAD, r);
    t += kSecond;
  }
  return stats.getCurrentTransferRate();
}

// Example: {{3, 10}, {2, 5}} gives 0, 10, 20, 25, 30, because only the very first record skips the
// step.
std::vector<std::uint64_t> series(std::initializer_list<std::pair<int, std::uint64_t>> pieces) {
  // Each piece: (count of records, byte growth per record); the first record has 0 bytes.
  std::vector<std::uint64_t> out;
  std::uint64_t b = 0;
  for (const auto& [count, step] : pieces) {
    for (int i = 0; i < count; ++i) {
      if (!out.empty())
        b += step;
      out.push_back(b);
    }
  }
  return out;
}

TEST(TransportEngineStatsTest, CurrentRateFromRingSequences) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> bytes;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      // Two records: one slice that reaches the oldest at the first step.
      {"two records", {1000, 4000}, 3000},
      // Fewer than ten records: one slice from the newest back to the oldest.
      {"five records", series({{5, 100}}), 100},
      // Twenty records: slices rec19..rec10 (181/s) and rec9..rec0 (90/s): 0.7*181 + 0.3*90.
      {"two slices", series({{10, 90}, {10, 181}}), 153},
      // Thirty records: 361/s, 180/s, 90/s: 0.5*361 + 0.3*180 + 0.2*90 = 252.5.
      {"three slices", series({{10, 90}, {10, 180}, {10, 361}}), 252},
      // Growth stops at rec4: the first slice stretches back over the stall to rec3 (100 bytes
      // in 16 s), the second covers rec2..rec0 (100/s): 0.7*6 + 0.3*100.
      {"stall", series({{5, 100}, {15, 0}}), 34},
      // Every record holds the same count: no progress at all.
      {"all equal", std::vector<std::uint64_t>(12, 500), 0},
  };
  // All cases share one object; currentRateAfter clears it before feeding each series.
  TransportEngineStats stats(&nowRoutine);
  for (const Case& c : cases) {
    EXPECT_EQ(currentRateAfter(stats, c.bytes), c.expected) << c.name;
  }
}

// With a single record there is no earlier entry to take a rate from, so the current rate is the
// average. That average is 2,000,000 bytes over the 2 s from start to stamp, which is 1,000,000
// B/s, and 8,000,000 in bits.
TEST(TransportEngineStatsTest, FirstRecordUsesTheAverageAndTheRingWraps) {
  fakeNow = 50 * kSecond;
  TransportEngineStats stats(&nowRoutine);
  auto first = record(3 * kSecond, 2000000, kSecond);  // 2,000,000 bytes in 2 s
  const auto p = stats.generateProgressFigures("t1", TransferDirection::DOWNLOAD, first);
  EXPECT_EQ(stats.getAvgTransferRate(), 1000000U);
  EXPECT_EQ(stats.getCurrentTransferRate(), 1000000U);
  EXPECT_EQ(p.transferRate, 8000000U) << "bits per second";
  EXPECT_EQ(p.transferId, "t1");
  EXPECT_EQ(stats.getStatsCount(), 1);
  // With only one entry there is no oldest one to report.
  EXPECT_EQ(stats.getOldestStats(), nullptr);

  // After 35 records the ring holds 30, so the five oldest (stamps 3 s to 7 s) are gone. cacheTime
  // follows the record stamps here, not the 50 s clock.
  for (int i = 1; i < 35; ++i) {
    auto r = record((3 + i) * kSecond, 2000000 + i * 10U, kSecond);
    (void)stats.generateProgressFigures("t1", TransferDirection::DOWNLOAD, r);
  }
  EXPECT_EQ(stats.getStatsCount(), 30);
  ASSERT_NE(stats.getOldestStats(), nullptr);
  EXPECT_EQ(stats.getOldestStats()->cacheTime, 8 * kSecond) << "five oldest records dropped";
  EXPECT_EQ(stats.getNewestStats()->cacheTime, 37 * kSecond);
  // The ring is circular: the oldest entry's previous link leads to the newest.
  EXPECT_EQ(stats.getOldestStats()->previous, stats.getNewestStats());

  // Clearing empties the ring and also resets the average and the start time.
  stats.clearCurrentStats();
  EXPECT_EQ(stats.getStatsCount(), 0);
  EXPECT_EQ(stats.getNewestStats(), nullptr);
  EXPECT_EQ(stats.getAvgTransferRate(), 0U);
  EXPECT_EQ(stats.getTransferStartTime(), 0);
}

TEST(TransportEngineStatsTest, StartEndDurationAndAverage) {
  TransportEngineStats stats(&nowRoutine);
  fakeNow = 5 * kSecond;
  // The engine's start time is not known yet: the clock's now is taken.
  auto r = record(7 * kSecond, 1000, 0);
  stats.addStats(&r, TRANSFER_RECEIVE);
  EXPECT_EQ(stats.getTransferStartTime(), 5 * kSecond);
  EXPECT_EQ(stats.getTransferDuration(), 2 * kSecond);
  EXPECT_EQ(stats.getAvgTransferRate(), 500U);
  // Once known, it replaces it (only once).
  r = record(8 * kSecond, 1000, 4 * kSecond);
  stats.addStats(&r, TRANSFER_RECEIVE);
  EXPECT_EQ(stats.getTransferStartTime(), 4 * kSecond);
  r = record(9 * kSecond, 1000, 1 * kSecond);
  stats.addStats(&r, TRANSFER_RECEIVE);
  EXPECT_EQ(stats.getTransferStartTime(), 4 * kSecond);
  // An end time is kept from then on.
  r = record(10 * kSecond, 6000, 4 * kSecond);
  r.csr_transferEndTime = 6 * kSecond;
  stats.addStats(&r, TRANSFER_RECEIVE);
  r = record(20 * kSecond, 6000, 4 * kSecond);
  stats.addStats(&r, TRANSFER_RECEIVE);
  EXPECT_EQ(stats.getTransferEndTime(), 6 * kSecond);
  EXPECT_EQ(stats.getTransferDuration(), 2 * kSecond);
  EXPECT_EQ(stats.getAvgTransferRate(), 3000U);

  struct Case {
    const char* name;
    std::int64_t start, timestamp, now;
    std::uint64_t sessionBytes, acked;
    TRANSFER_DIRECTION_CODES direction;
    std::uint64_t average;
  };
  // In "stamp before start" the clock's 12 s stands in for the stamp: 4000 bytes over 2 s gives
  // 2000. A zero or negative duration reads the byte count as the average, as in "zero duration"
  // and "clock behind start". Sending averages nwacked, 1000 over 2 s = 500, not the 9000 session
  // bytes. 1e14 bytes over 10 s must give 1e13 without overflowing, since scaling by 1e6 first
  // would exceed 64 bits.
  const std::vector<Case> cases = {
      {"no bytes", kSecond, 2 * kSecond, 0, 0, 0, TRANSFER_RECEIVE, 0},
      {"zero duration", kSecond, kSecond, 0, 777, 0, TRANSFER_RECEIVE, 777},
      {"stamp before start: now", 10 * kSecond, 2 * kSecond, 12 * kSecond, 4000, 0,
       TRANSFER_RECEIVE, 2000},
      {"clock behind start", 10 * kSecond, 2 * kSecond, 3 * kSecond, 4000, 0, TRANSFER_RECEIVE,
       4000},
      {"send counts acknowledged", kSecond, 3 * kSecond, 0, 9000, 1000, TRANSFER_SEND, 500},
      {"no 64-bit overflow", kSecond, 11 * kSecond, 0, 100000000000000ULL, 0, TRANSFER_RECEIVE,
       10000000000000ULL},
      {"clamped", kSecond, kSecond + 1, 0, kMax, 0, TRANSFER_RECEIVE, kMax},
  };
  for (const Case& c : cases) {
    fakeNow = c.now;
    stats.clearCurrentStats();
    auto rec = record(c.timestamp, c.sessionBytes, c.start);
    rec.csr_nwacked = c.acked;
    stats.addStats(&rec, c.direction);
    EXPECT_EQ(stats.getAvgTransferRate(), c.average) << c.name;
  }
}

// The rate is the growth in bytes divided by the elapsed seconds. No elapsed time, a clock that
// stepped back or a count that fell gives 0, and a result too large is clamped. The widest
// interval is kMax microseconds, so kMax bytes over it is 1 byte per µs, which is 1,000,000 B/s.
TEST(TransportEngineStatsTest, RateBetweenEntriesIsGuarded) {
  struct Case {
    std::int64_t olderTime, newerTime;
    std::uint64_t olderBytes, newerBytes, rate;
  };
  const std::vector<Case> cases = {
      {0, kSecond, 0, 1000, 1000},
      {kSecond, kSecond, 0, 1000, 0},      // no time passed
      {2 * kSecond, kSecond, 0, 1000, 0},  // wall clock stepped back
      {0, kSecond, 1000, 500, 0},          // count went down
      {0, 1, 0, kMax, kMax},               // clamped
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, kMax,
       1000000},  // the widest interval does not overflow
  };
  for (const Case& c : cases) {
    stats_cache older;
    stats_cache newer;
    older.cacheTime = c.olderTime;
    newer.cacheTime = c.newerTime;
    older.statsRec.csr_sessionBytesTransferred = c.olderBytes;
    newer.statsRec.csr_sessionBytesTransferred = c.newerBytes;
    EXPECT_EQ(TransportEngineStats::calcRateBetween(&older, &newer), c.rate);
  }
  // Null entries give 0 instead of being read.
  EXPECT_EQ(TransportEngineStats::calcRateBetween(nullptr, nullptr), 0U);
}

// Position is the direction's count plus skipped bytes: 1000 + 500 = 1500, which is 15 % of
// 10,000. The time remaining is rounded down: (10,000 − 1500) / 1000 = 8.5 gives 8. When received
// bytes are given for an upload, they set the position, 2000 + 500 = 2500. The average still comes
// from nwacked at 1000 B/s, so (10,000 − 2500) / 1000 = 7.5 gives 7.
TEST(TransportEngineStatsTest, ProgressBytesPercentAndTimeRemaining) {
  struct Case {
    const char* name;
    TransferDirection direction;
    std::uint64_t session, acked, ackedRecv, skipped, toTransfer;
    std::uint64_t bytes;
    unsigned percent;
    std::uint64_t eta;
  };
  // Every record: start 1 s, stamp 2 s, so the average is the direction's bytes per second.
  const std::vector<Case> cases = {
      {"download", TransferDirection::DOWNLOAD, 1000, 0, 0, 500, 10000, 1500, 15, 8},
      {"upload, written", TransferDirection::UPLOAD, 0, 1000, 0, 500, 10000, 1500, 15, 8},
      {"upload, received", TransferDirection::UPLOAD, 0, 1000, 2000, 500, 10000, 2500, 25, 7},
      {"nothing to transfer", TransferDirection::DOWNLOAD, 1000, 0, 0, 0, 0, 1000, 0, 0},
      {"no average", TransferDirection::DOWNLOAD, 0, 0, 0, 100, 1000, 100, 10, 0},
      {"beyond the total", TransferDirection::DOWNLOAD, 2000, 0, 0, 1000, 1000, 3000, 100, 0},
      {"300 percent", TransferDirection::DOWNLOAD, 300, 0, 0, 0, 100, 300, 100, 0},
      {"huge totals", TransferDirection::DOWNLOAD, kMax - 1, 0, 0, 0, kMax, kMax - 1, 99, 0},
      {"saturating sum", TransferDirection::DOWNLOAD, kMax, 0, 0, kMax, kMax, kMax, 100, 0},
  };
  for (const Case& c : cases) {
    TransportEngineStats stats(&nowRoutine);
    auto r = record(2 * kSecond, c.session, kSecond);
    r.csr_nwacked = c.acked;
    r.csr_nwacked_recv = c.ackedRecv;
    r.csr_bytesSkipped = c.skipped;
    r.csr_bytesToTransfer = c.toTransfer;
    const auto p = stats.generateProgressFigures("id", c.direction, r);
    EXPECT_EQ(p.bytesTransferred, c.bytes) << c.name;
    EXPECT_EQ(p.totalBytes, c.toTransfer) << c.name;
    EXPECT_EQ(p.percentComplete, c.percent) << c.name;
    EXPECT_EQ(p.estimatedTimeRemaining, c.eta) << c.name;
  }
  TransportEngineStats stats(&nowRoutine);
  // A null record is refused with invalid_argument.
  EXPECT_THROW((void)stats.generateProgress("id", TransferDirection::UPLOAD, nullptr),
               std::invalid_argument);
}

TEST(TransportEngineStatsTest, ProgressRecordsCarryTheFigures) {
  TransportEngineStats stats(&nowRoutine);
  auto r = record(3 * kSecond, 2000000, kSecond);
  r.csr_bytesToTransfer = 8000000;
  // 2,000,000 of 8,000,000 bytes is 25 %. At 1,000,000 B/s the remaining 6,000,000 take 6 s, and
  // the rate reads 8,000,000 in bits.
  const auto progress = stats.generateProgress("rec", TransferDirection::DOWNLOAD, &r);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->getBytesTransferred(), 2000000U);
  EXPECT_EQ(progress->getTotalBytes(), 8000000U);
  EXPECT_EQ(progress->getPercentComplete(), 25U);
  EXPECT_EQ(progress->getEstimatedTimeRemaining(), 6U);
  EXPECT_EQ(progress->getTransferRate(), 8000000U);

  r.csr_transferEndTime = 3 * kSecond;
  r.csr_totalBytesTransferred = 2000000;
  const auto closing = TransportEngineStats::finalProgress("rec", TransferDirection::DOWNLOAD, r);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->getTransferRate(), 8000000U);
  EXPECT_EQ(closing->getEstimatedTimeRemaining(), 0U);
  r.csr_transferEndTime = 0;
  // Without an end time there is no final progress, only nullptr.
  EXPECT_EQ(TransportEngineStats::finalProgress("rec", TransferDirection::DOWNLOAD, r), nullptr);
}

// Position is total plus skipped bytes, 3,000,000 + 1,000,000 = 4,000,000. The rate is session
// bytes per second: 2,000,000 over 2 s, times 8, gives 8,000,000. When start equals end, or end
// comes before start, the duration counts as one second, so 500 bytes read as 4000 bits. With
// nothing to transfer the percent is 0, and clamped figures saturate at kMax.
TEST(TransportEngineStatsTest, FinalProgress) {
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::uint64_t session, total, skipped, toTransfer;
    bool produced;
    std::uint64_t bytes, rate;
    unsigned percent;
  };
  const std::vector<Case> cases = {
      {"no start", 0, kSecond, 1, 1, 0, 1, false, 0, 0, 0},
      {"no end", kSecond, 0, 1, 1, 0, 1, false, 0, 0, 0},
      {"two seconds", kSecond, 3 * kSecond, 2000000, 3000000, 1000000, 4000000, true, 4000000,
       8000000, 100},
      {"start equals end", kSecond, kSecond, 500, 500, 0, 1000, true, 500, 4000, 50},
      {"end before start", 3 * kSecond, kSecond, 500, 500, 0, 1000, true, 500, 4000, 50},
      {"clamped", kSecond, kSecond + 1, kMax, kMax, kMax, 0, true, kMax, kMax, 0},
  };
  for (const Case& c : cases) {
    cte_stats_record r{};
    r.csr_transferStartTime = c.start;
    r.csr_transferEndTime = c.end;
    r.csr_sessionBytesTransferred = c.session;
    r.csr_totalBytesTransferred = c.total;
    r.csr_bytesSkipped = c.skipped;
    r.csr_bytesToTransfer = c.toTransfer;
    TransferProgressFigures out;
    out.transferId = "untouched";
    ASSERT_EQ(TransportEngineStats::finalProgressFigures("f", TransferDirection::UPLOAD, r, out),
              c.produced)
        << c.name;
    // A record missing its start or end leaves the output untouched.
    if (!c.produced) {
      EXPECT_EQ(out.transferId, "untouched");
      continue;
    }
    EXPECT_EQ(out.transferId, "f");
    EXPECT_EQ(out.bytesTransferred, c.bytes) << c.name;
    EXPECT_EQ(out.transferRate, c.rate) << c.name;
    EXPECT_EQ(out.percentComplete, c.percent) << c.name;
    EXPECT_EQ(out.estimatedTimeRemaining, 0U);
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
