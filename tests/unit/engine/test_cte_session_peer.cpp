// The engine session shell against ferrybox-testpeer over loopback: connecting and logging on,
// a refused log-on, nothing listening, a cancel cutting a hanging connect or log-on short, a
// cancel while the agent starts (the cancel command reaches the server), and heartbeat silence
// both while the agent starts and while the transfer runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../transport/miob_capture.hpp"
#include "TempDir.hpp"
#include "engine/cte_session_internal.hpp"
#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "peer_process.hpp"
#include "transport/ssl_support.hpp"

namespace {

using ferrybox::test::MiobCapture;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse battery";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port with nothing listening on it.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class SessionPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initialize_ssl();
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    config_.reset(var_init());
    set(PROP_KEY_USER, kUser);
    set(PROP_KEY_PASSWORD, kPassword);
    set(PROP_KEY_CA_CERTIFICATE, readFile(kCerts + "/ca.pem"));
    set(PROP_KEY_CERTIFICATEVALIDATE, "yes");
    set(PROP_KEY_MODE, "SEND");
    set(PROP_KEY_FILES, "/nothing/here");
  }
  void TearDown() override {
    if (session_ != nullptr)
      session_terminate(session_);
    cte_session_set_timings_for_testing(0, 0, 0);
    peer_.reset();
  }

  void set(const char* key, const std::string& value) {
    var_set(config_.get(), key, value.c_str());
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
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--log",
                                     (dir_.path() / "peer.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
    set(PROP_KEY_URL_LIST, "mxtcp://127.0.0.1:" + std::to_string(peer_->port()));
  }
  std::string peerLog() const { return readFile(dir_.path() / "peer.log"); }
  // Waits (up to 10 s) until the peer's log holds `text`.
  bool waitForPeerLog(const std::string& text) const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (peerLog().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  CTE_SESSION create() {
    session_ = cte_session(config_.get(), "logbase", nullptr, cap_.miob(), nullptr);
    return session_;
  }
  int connect() {
    return connect_control_channel(session_, generate_itc_parameters(config_.get()));
  }
  int perform() {
    char name[2048];
    return perform_transfer(session_, name, sizeof name);
  }

  TempDir dir_;
  MiobCapture cap_;
  VarTablePtr config_;
  std::unique_ptr<PeerProcess> peer_;
  CTE_SESSION session_ = nullptr;
};

TEST_F(SessionPeer, ConnectsAndLogsOn) {
  startPeer({});
  ASSERT_NE(create(), nullptr) << cap_.allTraces();
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED) << cap_.allTraces() << peer_->stderrText();
  EXPECT_TRUE(waitForPeerLog("\"event\":\"userdata\",\"ok\":true")) << peerLog();
  EXPECT_STREQ(session_server_name(session_), "127.0.0.1");
  cte_stats_record st{};
  copy_stats(session_, &st);
  EXPECT_STREQ(st.csr_protocol, "TCP");
  EXPECT_NE(st.csr_transferStartTime, 0);
  EXPECT_EQ(cap_.allTraces().find(kPassword), std::string::npos);
}

// Two ways to the same server: the one that answers wins at once, the one that hangs is cut
// short at clean-up instead of holding the connect until its time-out.
TEST_F(SessionPeer, FirstAlternativeThatConnectsWins) {
  PeerProcess silent({"transfer", "--listen", "127.0.0.1:0", "--cert", kCerts + "/server.pem",
                      "--key", kCerts + "/server.key", "--user", kUser, "--password", kPassword,
                      "--log", (dir_.path() / "silent.log").string(), "--fault", "connect:silence"},
                     dir_.path() / "silent.err");
  startPeer({});
  set(PROP_KEY_URL_LIST, "mxtcp://127.0.0.1:" + std::to_string(silent.port()) +
                             "|mxtcp://127.0.0.1:" + std::to_string(peer_->port()));
  ASSERT_NE(create(), nullptr);
  const auto start = Clock::now();
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED) << cap_.allTraces();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // the time-out is 15 s
  EXPECT_FALSE(cap_.hasMessage(41135));
  EXPECT_EQ(session_->cs_fallbackCurrent->fe_relayIndex, 1);
  EXPECT_TRUE(cap_.traced("The control channel direct connection to '127.0.0.1:" +
                          std::to_string(peer_->port()) + "' succeeds (1)"));
  for (const relay_entry& re : session_->cs_fallbackCurrent->fe_relays) {
    EXPECT_EQ(re.re_channel, nullptr);
    EXPECT_EQ(re.re_connectorThread, THREADS_NONE);
  }
  EXPECT_TRUE(waitForPeerLog("\"event\":\"userdata\",\"ok\":true"));
}

TEST_F(SessionPeer, RefusedLogonIsAnAuthenticationFailure) {
  startPeer({"--fault", "auth:reject"});
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(connect(), CTL_CHNL_AUTHENTICATION_FAILED);
  EXPECT_TRUE(cap_.hasMessage(41110));
}

// Only a refusal (of the credentials, the certificate, or an answer out of turn) is an
// authentication failure; a connection closed, reset or cut during the secure handshake or the
// log-on failed to connect, so the next candidate or a restart may still succeed.
TEST_F(SessionPeer, LostConnectionIsAConnectFailureNotARefusal) {
  const struct {
    std::vector<std::string> peer;
    int result;
  } cases[] = {
      {{"--fault", "handshake:rst"}, CTL_CHNL_CCONNECT_FAILED},
      {{"--fault", "handshake:drop"}, CTL_CHNL_CCONNECT_FAILED},
      {{"--fault", "logon:drop"}, CTL_CHNL_CCONNECT_FAILED},
      {{"--fault", "logon:rst"}, CTL_CHNL_CCONNECT_FAILED},
      {{"--fault", "auth:reject"}, CTL_CHNL_AUTHENTICATION_FAILED},
      {{"--fault", "auth:itc_fault=no such user"}, CTL_CHNL_AUTHENTICATION_FAILED},
      {{"--fault", "logon:line=what is this"}, CTL_CHNL_AUTHENTICATION_FAILED},
      {{"--cert", kCerts + "/wrongname.pem", "--key", kCerts + "/wrongname.key"},
       CTL_CHNL_AUTHENTICATION_FAILED},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.peer));
    cap_.clear();
    startPeer(tc.peer);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(connect(), tc.result) << cap_.allTraces();
    session_terminate(session_);
    session_ = nullptr;
    peer_.reset();
  }
}

TEST_F(SessionPeer, NothingListeningFailsThenExhausts) {
  set(PROP_KEY_URL_LIST, "mxtcp://127.0.0.1:" + std::to_string(unusedPort()));
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(connect(), CTL_CHNL_CCONNECT_FAILED);
  EXPECT_TRUE(cap_.traced("Relay entry 0, status: connection failed"));
  EXPECT_EQ(connect(), CTL_CHNL_FALLBACK_LIST_EXHUASTED);
  EXPECT_EQ(is_transfer_complete(session_), 1);
}

// A cancel ends a connect or a log-on that the server never answers, long before the connect
// time-out would (no 41135), and the attempt then ends with 59 without starting the agent.
TEST_F(SessionPeer, CancelCutsAHangingConnectShort) {
  const struct {
    const char* fault;
  } cases[] = {{"connect:silence"}, {"handshake:silence"}, {"logon:silence"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fault);
    cap_.clear();
    startPeer({"--fault", tc.fault});
    ASSERT_NE(create(), nullptr);
    std::thread canceller([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      session_cancel(session_);
    });
    const auto start = Clock::now();
    const int rc = connect();
    const auto took = Clock::now() - start;
    canceller.join();
    EXPECT_NE(rc, CTL_CHNL_CONNECTED);
    EXPECT_FALSE(cap_.hasMessage(41135));
    EXPECT_LT(took, std::chrono::seconds(10));  // the connect time-out is 15 s
    EXPECT_EQ(perform(), CTE_CC_CANCELLED);
    EXPECT_EQ(peerLog().find("execute "), std::string::npos);
    session_terminate(session_);
    session_ = nullptr;
    peer_.reset();
  }
}

// While the agent starts: lines the client does not expect are only traced, and a cancel
// reaches the server as the cancel broker command before the channel goes down.
TEST_F(SessionPeer, CancelWhileTheAgentStartsReachesTheServer) {
  set(PROP_KEY_ENCRYPT, "unsigned");
  startPeer({});  // echoes every line back
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED) << cap_.allTraces();
  std::atomic<int> result{-100};
  std::thread runner([this, &result] { result = perform(); });
  EXPECT_TRUE(waitForPeerLog("execute vuz_file_agnt -target")) << peerLog();
  EXPECT_TRUE(waitForPeerLog("VUZ_HEARTBEATS=REQUESTED"));
  session_cancel(session_);
  runner.join();
  EXPECT_EQ(result.load(), CTE_CC_CANCELLED);
  EXPECT_TRUE(waitForPeerLog("BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>")) << peerLog();
  EXPECT_FALSE(cap_.hasMessage(41108));  // echoed lines are no CA binding error
  EXPECT_TRUE(cap_.traced("Unexpected control channel message during the agent start"));
}

// Control lines longer than the line buffer are dropped up to their end, and the next line is
// read whole again.
TEST_F(SessionPeer, OverlongControlLineIsDiscardedToItsEnd) {
  set(PROP_KEY_ENCRYPT, "unsigned");
  startPeer({});  // echoes every line back
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED);
  std::atomic<int> result{-100};
  std::thread runner([this, &result] { result = perform(); });
  EXPECT_TRUE(waitForPeerLog("execute vuz_file_agnt"));
  const std::string longText(3000, 'x');
  EXPECT_EQ(send_agent_cmd(session_, longText.c_str()), 1);
  EXPECT_EQ(send_agent_cmd(session_, "ping"), 1);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = cap_.traced("Unexpected control channel message during the agent start: command: 1ping");
    if (!seen)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << cap_.allTraces();
  EXPECT_TRUE(cap_.traced("Received a truncated control channel message: command: 0xxx"));
  EXPECT_TRUE(cap_.traced("Discarded a control channel truncated message: "));
  session_cancel(session_);
  runner.join();
  EXPECT_EQ(result.load(), CTE_CC_CANCELLED);
}

// Answered heartbeats keep a transfer alive over many ticks (the peer holds the file's data back
// for a second and a half).
TEST_F(SessionPeer, AnsweredHeartbeatsKeepTheTransferAlive) {
  cte_session_set_timings_for_testing(300, 0, 0);
  const auto bucket = dir_.path() / "bucket";
  std::filesystem::create_directories(bucket / "src");
  std::ofstream(bucket / "src" / "a.txt") << "hello";
  startPeer({"--bucket", bucket.string(), "--after-logon", "session", "--fault", "data:pace=1500"});
  set(PROP_KEY_MODE, "RECEIVE");
  set(PROP_KEY_DESTINATION_DIR, (dir_.path() / "dest").string());
  set(PROP_KEY_SANDBOX, "src");
  set(PROP_KEY_FILES, "a.txt");
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED);
  EXPECT_EQ(perform(), 0) << cap_.allTraces();
  EXPECT_FALSE(cap_.hasMessage(60065));
  EXPECT_TRUE(waitForPeerLog("#agent_heartbeat")) << peerLog();
  EXPECT_EQ(readFile(dir_.path() / "dest" / "a.txt"), "hello");
}

// Heartbeat silence ends the attempt with 45 also while the agent never starts.
TEST_F(SessionPeer, HeartbeatSilenceWhileTheAgentStarts) {
  cte_session_set_timings_for_testing(150, 0, 0);
  startPeer({"--after-logon", "sink"});
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED);
  EXPECT_EQ(perform(), CTE_CC_NO_HEARTBEAT);
  ASSERT_TRUE(cap_.hasMessage(60065));
  EXPECT_EQ(cap_.paramsOf(60065), "type='slave' host='127.0.0.1' sec='1'");
  EXPECT_EQ(is_transfer_complete(session_), 1);
}

// A running transfer whose server stops answering "command: heartbeat" ends with 45. The
// server holds the file's data back for two seconds, so three silent ticks come first.
TEST_F(SessionPeer, HeartbeatSilenceWhileActive) {
  cte_session_set_timings_for_testing(250, 0, 0);
  const auto bucket = dir_.path() / "bucket";
  std::filesystem::create_directories(bucket / "src");
  std::ofstream(bucket / "src" / "a.txt") << "hello";
  startPeer({"--bucket", bucket.string(), "--after-logon", "session", "--fault",
             "session:no-heartbeat", "--fault", "data:pace=2000"});
  set(PROP_KEY_MODE, "RECEIVE");
  set(PROP_KEY_DESTINATION_DIR, (dir_.path() / "dest").string());
  set(PROP_KEY_SANDBOX, "src");
  set(PROP_KEY_FILES, "a.txt");
  set(PROP_KEY_ENCRYPT, "unsigned");
  ASSERT_NE(create(), nullptr) << cap_.allTraces();
  ASSERT_EQ(connect(), CTL_CHNL_CONNECTED);
  EXPECT_EQ(perform(), CTE_CC_NO_HEARTBEAT) << cap_.allTraces();
  EXPECT_TRUE(cap_.hasMessage(60065));
  EXPECT_TRUE(waitForPeerLog("command: heartbeat")) << peerLog();
}

}  // namespace
