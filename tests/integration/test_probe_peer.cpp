// The load-balancer probe's server command connection against ferrybox-testpeer's probe
// endpoint: a good answer, every scripted fault ending within its deadline with its result, the
// identity check against the probed host, and an abort that ends a probe at once.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../unit/transport/miob_capture.hpp"
#include "PeerLog.hpp"
#include "TempDir.hpp"
#include "engine/probe_answer.hpp"
#include "engine/tcp_server_cmd.hpp"
#include "peer_process.hpp"
#include "transport/ssl_support.hpp"

namespace {

using ferrybox::test::MiobCapture;
using ferrybox::test::PeerProcess;
using ferrybox::test::readPeerEvents;
using ferrybox::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr int kTimeoutMs = 1500;
// Upper bound for a probe that must end at its deadline: the deadline, the binding's 500 ms
// connect check and generous scheduling slack on a loaded machine.
constexpr auto kDeadlineBound = std::chrono::milliseconds(kTimeoutMs + 4000);

class ProbePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initialize_ssl();
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx_, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx_, (kCerts + "/ca.pem").c_str(), nullptr), 1);
    server_cmd_set_timeout_for_testing(kTimeoutMs);
  }
  void TearDown() override {
    server_cmd_set_timeout_for_testing(0);
    SSL_CTX_free(ctx_);
  }
  void startPeer(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"transfer",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     kCerts + "/server.pem",
                                     "--key",
                                     kCerts + "/server.key",
                                     "--user",
                                     "alice",
                                     "--password",
                                     "pw",
                                     "--log",
                                     (dir_.path() / "peer.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
  }
  // One direct probe of the peer ("serverconnect"): result and reported host name.
  int probe(std::string& host, int verifyIdentity = 1) {
    svr_connect_info* o = server_cmd_init(ctx_, capture_.miob(), verifyIdentity);
    EXPECT_NE(o, nullptr);
    const int rc = server_cmd_send_probe(o, "127.0.0.1", peer_->port(), "127.0.0.1");
    char buffer[PROBE_ANSWER_MAX + 1];
    server_cmd_get_hostname(o, buffer, sizeof buffer);
    host = buffer;
    server_cmd_term(o);
    return rc;
  }

  TempDir dir_;
  SSL_CTX* ctx_ = nullptr;
  MiobCapture capture_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(ProbePeer, AnswerNamesTheHost) {
  startPeer({"--probe-host", "node7.example"});
  std::string host;
  EXPECT_EQ(probe(host), 0);
  EXPECT_EQ(host, "node7.example");
}

TEST_F(ProbePeer, NamesTheProbedServerOnlyWhenItIsAHostName) {
  // The indication names the probed server (the certificate's subject), not the relay dialled.
  const struct {
    const char* target;
    const char* form;  // how the peer saw the opening line
    const char* sni;   // nullptr: no indication
  } cases[] = {{"localhost", "relayed", "localhost"}, {"127.0.0.1", "direct", nullptr}};
  startPeer({"--probe-host", "node7.example"});
  const auto logFile = dir_.path() / "peer.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = readPeerEvents(logFile, "client_hello").size();
    svr_connect_info* o = server_cmd_init(ctx_, capture_.miob(), 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(server_cmd_send_probe(o, c.target, peer_->port(), "127.0.0.1"), 0)
        << capture_.allTraces();
    server_cmd_term(o);
    const auto probes = readPeerEvents(logFile, "probe");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes.back()["form"].asString(), c.form);
    const auto hellos = readPeerEvents(logFile, "client_hello");
    ASSERT_EQ(hellos.size(), before + 1);
    EXPECT_EQ(hellos.back().isMember("sni"), c.sni != nullptr) << hellos.back().toStyledString();
    if (c.sni != nullptr) {
      EXPECT_EQ(hellos.back()["sni"].asString(), c.sni);
    }
  }
}

TEST_F(ProbePeer, EveryFaultEndsWithinItsDeadlineWithItsResult) {
  struct Case {
    const char* fault;
    int result;
  };
  const Case cases[] = {
      {"probe:no-handshake", PROBE_RC_FAILED},      // nothing after serverconnect: deadline
      {"probe:garbage-line", PROBE_RC_FAILED},      // not the handshake request, not JSON
      {"probe:tls-silence", PROBE_RC_READ_FAILED},  // the handshake runs into the deadline
      {"probe:no-answer", PROBE_RC_FAILED},         // deadline
      {"probe:garbage", PROBE_RC_FAILED},           // an answer that is not JSON
      {"probe:long-name=300", PROBE_RC_FAILED},     // a label longer than 63
      {"probe:invalid-name", PROBE_RC_FAILED},      // blanks and line breaks in the name
      {"probe:rst", PROBE_RC_READ_FAILED},          // the connection reset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    startPeer({"--probe-host", "node7.example", "--fault", c.fault});
    std::string host;
    const auto start = Clock::now();
    EXPECT_EQ(probe(host), c.result);
    EXPECT_LT(Clock::now() - start, kDeadlineBound);
    EXPECT_EQ(host, "");
    peer_.reset();
  }
}

TEST_F(ProbePeer, AnswerOverTwoRecordsIsReadWhole) {
  // The first read holds half the document; the probe reads on until it is whole.
  for (const char* fault : {"probe:split", "probe:split-records", "probe:split=600"}) {
    SCOPED_TRACE(fault);
    startPeer({"--probe-host", "node7.example", "--fault", fault});
    std::string host;
    EXPECT_EQ(probe(host), 0);
    EXPECT_EQ(host, "node7.example");
    peer_.reset();
  }
}

TEST_F(ProbePeer, ConnectionClosedUnansweredIsAReadFailure) {
  startPeer({"--probe-host", "node7.example", "--fault", "probe:fail-first"});
  std::string host;
  EXPECT_EQ(probe(host), PROBE_RC_READ_FAILED);
  EXPECT_EQ(host, "");
  EXPECT_EQ(probe(host), 0);  // the next connection is answered
  EXPECT_EQ(host, "node7.example");
}

TEST_F(ProbePeer, CertificateMustNameTheProbedHost) {
  startPeer({"--probe-host", "node7.example", "--probe-cert", kCerts + "/wrongname.pem",
             "--probe-key", kCerts + "/wrongname.key"});
  std::string host;
  EXPECT_EQ(probe(host, 1), PROBE_RC_READ_FAILED);
  EXPECT_EQ(host, "");
  // With the identity check off (certificatevalidate "no") the chain alone is checked.
  EXPECT_EQ(probe(host, 0), 0);
  EXPECT_EQ(host, "node7.example");
}

TEST_F(ProbePeer, AbortEndsAWaitingProbeAtOnce) {
  server_cmd_set_timeout_for_testing(60000);
  startPeer({"--probe-host", "node7.example", "--fault", "probe:no-answer"});
  svr_connect_info* o = server_cmd_init(ctx_, capture_.miob(), 1);
  ASSERT_NE(o, nullptr);
  std::thread aborter([o] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server_cmd_abort(o);
  });
  const auto start = Clock::now();
  EXPECT_EQ(server_cmd_send_probe(o, "127.0.0.1", peer_->port(), "127.0.0.1"), PROBE_RC_FAILED);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  aborter.join();
  // An aborted object refuses further probes at once.
  EXPECT_EQ(server_cmd_send_probe(o, "127.0.0.1", peer_->port(), "127.0.0.1"), PROBE_RC_FAILED);
  server_cmd_term(o);
}

}  // namespace
