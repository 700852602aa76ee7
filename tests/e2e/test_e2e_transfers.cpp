// The ferrybox program against the test peer: whole uploads and downloads compared byte for
// byte, the batch-mode report checked line by line, include/exclude filters seen from the
// peer's side, a refused key, a server that refuses connections, the load-balancer probe, and a
// download resumed after the peer dropped its data channel. Each test runs in a network
// namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

// A tree with an empty folder, an empty file, a small and a multi-megabyte file.
uint64_t makeTree(const fs::path& tree) {
  fs::create_directories(tree / "empty folder");
  writeText(tree / "zero.bin", "");
  writeText(tree / "sub" / "hello.txt", "hello from the command line\n");
  writePattern(tree / "sub" / "big.bin", 3ull * 1000 * 1000, 11);
  return 3ull * 1000 * 1000 + 28;
}

// The batch report of a completed transfer of the three-file tree: banner, headers, states in
// order, one stats record with the right figures, one file record per file.
void expectCompletedReport(const std::vector<std::string>& lines, const std::string& direction,
                           uint64_t total) {
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("App Build: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("App build date: ", 0), 0u) << lines[1];
  ASSERT_EQ(records(lines, "Transfer API version").size(), 1u);
  ASSERT_EQ(records(lines, "Transfer id").size(), 1u);
  EXPECT_TRUE(linesInOrder(
      lines, {"Transfer API version: " + records(lines, "Transfer API version").front(),
              "Transfer id: " + records(lines, "Transfer id").front()}));
  EXPECT_EQ(records(lines, "Transfer protocol"), std::vector<std::string>{"mxtcp"});
  // The detector starts on its own thread, so its first line has no fixed place.
  EXPECT_TRUE(linesInOrder(lines, {"Cancel Detection: starting..."}));
  EXPECT_TRUE(linesInOrder(lines, {"Transfer id: " + records(lines, "Transfer id").front(),
                                   "Transfer state: CONNECTING", "Transfer state: CONNECTED",
                                   "Transfer state: TRANSFERRING", "Transfer state: COMPLETED"}));
  const auto states = records(lines, "Transfer state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "COMPLETED");
  EXPECT_TRUE(records(lines, "Transfer error").empty());

  // The stats record comes after the last state; the file records after it.
  const auto statsAt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Transfer stats: ", 0) == 0;
  });
  ASSERT_NE(statsAt, lines.end());
  StatsRecord st;
  ASSERT_TRUE(parseStatsRecord(statsAt->substr(16), st)) << *statsAt;
  EXPECT_EQ(st.direction, direction);
  EXPECT_EQ(st.server, "127.0.0.1");
  EXPECT_EQ(st.state, "COMPLETED");
  EXPECT_EQ(st.protocol, "TCP");
  EXPECT_EQ(st.totalBytes, total);
  EXPECT_EQ(st.bytesTransferred, total);
  EXPECT_EQ(st.restarts, 0u);
  EXPECT_EQ(st.files, 3u);
  EXPECT_EQ(st.filesTransferred, 3u);
  EXPECT_EQ(st.filesSkipped, 0u);
  EXPECT_EQ(st.filesInError, 0u);
  EXPECT_EQ(st.rateBits % 8, 0u) << "the rate is printed in bits (bytes x 8)";

  const std::vector<std::string> after(statsAt + 1, lines.end());
  const auto fileRecords = records(after, "File transfer stats");
  EXPECT_EQ(fileRecords.size(), records(lines, "File transfer stats").size())
      << "file records before the stats record";
  using Sizes = std::pair<uint64_t, uint64_t>;
  std::map<std::string, Sizes> sizes;  // name suffix -> size, bytes
  for (const std::string& r : fileRecords) {
    const auto f = splitFields(r);
    ASSERT_GE(f.size(), 4u) << r;
    std::string name = f[3];
    for (std::size_t i = 4; i < f.size(); ++i)
      name += ":" + f[i];
    for (const char* n : {"zero.bin", "hello.txt", "big.bin"}) {
      const std::string suffix = n;
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        sizes[suffix] = {std::stoull(f[1]), std::stoull(f[2])};
    }
  }
  EXPECT_EQ(sizes["zero.bin"], Sizes(0, 0));
  EXPECT_EQ(sizes["hello.txt"], Sizes(28, 28));
  EXPECT_EQ(sizes["big.bin"], Sizes(3ull * 1000 * 1000, 3ull * 1000 * 1000));
}

TEST_F(FerryboxE2e, UploadOfATreeArrivesByteIdenticalWithTheBatchReport) {
  const fs::path tree = src_ / "tree";
  const uint64_t total = makeTree(tree);
  ASSERT_EQ(treeBytes(tree), total);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {tree.string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(treeDigests(uploadFolder() / "store" / "tree"), treeDigests(tree));
  expectCompletedReport(outLines(), "upload", total);
  // Batch mode sends log lines to standard error, never to standard output.
  for (const std::string& l : outLines())
    EXPECT_NE(l.rfind("Log: [ ", 0), 0u) << l;
}

TEST_F(FerryboxE2e, DownloadOfATreeArrivesByteIdenticalWithTheBatchReport) {
  // Served from the bucket's root: a requested folder arrives under its own name (a requested
  // "a/b" would arrive as a/b below the download folder).
  const fs::path served = bucket_ / "tree";
  const uint64_t total = makeTree(served);
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "download");
  args.insert(args.end(), {"-w", dest.string(), "hvc://tree"});
  const ExitStatus s = runToEnd(args);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(treeDigests(dest / "tree"), treeDigests(served));
  expectCompletedReport(outLines(), "download", total);
}

// A transfer long enough (the peer paces its data channel) to cross at least one report
// interval: every progress record is well formed, counts up to the whole file and is followed
// by its file line.
TEST_F(FerryboxE2e, ProgressRecordsDuringALongerUpload) {
  constexpr uint64_t kSize = 8ull * 1000 * 1000;
  writePattern(src_ / "slow.bin", kSize, 5);
  startCloud();
  startTransferPeer({"--fault", "data:pace=100"});
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {(src_ / "slow.bin").string(), "hvc://store/"});
  const Clock::time_point begin = Clock::now();
  const ExitStatus s = runToEnd(args);
  ASSERT_EQ(s.exitCode, 0) << describe(s);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  const auto progress = records(lines, "Transfer progress");
  ASSERT_FALSE(progress.empty())
      << "no progress record in a transfer of "
      << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count() << " s";
  uint64_t lastBytes = 0;
  for (const std::string& p : progress) {
    const auto f = splitFields(p);
    ASSERT_EQ(f.size(), 4u) << p;
    const uint64_t pct = std::stoull(f[0]), cur = std::stoull(f[1]), tot = std::stoull(f[2]);
    EXPECT_LE(pct, 100u) << p;
    EXPECT_LE(cur, tot) << p;
    EXPECT_EQ(tot, kSize) << p;
    EXPECT_GE(cur, lastBytes) << "progress went backwards: " << p;
    lastBytes = cur;
  }
  // The line after a record names the file in transfer once the transfer has one.
  bool namedFile = false;
  const std::regex fileLine(R"(Current File : (.*/)?slow\.bin  )");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind("Transfer progress: ", 0) == 0 && std::regex_match(lines[i + 1], fileLine))
      namedFile = true;
  EXPECT_TRUE(namedFile) << "no progress record named the file in transfer";
  EXPECT_EQ(sha256File(uploadFolder() / "store" / "slow.bin"), sha256File(src_ / "slow.bin"));
}

// ---- Filters ----------------------------------------------------------------------------------

struct FilterCase {
  const char* what;
  std::vector<std::string> filterArgs;
  std::vector<std::string> sent;  // files below the tree that must arrive (all others must not)
};

const std::vector<FilterCase>& filterCases() {
  static const std::vector<FilterCase> cases = {
      {"exclude *.tmp", {"--exclude", "*.tmp"}, {"a.txt", "sub/c.jpg", "sub/d.txt"}},
      {"exclude everything, re-include *.jpg", {"-E", "*", "-C", "*.jpg"}, {"sub/c.jpg"}},
      {"exclude a sub-folder's files", {"-E", "sub/*"}, {"a.tmp", "a.txt"}},
      // With --include/--exclude given the filter list is ignored.
      {"filter list ignored beside --exclude",
       {"--filter", "E*.txt", "-E", "*.tmp"},
       {"a.txt", "sub/c.jpg", "sub/d.txt"}},
      // Without them the filter list is the active one. "--filter" takes every token up to the
      // next option; the callers always put an option after it.
      {"filter list alone", {"--filter", "E*.txt", "E*.tmp"}, {"sub/c.jpg"}},
  };
  return cases;
}

void makeFilterTree(const fs::path& tree) {
  writeText(tree / "a.txt", "a\n");
  writeText(tree / "a.tmp", "scratch\n");
  writeText(tree / "sub" / "b.tmp", "scratch b\n");
  writeText(tree / "sub" / "c.jpg", "jpeg\n");
  writeText(tree / "sub" / "d.txt", "d\n");
}

TEST_F(FerryboxE2e, UploadFiltersDecideWhatThePeerReceives) {
  const fs::path tree = src_ / "tree";
  makeFilterTree(tree);
  startCloud();
  startTransferPeer();
  int n = 0;
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(++n);
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), c.filterArgs.begin(), c.filterArgs.end());
    args.insert(args.end(), {"-e", "3", tree.string(), "hvc://" + folder + "/"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    const fs::path stored = uploadFolder() / folder / "tree";
    EXPECT_EQ(fileNames(stored), c.sent);
    for (const std::string& name : c.sent)
      EXPECT_EQ(readText(stored / name), readText(tree / name)) << name;
    const auto st = statsRecord();
    EXPECT_EQ(st.filesTransferred, c.sent.size());
  }
}

TEST_F(FerryboxE2e, DownloadFiltersDecideWhatThePeerSends) {
  // Served from the bucket's root: a requested folder arrives under its own name (a requested
  // "a/b" would arrive as a/b below the download folder).
  const fs::path served = bucket_ / "tree";
  makeFilterTree(served);
  startCloud();
  startTransferPeer();
  int n = 0;
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(c.what);
    const fs::path dest = dir_.path() / ("download" + std::to_string(++n));
    fs::create_directories(dest);
    const std::size_t sentBefore = peerEvents("file_bytes").size();
    auto args = options(kGoodKey, "download");
    args.insert(args.end(), c.filterArgs.begin(), c.filterArgs.end());
    args.insert(args.end(), {"-w", dest.string(), "hvc://tree"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(fileNames(dest / "tree"), c.sent);
    for (const std::string& name : c.sent)
      EXPECT_EQ(readText(dest / "tree" / name), readText(served / name)) << name;
    // The peer sent exactly the files the filters let through.
    std::vector<std::string> sentByPeer;
    const auto events = peerEvents("file_bytes");
    for (std::size_t i = sentBefore; i < events.size(); ++i)
      if (events[i]["direction"].asString() == "sent") {
        std::string name = events[i]["name"].asString();
        const std::string prefix = "tree/";
        if (name.rfind("/", 0) == 0)
          name.erase(0, 1);
        if (name.rfind(prefix, 0) == 0)
          name.erase(0, prefix.size());
        sentByPeer.push_back(name);
      }
    std::sort(sentByPeer.begin(), sentByPeer.end());
    EXPECT_EQ(sentByPeer, c.sent);
  }
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(FerryboxE2e, RefusedKeyFailsWithTheServiceText) {
  writeText(src_ / "one.txt", "one\n");
  startCloud();
  startTransferPeer();
  auto args = options(kRefusedKey, "upload");
  args.insert(args.end(), {(src_ / "one.txt").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  EXPECT_EQ(records(lines, "Transfer error"),
            std::vector<std::string>{std::string("INVALID_API_KEY - ") + kRefusedText});
  ASSERT_FALSE(records(lines, "Transfer state").empty());
  EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "FAILED");
  EXPECT_EQ(st.filesTransferred, 0u);
  EXPECT_TRUE(peerEvents("connect").empty()) << "the transfer server was contacted";
  // The key never shows in full on the console.
  EXPECT_EQ(readText(dir_.path() / "ferrybox.out").find(kRefusedKey), std::string::npos);
  EXPECT_TRUE(fileNames(bucket_).empty());
}

TEST_F(FerryboxE2e, ServerRefusingConnectionsFailsTheTransfer) {
  writeText(src_ / "one.txt", "one\n");
  startCloud();  // no transfer server: port 49221 of this namespace refuses connections
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"-e", "0", (src_ / "one.txt").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  // The refused connection is logged (standard error in batch mode) and is the run's one error.
  EXPECT_NE(errText().find("Unable to establish a TCP connection with '127.0.0.1:49221'"),
            std::string::npos)
      << errText();
  EXPECT_EQ(records(lines, "Transfer error"),
            std::vector<std::string>{"CONNECTION_FAILURE - Unable to establish a TCP connection "
                                     "with '127.0.0.1:49221': Connection refused"});
  EXPECT_TRUE(linesInOrder(lines, {"Transfer state: CONNECTING", "Transfer state: FAILED"}));
  ASSERT_FALSE(records(lines, "Transfer state").empty());
  EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
  EXPECT_FALSE(linesInOrder(lines, {"Transfer state: TRANSFERRING"}));
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "FAILED");
  EXPECT_EQ(st.bytesTransferred, 0u);
}

// ---- Load-balancer probe ----------------------------------------------------------------------

TEST_F(FerryboxE2e, ProbeAsksThePeerOnlyWhenTurnedOn) {
  writeText(src_ / "one.txt", "probed\n");
  startCloud();
  startTransferPeer({"--probe-host", "localhost"});
  for (const bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "probelb true" : "probelb false");
    const std::size_t before = peerEvents("probe_answer").size();
    const std::string folder = probe ? "probed" : "direct";
    auto args = options(kGoodKey, "upload", probe);
    args.insert(args.end(), {(src_ / "one.txt").string(), "hvc://" + folder + "/"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(peerEvents("probe_answer").size() - before, probe ? 1u : 0u);
    EXPECT_EQ(readText(uploadFolder() / folder / "one.txt"), "probed\n");
  }
  // The probed run connected to the host the probe reported.
  bool sawLocalhost = false;
  for (const Json::Value& v : peerEvents("connect"))
    sawLocalhost = sawLocalhost || v["host"].asString() == "localhost";
  EXPECT_TRUE(sawLocalhost) << "no channel connected to the reported host";
}

// ---- Resume -----------------------------------------------------------------------------------

// The peer drops the download's data channel after 1 MB; the program restarts (after the
// library's real restart delay) and the peer grants the resume offset: the file arrives whole
// and the second channel starts where the first stopped.
TEST_F(FerryboxE2e, DownloadResumesAfterThePeerDropsTheConnection) {
  constexpr uint64_t kSize = 4ull * 1000 * 1000;
  constexpr uint64_t kDropAt = 1000 * 1000;
  writePattern(bucket_ / "big.bin", kSize, 23);
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer({"--fault", "data:drop-after=" + std::to_string(kDropAt)});
  auto args = options(kGoodKey, "download");
  args.insert(args.end(), {"-e", "3", "-w", dest.string(), "hvc://big.bin"});
  const ExitStatus s = runToEnd(args);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  EXPECT_EQ(records(lines, "Transfer waiting to restart, attempt "), std::vector<std::string>{"1"});
  // The restart line is preceded by an empty line.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("Transfer waiting to restart, attempt : ", 0) == 0) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(lines[i - 1], "");
    }
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "COMPLETED");
  EXPECT_EQ(st.restarts, 1u);
  EXPECT_EQ(st.filesTransferred, 1u);

  std::vector<std::pair<int64_t, int64_t>> pieces;  // (offset, bytes) per data channel
  for (const Json::Value& v : peerEvents("file_bytes"))
    if (v["direction"].asString() == "sent")
      pieces.emplace_back(v["offset"].asInt64(), v["bytes"].asInt64());
  ASSERT_EQ(pieces.size(), 2u) << "expected a dropped and a resumed data channel";
  EXPECT_EQ(pieces[0].first, 0);
  EXPECT_EQ(pieces[0].second, static_cast<int64_t>(kDropAt));
  EXPECT_GT(pieces[1].first, 0) << "the restart fetched the file from the beginning";
  EXPECT_EQ(pieces[1].first + pieces[1].second, static_cast<int64_t>(kSize));
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
