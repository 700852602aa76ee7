// The load-balancer probe before a transfer: the reported host replaces every candidate and the
// transfer then runs against it, also when the answer spans two TLS records or comes after a
// failed probe connection; a name that does not fit leaves the candidates alone; a probe whose
// three passes fail is reported (message 41148) and ends the attempt before any connection. The
// fixture runs the program in a network namespace of its own.

#include "engine_session_fixture.hpp"

namespace {

using namespace ferrybox::test::engine;

class EngineProbe : public EngineSession {
 protected:
  // Hosts named in the connect lines the peer received, in order.
  std::vector<std::string> connectHosts() const {
    std::vector<std::string> out;
    for (const Json::Value& v : peerEvents("connect"))
      out.push_back(v["host"].asString());
    return out;
  }
};

TEST_F(EngineProbe, ReportedHostReplacesTheCandidatesAndTheTransferRunsThere) {
  writeText(src_ / "f.txt", "probed\n");
  startPeer({"--probe-host", "localhost"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store",
                          {{PROP_KEY_URL_LIST, "mxtcp://127.0.0.1"}});
  AttemptOptions o;
  o.probe = true;
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.probe, 0);
  EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
  EXPECT_EQ(messages_.find("41148"), std::string::npos) << messages_;
  EXPECT_EQ(readText(bucket_ / "store" / "f.txt"), "probed\n");
  // Both channels asked for the reported host, not the address the list named.
  const std::vector<std::string> hosts = connectHosts();
  ASSERT_EQ(hosts.size(), 2u) << ::testing::PrintToString(hosts);
  EXPECT_EQ(hosts[0], "localhost");
  EXPECT_EQ(hosts[1], "localhost");
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(EngineProbe, AnswerOverTwoRecordsOrAfterAFailedConnectionIsUsed) {
  // An answer split over two TLS records is read whole; a probe connection the server closes
  // unanswered is followed by another pass, as the trace says.
  struct Case {
    const char* fault;
    std::size_t probeConnections;
  };
  const Case cases[] = {
      {"probe:split-records", 1},
      {"probe:split=300", 1},
      {"probe:fail-first", 2},
      {"probe:fail-first=2", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    writeText(src_ / "f.txt", c.fault);
    std::filesystem::remove(dir_.path() / "peer.log");  // this case's events only
    startPeer({"--probe-host", "localhost", "--fault", c.fault});
    messages_.clear();
    VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store",
                            {{PROP_KEY_URL_LIST, "mxtcp://127.0.0.1"}});
    AttemptOptions o;
    o.probe = true;
    AttemptResult r = attempt(up.get(), o);
    EXPECT_EQ(r.probe, 0) << messages_;
    EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
    EXPECT_EQ(messages_.find("41148"), std::string::npos) << messages_;
    EXPECT_EQ(peerEvents("probe").size(), c.probeConnections);
    const std::vector<std::string> hosts = connectHosts();
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts[0], "localhost");
    EXPECT_EQ(readText(bucket_ / "store" / "f.txt"), c.fault);
    clear_file_trans_block_list(r.completed);
    EXPECT_EQ(peer_->stop(), 0);
  }
}

TEST_F(EngineProbe, EveryPassFailingEndsAfterThreePasses) {
  writeText(src_ / "f.txt", "never\n");
  startPeer({"--probe-host", "localhost", "--fault", "probe:fail-first=3"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store",
                          {{PROP_KEY_URL_LIST, "mxtcp://127.0.0.1"}});
  AttemptOptions o;
  o.probe = true;
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.probe, 15);
  EXPECT_EQ(peerEvents("probe").size(), 3u);
  EXPECT_TRUE(connectHosts().empty());
  EXPECT_EQ(messages_.find("41148"), messages_.rfind("41148")) << messages_;
  EXPECT_NE(messages_.find("41148"), std::string::npos) << messages_;
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(EngineProbe, OverlongNameKeepsTheCandidates) {
  writeText(src_ / "f.txt", "kept\n");
  startPeer({"--probe-host", "localhost", "--fault", "probe:long-name=128"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store",
                          {{PROP_KEY_URL_LIST, "mxtcp://127.0.0.1"}});
  AttemptOptions o;
  o.probe = true;
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.probe, 0);
  EXPECT_NE(messages_.find("60148"), std::string::npos) << messages_;
  EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
  const std::vector<std::string> hosts = connectHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], "127.0.0.1");
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(EngineProbe, FailedProbeEndsBeforeAnyConnection) {
  writeText(src_ / "f.txt", "never\n");
  startPeer({"--probe-host", "localhost", "--fault", "probe:garbage"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store",
                          {{PROP_KEY_URL_LIST, "mxtcp://127.0.0.1"}});
  AttemptOptions o;
  o.probe = true;
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.probe, 63);
  EXPECT_EQ(r.completion, -1);
  EXPECT_TRUE(connectHosts().empty());
  EXPECT_EQ(peerEvents("probe").size(), 3u) << "the first pass and the two it announced";
  // The failure is reported once, naming the address probed.
  EXPECT_NE(messages_.find("41148 server='127.0.0.1:49221' err='no usable answer"),
            std::string::npos)
      << messages_;
  EXPECT_EQ(messages_.find("41148"), messages_.rfind("41148")) << messages_;
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::engine::runInNamespace(argc, argv);
}
