// Broker commands sent by ferrybox-testpeer during engine transfers: the client's replies line
// by line, a bandwidth change measured on a running upload, the local throttle change, and a
// broker cancel. Each test program runs in a network namespace of its own (see the fixture).
#include <regex>

#include "engine/xml_message_processor.hpp"
#include "engine_session_fixture.hpp"
#include "runtime/namesrv_rtns.hpp"

namespace {

using namespace ferrybox::test::engine;

constexpr const char* kOriginator = "broker@ops.example";
constexpr const char* kManager = "mgr-east";

// A broker command as the server sends it: the envelope around a method call with the header,
// the command properties and the command's own parameters.
std::string brokerCommand(const std::string& method, const std::string& params,
                          const std::string& source = "GUI") {
  auto member = [](const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
  };
  return "<XMLCMD><originator_jid>" + std::string(kOriginator) +
         "</originator_jid><cmd_origin>supervisor</cmd_origin><methodCall><methodName>" + method +
         "</methodName><params><param><value><struct><member><name>header</name><value><struct>" +
         member("managername", kManager) + member("cmdsource", source) +
         "</struct></value></member></struct></value></param>"
         "<param><value><struct><member><name>cmdproperties</name><value><struct>" +
         member("cmdpriority", "0") + member("cmdtransid", "77") +
         "</struct></value></member></struct></value></param><param><value><struct>" + params +
         "</struct></value></param></params></methodCall></XMLCMD>";
}

std::string param(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

class EngineBroker : public EngineSession {
 protected:
  // Writes a command file for --broker and returns the option value AT:FILE.
  std::string script(const std::string& at, const std::string& name, const std::string& xml) {
    const fs::path file = dir_.path() / (name + ".xml");
    writeText(file, xml);
    return at + ":" + file.string();
  }
  // The texts of the client's control lines "command: <n><text>", without the prefix.
  std::vector<std::string> agentCommands() const {
    static const std::regex prefix("^command: [0-9]+");
    std::vector<std::string> out;
    for (const Json::Value& v : peerEvents("control")) {
      const std::string text = v["text"].asString();
      std::smatch m;
      if (std::regex_search(text, m, prefix))
        out.push_back(text.substr(static_cast<size_t>(m.length())));
    }
    return out;
  }
  bool sawAgentCommand(const std::string& text) const {
    for (const std::string& c : agentCommands())
      if (c == text)
        return true;
    return false;
  }
  std::vector<Json::Value> brokerEvents(const std::string& kind) const {
    std::vector<Json::Value> out;
    for (const Json::Value& v : peerEvents("broker"))
      if (v["kind"].asString() == kind)
        out.push_back(v);
    return out;
  }
};

// Bytes per second moved by the session over `window`, from its statistics.
double measuredRate(CTE_SESSION s, std::chrono::milliseconds window) {
  cte_stats_record a{};
  cte_stats_record b{};
  copy_stats(s, &a);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  copy_stats(s, &b);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(b.csr_sessionBytesTransferred - a.csr_sessionBytesTransferred) /
         seconds;
}

TEST_F(EngineBroker, UnknownMethodGetsTheInvalidCommandFault) {
  writeText(src_ / "f.txt", "x\n");
  startPeer({"--broker",
             script("after-job", "bogus", brokerCommand("frobnicate", param("jobid", "J1"))),
             "--fault", "session:no-complete"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
  AttemptOptions o;
  o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
    waitUntil([&] { return !brokerEvents("fault").empty() || !running(); },
              std::chrono::seconds(30));
    session_cancel(s);
  };
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.completion, 59) << describe(r);
  const auto faults = brokerEvents("fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["code"].asInt(), 1010);
  // The whole reply, byte for byte.
  const std::string header =
      "<member><name>header</name><value><struct>"
      "<member><name>managername</name><value>mgr-east</value></member>"
      "<member><name>cmdSource</name><value>GUI</value></member>"
      "</struct></value></member>"
      "<member><name>cmdproperties</name><value><struct>"
      "<member><name>cmdpriority</name><value>0</value></member>"
      "<member><name>cmdtransid</name><value>77</value></member>"
      "</struct></value></member>";
  EXPECT_TRUE(sawAgentCommand(
      "BROKERCMD <XMLCMD><originator_jid>broker@ops.example</originator_jid>"
      "<methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>1010</int></value></member>"
      "<member><name>faultString</name><value>Invalid message broker command received</value>"
      "</member></struct></value></fault><params><param><value><struct>" +
      header +
      "<member><name>jobid</name><value>J1</value></member>"
      "<member><name>componentid</name><value></value></member>"
      "</struct></value></param></params></methodResponse></XMLCMD>"))
      << ::testing::PrintToString(agentCommands());
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(EngineBroker, CancelCommandEndsTheAttemptWith59) {
  writeText(src_ / "f.txt", "x\n");
  startPeer({"--broker",
             script("after-job", "cancel", brokerCommand("cancel", param("jobid", "J7"))),
             "--fault", "session:no-complete"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
  AttemptOptions o;
  o.deadline = std::chrono::seconds(60);
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.completion, 59) << describe(r);
  // The peer logs what it received on its own thread: wait for the client's answer and its
  // forwarded and own cancel commands to be logged before reading them.
  const auto cancelCalls = [&] {
    int n = 0;
    for (const Json::Value& v : brokerEvents("call"))
      n += v["name"].asString() == "cancel";
    return n;
  };
  waitUntil([&] { return !brokerEvents("response").empty() && cancelCalls() >= 2; },
            std::chrono::seconds(10));
  const auto responses = brokerEvents("response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["code"].asInt(), 0);
  EXPECT_EQ(responses[0]["text"].asString(), "Success");
  EXPECT_EQ(responses[0]["complete"].asString(), "yes");
  // The command goes back as a forwarded cancel, then the session's own cancel command follows.
  EXPECT_EQ(cancelCalls(), 2);
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(EngineBroker, SetUdpThresholdStoresTheLimitsAndAnswers) {
  writeText(src_ / "f.txt", "x\n");
  startPeer(
      {"--broker",
       script("after-job", "udp",
              brokerCommand("setudpthreshold", param("floor", "1000") + param("ceiling", "5000"))),
       "--fault", "session:no-complete"});
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
  AttemptOptions o;
  o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
    waitUntil([&] { return brokerEvents("broadcast").size() >= 3 || !running(); },
              std::chrono::seconds(30));
    session_cancel(s);
  };
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.completion, 59) << describe(r);
  EXPECT_TRUE(sawAgentCommand("setbwlimits :1000:5000"))
      << ::testing::PrintToString(agentCommands());
  const auto responses = brokerEvents("response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["code"].asInt(), 0);
  EXPECT_EQ(responses[0]["complete"].asString(), "no");
  // After the transfer's initial bandwidth: the request form before the change, the command
  // itself after it.
  std::vector<std::string> names;
  for (const Json::Value& v : brokerEvents("broadcast"))
    names.push_back(v["name"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"reqtemplate", "requdpthreshold", "setudpthreshold"}));
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

// A running upload, started at 24 MB/s by the configured throttle, is slowed down by a broker
// command; the rate measured afterwards is within 10 % of the new limit.
TEST_F(EngineBroker, SetBandwidthChangesTheMeasuredRate) {
  constexpr int kInitial = 24 * 1000 * 1000;
  constexpr int kLimit = 12 * 1000 * 1000;
  writePattern(src_ / "big.bin", 200ull * 1000 * 1000, 4);
  startPeer(
      {"--broker", script("after-job", "bw",
                          brokerCommand("setbandwidth", param("throttle", std::to_string(kLimit)) +
                                                            param("issuername", "ops")))});
  VarTablePtr up = config("SEND", {(src_ / "big.bin").string()}, "/store",
                          {{PROP_KEY_BANDWIDTH_THROTTLE, std::to_string(kInitial)}});
  double rate = 0;
  AttemptOptions o;
  o.deadline = std::chrono::seconds(120);
  o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
    waitUntil([&] { return get_bandwidth(s) == kLimit || !running(); }, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // queued elements drain
    if (running())
      rate = measuredRate(s, std::chrono::milliseconds(4000));
  };
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
  EXPECT_NEAR(rate, kLimit, kLimit * 0.10);
  EXPECT_TRUE(sawAgentCommand("setbwlimits " + std::to_string(kInitial) + "::"));
  EXPECT_TRUE(sawAgentCommand("setbwlimits " + std::to_string(kLimit) + "::"));
  const auto responses = brokerEvents("response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["code"].asInt(), 0);
  EXPECT_EQ(responses[0]["text"].asString(), "Success");
  // After the initial bandwidth: the request form before the change, then the command with the
  // throttle now in force.
  std::vector<std::string> names;
  for (const Json::Value& v : brokerEvents("broadcast")) {
    names.push_back(v["name"].asString());
    if (names.size() > 1) {
      EXPECT_EQ(v["throttle"].asString(), std::to_string(kLimit));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reqtemplate", "reqbandwidth", "setbandwidth"}));
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

// The library's throttle call (a record naming no manager) takes effect even though the
// transfer began with a configured throttle.
TEST_F(EngineBroker, LocalThrottleChangeOverridesTheInitialThrottle) {
  constexpr int kInitial = 24 * 1000 * 1000;
  constexpr int kLocal = 10 * 1000 * 1000;
  writePattern(src_ / "big.bin", 120ull * 1000 * 1000, 5);
  startPeer();
  VarTablePtr up = config("SEND", {(src_ / "big.bin").string()}, "/store",
                          {{PROP_KEY_BANDWIDTH_THROTTLE, std::to_string(kInitial)}});
  double rate = 0;
  int applied = 0;
  AttemptOptions o;
  o.deadline = std::chrono::seconds(120);
  o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
    waitUntil(
        [&] {
          cte_stats_record st{};
          copy_stats(s, &st);
          return st.csr_sessionBytesTransferred > 0 || !running();
        },
        std::chrono::seconds(30));
    msgbrkr_cmdbroadcast record{};
    record.throttle = kLocal;
    char host[NS_LOCALHOSTNAME_SIZE] = {};
    getlocalhostname(host);
    std::snprintf(record.issuer_name, sizeof record.issuer_name, "%s", host);
    managerResourceBandwidth* entry = nullptr;
    applied = set_bandwidth(s, &record, &entry);
    free(entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (running())
      rate = measuredRate(s, std::chrono::milliseconds(4000));
  };
  AttemptResult r = attempt(up.get(), o);
  EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
  EXPECT_EQ(applied, kLocal);
  EXPECT_NEAR(rate, kLocal, kLocal * 0.10);
  EXPECT_TRUE(sawAgentCommand("setbwlimits " + std::to_string(kLocal) + "::"));
  clear_file_trans_block_list(r.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::engine::runInNamespace(argc, argv);
}
