// The ferrybox program over the HTTP tunnel against the test peer's tunnel endpoint: a tree
// uploaded and downloaded byte for byte, directly and through the test peer's HTTP proxy
// (--proxy), with the report naming the protocol; a download resumed after the peer dropped
// its data channel; a cancel; the tunnel faults the peer can play, each ending in a clear error
// or a completed transfer; and the whole fallback of the default choice "all": over HTTP when
// the peer refuses UDP and TCP, over TCP when it refuses only UDP. Each test runs in a network
// namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

// The port `-r http` uses by default (--http-port), and the one "all" falls back to.
constexpr const char* kTunnelListen = "127.0.0.1:8080";
constexpr const char* kFallbackListen = "127.0.0.1:80";

uint64_t makeTree(const fs::path& tree) {
  fs::create_directories(tree / "empty folder");
  writeText(tree / "zero.bin", "");
  writeText(tree / "sub" / "hello.txt", "hello through the tunnel\n");
  writePattern(tree / "sub" / "big.bin", 6ull * 1000 * 1000, 41);
  return 6ull * 1000 * 1000 + 25;
}

class FerryboxHttp : public FerryboxE2e {
 protected:
  void TearDown() override {
    proxy_.reset();
    FerryboxE2e::TearDown();
  }

  // The transfer server with its tunnel endpoint on the default --http-port.
  void startTunnelPeer(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--http-listen", kTunnelListen});
    startTransferPeer(extra);
  }

  // The test peer's HTTP proxy on a port of its own; returns its URL for --proxy.
  std::string startProxy() {
    proxy_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"proxy", "--log", (dir_.path() / "proxy.log").string(), "--listen",
                                 "127.0.0.1:0"},
        dir_.path() / "proxy.err");
    return "http://127.0.0.1:" + std::to_string(proxy_->port());
  }

  // Options of a run over the tunnel, through `proxyUrl` when it is not empty.
  std::vector<std::string> tunnelOptions(const std::string& direction,
                                         const std::string& proxyUrl = {}) const {
    auto args = withProtocol(options(kGoodKey, direction), "http");
    if (!proxyUrl.empty())
      args.insert(args.end(), {"-m", proxyUrl});
    return args;
  }

  // The proxy's log lines for tunnel requests it forwarded (absolute-form targets).
  size_t forwardedTunnelRequests() const {
    size_t n = 0;
    for (const std::string& line : splitLines(readText(dir_.path() / "proxy.log"))) {
      if (line.find("\"target\":\"http://127.0.0.1:8080/halvoric/tunnel/v2/http?unique=") !=
              std::string::npos &&
          line.find("\"outcome\":\"forwarded\"") != std::string::npos)
        ++n;
    }
    return n;
  }

  std::unique_ptr<PeerProcess> proxy_;
};

// Upload and download of a tree, with a fresh peer per way of reaching it.
TEST_F(FerryboxHttp, TreeUpAndDownArriveByteIdenticalDirectlyAndThroughTheProxy) {
  const fs::path tree = src_ / "tree";
  const uint64_t total = makeTree(tree);
  startCloud();
  for (const bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through the proxy" : "directly");
    startTunnelPeer();
    const std::string proxyUrl = viaProxy ? startProxy() : std::string();
    const std::string folder = viaProxy ? "proxied" : "direct";
    auto up = tunnelOptions("upload", proxyUrl);
    up.insert(up.end(), {tree.string(), "hvc://" + folder + "/"});
    ExitStatus s = runToEnd(up);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(treeDigests(uploadFolder() / folder / "tree"), treeDigests(tree));
    expectCompletedOver("http", "HTTP", total);

    const fs::path dest = dir_.path() / ("download-" + folder);
    fs::create_directories(dest);
    auto down = tunnelOptions("download", proxyUrl);
    down.insert(down.end(), {"-w", dest.string(), "hvc://" + folder + "/tree"});
    s = runToEnd(down);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(treeDigests(dest / folder / "tree"), treeDigests(tree));
    expectCompletedOver("http", "HTTP", total);
    if (viaProxy) {
      EXPECT_GT(forwardedTunnelRequests(), 10u) << readText(dir_.path() / "proxy.log");
    }
    EXPECT_FALSE(peerEvents("http_tunnel").empty());
  }
}

// The peer drops the download's data channel after 1 MB; the restart resumes over the tunnel.
TEST_F(FerryboxHttp, DownloadResumesAfterThePeerDropsTheDataChannel) {
  expectDropResumed("http", "HTTP", {"--http-listen", kTunnelListen});
}

TEST_F(FerryboxHttp, SignalDuringATunnelTransferCancels) {
  expectSignalCancels("http", "HTTP", {"--http-listen", kTunnelListen});
}

// A fault while the control channel's tunnel opens or logs on: the run fails with one error
// line that says why (no restart: -e 0), at once, not at the connect's deadline.
TEST_F(FerryboxHttp, AFaultWhileTheTunnelOpensFailsAtOnceWithOneClearError) {
  struct Case {
    const char* fault;
    const char* reason;  // in the error line
  } cases[] = {
      {"404@connect", "HTTP connection with '127.0.0.1:8080': Connection refused"},
      {"long-id@connect", "HTTP connection with '127.0.0.1:8080': Message too long"},
      {"zero-length@connect", "HTTP connection with '127.0.0.1:8080': Message too long"},
      {"close@connect", "HTTP connection with '127.0.0.1:8080': Connection reset by peer"},
      // The tunnel is open; its second answer ends it during the channel's conversation.
      {"404@request=2", "CONNECTION_FAILURE - "},
  };
  writeText(src_ / "one.txt", "refused\n");
  startCloud();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    startTunnelPeer({"--http-fault", c.fault});
    auto args = tunnelOptions("upload");
    args.insert(args.end(), {"-e", "0", (src_ / "one.txt").string(), "hvc://store/"});
    // The control channel's connect limit over HTTP is minutes: a run that waited for it
    // instead of ending at once would be stopped here.
    const ExitStatus s = runToEnd(args, std::chrono::seconds(40));
    EXPECT_EQ(s.exitCode, 4) << describe(s);
    const auto lines = outLines();
    EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
    const auto errors = records(lines, "Transfer error");
    ASSERT_EQ(errors.size(), 1u) << readText(dir_.path() / "ferrybox.out");
    EXPECT_NE(errors.front().find(c.reason), std::string::npos) << errors.front();
    EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
    EXPECT_FALSE(peerEvents("fault").empty());
  }
}

// A fault in the middle of a transfer: the tunnel ends, the restart carries the transfer to its
// end (each fault is played once per peer); a slow answer only slows it.
TEST_F(FerryboxHttp, AFaultMidTransferEndsInACompletedTransfer) {
  constexpr uint64_t kSize = 3ull * 1000 * 1000;
  writePattern(bucket_ / "big.bin", kSize, 53);
  const char* faults[] = {"404@data=1",         "bad-length@data=1", "no-length@data=1",
                          "zero-length@data=1", "oversized@data=1",  "past-content@data=1",
                          "second-open@data=1", "close@data=1",      "slow=1500@data=1"};
  startCloud();
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    startTunnelPeer({"--http-fault", fault});
    const fs::path dest = dir_.path() / ("download-" + std::to_string(&fault - faults));
    fs::create_directories(dest);
    auto args = tunnelOptions("download");
    args.insert(args.end(), {"-e", "3", "-w", dest.string(), "hvc://big.bin"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));
    EXPECT_EQ(statsRecord().protocol, "HTTP");
    EXPECT_FALSE(peerEvents("fault").empty());
  }
}

// An answer that never comes in the middle of a download: the tunnel's response time-out (80
// ticks of 500 ms) ends it, and the restart completes the transfer. Waits out the real time-out.
TEST_F(FerryboxHttp, ASilentAnswerTimesOutAndTheRestartCompletes) {
  constexpr uint64_t kSize = 3ull * 1000 * 1000;
  writePattern(bucket_ / "big.bin", kSize, 59);
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTunnelPeer({"--http-fault", "silence@data=1"});
  auto args = tunnelOptions("download");
  args.insert(args.end(), {"-e", "3", "-w", dest.string(), "hvc://big.bin"});
  const ExitStatus s = runToEnd(args, std::chrono::seconds(300));
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.protocol, "HTTP");
  EXPECT_GE(st.restarts, 1u);
}

// The default choice "all" against a peer that serves only the tunnel on port 80: UDP and TCP
// are refused and skipped without an error line; the transfer goes over HTTP.
TEST_F(FerryboxHttp, DefaultChoiceEndsOnHttpWhenUdpAndTcpAreRefused) {
  writeText(src_ / "one.txt", "last resort\n");
  startCloud();
  const std::vector<std::string> args = ferrybox::test::transferPeerArgs(
      kPort, kUser, kPassword, dir_.path() / "peer.log", bucket_,
      {"--refuse", "udp", "--refuse", "tcp", "--http-listen", kFallbackListen});
  transferPeer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
  auto all = withProtocol(options(kGoodKey, "upload"), "all");
  all.insert(all.end(), {(src_ / "one.txt").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(all);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(readText(uploadFolder() / "store" / "one.txt"), "last resort\n");
  expectCompletedOver("http", "HTTP", 12);
}

// With only UDP refused (the tunnel also served), "all" takes TCP, the next in line.
TEST_F(FerryboxHttp, DefaultChoiceTakesTcpWhenOnlyUdpIsRefused) {
  writeText(src_ / "one.txt", "second choice\n");
  startCloud();
  startTransferPeer({"--refuse", "udp", "--http-listen", kFallbackListen});
  auto all = withProtocol(options(kGoodKey, "upload"), "all");
  all.insert(all.end(), {(src_ / "one.txt").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(all);
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  EXPECT_EQ(readText(uploadFolder() / "store" / "one.txt"), "second choice\n");
  expectCompletedOver("mxtcp", "TCP", 14);
  EXPECT_TRUE(peerEvents("http_tunnel").empty());
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
