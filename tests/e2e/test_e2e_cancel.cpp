// Cancelling the ferrybox program while it transfers: SIGINT and SIGTERM, and batch mode's
// standard input closing. The peer paces its data channel so the transfer is still moving when
// the test acts; each run must end CANCELLED (exit code 3) without the file completing on the
// peer. Each test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

constexpr uint64_t kSize = 20ull * 1000 * 1000;

class FerryboxCancel : public FerryboxE2e {
 protected:
  // Starts an upload of a large file against a paced peer and waits until the program reports
  // TRANSFERRING and the peer has received file bytes.
  FerryboxRun& startPacedUpload() {
    writePattern(src_ / "big.bin", kSize, 61);
    startCloud();
    startTransferPeer({"--fault", "data:pace=100"});
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), {(src_ / "big.bin").string(), "hvc://store/"});
    FerryboxRun& run = start(args);
    const bool moving = run.waitUntil(
        [&] {
          if (!linesInOrder(outLines(), {"Transfer state: TRANSFERRING"}))
            return false;
          for (const auto& e : fs::recursive_directory_iterator(bucket_))
            if (e.is_regular_file() &&
                e.path().filename().string().find("big.bin") != std::string::npos &&
                e.file_size() > 0)
              return true;
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(moving) << "the transfer never started moving bytes\n"
                        << readText(dir_.path() / "ferrybox.out");
    return run;
  }

  // What every cancelled run shows: exit 3, the cancelled line naming `reason`, CANCELED as the
  // last state and in the stats record, fewer bytes than the file, and no file stored on the
  // peer.
  void expectCancelled(const ExitStatus& s, const std::string& reason) {
    EXPECT_EQ(s.exitCode, 3) << describe(s);
    const auto lines = outLines();
    EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
    EXPECT_TRUE(
        linesInOrder(lines, {"Transfer state: TRANSFERRING", "Transfer cancelled: " + reason}));
    ASSERT_FALSE(records(lines, "Transfer state").empty());
    EXPECT_EQ(records(lines, "Transfer state").back(), "CANCELED");
    const StatsRecord st = statsRecord();
    EXPECT_EQ(st.state, "CANCELED");
    EXPECT_LT(st.bytesTransferred, kSize);
    EXPECT_EQ(st.filesTransferred, 0u);
    for (const auto& e : fs::recursive_directory_iterator(bucket_))
      EXPECT_NE(e.path().filename().string(), "big.bin") << "the file completed on the peer";
  }
};

TEST_F(FerryboxCancel, SignalDuringTransferringCancels) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // Every round has fresh peers and files.
    fs::remove_all(bucket_);
    fs::create_directories(bucket_);
    fs::remove(dir_.path() / "peer.log");
    FerryboxRun& run = startPacedUpload();
    run.signal(sig);
    const ExitStatus s = run.wait(std::chrono::seconds(120));
    expectCancelled(s, sig == SIGINT ? "by signal SIGINT" : "by signal SIGTERM");
    EXPECT_EQ(s.termSignal, 0) << "the signal killed the program instead of cancelling";
  }
}

TEST_F(FerryboxCancel, ClosedStandardInputCancelsABatchTransfer) {
  FerryboxRun& run = startPacedUpload();
  run.closeStdin();
  const ExitStatus s = run.wait(std::chrono::seconds(120));
  expectCancelled(s, "standard input closed");
  EXPECT_TRUE(linesInOrder(outLines(),
                           {"Cancel Detection: starting...",
                            "Cancel Detection: standard input stream connection disconnecting...",
                            "Cancel Detection: cancelling transfer..."}));
  // The detector's closing lines: an empty line, then the finished line.
  const auto lines = outLines();
  const auto finished = std::find(lines.begin(), lines.end(), "Cancel Detection is finished.");
  ASSERT_NE(finished, lines.end()) << "the detector did not finish before the program ended";
  ASSERT_NE(finished, lines.begin());
  EXPECT_EQ(*(finished - 1), "");
  EXPECT_TRUE(linesInOrder(
      lines, {"Cancel Detection: cancelling transfer...", "Cancel Detection is finished."}));
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
