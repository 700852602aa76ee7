// The figures of a run across its attempts: bytes moved, duration and average rate from the
// attempts' engine records (cases of attempts), the files a cancel cut off, and the progress
// figures that never go backwards and end at 100 %.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "service/TransferStatsAccumulator.hpp"

namespace Halvoric::Qrv {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kEpoch = 1'700'000'000LL * kSecond;  // a plausible wall-clock time

// The fields of an engine record the run's figures are taken from, and some that must not be.
struct Rec {
  std::uint64_t sent = 0;      // csr_nwsent: written whole to the data channel
  std::uint64_t received = 0;  // csr_nwrecvd: received from the data channel
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t stamp = 0;
  std::uint64_t session = 0;  // csr_sessionBytesTransferred (not the figure)
  std::uint64_t total = 0;    // csr_totalBytesTransferred (not the figure)
  std::uint64_t skipped = 0;  // csr_bytesSkipped (a resume offset: not moved by this attempt)

  cte_stats_record record() const {
    cte_stats_record r{};
    r.csr_nwsent = sent;
    r.csr_nwrecvd = received;
    r.csr_transferStartTime = start;
    r.csr_transferEndTime = end;
    r.csr_timestamp = stamp;
    r.csr_sessionBytesTransferred = session;
    r.csr_totalBytesTransferred = total;
    r.csr_bytesSkipped = skipped;
    return r;
  }
};

struct RunCase {
  const char* what;
  std::vector<Rec> ended;  // final records of the ended attempts, in order
  bool live = false;       // whether `current` is a record of an open attempt
  Rec current;
  std::uint64_t bytes;
  std::uint64_t durationMs;
  std::uint64_t average;
};

TEST(TransferStatsAccumulator, RunFiguresAcrossAttempts) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const RunCase cases[] = {
      {"nothing yet", {}, false, {}, 0, 0, 0},
      {"one live upload: bytes written to the channel, time to its record",
       {},
       true,
       Rec{400, 0, kEpoch, 0, kEpoch + 2 * kSecond, 900, 0, 0},
       400,
       2000,
       200},
      {"one ended download",
       {Rec{0, 4000, kEpoch, kEpoch + 2 * kSecond}},
       false,
       {},
       4000,
       2000,
       2000},
      // A download dropped at 60 MB (no end time: it lasts until its last record), restarted
      // after a delay, and resumed at 60 MB: the resumed range counts once, the duration covers
      // both attempts and the delay between them.
      {"resumed download",
       {Rec{0, 60'000'000, kEpoch, 0, kEpoch + 4 * kSecond, 60'000'000, 0, 0},
        Rec{0, 40'000'000, kEpoch + 15 * kSecond, kEpoch + 17 * kSecond, kEpoch + 17 * kSecond,
            40'000'000, 40'000'000, 60'000'000}},
       false,
       {},
       100'000'000,
       17'000,
       100'000'000ULL * 1000 / 17'000},
      {"an attempt running after an ended one",
       {Rec{3000, 0, kEpoch, kEpoch + kSecond}},
       true,
       Rec{1000, 0, kEpoch + 3 * kSecond, 0, kEpoch + 4 * kSecond},
       4000,
       4000,
       1000},
      {"an attempt that never moved data adds no time",
       {Rec{0, 0, 0, 0, kEpoch + 9 * kSecond},
        Rec{0, 5000, kEpoch + 10 * kSecond, kEpoch + 15 * kSecond}},
       false,
       {},
       5000,
       5000,
       1000},
      {"a byte sent again (a file retried from 0) moved twice",
       {Rec{2500, 0, kEpoch, kEpoch + kSecond},
        Rec{2500, 0, kEpoch + 2 * kSecond, kEpoch + 3 * kSecond}},
       false,
       {},
       5000,
       3000,
       1666},
      // The rules for one record: no start, no end and an end before the start take the time
      // to the record's stamp (none here), under a millisecond is no time.
      {"no start time", {}, true, Rec{4000, 0, 0, 3 * kSecond}, 4000, 0, 0},
      {"no end time and no stamp", {}, true, Rec{4000, 0, kSecond, 0}, 4000, 0, 0},
      {"end before start", {}, true, Rec{4000, 0, 3 * kSecond, kSecond}, 4000, 0, 0},
      {"under a millisecond", {}, true, Rec{4000, 0, kSecond, kSecond + 500}, 4000, 0, 0},
      {"nothing moved", {}, true, Rec{0, 0, kSecond, 3 * kSecond}, 0, 2000, 0},
      {"clamped, never wrapped",
       {Rec{kMax, 0, 1, 1001}, Rec{kMax, 0, 1, 1001}},
       false,
       {},
       kMax,
       1,
       kMax},
  };
  for (const RunCase& c : cases) {
    TransferStatsAccumulator run;
    run.beginRun();
    for (const Rec& r : c.ended) {
      run.beginAttempt();
      run.observe(r.record());
      run.endAttempt(r.record(), 0);
    }
    if (c.live) {
      run.beginAttempt();
      run.observe(c.current.record());
    }
    const TransferRunFigures f = run.figures();
    EXPECT_EQ(f.bytesMoved, c.bytes) << c.what;
    EXPECT_EQ(f.durationMs, c.durationMs) << c.what;
    EXPECT_EQ(f.averageRate, c.average) << c.what;
  }
}

TEST(TransferStatsAccumulator, RecordsOfAnEndedAttemptCountOnce) {
  TransferStatsAccumulator run;
  run.beginRun();
  // Before any attempt was opened the run has one open (a transfer that reports records
  // without a session's bookkeeping counts them).
  EXPECT_TRUE(run.attemptOpen());
  const Rec live{1000, 0, kEpoch, 0, kEpoch + kSecond};
  const Rec last{1500, 0, kEpoch, kEpoch + 2 * kSecond};
  run.observe(live.record());
  run.observe(live.record());  // a record replaces the previous one, it does not add to it
  EXPECT_EQ(run.figures().bytesMoved, 1000U);
  run.endAttempt(last.record(), 0);
  EXPECT_FALSE(run.attemptOpen());
  // A record of the ended session arriving late, and a second end, change nothing.
  run.observe(live.record());
  run.endAttempt(last.record(), 0);
  EXPECT_EQ(run.figures().bytesMoved, 1500U);
  EXPECT_EQ(run.figures().durationMs, 2000U);
  run.beginAttempt();
  EXPECT_EQ(run.figures().bytesMoved, 1500U);
  run.observe(Rec{200, 0, kEpoch + 5 * kSecond, 0, kEpoch + 6 * kSecond}.record());
  EXPECT_EQ(run.figures().bytesMoved, 1700U);
  EXPECT_EQ(run.figures().durationMs, 6000U);
  run.beginRun();
  EXPECT_EQ(run.figures().bytesMoved, 0U);
  EXPECT_EQ(run.figures().durationMs, 0U);
}

TEST(TransferStatsAccumulator, FilesCutOffByACancelAreNotInError) {
  struct Case {
    const char* what;
    int failed;               // the engine's count of files in error
    std::uint64_t cancelled;  // of them, closed off unfinished by the cancel
    std::uint64_t inError;
  };
  const Case cases[] = {
      {"no cancel", 2, 0, 2},
      {"the file in transfer cut off", 1, 1, 0},
      {"a file failed before the cancel", 2, 1, 1},
      {"never below zero", 1, 3, 0},
      {"a negative engine count", -1, 0, 0},
  };
  for (const Case& c : cases) {
    TransferStatsAccumulator run;
    run.beginRun();
    cte_stats_record r{};
    r.csr_failedFiles = c.failed;
    run.endAttempt(r, c.cancelled);
    EXPECT_EQ(run.filesInError(r), c.inError) << c.what;
    // The next attempt starts without cut-off files.
    run.beginAttempt();
    EXPECT_EQ(run.filesInError(r), c.failed > 0 ? static_cast<std::uint64_t>(c.failed) : 0U)
        << c.what;
  }
}

TEST(TransferStatsAccumulator, ProgressNeverGoesBackwardsAndEndsAtOneHundred) {
  // The engine's positions over a run restarted after 60 of 100 bytes: the new attempt starts
  // from its resume offset (or from 0 before the offset is granted).
  struct Step {
    std::uint64_t position;
    std::uint64_t total;
    std::uint64_t shown;
    unsigned percent;
  };
  const Step steps[] = {
      {10, 100, 10, 10}, {60, 100, 60, 60}, {0, 100, 60, 60},      // the restart
      {0, 0, 60, 0},                                               // total not known yet
      {60, 100, 60, 60}, {75, 100, 75, 75}, {130, 100, 100, 100},  // cut to the total
  };
  TransferStatsAccumulator run;
  run.beginRun();
  for (const Step& s : steps) {
    TransferProgressFigures engine;
    engine.transferId = "t";
    engine.bytesTransferred = s.position;
    engine.totalBytes = s.total;
    const TransferProgressFigures f = run.progress(engine, 10);
    EXPECT_EQ(f.bytesTransferred, s.shown) << s.position << "/" << s.total;
    EXPECT_EQ(f.percentComplete, s.percent) << s.position << "/" << s.total;
    EXPECT_EQ(f.transferRate, 80U) << "bits per second";
    EXPECT_EQ(f.transferId, "t");
  }

  struct RateCase {
    std::uint64_t rate;
    std::uint64_t eta;
    std::uint64_t bits;
  };
  for (const RateCase& c : {RateCase{0, 0, 0}, RateCase{10, 4, 80}, RateCase{1000, 0, 8000},
                            RateCase{std::numeric_limits<std::uint64_t>::max(), 0,
                                     std::numeric_limits<std::uint64_t>::max()}}) {
    TransferStatsAccumulator fresh;
    TransferProgressFigures engine;
    engine.bytesTransferred = 60;
    engine.totalBytes = 100;
    const TransferProgressFigures f = fresh.progress(engine, c.rate);
    EXPECT_EQ(f.estimatedTimeRemaining, c.eta) << c.rate;
    EXPECT_EQ(f.transferRate, c.bits) << c.rate;
  }
}

TEST(TransferStatsAccumulator, FinalProgressIsOneHundredPercent) {
  struct Case {
    const char* what;
    std::uint64_t shownBefore;
    std::uint64_t total;
    std::uint64_t done;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"every byte done", 88, 100, 100, 100},
      {"the last attempt's own bytes are less than what was shown", 88, 100, 40, 88},
      {"a file failed: what is done", 10, 100, 70, 70},
      {"nothing to transfer", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TransferStatsAccumulator run;
    run.beginRun();
    run.beginAttempt();
    run.observe(Rec{0, 5000, kEpoch, kEpoch + 2 * kSecond}.record());
    run.progressBytes(c.shownBefore, c.total);
    const TransferProgressFigures f = run.finalProgress("t", c.total, c.done);
    EXPECT_EQ(f.percentComplete, 100U) << c.what;
    EXPECT_EQ(f.bytesTransferred, c.bytes) << c.what;
    EXPECT_EQ(f.totalBytes, c.total) << c.what;
    EXPECT_EQ(f.estimatedTimeRemaining, 0U) << c.what;
    EXPECT_EQ(f.transferRate, 2500U * 8) << c.what << ": the run's average in bits";
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
