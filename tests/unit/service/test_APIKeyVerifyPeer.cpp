// Key validation and statistics publishing end to end: the built-in HTTPS client against the
// test peer's cloud mode over loopback (the test CA as trusted CA), with the peer checking the
// statistics document's members.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "peer_process.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/ApiKeyResponseParser.hpp"
#include "service/ApiKeyValidationException.hpp"
#include "service/CppHttpHelper.hpp"
#include "service/TransferStatsBuilder.hpp"

using namespace Halvoric::Qrv;
using namespace std::chrono_literals;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;

namespace {

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
const std::string kMembers =
    "apiKey,avgTransferSpeed,direction,filesInError,filesSkipped,filesToTransfer,"
    "filesTransferred,hostIP,hostName,macAddress,protocol,targetAgent,totalTime,"
    "totalTransferredBytes,transferId,transferStatus,userAgent,version";

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServicePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto keys = _dir.write("keys.json", R"({"keys":{
      "peer-key-0001":{"validAgentsList":["LocalHost","127.0.0.1"],
                       "transferStatsUrl":"${self}/stats"},
      "key #1+x":{"transferStatsUrl":"${self}/stats",
                  "excludeIdentityData":{"excludeIdentityData":{"fields":"hostIP,macAddress"}}},
      "revoked-key-01":{"resultCode":"api.key.revoked","result":"This key was revoked"}
    }})");
    _peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"cloud", "--keys", keys.string(), "--listen", "127.0.0.1:0",
                                 "--stats-log", (_dir.path() / "stats.log").string(), "--tls",
                                 kCerts + "/server.pem", kCerts + "/server.key", "--stats-members",
                                 kMembers},
        _dir.path() / "cloud.err");
    HttpClientSettings settings;
    settings.trustedCaPem = slurp(kCerts + "/ca.pem");
    settings.connectTimeout = 5s;
    settings.handshakeTimeout = 5s;
    settings.ioTimeout = 5s;
    settings.requestTimeout = 20s;
    _helper = std::make_unique<CppHttpHelper>(settings);
    APIRequestFactory::setHttpHelperSource([this] { return _helper.get(); });
    APIKeyVerify::clearKeyCacheForTesting();
    APIKeyVerify::setBaseUrl("https://127.0.0.1:" + std::to_string(_peer->port()) + "/api");
  }
  void TearDown() override {
    APIRequestFactory::setHttpHelperSource(nullptr);
    APIKeyVerify::clearKeyCacheForTesting();
    APIKeyVerify::setBaseUrl("");
  }
  std::vector<Json::Value> statsLines() const {
    std::istringstream in(slurp((_dir.path() / "stats.log").string()));
    std::vector<Json::Value> lines;
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      EXPECT_TRUE(ApiKeyResponseParser::parseJsonText(line, v)) << line;
      lines.push_back(v);
    }
    return lines;
  }
  static TransferStats stats() {
    TransferStats s;
    s._transferId = "3f1c-run";
    s._server = "127.0.0.1";
    s._transferProtocol = "UDP";
    s._transferState = TransferState::COMPLETED;
    s._totalBytesTransferred = 4096;
    s._transferDuration = 20;
    s._avgTransferRate = 204800;
    s._filesToTransfer = 2;
    s._filesTransferred = 2;
    return s;
  }
  static NetworkConnectionInfo info() {
    NetworkConnectionInfo i;
    i.setHostIP("127.0.0.1");
    i.setMACaddress("02:00:00:00:00:01");
    i.setOSName("Linux");
    i.setOSArch("x86_64");
    i.setOSVersion("6.1.0");
    return i;
  }

  TempDir _dir;
  std::unique_ptr<PeerProcess> _peer;
  std::unique_ptr<CppHttpHelper> _helper;
};

TEST_F(ServicePeerTest, ValidatesAKeyAndPublishesADocumentThePeerAccepts) {
  const std::string answer = APIKeyVerify::verify("peer-key-0001");
  const ApiKeyResponseParser parser(answer);
  const std::string statsUrl = "https://127.0.0.1:" + std::to_string(_peer->port()) + "/stats";
  EXPECT_EQ(parser.getStatsURL(), statsUrl);
  EXPECT_EQ(parser.getRestrictedHosts(), (std::vector<std::string>{"localhost", "127.0.0.1"}));
  EXPECT_TRUE(parser.getIdentityDataExcludes().empty());
  // Answered from the cache the second time: the peer sees one validation.
  EXPECT_EQ(APIKeyVerify::verify("peer-key-0001"), answer);

  auto document = makeTransferStatsDocument(stats(), info(), "client.example", "peer-key-0001",
                                            parser.getIdentityDataExcludes());
  const std::string body = document->asString();
  APIRequestFactory::getPublishStatsDetailedRequest()->publishDetailedStats(parser.getStatsURL(),
                                                                            document);
  const auto lines = statsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["check"].asString(), "ok");
  EXPECT_EQ(lines[0]["body"].asString(), body);
  std::vector<std::string> headers;
  for (const auto& h : lines[0]["headers"]) {
    headers.push_back(h[0].asString() + ": " + h[1].asString());
  }
  EXPECT_EQ(headers,
            (std::vector<std::string>{
                "Host: 127.0.0.1", "accept: application/json", "content-type: application/json",
                "user-agent: transfer library 1.0 (linux x86_64 6.1.0)",
                "Content-Length: " + std::to_string(body.size()), "Connection: close"}));
  EXPECT_EQ(_peer->stop(), 0);
  const std::string log = _peer->stderrText();
  std::size_t validations = 0;
  for (auto at = log.find("/validate"); at != std::string::npos;
       at = log.find("/validate", at + 1)) {
    ++validations;
  }
  EXPECT_EQ(validations, 1u) << log;
}

TEST_F(ServicePeerTest, EncodedKeysRefusalsAndAnIncompleteDocument) {
  // A key with a blank, "#" and "+" reaches the peer intact.
  const ApiKeyResponseParser parser(APIKeyVerify::verify("key #1+x"));
  EXPECT_EQ(parser.getIdentityDataExcludes(), (std::vector<std::string>{"hostIP", "macAddress"}));

  try {
    (void)APIKeyVerify::verify("revoked-key-01");
    FAIL() << "no exception";
  } catch (const InvalidApiKeyException& e) {
    EXPECT_EQ(e.getErrorCode(), "api.key.revoked");
    EXPECT_EQ(e.getErrorMsg(), "This key was revoked");
  }

  // Without the two excluded members the peer's member check refuses the document; publishing
  // does not retry a 400 and reports its status message.
  auto document = makeTransferStatsDocument(stats(), info(), "client.example", "key #1+x",
                                            parser.getIdentityDataExcludes());
  try {
    APIRequestFactory::getPublishStatsDetailedRequest()->publishDetailedStats(parser.getStatsURL(),
                                                                              document);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), " Bad Request");
  }
  const auto lines = statsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["check"].asString(), "member 8 is \"hostName\", expected \"hostIP\"");
}

}  // namespace
