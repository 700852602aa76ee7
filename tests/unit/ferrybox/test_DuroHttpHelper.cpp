// The application's HTTP helper against the cloud-service test peer over loopback (plain HTTP
// and HTTPS with the test CA), plus the request/response value types it works with.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuroHttpHelper.hpp"
#include "TempDir.hpp"
#include "peer_process.hpp"
#include "service/HttpHelper.hpp"
#include "support/rest/http_response_parser.hpp"

using namespace Halvoric::Qrv;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;

namespace {

// The peer serves this key table. ${self} becomes the peer's own base address, as the expected
// bodies below show. flaky-two answers 500 twice before succeeding, flaky-many answers 500 ten
// times, and slow-key never answers.
const char* const kKeys = R"({"keys":{
  "valid-key-0001":{"validAgentsList":["127.0.0.1"],"transferStatsUrl":"${self}/stats"},
  "flaky-two":{"fail500":2},
  "flaky-many":{"fail500":10},
  "slow-key":{"fault":"hang"}
}})";

// A loopback port on which nothing listens (bound, then closed again).
uint16_t closedPort() {
  // Binding to port 0 makes the kernel choose a free loopback port. getsockname reads that port
  // back. Once the socket is closed nothing listens there, so connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character past each hit, so overlapping matches are counted: "aa"
  // occurs twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

class DuroHelperTest : public ::testing::Test {
 protected:
  // The key table is written into this fixture's own temporary folder, so each test starts a peer
  // with the same keys.
  DuroHelperTest() { keys_ = dir_.write("keys.json", kKeys); }

  PeerProcess start(bool tls) {
    // The peer runs in its cloud role on an ephemeral loopback port, read back later with port().
    // Each request it receives is appended to stats.log, and its standard error is captured in
    // peer.err.
    std::vector<std::string> args{"cloud",
                                  "--keys",
                                  keys_.string(),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--stats-log",
                                  (dir_.path() / "stats.log").string()};
    if (tls) {
      const std::string certs = FERRYBOX_TEST_CERTS_DIR;
      args.insert(args.end(), {"--tls", certs + "/server.pem", certs + "/server.key"});
    }
    return PeerProcess(args, dir_.path() / "peer.err");
  }

  // Settings whose retry policy records its waits instead of sleeping.
  rest::http_client_settings quickSettings() {
    rest::http_client_settings s;
    // The sleeper replaces the real wait, so retries cost no time and retryWaits_ counts every
    // wait the retry policy asks for.
    s.default_retry.set_sleeper([this](std::chrono::milliseconds) { ++retryWaits_; });
    return s;
  }

  std::string statsLog() const {
    std::ifstream in(dir_.path() / "stats.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  std::filesystem::path keys_;
  // The count is shared by every helper built from quickSettings in a test, so tests reset it
  // between calls.
  int retryWaits_ = 0;
};

TEST_F(DuroHelperTest, ValidatesOverPlainHttpOnLoopback) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());

  HttpResponse ok = helper.performGet(base + "/apiKey/valid-key-0001/validate");
  EXPECT_EQ(ok.getStatusCode(), HttpResponse::HTTP_STATUS_OK);
  // The body is compared byte for byte, so the key order and the absence of spaces must match. The
  // stats URL carries the peer's base address in place of ${self}.
  EXPECT_EQ(ok.getBody(),
            "{\"transferStatsUrl\":\"" + base + "/stats\",\"validAgentsList\":[\"127.0.0.1\"]}");
  // Header names and values are stored lower-cased.
  ASSERT_EQ(ok.getHeaders().count("content-type"), 1u);
  // A position of 0 means the value starts with application/json and may carry parameters after
  // it.
  EXPECT_EQ(ok.getHeaders().at("content-type").find("application/json"), 0u);

  // A refused key is an answer, not a failure, and is not retried.
  HttpRequest request(base + "/apiKey/unknown/validate");
  request.addHeader("Accept", "Application/JSON");
  HttpResponse refused = helper.performGet(request);
  EXPECT_EQ(refused.getStatusCode(), 401);
  EXPECT_EQ(refused.getBody(),
            "{\"result\":\"Unknown API key\",\"resultCode\":\"api.key.not.found\"}");
  // The 401 came back on the first attempt with no retry wait.
  EXPECT_EQ(retryWaits_, 0);
}

TEST_F(DuroHelperTest, ValidatesOverHttpsWithTheConfiguredCa) {
  PeerProcess peer = start(true);
  const std::string certs = FERRYBOX_TEST_CERTS_DIR;
  // The host is named localhost so that the server certificate's name check can pass. The body's
  // stats URL still uses 127.0.0.1.
  const std::string url =
      "https://localhost:" + std::to_string(peer.port()) + "/apiKey/valid-key-0001/validate";

  rest::http_client_settings trusted = quickSettings();
  trusted.tls.ca_bundle = certs + "/ca.pem";
  DuroHttpHelper helper(trusted);
  HttpResponse ok = helper.performGet(url);
  EXPECT_EQ(ok.getStatusCode(), 200) << ok.getMessage();
  EXPECT_NE(ok.getBody().find("\"https://127.0.0.1:" + std::to_string(peer.port()) + "/stats\""),
            std::string::npos)
      << ok.getBody();

  // Another CA: the TLS failure comes back as status 65535 with its text and no body.
  rest::http_client_settings other = quickSettings();
  other.tls.ca_bundle = certs + "/selfsigned.pem";
  DuroHttpHelper distrusting(other);
  HttpResponse bad = distrusting.performGet(url);
  // 65535 marks a response for which no HTTP status was received.
  EXPECT_EQ(bad.getStatusCode(), 65535);
  EXPECT_NE(bad.getMessage().find("SSL"), std::string::npos) << bad.getMessage();
  EXPECT_TRUE(bad.getBody().empty());
}

TEST_F(DuroHelperTest, PostedStatisticsArriveByteExact) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/stats";
  // Quotes, a backslash, UTF-8 and a line feed must all arrive unchanged.
  const std::string body = "{\"apiKey\":\"k\\\"1\",\"name\":\"caf\xc3\xa9\"}\n";
  HttpRequest request(url);
  request.addHeader("Content-Type", "application/json");
  request.setBody(body);
  HttpResponse r = helper.performPost(request);
  EXPECT_EQ(r.getStatusCode(), 200) << r.getMessage();
  EXPECT_EQ(r.getBody(), "{}");

  HttpRequest empty(url);
  // A POST with no body is still sent and answered.
  EXPECT_EQ(helper.performPost(empty).getStatusCode(), 200);

  // The peer writes one JSON record per line for each request, so the two POSTs give exactly two
  // records.
  std::istringstream lines(statsLog());
  std::vector<Json::Value> records;
  for (std::string line; std::getline(lines, line);) {
    Json::Value v;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << line;
    records.push_back(v);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"].asString(), "POST");
  EXPECT_EQ(records[0]["body"].asString(), body);
  std::string length;
  for (const auto& h : records[0]["headers"]) {
    // Both spellings are accepted because the record keeps the header name as it was sent.
    if (h[0].asString() == "content-length" || h[0].asString() == "Content-Length") {
      length = h[1].asString();
    }
  }
  // The length counts bytes, so the two-byte UTF-8 é adds 2.
  EXPECT_EQ(length, std::to_string(body.size()));
  EXPECT_EQ(records[1]["body"].asString(), "");
}

TEST_F(DuroHelperTest, RefusesPlainHttpBeyondLoopbackWithoutConnecting) {
  DuroHttpHelper helper(quickSettings());
  const struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"http://192.0.2.1:9/apiKey/k/validate", "Unsupported protocol: http"},
      {"http://service.invalid/apiKey/k/validate", "Unsupported protocol: http"},
      {"ftp://127.0.0.1/x", "Unsupported protocol: ftp"},
  };
  for (const auto& c : cases) {
    // A connection attempt would come back as a failure response; the refusal is an exception
    // raised before any request exists.
    try {
      (void)helper.performGet(c.url);
      ADD_FAILURE() << c.url << " was not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    HttpRequest post(c.url);
    post.setBody("{\"apiKey\":\"secret\"}");
    EXPECT_THROW((void)helper.performPost(post), std::invalid_argument) << c.url;
  }
  // No wait was recorded, so no attempt was retried for any refused URL.
  EXPECT_EQ(retryWaits_, 0);
  // A URL without "://" fails in URL parsing, before the protocol check.
  EXPECT_THROW((void)helper.performGet("no-scheme"), MalformedUrlException);
}

TEST(DuroHelperLoopback, RecognisesLoopbackHosts) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true},      {"LocalHost", true}, {"127.0.0.1", true},
               {"127.200.3.4", true},    {"::1", true},       {"[::1]", true},
               {"128.0.0.1", false},     {"10.0.0.1", false}, {"localhost.example", false},
               {"127.0.0.1.nip", false}, {"", false},         {"::2", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(DuroHttpHelper::isLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST_F(DuroHelperTest, RefusedPortGivesFailureTextAfterThreeAttempts) {
  DuroHttpHelper helper(quickSettings());
  HttpResponse r =
      helper.performGet("http://127.0.0.1:" + std::to_string(closedPort()) + "/apiKey/k/validate");
  EXPECT_EQ(r.getStatusCode(), 65535);
  EXPECT_NE(r.getMessage().find("Connection failed"), std::string::npos) << r.getMessage();
  EXPECT_NE(r.getMessage().find("refused"), std::string::npos) << r.getMessage();
  EXPECT_TRUE(r.getBody().empty());
  // Every failed connection attempt led to a recorded wait, three in all.
  EXPECT_EQ(retryWaits_, 3);
}

TEST_F(DuroHelperTest, RetriesServerFailuresUpToThreeAttempts) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/apiKey/";

  // Two 500s, then the answer: the caller sees only the 200.
  HttpResponse recovered = helper.performGet(base + "flaky-two/validate");
  EXPECT_EQ(recovered.getStatusCode(), 200);
  EXPECT_EQ(retryWaits_, 2);

  // Always failing: three attempts, then the last 500 is returned.
  retryWaits_ = 0;
  HttpResponse failed = helper.performGet(base + "flaky-many/validate");
  EXPECT_EQ(failed.getStatusCode(), HttpResponse::HTTP_STATUS_INTERNAL_SERVER_ERROR);
  EXPECT_EQ(retryWaits_, 3);
  // Waiting for the log makes sure the peer has written its lines before it is stopped and read.
  ASSERT_TRUE(peer.waitForLog("flak"));
  peer.stop();
  const std::string log = peer.stderrText();
  // flaky-two gave 2 of the 500s and flaky-many gave 3, which makes 5. The single 200 is
  // flaky-two's answer on its third attempt.
  EXPECT_EQ(countOf(log, "-> 500"), 5) << log;
  EXPECT_EQ(countOf(log, "-> 200"), 1) << log;
}

TEST_F(DuroHelperTest, ReadTimeoutEndsAHangingAnswer) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  // A 200 ms limit ends slow-key's silent answer quickly instead of waiting for the default.
  helper.setReadTimeout(std::chrono::milliseconds(200));
  HttpResponse r = helper.performGet("http://127.0.0.1:" + std::to_string(peer.port()) +
                                     "/apiKey/slow-key/validate");
  EXPECT_EQ(r.getStatusCode(), 65535);
  // The silence is named as a time-out with its limit and the address, not as an end of file.
  EXPECT_EQ(r.getMessage(),
            "Network error: Timed out after 200 ms waiting for a response from "
            "127.0.0.1:" +
                std::to_string(peer.port()));
  // A time-out is retried like a refused connection.
  EXPECT_EQ(retryWaits_, 3);
}

TEST_F(DuroHelperTest, CancelCutsARequestInFlight) {
  // The key's answer never comes and the read time-out is a minute away: the transfer's cancel
  // ends the request at once, without the client's further attempts.
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  // The cancellation object is shared between the canceller thread and the request, so either side
  // may hold the last reference.
  auto cancellation = std::make_shared<RequestCancellation>();
  std::thread canceller([&] {
    // The peer logs the request (and the hang it plays) on standard error once it has it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The thread polls every 5 ms until the peer reports the hang. After 30 seconds it cancels
    // anyway, so the request cannot wait forever.
    while (peer.stderrText().find("(hang)") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancellation->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  HttpResponse r = helper.performCancellableRequest(
      HttpRequest("http://127.0.0.1:" + std::to_string(peer.port()) + "/apiKey/slow-key/validate"),
      HttpRequest::HttpGET, cancellation);
  // The thread is joined before any check because it captures the peer by reference.
  canceller.join();
  EXPECT_EQ(r.getStatusCode(), 65535);
  EXPECT_EQ(r.getMessage(), "Request cancelled");
  EXPECT_EQ(retryWaits_, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(DuroHelperTest, ProxyUrlIsUsedForLaterRequests) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  // The proxy points at a closed port, so the request can only fail if the proxy is really used.
  helper.setProxy("http://127.0.0.1:" + std::to_string(closedPort()));
  HttpResponse r = helper.performGet("http://127.0.0.1:" + std::to_string(peer.port()) +
                                     "/apiKey/valid-key-0001/validate");
  // The dead proxy, not the live peer, was contacted.
  EXPECT_EQ(r.getStatusCode(), 65535) << r.getBody();
  peer.stop();
  // The peer's log has no "validate", so the request never reached it.
  EXPECT_EQ(peer.stderrText().find("validate"), std::string::npos) << peer.stderrText();
}

TEST_F(DuroHelperTest, HeaderValuesWithLineBreaksAreRefused) {
  PeerProcess peer = start(false);
  DuroHttpHelper helper(quickSettings());
  // A CR LF pair, a lone LF and a lone CR are each refused before anything is sent.
  for (const char* value : {"a\r\nx-evil: 1", "a\nb", "a\rb"}) {
    HttpRequest request("http://127.0.0.1:" + std::to_string(peer.port()) +
                        "/apiKey/valid-key-0001/validate");
    request.addHeader("x-note", value);
    EXPECT_THROW((void)helper.performGet(request), std::invalid_argument);
  }
  peer.stop();
  EXPECT_EQ(peer.stderrText().find("validate"), std::string::npos) << peer.stderrText();
}

TEST(DuroHelperConvert, LowerCasesHeadersAndKeepsTheBody) {
  const std::string wire =
      "HTTP/1.1 201 Created Here\r\nX-Thing: ValUE\r\nContent-Length: 5\r\n"
      "Transfer-Note: A\r\n\r\nHeLLo";
  rest::http_response_parser parser;
  parser.feed(wire);
  auto rest = rest::http_response::from_parser(parser);
  DuroHttpHelper helper;
  HttpResponse r = helper.convertRestResponseToZorResponse(rest);
  EXPECT_EQ(r.getStatusCode(), 201);
  EXPECT_EQ(r.getMessage(), "Created Here");
  EXPECT_EQ(r.getBody(), "HeLLo");
  ASSERT_EQ(r.getHeaders().count("x-thing"), 1u);
  // The value is lower-cased as well as the name: "ValUE" becomes "value".
  EXPECT_EQ(r.getHeaders().at("x-thing"), "value");
  EXPECT_EQ(r.getHeaders().at("transfer-note"), "a");

  HttpResponse failure =
      helper.convertRestResponseToZorResponse(rest::http_response::failure("Network error: x"));
  EXPECT_EQ(failure.getStatusCode(), 65535);
  EXPECT_EQ(failure.getMessage(), "Network error: x");
  EXPECT_TRUE(failure.getBody().empty());
  EXPECT_TRUE(failure.getHeaders().empty());
}

TEST(ServiceTypes, UrlParsing) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"https://Svc.Example.com/api/v1", "https", "Svc.Example.com", 443, "/api/v1"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/"},
      {"HTTP://h", "HTTP", "h", 80, "/"},
      {"mxwan://h/x?y", "mxwan", "h", 0, "/x?y"},
      {"https://h:0/", "https", "h", 0, "/"},
  };
  for (const auto& c : cases) {
    URL u(c.text);
    // getUrl returns the input text unchanged.
    EXPECT_EQ(u.getUrl(), c.text);
    EXPECT_EQ(u.getScheme(), c.scheme) << c.text;
    EXPECT_EQ(u.getHost(), c.host) << c.text;
    EXPECT_EQ(u.getPort(), c.port) << c.text;
    EXPECT_EQ(u.getPath(), c.path) << c.text;
  }
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"h:80/x", "'://' not found in input: h:80/x"},
      {"http://h:8o/", "invalid port number: 8o"},
      {"http://h:65536/", "invalid port number: 65536"},
      {"http://h:-1/", "invalid port number: -1"},
      {"http://h:/", "invalid port number: "},
  };
  for (const auto& c : bad) {
    try {
      URL u(c.text);
      ADD_FAILURE() << c.text;
    } catch (const MalformedUrlException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ServiceTypes, RequestAndResponseValues) {
  HttpRequest request("https://h/p");
  request.addHeader("X-Api-Key", "AbC");
  // Header names match without regard to case, so the second call replaces the first, and the
  // stored value is lower-cased to "def".
  request.addHeader("x-api-key", "DeF");
  ASSERT_EQ(request.getHeaders().size(), 1u);
  EXPECT_EQ(request.getHeaders().at("x-api-key"), "def");
  EXPECT_TRUE(request.getProxy().getUrl().empty());
  request.setProxy("http://proxy:3128");
  EXPECT_EQ(request.getProxy().getPort(), 3128);
  // An empty proxy string clears the proxy.
  request.setProxy("");
  EXPECT_TRUE(request.getProxy().getHost().empty());
  EXPECT_EQ(static_cast<int>(HttpRequest::HttpGET), 0);
  EXPECT_EQ(static_cast<int>(HttpRequest::HttpPost), 1);

  HttpResponse response;
  EXPECT_EQ(response.getStatusCode(), 0);
  EXPECT_FALSE(response.isTransferEncodingChunked());
  response.addHeader("Transfer-Encoding", "Chunked");
  EXPECT_TRUE(response.isTransferEncodingChunked());
  // The second header replaces the first, and only a "chunked" value, compared after lower-casing,
  // counts.
  response.addHeader("transfer-encoding", "gzip");
  EXPECT_FALSE(response.isTransferEncodingChunked());

  HttpHelper base;
  base.setProxy("http://p:1");
  EXPECT_EQ(base.getProxy(), "http://p:1");
  // The base helper does no network work and returns a default response with status 0 and no
  // content.
  HttpResponse none = base.performPost(HttpRequest("https://h/"));
  EXPECT_EQ(none.getStatusCode(), 0);
  EXPECT_TRUE(none.getBody().empty() && none.getMessage().empty() && none.getHeaders().empty());
}

}  // namespace
