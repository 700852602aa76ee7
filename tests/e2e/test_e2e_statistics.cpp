// What the ferrybox program reports about a run is true: an interactive upload under a
// bandwidth limit cancelled by SIGINT reports the bytes the peer received (no file in error,
// and the cancelled line names the signal), and a download whose data channel the peer drops is
// reported over both attempts (all the bytes once, the whole run's time, progress that never
// goes backwards and ends at 100 %). Both read the interactive progress lines: while bytes
// move the shown rate is never 0 nor above what moved. These measure rates and times in real
// time (label realtime). Each test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

// The run's options in interactive mode (the fixture's batch options without -b, with -i).
std::vector<std::string> interactiveOptions(std::vector<std::string> args) {
  args.erase(std::remove(args.begin(), args.end(), std::string("-b")), args.end());
  args.push_back("-i");
  return args;
}

// One interactive progress line: "Total P %  <bytes> <unit>  <rate> <unit>  Current File: ...".
struct ShownProgress {
  unsigned percent = 0;
  double bytes = 0;  // from the printed figure and unit
  double bits = 0;   // bits per second, from the printed figure and unit
  std::string line;
};

double unitFactor(const std::string& unit) {
  if (unit == "KB" || unit == "Kbps")
    return 1024.0;
  if (unit == "MB" || unit == "Mbps")
    return 1024.0 * 1024.0;
  if (unit == "GB")
    return 1024.0 * 1024.0 * 1024.0;
  return 1.0;
}

std::vector<ShownProgress> interactiveProgress(const std::string& out) {
  static const std::regex form(
      R"(^\s*Total (\d+) %\s+([0-9.]+) (Bytes|KB|MB|GB)\s+([0-9.]+) (bps|Kbps|Mbps)\b.*)");
  std::vector<ShownProgress> shown;
  for (std::string line : splitLines(out)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    std::smatch m;
    if (!std::regex_match(line, m, form))
      continue;
    ShownProgress p;
    p.percent = static_cast<unsigned>(std::stoul(m[1]));
    p.bytes = std::stod(m[2]) * unitFactor(m[3]);
    p.bits = std::stod(m[4]) * unitFactor(m[5]);
    p.line = line;
    shown.push_back(p);
  }
  return shown;
}

// The figure of a row of the interactive statistics table ("  Label: N ..."); fails the test
// when the row is missing.
uint64_t tableFigure(const std::vector<std::string>& lines, const std::string& label) {
  const std::regex row("^\\s*" + label + ": (\\d+).*");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, row))
      return std::stoull(m[1]);
  }
  ADD_FAILURE() << "no row '" << label << "' in the statistics table";
  return 0;
}

class FerryboxStatistics : public FerryboxE2e {
 protected:
  // The sum of the peer's file_bytes events in `direction` ("received" or "sent"); waits up to
  // 30 s for `channels` of them (the peer logs them when a data channel ends).
  int64_t peerFileBytes(const std::string& direction, std::size_t channels) {
    std::vector<Json::Value> events;
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      events.clear();
      for (const Json::Value& v : peerEvents("file_bytes"))
        if (v["direction"].asString() == direction)
          events.push_back(v);
      if (events.size() >= channels || Clock::now() >= end)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(events.size(), channels) << "the peer's file_bytes events (" << direction << ")";
    int64_t sum = 0;
    for (const Json::Value& v : events)
      sum += v["bytes"].asInt64();
    return sum;
  }

  // The one statistics document the run published.
  Json::Value publishedStats() const {
    const std::vector<std::string> lines = splitLines(readText(dir_.path() / "stats.log"));
    EXPECT_EQ(lines.size(), 1u) << "statistics documents";
    Json::Value entry;
    Json::Value doc;
    Json::Reader reader;
    if (lines.empty() || !reader.parse(lines.front(), entry) ||
        !reader.parse(entry["body"].asString(), doc)) {
      ADD_FAILURE() << "no readable statistics document";
    }
    return doc;
  }
};

// An upload limited to 80 Mbit/s, interrupted by SIGINT once a progress line shows bytes on
// their way: the report's bytes are exactly what the peer received, no file is in error, the
// average rate follows from the figures, and the cancelled line names the signal.
TEST_F(FerryboxStatistics, CancelledUploadReportsWhatThePeerReceived) {
  constexpr uint64_t kSize = 40ull * 1000 * 1000;
  constexpr uint64_t kLimitBits = 80ull * 1000 * 1000;
  writePattern(src_ / "big.bin", kSize, 71);
  startCloud();
  startTransferPeer();
  auto args = interactiveOptions(options(kGoodKey, "upload"));
  args.insert(args.end(),
              {"-t", std::to_string(kLimitBits), (src_ / "big.bin").string(), "hvc://store/"});
  FerryboxRun& run = start(args);
  const bool moving = run.waitUntil(
      [&] {
        for (const ShownProgress& p : interactiveProgress(readText(dir_.path() / "ferrybox.out")))
          if (p.bytes > 0)
            return true;
        return false;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(moving) << "no progress line showed bytes moving\n"
                      << readText(dir_.path() / "ferrybox.out");
  run.signal(SIGINT);
  const ExitStatus s = run.wait(std::chrono::seconds(120));
  ASSERT_EQ(s.exitCode, 3) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");

  const auto lines = outLines();
  EXPECT_TRUE(linesInOrder(lines, {"Transfer cancelled: by signal SIGINT"}));
  EXPECT_TRUE(linesInOrder(lines, {"Transfer state: CANCELED"}));
  const uint64_t moved = tableFigure(lines, "Bytes Transferred");
  const uint64_t durationMs = tableFigure(lines, "Transfer Duration");
  const uint64_t averageBits = tableFigure(lines, "Avg\\. Transfer Rate");
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, kSize);
  EXPECT_EQ(static_cast<int64_t>(moved), peerFileBytes("received", 1))
      << "the report and the peer disagree on the bytes that crossed";
  EXPECT_EQ(tableFigure(lines, "Total Bytes"), kSize);
  EXPECT_EQ(tableFigure(lines, "Files in Error"), 0u) << "the cancelled file counted in error";
  EXPECT_EQ(tableFigure(lines, "Files Transferred"), 0u);
  ASSERT_GT(durationMs, 0u);
  EXPECT_EQ(averageBits, moved * 1000 / durationMs * 8);
  EXPECT_LE(averageBits, kLimitBits * 21 / 20) << "an average above the bandwidth limit";

  // While bytes move the shown rate is never 0, and never far above the limit.
  const auto shown = interactiveProgress(readText(dir_.path() / "ferrybox.out"));
  ASSERT_FALSE(shown.empty());
  for (const ShownProgress& p : shown) {
    EXPECT_GT(p.bits, 0.0) << p.line;
    EXPECT_LE(p.bits, kLimitBits * 1.05) << p.line;
  }

  const Json::Value doc = publishedStats();
  EXPECT_EQ(doc["transferStatus"].asString(), "CANCELLED");
  EXPECT_EQ(doc["totalTransferredBytes"].asUInt64(), moved);
  EXPECT_EQ(doc["totalTime"].asUInt64(), durationMs);
  EXPECT_EQ(doc["avgTransferSpeed"].asUInt64() * 8, averageBits);
  EXPECT_EQ(doc["filesInError"].asUInt64(), 0u);
}

// A download whose data channel the peer drops half-way, resumed after the program's restart
// delay: every byte is counted once (the report's bytes are the file's size and what the peer
// sent on both channels), the duration covers both attempts and the delay, progress never goes
// backwards across the restart and ends at 100 %.
TEST_F(FerryboxStatistics, ResumedDownloadReportsTheWholeRun) {
  constexpr uint64_t kSize = 24ull * 1000 * 1000;
  constexpr uint64_t kDropAt = 12ull * 1000 * 1000;
  constexpr uint64_t kRestartDelayMs = 10000;  // the library's first restart delay
  writePattern(bucket_ / "big.bin", kSize, 29);
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer(
      {"--fault", "data:drop-after=" + std::to_string(kDropAt), "--fault", "data:pace=60"});
  auto args = interactiveOptions(options(kGoodKey, "download"));
  args.insert(args.end(), {"-e", "1", "-w", dest.string(), "hvc://big.bin"});
  const Clock::time_point begin = Clock::now();
  const ExitStatus s = runToEnd(args);
  const auto wallMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));

  const auto lines = outLines();
  EXPECT_EQ(tableFigure(lines, "Transfer Restarts"), 1u);
  const uint64_t moved = tableFigure(lines, "Bytes Transferred");
  const uint64_t durationMs = tableFigure(lines, "Transfer Duration");
  EXPECT_EQ(moved, kSize) << "every byte once, over both attempts";
  EXPECT_EQ(static_cast<int64_t>(moved), peerFileBytes("sent", 2));
  EXPECT_EQ(tableFigure(lines, "Files in Error"), 0u);
  EXPECT_GE(durationMs, kRestartDelayMs) << "the duration leaves out an attempt or the delay";
  EXPECT_LE(durationMs, wallMs);
  ASSERT_GT(durationMs, 0u);
  EXPECT_EQ(tableFigure(lines, "Avg\\. Transfer Rate"), moved * 1000 / durationMs * 8);

  const std::string out = readText(dir_.path() / "ferrybox.out");
  const auto shown = interactiveProgress(out);
  ASSERT_FALSE(shown.empty());
  // Progress lines on both sides of the restart.
  const std::size_t restartAt = out.find("Transfer waiting to restart, attempt : 1");
  ASSERT_NE(restartAt, std::string::npos);
  const std::string before = out.substr(0, restartAt);
  EXPECT_FALSE(interactiveProgress(before).empty()) << "no progress before the drop";
  EXPECT_GT(shown.size(), interactiveProgress(before).size()) << "no progress after the restart";
  unsigned percent = 0;
  double bytes = 0;
  for (const ShownProgress& p : shown) {
    EXPECT_GE(p.percent, percent) << "progress went backwards: " << p.line;
    EXPECT_GE(p.bytes, bytes) << "progress went backwards: " << p.line;
    EXPECT_GT(p.bits, 0.0) << p.line;
    percent = p.percent;
    bytes = p.bytes;
  }
  EXPECT_EQ(shown.back().percent, 100u) << shown.back().line;
  EXPECT_NEAR(shown.back().bytes, static_cast<double>(kSize), 1024.0 * 1024.0 / 1000)
      << shown.back().line;

  const Json::Value doc = publishedStats();
  EXPECT_EQ(doc["transferStatus"].asString(), "SUCCESS");
  EXPECT_EQ(doc["totalTransferredBytes"].asUInt64(), moved);
  EXPECT_EQ(doc["totalTime"].asUInt64(), durationMs);
  EXPECT_EQ(doc["filesInError"].asUInt64(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
