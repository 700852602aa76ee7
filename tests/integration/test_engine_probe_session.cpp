// The load-balancer probe before a transfer: the reported host replaces every candidate and the
// transfer then runs against it; a name that does not fit leaves the candidates alone; a failed
// probe is reported (message 41148) and ends the attempt before any connection. The fixture runs
// the program in a network namespace of its own.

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
