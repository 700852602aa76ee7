// Server connectors against a scripted engine: the serial try order, resumption and nextServer,
// the parallel single attempt, the cancel check, logging, and the factory's choice of strategy.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ITransferEngine.hpp"
#include "connect/ParallelServerConnectionAddressImpl.hpp"
#include "connect/ParallelServerConnectorImpl.hpp"
#include "connect/SerialServerConnectionAddressImpl.hpp"
#include "connect/SerialServerConnectorImpl.hpp"
#include "connect/ServerConnectionArtifactGenerator.hpp"
#include "library/DuroLogger.hpp"
#include "library/TransferVariableTable.hpp"
#include "library/ValidationException.hpp"
#include "messages/property_keys.hpp"
#include "service/ServerJsonMarshaller.hpp"

namespace Halvoric::Qrv {
namespace {

// ---------------------------------------------------------------------------------------------
// A scripted engine: records every (certificate, url) attempt and answers from a table by URL.

struct Attempt {
  // The certificate the engine held from its last updateServerCertificate call when this attempt
  // was made. It is empty if no update came first, so tests can see whose certificate was in force
  // for each URL.
  std::string certificate;
  std::string url;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of attempts field by field.
  bool operator==(const Attempt&) const = default;
};

// gtest uses this printer to show mismatching Attempt values in failure messages instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Attempt& a) {
  return os << "{cert=" << a.certificate << ", url=" << a.url << "}";
}

// It keeps no connection state: the answer depends only on the URL, so the same URL gives the same
// code whatever the order of calls.
class ScriptedEngine : public ITransferEngine {
 public:
  // Any URL missing from results answers with otherwise, which is 2 unless given. The test tables
  // use 2 as the plain failing code, and an empty table makes every attempt return it.
  explicit ScriptedEngine(std::map<std::string, int> results = {}, int otherwise = 2)
      : _results(std::move(results)), _otherwise(otherwise) {}

  // The attempt is recorded before onConnect runs, so a hook that reads attempts.size() already
  // counts the current attempt. The cancel tests rely on this to raise their flag during the N-th
  // attempt.
  int connectToServer(const std::string& url) override {
    attempts.push_back({_certificate, url});
    if (onConnect) {
      onConnect(url);
    }
    const auto it = _results.find(url);
    return it != _results.end() ? it->second : _otherwise;
  }
  // Every update is counted, which lets the cancel tests check that no certificate is set for an
  // attempt that never happens.
  void updateServerCertificate(const std::string& certificate) override {
    _certificate = certificate;
    ++certificateUpdates;
  }

  void setResult(const std::string& url, int code) { _results[url] = code; }
  // Reduces attempts to their URLs in call order, for checks that ignore certificates.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& a : attempts) {
      out.push_back(a.url);
    }
    return out;
  }

  // Public so tests can compare it directly and clear it between steps. runSteps clears it before
  // each connect so that only that call's attempts are checked.
  std::vector<Attempt> attempts;
  int certificateUpdates = 0;
  // An optional hook run inside each connectToServer after the attempt is recorded; when empty it
  // is skipped.
  std::function<void(const std::string&)> onConnect;

 private:
  std::map<std::string, int> _results;
  int _otherwise;
  std::string _certificate;
};

// ---------------------------------------------------------------------------------------------
// Candidates

struct ServerSpec {
  // Each spec becomes one Server, and its protocols and relays keep this order in the generated
  // URLs.
  std::string host;
  std::vector<Protocol> protocols;
  std::vector<std::string> relays;
};

// A certificate text with literal backslash-n line ends, as a servers document may carry it.
std::string rawCertificateOf(const std::string& host) {
  // The host is embedded so each server's certificate text is distinct, and the attempt checks can
  // tell whose certificate was set. The serial address is expected to turn each two-character
  // backslash-n into a real newline, giving formattedCertificateOf's text.
  return "-----BEGIN CERTIFICATE-----\\n" + host + "\\n-----END CERTIFICATE-----";
}
// The text getCertificate is expected to return for a server built by makeServer: the raw text
// with real newline characters.
std::string formattedCertificateOf(const std::string& host) {
  return "-----BEGIN CERTIFICATE-----\n" + host + "\n-----END CERTIFICATE-----";
}

// Protocols and relays are added in spec order, and the expected URL lists follow that order:
// relays r1 then r2 appear in that order in the connection string.
Server makeServer(const ServerSpec& spec) {
  Server server;
  server.setHost(spec.host);
  for (const auto& p : spec.protocols) {
    server.addProtocol(p);
  }
  for (const auto& r : spec.relays) {
    server.addRelay(r);
  }
  server.setServerCertificate(ServerCertificate(rawCertificateOf(spec.host)));
  return server;
}

// Each server gets its own serial address, in spec order, which is the server order the serial
// connector walks within each protocol.
ServerConnectionAddressList serialList(const std::vector<ServerSpec>& specs) {
  ServerConnectionAddressList list;
  for (const auto& spec : specs) {
    list.push_back(std::make_shared<SerialServerConnectionAddressImpl>(makeServer(spec)));
  }
  return list;
}

// Returned as a shared_ptr so one connector can be driven through connect and nextServer across
// several steps.
std::shared_ptr<SerialServerConnectorImpl> serialConnector(const std::vector<ServerSpec>& specs) {
  auto connector = std::make_shared<SerialServerConnectorImpl>();
  connector->setServerConnectionAddressList(serialList(specs));
  return connector;
}

const Protocol kUdp{UDP, 0};
const Protocol kTcp{TCP, 0};
const Protocol kHttp{HTTP, 8080};

// A(UDP,TCP), B(TCP), C(UDP): the layout most position tests use.
const std::vector<ServerSpec> kThreeServers = {
    {"a.example", {kUdp, kTcp}, {}},
    {"b.example", {kTcp}, {}},
    {"c.example", {kUdp}, {}},
};

// ---------------------------------------------------------------------------------------------
// Address classes

TEST(ServerConnectionAddress, SerialAddressGivesOneListPerProtocol) {
  // Per protocol entry in order, one URL is built per relay and all are joined with "|". The two
  // UDP entries times two relays give four URLs: port 0 adds nothing and 9000 adds ":9000". With
  // relays present, the host is written as host@relay.
  const SerialServerConnectionAddressImpl address(
      makeServer({"a.example", {{UDP, 0}, {TCP, 7000}, {UDP, 9000}}, {"r1.example", "r2"}}));
  EXPECT_EQ(address.getConnectionString(UDP),
            "mxwan://a.example@r1.example|mxwan://a.example@r2|"
            "mxwan://a.example@r1.example:9000|mxwan://a.example@r2:9000");
  EXPECT_EQ(address.getConnectionString(TCP),
            "mxtcp://a.example@r1.example:7000|mxtcp://a.example@r2:7000");
  // For a serial address, a protocol the server lacks gives an empty string, and so does the
  // overload without a protocol.
  EXPECT_EQ(address.getConnectionString(HTTP), "");
  EXPECT_EQ(address.getConnectionString(), "");
  EXPECT_EQ(address.getCertificate(), formattedCertificateOf("a.example"));
  EXPECT_EQ(address.getHost(), "a.example");  // is-a Server
}

// Unlike the serial address, neither text is reformatted. Mixed "|" and newline separators, the
// CRLF and the literal backslash-n all come back byte for byte, and the per-protocol overload
// always gives an empty string.
TEST(ServerConnectionAddress, ParallelAddressKeepsItsTextsAsGiven) {
  ParallelServerConnectionAddressImpl address;
  const std::string urls = "mxwan://a.example|mxtcp://a.example\nmxtcp://b.example:7000";
  const std::string cert = "-----BEGIN CERTIFICATE-----\r\nX\\n-----END CERTIFICATE-----\n";
  address.setConnectionString(urls);
  address.setCertificate(cert);
  EXPECT_EQ(address.getConnectionString(), urls);
  EXPECT_EQ(address.getCertificate(), cert);
  for (ProtocolType type : {UDP, TCP, HTTP}) {
    EXPECT_EQ(address.getConnectionString(type), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Serial connect: try order and result

TEST(SerialServerConnector, TryOrderAndResultTable) {
  struct Case {
    const char* name;
    std::vector<ServerSpec> servers;
    std::map<std::string, int> results;  // by URL; others fail with 2
    std::vector<std::string> expectedUrls;
    int expectedStatus;
  };
  // The order is protocol-major: every server's UDP, then every TCP, then HTTP, whatever order a
  // server lists them in. In the HTTP case, b lists TCP before UDP, yet its UDP is tried first.
  // With no protocol anywhere, no attempt is made and the status is 1.
  const std::vector<Case> cases = {
      {"A(UDP,TCP) B(TCP), all fail: last code",
       {{"a.example", {kUdp, kTcp}, {}}, {"b.example", {kTcp}, {}}},
       {{"mxwan://a.example", 4}, {"mxtcp://a.example", 5}, {"mxtcp://b.example", 7}},
       {"mxwan://a.example", "mxtcp://a.example", "mxtcp://b.example"},
       7},
      {"A(UDP,TCP) B(TCP), A-TCP connects",
       {{"a.example", {kUdp, kTcp}, {}}, {"b.example", {kTcp}, {}}},
       {{"mxtcp://a.example", 0}},
       {"mxwan://a.example", "mxtcp://a.example"},
       0},
      {"first candidate connects",
       {{"a.example", {kUdp, kTcp}, {}}, {"b.example", {kTcp}, {}}},
       {{"mxwan://a.example", 0}},
       {"mxwan://a.example"},
       0},
      {"HTTP last, after every server's UDP and TCP",
       {{"a.example", {kHttp}, {}}, {"b.example", {kTcp, kUdp}, {}}, {"c.example", {kUdp}, {}}},
       {},
       {"mxwan://b.example", "mxwan://c.example", "mxtcp://b.example", "http://a.example:8080"},
       2},
      {"a TLS failure at one server does not stop the next one; the last code counts",
       {{"a.example", {kTcp}, {}}, {"b.example", {kTcp}, {}}},
       {{"mxtcp://a.example", 3}, {"mxtcp://b.example", 2}},
       {"mxtcp://a.example", "mxtcp://b.example"},
       2},
      {"no server has any protocol: no attempt, 1",
       {{"a.example", {}, {}}, {"b.example", {}, {}}},
       {},
       {},
       1},
      {"relays go into one list per server",
       {{"a.example", {kTcp}, {"r1", "r2"}}},
       {{"mxtcp://a.example@r1|mxtcp://a.example@r2", 0}},
       {"mxtcp://a.example@r1|mxtcp://a.example@r2"},
       0},
  };
  // Each case builds a fresh engine and connector, so no position carries over between cases.
  // SCOPED_TRACE tags any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedEngine>(c.results);
    auto connector = serialConnector(c.servers);
    // The status is 0 at the first success; otherwise it is the code of the last attempt. In the
    // first case the codes 4, 5, 7 end with 7.
    EXPECT_EQ(connector->connect(engine), c.expectedStatus);
    EXPECT_EQ(engine->urls(), c.expectedUrls);
  }
}

// Every attempt fails with the default 2. The certificate recorded with each URL shows that the
// engine's certificate is switched to the current server's formatted certificate before each
// attempt, not once per connect.
TEST(SerialServerConnector, EachAttemptTrustsItsOwnServersCertificate) {
  auto engine = std::make_shared<ScriptedEngine>();
  auto connector = serialConnector({{"a.example", {kUdp, kTcp}, {}}, {"b.example", {kTcp}, {}}});
  EXPECT_EQ(connector->connect(engine), 2);
  const std::vector<Attempt> expected = {
      {formattedCertificateOf("a.example"), "mxwan://a.example"},
      {formattedCertificateOf("a.example"), "mxtcp://a.example"},
      {formattedCertificateOf("b.example"), "mxtcp://b.example"},
  };
  EXPECT_EQ(engine->attempts, expected);
}

TEST(SerialServerConnector, LogsEveryAttemptAtTheNormalLevel) {
  std::vector<std::string> lines;
  // Verbose is on, and the log function keeps only the message text, dropping its first argument.
  auto logger = std::make_shared<DuroLogger>("t1");
  logger->setVerbose(true);
  logger->setLogFunction(
      [&lines](const std::string&, const std::string& message) { lines.push_back(message); });
  auto engine =
      std::make_shared<ScriptedEngine>(std::map<std::string, int>{{"mxtcp://b.example", 0}});
  auto connector = serialConnector({{"a.example", {kTcp}, {}}, {"b.example", {kTcp}, {}}});
  connector->setLogger(logger);
  EXPECT_EQ(connector->connect(engine), 0);
  // Two lines come per attempt: one before it, then FAILED or SUCCEEDED by its result. Nothing
  // follows the success because connect stops there.
  const std::vector<std::string> expected = {
      "Connecting to URL: mxtcp://a.example",
      "Connection to URL: mxtcp://a.example FAILED",
      "Connecting to URL: mxtcp://b.example",
      "Connection to URL: mxtcp://b.example SUCCEEDED",
  };
  EXPECT_EQ(lines, expected);

  // Normal level: nothing when the logger is not verbose.
  lines.clear();
  logger->setVerbose(false);
  auto again = serialConnector({{"a.example", {kTcp}, {}}});
  again->setLogger(logger);
  // The engine still maps b to success, but this connector only has a, which gets the default 2.
  // No line is captured either way.
  EXPECT_EQ(again->connect(engine), 2);
  EXPECT_TRUE(lines.empty());
}

TEST(SerialServerConnector, EmptyListThrowsButNextServerDoesNot) {
  // Default-constructed, so the connector has no address list at all.
  SerialServerConnectorImpl connector;
  auto engine = std::make_shared<ScriptedEngine>();
  try {
    (void)connector.connect(engine);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The exact wording is checked, so any change to the message text breaks this test.
    EXPECT_STREQ(e.what(), "Expecting at least 1 connection end-point, received: 0");
  }
  // On an empty list, nextServer answers false instead of throwing, repeated calls stay false, and
  // the engine is never reached.
  EXPECT_FALSE(connector.nextServer());
  EXPECT_FALSE(connector.nextServer());
  EXPECT_TRUE(engine->attempts.empty());
}

// ---------------------------------------------------------------------------------------------
// Serial positions: connect resumes, nextServer moves on

// One step of a scripted run: either connect (with the URLs it must try and its result) or
// nextServer (with its answer).
struct Step {
  // The first member is kind; result's meaning depends on it, as noted below.
  enum Kind { kConnect, kNext } kind;
  std::vector<std::string> urls;  // kConnect: the URLs tried, in order
  int result;                     // kConnect: the status; kNext: 1 true, 0 false
};

Step connectStep(std::vector<std::string> urls, int status) {
  return {Step::kConnect, std::move(urls), status};
}
// The bool is stored as 1 or 0 in result so one int field serves both kinds of step.
Step nextStep(bool answer) {
  return {Step::kNext, {}, answer ? 1 : 0};
}

// One engine and one connector live through all steps, so positions left by earlier connects and
// nextServer calls carry into later steps. Attempts are cleared before each connect so only that
// call's URLs are compared.
void runSteps(const std::vector<ServerSpec>& servers, const std::map<std::string, int>& results,
              const std::vector<Step>& steps) {
  auto engine = std::make_shared<ScriptedEngine>(results);
  auto connector = serialConnector(servers);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    if (step.kind == Step::kConnect) {
      engine->attempts.clear();
      EXPECT_EQ(connector->connect(engine), step.result);
      EXPECT_EQ(engine->urls(), step.urls);
    } else {
      EXPECT_EQ(connector->nextServer(), step.result == 1);
    }
  }
}

// nextServer moves to the next server that has the current protocol. At the end of a protocol's
// pass it moves to the first server with the next protocol: A-UDP, C-UDP, A-TCP, B-TCP, then
// nothing. After a false answer, connect makes no attempt and returns 1.
TEST(SerialServerConnector, AfterAUdpSuccessNextServerGoesToTheNextUdpServerThenBackToTcp) {
  // Every candidate connects; each connect therefore tries exactly the positioned one.
  std::map<std::string, int> allConnect;
  for (const char* url :
       {"mxwan://a.example", "mxtcp://a.example", "mxtcp://b.example", "mxwan://c.example"}) {
    allConnect[url] = 0;
  }
  runSteps(kThreeServers, allConnect,
           {
               connectStep({"mxwan://a.example"}, 0),
               connectStep({"mxwan://a.example"}, 0),  // connect alone does not move on
               nextStep(true),
               connectStep({"mxwan://c.example"}, 0),  // B has no UDP
               nextStep(true),
               connectStep({"mxtcp://a.example"}, 0),  // TCP from the first server again
               nextStep(true),
               connectStep({"mxtcp://b.example"}, 0),
               nextStep(false),  // C has no TCP, nobody has HTTP
               nextStep(false),
               connectStep({}, 1),
           });
}

// In the first run, connect stops at B-TCP, and from there nextServer finds nothing. In the second
// run, connect walks from the new position to the end of the order. C-UDP fails with 2, A-TCP with
// 6 and B-TCP with 2, so the status is the last code, 2.
TEST(SerialServerConnector, ConnectResumesFromThePositionAfterNextServer) {
  // Only B's TCP connects: the first connect walks every candidate up to it; after it no
  // server has TCP (C) or HTTP, so nothing is left.
  runSteps(kThreeServers, {{"mxtcp://b.example", 0}},
           {
               connectStep({"mxwan://a.example", "mxwan://c.example", "mxtcp://a.example",
                            "mxtcp://b.example"},
                           0),
               nextStep(false),
           });
  // A's UDP connects; after nextServer the remaining candidates are tried in order.
  runSteps(kThreeServers, {{"mxwan://a.example", 0}, {"mxtcp://a.example", 6}},
           {
               connectStep({"mxwan://a.example"}, 0),
               nextStep(true),
               connectStep({"mxwan://c.example", "mxtcp://a.example", "mxtcp://b.example"}, 2),
               nextStep(false),
               connectStep({}, 1),
           });
}

// All four candidates fail. The status is 8, the code of B-TCP, the last one tried, not the 9 from
// C. After a full failing walk nothing is left, so nextServer stays false.
TEST(SerialServerConnector, AllFailThenNextServerIsFalse) {
  runSteps(kThreeServers, {{"mxwan://c.example", 9}, {"mxtcp://b.example", 8}},
           {
               connectStep({"mxwan://a.example", "mxwan://c.example", "mxtcp://a.example",
                            "mxtcp://b.example"},
                           8),
               nextStep(false),
               nextStep(false),
               nextStep(false),
               nextStep(false),  // more calls than candidates stay false and safe
               connectStep({}, 1),
           });
}

// From the fresh position at A-UDP, nextServer moves to C-UDP and skips B, which has no UDP.
// getCurrentProtocol writes through its out-parameter, so type starts as HTTP to show it was
// overwritten.
TEST(SerialServerConnector, NextServerBeforeAnyConnectSkipsTheFirstCandidate) {
  auto connector = serialConnector(kThreeServers);
  ProtocolType type = HTTP;
  ASSERT_TRUE(connector->nextServer());
  ASSERT_TRUE(connector->getCurrentProtocol(type));
  EXPECT_EQ(type, UDP);
  EXPECT_EQ(connector->getCurrentAddressIndex(), 2u);  // C, the next one with UDP
}

// The first connect stops at B-TCP, index 1. A new list resets the index to 0 but keeps TCP, so
// the next connect tries x's TCP and never its UDP.
TEST(SerialServerConnector, NewListResetsOnlyTheAddressPosition) {
  auto engine = std::make_shared<ScriptedEngine>(
      std::map<std::string, int>{{"mxtcp://b.example", 0}, {"mxtcp://x.example", 0}});
  auto connector = serialConnector(kThreeServers);
  ASSERT_EQ(connector->connect(engine), 0);
  ASSERT_EQ(connector->getCurrentAddressIndex(), 1u);

  // A shorter list: the old position would be past its end.
  connector->setServerConnectionAddressList(serialList({{"x.example", {kUdp, kTcp}, {}}}));
  EXPECT_EQ(connector->getCurrentAddressIndex(), 0u);
  ProtocolType type = UDP;
  ASSERT_TRUE(connector->getCurrentProtocol(type));
  EXPECT_EQ(type, TCP);  // the protocol position is kept
  engine->attempts.clear();
  EXPECT_EQ(connector->connect(engine), 0);
  EXPECT_EQ(engine->urls(), std::vector<std::string>{"mxtcp://x.example"});

  // An empty list behaves like one never set: nextServer is false and connect throws again.
  connector->setServerConnectionAddressList({});
  EXPECT_FALSE(connector->nextServer());
  EXPECT_THROW((void)connector->connect(engine), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Cancel

TEST(ServerConnectorCancel, SerialStopsBeforeTheNextAttempt) {
  struct Case {
    const char* name;
    int cancelAfterAttempts;  // the cancel flag rises during this attempt (0: before any)
    std::vector<std::string> expectedUrls;
  };
  const std::vector<Case> cases = {
      {"cancelled before connect", 0, {}},
      {"cancelled during the first attempt", 1, {"mxwan://a.example"}},
      {"cancelled during the second attempt", 2, {"mxwan://a.example", "mxwan://c.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cancel check is expected to be consulted before each attempt. Case 0 starts cancelled,
    // so no attempt is made. Otherwise the hook raises the flag during attempt N and attempt N+1
    // never starts. The status is 1 in every case.
    bool cancelled = c.cancelAfterAttempts == 0;
    auto engine = std::make_shared<ScriptedEngine>();
    engine->onConnect = [&](const std::string&) {
      // attempts.size() already includes the attempt in progress, since connectToServer records it
      // before calling the hook.
      if (static_cast<int>(engine->attempts.size()) == c.cancelAfterAttempts) {
        cancelled = true;
      }
    };
    auto connector = serialConnector(kThreeServers);
    connector->setCancelCheck([&cancelled] { return cancelled; });
    EXPECT_EQ(connector->connect(engine), 1);
    EXPECT_EQ(engine->urls(), c.expectedUrls);
    // There is one certificate update per attempt made, so a cancelled connect sets no certificate
    // for the attempt it skips.
    EXPECT_EQ(engine->certificateUpdates, static_cast<int>(c.expectedUrls.size()));
  }
}

TEST(ServerConnectorCancel, ParallelMakesNoAttemptWhenCancelled) {
  bool cancelled = true;
  // With fallback code 0 every attempt connects, so a status of 1 can only come from the cancel
  // check.
  auto engine = std::make_shared<ScriptedEngine>(std::map<std::string, int>{}, 0);
  ParallelServerConnectorImpl connector;
  auto address = std::make_shared<ParallelServerConnectionAddressImpl>();
  address->setConnectionString("mxtcp://a.example");
  connector.setServerConnectionAddressList({address});
  connector.setCancelCheck([&cancelled] { return cancelled; });
  EXPECT_EQ(connector.connect(engine), 1);
  EXPECT_TRUE(engine->attempts.empty());
  EXPECT_EQ(engine->certificateUpdates, 0);

  cancelled = false;
  EXPECT_EQ(connector.connect(engine), 0);
  EXPECT_EQ(engine->urls(), std::vector<std::string>{"mxtcp://a.example"});

  // An empty std::function clears the check, and connect then proceeds as if never cancelled.
  connector.setCancelCheck({});  // removing the check
  EXPECT_EQ(connector.connect(engine), 0);
}

// ---------------------------------------------------------------------------------------------
// Parallel

TEST(ParallelServerConnector, OneAttemptWithTheListUnchanged) {
  const std::string urls =
      "mxwan://a.example@r1|mxwan://a.example@r2\nmxtcp://a.example:7000\nhttp://b.example";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nP\n-----END CERTIFICATE-----\n";
  // For each engine code, one call carries the whole string and certificate, and the engine's code
  // comes back unchanged. nextServer is false because there is only that single attempt.
  for (int code : {0, 2, 3}) {
    SCOPED_TRACE(code);
    auto engine = std::make_shared<ScriptedEngine>(std::map<std::string, int>{}, code);
    ParallelServerConnectorImpl connector;
    auto address = std::make_shared<ParallelServerConnectionAddressImpl>();
    address->setConnectionString(urls);
    address->setCertificate(cert);
    connector.setServerConnectionAddressList({address});
    EXPECT_EQ(connector.connect(engine), code);
    EXPECT_EQ(engine->attempts, (std::vector<Attempt>{{cert, urls}}));
    EXPECT_FALSE(connector.nextServer());
  }
}

TEST(ParallelServerConnector, WrongNumberOfAddressesThrows) {
  auto make = [] { return std::make_shared<ParallelServerConnectionAddressImpl>(); };
  // The parallel connector requires exactly one address. Zero and two both throw before any
  // attempt, and nextServer still answers false.
  const std::vector<std::pair<ServerConnectionAddressList, std::string>> cases = {
      {{}, "Expecting 1 connection end-point, received: 0"},
      {{make(), make()}, "Expecting 1 connection end-point, received: 2"},
  };
  for (const auto& [list, message] : cases) {
    auto engine = std::make_shared<ScriptedEngine>();
    ParallelServerConnectorImpl connector;
    connector.setServerConnectionAddressList(list);
    try {
      (void)connector.connect(engine);
      ADD_FAILURE() << "no exception for " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(engine->attempts.empty());
    EXPECT_FALSE(connector.nextServer());
  }
}

// ---------------------------------------------------------------------------------------------
// Factory

TEST(ServerConnectionArtifactGenerator, ServersEntryChoosesTheSerialStrategy) {
  TransferVariableTable table;
  // With a servers entry present, the URL list and CA certificate entries are expected to go
  // unused: none of the attempts below carries either.
  table.addVarTableEntry(PROP_KEY_URL_LIST, "mxtcp://ignored.example");
  table.addVarTableEntry(PROP_KEY_CA_CERTIFICATE, "ignored");
  table.addServerProtocols(ServerJsonMarshaller::marshal(
      std::vector<Server>{makeServer({"a.example", {kUdp, kTcp}, {}}),
                          makeServer({"b.example", {kTcp}, {"relay.example"}})}));

  auto connector = ServerConnectionArtifactGenerator::getServerConnector(table);
  // dynamic_pointer_cast checks the concrete type behind the interface pointer and gives nullptr
  // on a mismatch.
  ASSERT_NE(std::dynamic_pointer_cast<SerialServerConnectorImpl>(connector), nullptr);
  const auto list = ServerConnectionArtifactGenerator::getServerConnectionAddressList(table);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& address : list) {
    EXPECT_NE(std::dynamic_pointer_cast<SerialServerConnectionAddressImpl>(address), nullptr);
  }

  // The whole path: the engine sees the servers in document order, protocol by protocol.
  connector->setServerConnectionAddressList(list);
  auto engine = std::make_shared<ScriptedEngine>();
  EXPECT_EQ(connector->connect(engine), 2);
  const std::vector<Attempt> expected = {
      {formattedCertificateOf("a.example"), "mxwan://a.example"},
      {formattedCertificateOf("a.example"), "mxtcp://a.example"},
      {formattedCertificateOf("b.example"), "mxtcp://b.example@relay.example"},
  };
  EXPECT_EQ(engine->attempts, expected);
}

TEST(ServerConnectionArtifactGenerator, WithoutServersEntryTheParallelStrategyGetsTheListAsIs) {
  struct Case {
    const char* name;
    std::string urlList;
    std::string certificate;
  };
  // Without a servers entry, a single parallel address carries the URL list and certificate
  // unchanged, even when both are empty. With fallback 0, connect returns 0 either way.
  const std::vector<Case> cases = {
      {"multi-line list", "mxwan://a.example|mxwan://a.example@r\nmxtcp://a.example:7000",
       "-----BEGIN CERTIFICATE-----\nQ\n-----END CERTIFICATE-----\n"},
      {"nothing configured", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferVariableTable table;
    table.addVarTableEntry(PROP_KEY_URL_LIST, c.urlList);
    table.addVarTableEntry(PROP_KEY_CA_CERTIFICATE, c.certificate);
    auto connector = ServerConnectionArtifactGenerator::getServerConnector(table);
    ASSERT_NE(std::dynamic_pointer_cast<ParallelServerConnectorImpl>(connector), nullptr);
    const auto list = ServerConnectionArtifactGenerator::getServerConnectionAddressList(table);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_NE(std::dynamic_pointer_cast<ParallelServerConnectionAddressImpl>(list[0]), nullptr);

    connector->setServerConnectionAddressList(list);
    auto engine = std::make_shared<ScriptedEngine>(std::map<std::string, int>{}, 0);
    EXPECT_EQ(connector->connect(engine), 0);
    EXPECT_EQ(engine->attempts, (std::vector<Attempt>{{c.certificate, c.urlList}}));
  }
}

TEST(ServerConnectionArtifactGenerator, ServersWithoutTargetGiveAnEmptyListThatConnectRefuses) {
  TransferVariableTable table;
  // Neither entry has a usable target: the first has no target key and the second an empty one.
  // The list comes out empty, and connect throws just as it does with no list.
  table.addServerProtocols(R"([{"protocols":{"tcp":0}},{"target":"","caCert":""}])");
  auto connector = ServerConnectionArtifactGenerator::getServerConnector(table);
  const auto list = ServerConnectionArtifactGenerator::getServerConnectionAddressList(table);
  EXPECT_TRUE(list.empty());
  connector->setServerConnectionAddressList(list);
  auto engine = std::make_shared<ScriptedEngine>();
  try {
    (void)connector->connect(engine);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expecting at least 1 connection end-point, received: 0");
  }
  EXPECT_FALSE(connector->nextServer());
}

TEST(ServerConnectionArtifactGenerator, AMalformedServerIsAValidationError) {
  TransferVariableTable table;
  // An unrecognised protocol key is expected to make getServerConnectionAddressList itself throw
  // ValidationException naming the servers property, before any connect.
  table.addServerProtocols(R"([{"target":"a.example","protocols":{"ftp":21}}])");
  try {
    (void)ServerConnectionArtifactGenerator::getServerConnectionAddressList(table);
    FAIL() << "no exception";
  } catch (const ValidationException& e) {
    EXPECT_EQ(e.getPropertyName(), PROP_KEY_SERVERS);
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
