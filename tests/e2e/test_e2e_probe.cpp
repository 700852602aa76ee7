// The load-balancer probe of the ferrybox program against answers a balancer may really give:
// the host information split over two TLS records, and a first probe connection closed
// unanswered (the program's next pass is answered). Each run completes on the reported host.
// Each test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

TEST_F(FerryboxE2e, ProbeAnswerSplitOrAfterAFailedConnectionIsUsed) {
  struct Case {
    const char* fault;
    std::size_t probeConnections;
  };
  startCloud();
  for (const Case& c : {Case{"probe:split-records", 1}, Case{"probe:fail-first", 2}}) {
    SCOPED_TRACE(c.fault);
    fs::remove(dir_.path() / "peer.log");
    startTransferPeer({"--probe-host", "localhost", "--fault", c.fault});
    const std::string folder = std::string(c.fault).substr(6);
    writeText(src_ / "one.txt", std::string(c.fault) + "\n");
    auto args = options(kGoodKey, "upload", true);
    args.insert(args.end(), {(src_ / "one.txt").string(), "hvc://" + folder + "/"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_TRUE(records(outLines(), "Transfer error").empty());
    EXPECT_EQ(peerEvents("probe").size(), c.probeConnections);
    EXPECT_EQ(readText(uploadFolder() / folder / "one.txt"), std::string(c.fault) + "\n");
    bool sawLocalhost = false;
    for (const Json::Value& v : peerEvents("connect"))
      sawLocalhost = sawLocalhost || v["host"].asString() == "localhost";
    EXPECT_TRUE(sawLocalhost) << "no channel connected to the reported host";
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
