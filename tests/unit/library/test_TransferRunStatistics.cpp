// The statistics and progress of a transfer over several engine sessions, driven through the
// transfer's own notification sink with the records an engine reports: a download dropped and
// resumed, an upload cut off by a cancel, records of a session arriving after its end, and the
// shown rate read on a clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/notifications.hpp"
#include "library/TransferImpl.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "library_test_doubles.hpp"

namespace Halvoric::Qrv {
namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kEpoch = 1'700'000'000LL * kSecond;

test::FixedProvider gProvider("stats-host.example", "198.51.100.9");

class FrontEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TransferLibraryImpl::initialize("stats-test-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&gProvider);
  }
  void TearDown() override { TransferLibraryImpl::cleanup(); }
};

[[maybe_unused]] ::testing::Environment* const frontEnvironment =
    ::testing::AddGlobalTestEnvironment(new FrontEnvironment);

// Opens the statistics steps of the run to the test, with a clock the test sets.
class StatsTransfer : public TransferImpl {
 public:
  explicit StatsTransfer(TransferDirection direction) : TransferImpl(direction) {
    _statsClock = [this]() { return now; };
    _trackStats = true;
    // The records live beside the subscription, not in this object: the delivery thread may
    // still deliver while the base part of the transfer is being destroyed.
    subscribeForTransferProgress([seen = _seen](std::shared_ptr<const TransferProgress> p) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->progress.push_back(std::move(p));
    });
  }
  using TransferImpl::_isCancelled;
  using TransferImpl::_lastPerFileCteStats;
  using TransferImpl::beginStatsAttempt;
  using TransferImpl::endStatsAttempt;
  using TransferImpl::makeFinalProgress;
  using TransferImpl::updateTransferStats;

  // One statistics notification, as the engine posts it.
  void report(const cte_stats_record& record) {
    cte_stats_record copy = record;
    processCoreNotification(CLNT_STATISTICS, &copy);
  }
  std::vector<std::shared_ptr<const TransferProgress>> progress() {
    _transferEventSignal.waitForDelivery();
    std::lock_guard<std::mutex> lock(_seen->mutex);
    return _seen->progress;
  }

  std::int64_t now = 0;

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::shared_ptr<const TransferProgress>> progress;
  };
  std::shared_ptr<Seen> _seen = std::make_shared<Seen>();
};

// A download record: `received` bytes of this session, `skipped` of its resume offset.
cte_stats_record download(std::uint64_t received, std::uint64_t skipped, std::int64_t start,
                          std::int64_t stamp, std::int64_t end = 0) {
  cte_stats_record r{};
  std::strcpy(r.csr_protocol, "TCP");
  r.csr_bytesToTransfer = 100'000'000;
  r.csr_filesToTransfer = 1;
  r.csr_nwrecvd = received;
  r.csr_sessionBytesTransferred = received;
  r.csr_bytesSkipped = skipped;
  r.csr_transferStartTime = start;
  r.csr_transferEndTime = end;
  r.csr_timestamp = stamp;
  return r;
}

// A download dropped after 60 MB and resumed from there after a restart delay: the statistics
// count every byte once and the whole run's time; progress never goes backwards (the new
// session starts at 0 until its resume offset is granted), and the last record is 100 %.
TEST(TransferRunStatistics, ResumedDownloadCountsEveryAttempt) {
  StatsTransfer t(TransferDirection::DOWNLOAD);
  t.now = 0;
  t.beginStatsAttempt();
  for (int s = 1; s <= 3; ++s) {
    t.now = s * kSecond;
    t.report(download(20'000'000ULL * s, 0, kEpoch, kEpoch + s * kSecond));
  }
  const cte_stats_record dropped = download(60'000'000, 0, kEpoch, kEpoch + 3 * kSecond);
  t.endStatsAttempt(dropped, dropped, dropped);
  t.updateTransferStats(dropped);
  EXPECT_EQ(t.getTransferStats()._totalBytesTransferred, 60'000'000U);

  // The restart delay, then the second session.
  t.now = 14 * kSecond;
  t.beginStatsAttempt();
  t.now = 15 * kSecond;
  t.report(download(0, 0, 0, kEpoch + 15 * kSecond));  // before the resume offset is granted
  t.now = 16 * kSecond;
  t.report(download(20'000'000, 60'000'000, kEpoch + 15 * kSecond, kEpoch + 16 * kSecond));
  t.now = 17 * kSecond;
  t.report(download(40'000'000, 60'000'000, kEpoch + 15 * kSecond, kEpoch + 17 * kSecond));
  // The finalised record counts only this session's bytes of the file, and no skipped bytes.
  cte_stats_record last =
      download(40'000'000, 0, kEpoch + 15 * kSecond, kEpoch + 17 * kSecond, kEpoch + 17 * kSecond);
  last.csr_totalBytesTransferred = 40'000'000;
  last.csr_filesTransferred = 1;
  t.endStatsAttempt(last, last, last);
  t.updateTransferStats(last);
  // A record of the ended session that arrives late changes nothing.
  t.report(download(40'000'000, 60'000'000, kEpoch + 15 * kSecond, kEpoch + 17 * kSecond));

  const TransferStats stats = t.getTransferStats();
  EXPECT_EQ(stats._totalBytesTransferred, 100'000'000U);
  EXPECT_EQ(stats._totalBytesToTransfer, 100'000'000U);
  EXPECT_EQ(stats._transferDuration, 17'000U);
  EXPECT_EQ(stats._avgTransferRate, 100'000'000ULL * 1000 / 17'000);
  EXPECT_EQ(stats._filesTransferred, 1U);
  EXPECT_EQ(stats._filesInError, 0U);

  const auto final = t.makeFinalProgress();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->getPercentComplete(), 100U);
  EXPECT_EQ(final->getBytesTransferred(), 100'000'000U);
  EXPECT_EQ(final->getTransferRate(), stats._avgTransferRate * 8);

  const auto progress = t.progress();
  ASSERT_EQ(progress.size(), 7U);
  std::uint64_t shown = 0;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i];
    EXPECT_GE(p->getBytesTransferred(), shown) << "progress went backwards at " << i;
    // Bytes moved before every record but the new session's first.
    if (i != 3) {
      EXPECT_GT(p->getTransferRate(), 0U) << "a zero rate while bytes moved at " << i;
    }
    // 20 MB a second at most, in bits.
    EXPECT_LE(p->getTransferRate(), 20'000'000ULL * 8) << "a rate above what moved at " << i;
    shown = p->getBytesTransferred();
  }
  // The first record of the second session still shows 60 MB, and nothing has moved in that
  // session yet; its rates count from the session's start, not over the restart delay.
  EXPECT_EQ(progress[3]->getBytesTransferred(), 60'000'000U);
  EXPECT_EQ(progress[3]->getTransferRate(), 0U);
  EXPECT_EQ(progress[5]->getTransferRate(), 40'000'000ULL / 3 * 8);
}

// An upload cancelled in the middle of its file: the bytes written whole to the channel count,
// and the file the cancel cut off is not a file in error; one that failed before is.
TEST(TransferRunStatistics, CancelledUploadCountsWhatMovedAndNoCutFileInError) {
  struct Case {
    const char* what;
    bool cancelled;
    int failedBefore;  // files in error before the session closed off its unfinished items
    int inError;
  };
  for (const Case& c :
       {Case{"cancelled", true, 0, 0}, Case{"cancelled after a failure", true, 1, 1},
        Case{"dropped, not cancelled", false, 0, 1}}) {
    StatsTransfer t(TransferDirection::UPLOAD);
    t.beginStatsAttempt();
    cte_stats_record live{};
    live.csr_bytesToTransfer = 30'000'000;
    live.csr_filesToTransfer = 2;
    live.csr_nwsent = 9'000'000;
    live.csr_nwacked_recv = 8'000'000;
    live.csr_failedFiles = c.failedBefore;
    live.csr_transferStartTime = kEpoch;
    live.csr_timestamp = kEpoch + 2 * kSecond;
    t.now = 2 * kSecond;
    t.report(live);
    t._isCancelled = c.cancelled;
    // The session requeued the cut file (its bytes left the session's count) and closed it off
    // as failed when it ended.
    cte_stats_record before = live;
    before.csr_nwsent = 11'000'000;
    before.csr_sessionBytesTransferred = 0;
    cte_stats_record after = before;
    after.csr_failedFiles = c.failedBefore + 1;
    cte_stats_record final = after;
    final.csr_transferEndTime = kEpoch + 3 * kSecond;
    t.endStatsAttempt(before, after, final);
    t.updateTransferStats(final);
    const TransferStats stats = t.getTransferStats();
    EXPECT_EQ(stats._totalBytesTransferred, 11'000'000U) << c.what;
    EXPECT_EQ(stats._transferDuration, 3000U) << c.what;
    EXPECT_EQ(stats._avgTransferRate, 11'000'000ULL * 1000 / 3000) << c.what;
    EXPECT_EQ(stats._filesInError, static_cast<std::uint64_t>(c.inError)) << c.what;
  }
}

// A completed run whose engine never reported a transfer start has no final record; one with a
// failed file ends at 100 % of what it did.
TEST(TransferRunStatistics, FinalRecordOfACompletedRun) {
  {
    StatsTransfer t(TransferDirection::DOWNLOAD);
    t.beginStatsAttempt();
    const cte_stats_record none = download(0, 0, 0, kEpoch);
    t.endStatsAttempt(none, none, none);
    EXPECT_EQ(t.makeFinalProgress(), nullptr);
  }
  {
    StatsTransfer t(TransferDirection::DOWNLOAD);
    t.beginStatsAttempt();
    cte_stats_record last = download(70'000'000, 0, kEpoch, kEpoch + kSecond, kEpoch + kSecond);
    last.csr_failedFiles = 1;
    t.endStatsAttempt(last, last, last);
    FileStat failed;
    failed._fileStatus = "FAILED";
    failed._fileSize = 30'000'000;
    FileStat done;
    done._fileStatus = "SUCCESS";
    done._fileSize = 70'000'000;
    t._lastPerFileCteStats = {failed, done};
    const auto final = t.makeFinalProgress();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->getPercentComplete(), 100U);
    EXPECT_EQ(final->getBytesTransferred(), 70'000'000U);
    EXPECT_EQ(final->getTotalBytes(), 100'000'000U);
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
