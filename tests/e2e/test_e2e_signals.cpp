// Signals and service requests of the ferrybox program: a cancel cuts a key validation that
// hangs (the process is gone within 2 s, ending as a cancel), a second signal ends a run whose
// cancel is stuck (the default action of that signal), and a cloud service that answers 500 or
// 408 is retried with one log line per retry naming the HTTP status. Each test runs in a
// network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

constexpr uint64_t kSize = 20ull * 1000 * 1000;
constexpr auto kPromptly = std::chrono::seconds(2);

class FerryboxSignals : public FerryboxE2e {
 protected:
  // The cloud service with the good key scripted by `script` (members added to its permitted
  // hosts and statistics URL), and `extra` options.
  void startScriptedCloud(const std::string& script, const std::vector<std::string>& extra = {}) {
    const fs::path keysFile = dir_.path() / "scripted-keys.json";
    writeText(keysFile, R"({"keys":{")" + std::string(kGoodKey) +
                            R"(":{"validAgentsList":["127.0.0.1","localhost"],)" +
                            R"("transferStatsUrl":"${self}/stats")" + script + "}}}");
    std::vector<std::string> args{"cloud",
                                  "--keys",
                                  keysFile.string(),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--stats-log",
                                  (dir_.path() / "stats.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    cloudPeer_ = std::make_unique<PeerProcess>(args, dir_.path() / "cloud.err");
    adminUrl_ = "http://127.0.0.1:" + std::to_string(cloudPeer_->port());
  }

  std::string cloudLog() const { return readText(dir_.path() / "cloud.err"); }

  // Waits until the cloud service's log holds a request line with `what` that it answers by
  // hanging.
  bool waitForHangingRequest(FerryboxRun& run, const std::string& what) {
    return run.waitUntil(
        [&] {
          for (const std::string& line : splitLines(cloudLog()))
            if (line.find(what) != std::string::npos && line.find("(hang)") != std::string::npos)
              return true;
          return false;
        },
        std::chrono::seconds(60));
  }

  std::vector<std::string> uploadArgs() {
    writeText(src_ / "one.txt", "signals\n");
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), {(src_ / "one.txt").string(), "hvc://store/"});
    return args;
  }
};

TEST_F(FerryboxSignals, SignalCutsAHangingKeyValidationAtOnce) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    startScriptedCloud(R"(,"fault":"hang")");
    FerryboxRun& run = start(uploadArgs());
    ASSERT_TRUE(waitForHangingRequest(run, "/validate")) << cloudLog();
    const auto signalled = Clock::now();
    run.signal(sig);
    const ExitStatus s = run.wait(std::chrono::seconds(30));
    const auto took = Clock::now() - signalled;
    EXPECT_LT(took, kPromptly)
        << "the program lived on after the cancel: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
        << describe(s);
    EXPECT_EQ(s.exitCode, 3) << describe(s);
    const auto lines = outLines();
    ASSERT_FALSE(records(lines, "Transfer state").empty());
    EXPECT_EQ(records(lines, "Transfer state").back(), "CANCELED");
    // A cancel during the validation is no error.
    EXPECT_TRUE(records(lines, "Transfer error").empty()) << readText(dir_.path() / "ferrybox.out");
  }
}

TEST_F(FerryboxSignals, SecondSignalEndsARunWhoseCancelIsStuck) {
  // The cancelled run publishes its statistics to a service that never answers: the cancel is
  // stuck there, and the second signal takes its default action at once.
  for (const int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second == SIGINT ? "second SIGINT" : "second SIGTERM");
    fs::remove_all(bucket_);
    fs::create_directories(bucket_);
    fs::remove(dir_.path() / "peer.log");
    startScriptedCloud("", {"--stats-fault", "hang"});
    writePattern(src_ / "big.bin", kSize, 62);
    startTransferPeer({"--fault", "data:pace=100"});
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), {(src_ / "big.bin").string(), "hvc://store/"});
    FerryboxRun& run = start(args);
    ASSERT_TRUE(
        run.waitUntil([&] { return linesInOrder(outLines(), {"Transfer state: TRANSFERRING"}); },
                      std::chrono::seconds(60)))
        << readText(dir_.path() / "ferrybox.out");
    run.signal(SIGINT);
    ASSERT_TRUE(waitForHangingRequest(run, "POST /stats")) << cloudLog();
    ASSERT_TRUE(run.running()) << "the run ended before its statistics were answered";
    const auto signalled = Clock::now();
    run.signal(second);
    const ExitStatus s = run.wait(std::chrono::seconds(30));
    EXPECT_LT(Clock::now() - signalled, kPromptly) << describe(s);
    EXPECT_EQ(s.termSignal, second) << describe(s);
  }
}

TEST_F(FerryboxSignals, RetriedServiceAnswersAreLoggedWithTheirStatus) {
  // One failed answer, then the key is valid: the run completes after one retry, which the log
  // shows with the status and reason (the real 3 s wait of the first retry).
  struct Case {
    const char* script;
    const char* status;
  };
  for (const Case& c : {Case{R"(,"fail500":3)", "HTTP 500"}, Case{R"(,"fail408":3)", "HTTP 408"}}) {
    SCOPED_TRACE(c.status);
    startScriptedCloud(c.script);
    startTransferPeer();
    const ExitStatus s = runToEnd(uploadArgs());
    EXPECT_EQ(s.exitCode, 0) << describe(s) << "\n" << errText();
    const std::regex retry("Log: \\[ [^ ]+ \\] Service request to http://127\\.0\\.0\\.1:" +
                           std::to_string(cloudPeer_->port()) + " failed \\(" + c.status +
                           " [^)]+\\); retry 1 of 6 in 3 s");
    std::size_t found = 0;
    for (const std::string& line : splitLines(errText()))
      if (std::regex_match(line, retry))
        ++found;
    EXPECT_EQ(found, 1u) << errText();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
