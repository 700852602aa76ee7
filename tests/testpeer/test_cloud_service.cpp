// The test peer's cloud-service mode, driven as a child process over loopback.

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.hpp"
#include "TempDir.hpp"
#include "cloud_service.hpp"
#include "http_server.hpp"
#include "peer_process.hpp"

namespace ferrybox::test {
namespace {

using testpeer::HttpRequest;
using testpeer::parseRequestHead;

// Each key drives one behaviour checked below. Plain members are echoed back as the validation
// answer, with "${self}" replaced by the peer's own scheme, host and port. Keys holding result or
// resultCode are refused, with status 401 unless "status" is given. "body" is sent as it stands.
// "fail500" and "fail408" count scripted failures. "fault" cuts or withholds the answer. "chunked"
// sets a chunk size.
const std::string kKeys = R"({
  "keys": {
    "valid-key-0001": {
      "validAgentsList": ["Host-A", "127.0.0.1"],
      "transferStatsUrl": "${self}/stats",
      "excludeIdentityData": {"excludeIdentityData": {"fields": "userName,,hostName"}}
    },
    "valid-key-string": {
      "excludeIdentityData": "{\"excludeIdentityData\":{\"fields\":\"a\"}}"
    },
    "valid-key-empty": {},
    "refused-key-0001": {"resultCode": "api.key.revoked", "result": "bad key"},
    "refused-key-403": {"status": 403, "resultCode": "x", "result": "forbidden here"},
    "raw-html-key": {"status": 404, "body": "<html>nope</html>"},
    "flaky-key-0001": {"fail500": 2, "transferStatsUrl": "u"},
    "slow-key-0001": {"fail408": 1, "transferStatsUrl": "u"},
    "cut-key-0001": {"fault": "cut", "transferStatsUrl": "a-long-enough-statistics-url"},
    "hang-key-0001": {"fault": "hang"},
    "pct key+1": {"transferStatsUrl": "p"},
    "chunked-key-01": {"chunked": 5, "transferStatsUrl": "${self}/stats"}
  }
})";

// Each test gets its own TempDir holding the keys file and the stats log, so stats lines never
// leak between tests.
class CloudPeer : public ::testing::Test {
 protected:
  // The keys file must exist before start() runs, because start() passes keys_ to the peer.
  void SetUp() override { keys_ = dir_.write("keys.json", kKeys); }
  // Listening on port 0 lets the system pick a free port, which tests read back through
  // peer.port(). Extra options such as --tls or --stats-status go after the base arguments, and
  // stderr goes to stderr.log in the same directory.
  PeerProcess start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"cloud",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--keys",
                                     keys_.string(),
                                     "--stats-log",
                                     (dir_.path() / "stats.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProcess(args, dir_.path() / "stderr.log");
  }
  // Reads the stats log as one JSON document per line. A missing file gives an empty vector, which
  // UnknownPathsAndWrongMethodsAreRefused relies on. A line that fails to parse is a test failure
  // but is still appended, so the line count stays exact.
  std::vector<Json::Value> statsLines() const {
    std::ifstream in(dir_.path() / "stats.log");
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      std::istringstream s(line);
      Json::CharReaderBuilder b;
      std::string errs;
      EXPECT_TRUE(Json::parseFromStream(b, s, &v, &errs)) << line;
      out.push_back(v);
    }
    return out;
  }
  TempDir dir_;
  std::filesystem::path keys_;
};

// The expected bodies list members in sorted order (excludeIdentityData, transferStatsUrl,
// validAgentsList), not in keys-file order. They must match byte for byte, including the empty
// field in "userName,,hostName" and the string-valued excludeIdentityData.
TEST_F(CloudPeer, ValidateAnswersEachKeyExactly) {
  PeerProcess peer = start();
  // Built the same way the peer expands "${self}", so the expected body for valid-key-0001 can be
  // compared exactly.
  const std::string self = "http://127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string key;  // as it appears in the path
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"valid-key-0001", 200,
       R"({"excludeIdentityData":{"excludeIdentityData":{"fields":"userName,,hostName"}},)"
       R"("transferStatsUrl":")" +
           self + R"(/stats","validAgentsList":["Host-A","127.0.0.1"]})"},
      {"valid-key-string", 200,
       R"({"excludeIdentityData":"{\"excludeIdentityData\":{\"fields\":\"a\"}}"})"},
      {"valid-key-empty", 200, "{}"},
      {"refused-key-0001", 401, R"({"result":"bad key","resultCode":"api.key.revoked"})"},
      {"refused-key-403", 403, R"({"result":"forbidden here","resultCode":"x"})"},
      {"raw-html-key", 404, "<html>nope</html>"},
      {"no-such-key", 401, R"({"result":"Unknown API key","resultCode":"api.key.not.found"})"},
      {"key%2Fwith%252Fslash", 401,
       R"({"result":"Unknown API key","resultCode":"api.key.not.found"})"},
      {"key%2fwith%2Fslash", 401,
       R"({"result":"Unknown API key","resultCode":"api.key.not.found"})"},
  };
  // The key "key%2Fwith%252Fslash" decodes once to "key/with%2Fslash". It gets 401 rather than the
  // 404 a literal '/' gets, because the path is split before decoding, so an encoded slash stays
  // inside the key. Lower-case "%2f" behaves the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RawResponse r = exchange(peer.port(), makeRequest("GET", "/apiKey/" + c.key + "/validate"));
    EXPECT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Every answer, even the raw HTML body of raw-html-key, carries Content-Type application/json
    // and Connection close.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  // A base path before "/apiKey/" and a query string are accepted.
  RawResponse r =
      exchange(peer.port(), makeRequest("GET", "/api/v2/apiKey/valid-key-empty/validate?x=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

// "%20" decodes to a space while '+' stays a plus, which is what reaches the key "pct key+1".
TEST_F(CloudPeer, PercentEncodedKeyIsDecoded) {
  PeerProcess peer = start();
  RawResponse r = exchange(peer.port(), makeRequest("GET", "/apiKey/pct%20key+1/validate"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"transferStatsUrl":"p"})");
  // A key holding '/' cannot be reached through a path, so the keys file refuses it.
  TempDir d;
  auto bad = d.write("bad.json", R"({"keys":{"a/b":{}}})");
  // The keys file is checked when it loads, so the peer exits with status 1 before it ever
  // listens.
  ProcessResult res = runProcess(FERRYBOX_TESTPEER_PATH, {"cloud", "--keys", bad.string()});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.err.find("a key must be non-empty and hold no '/'"), std::string::npos) << res.err;
}

// With "chunked": 5 the body is split into 5-byte chunks. Right after the blank line ending the
// head comes the size line "5" and then the first five body bytes, {"tra. The body reassembled
// from the chunks must equal the plain answer, and Content-Length must be absent.
TEST_F(CloudPeer, ChunkedAnswerCarriesTheSameBody) {
  PeerProcess peer = start();
  RawResponse r = exchange(peer.port(), makeRequest("GET", "/apiKey/chunked-key-01/validate"));
  const std::string body =
      R"({"transferStatsUrl":"http://127.0.0.1:)" + std::to_string(peer.port()) + R"(/stats"})";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("Content-Length"), "");
  EXPECT_TRUE(r.complete) << r.raw;
  EXPECT_EQ(r.body, body);
  EXPECT_NE(r.raw.find("\r\n\r\n5\r\n{\"tra\r\n"), std::string::npos) << r.raw;
}

// The failure counter belongs to the key and persists across separate connections within one peer
// process. fail500:2 therefore gives 500, 500 and then 200 from the third request on.
TEST_F(CloudPeer, ScriptedStatusesComeFirstThenTheAnswer) {
  PeerProcess peer = start();
  struct Case {
    std::string key;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"flaky-key-0001", {500, 500, 200, 200}},
      {"slow-key-0001", {408, 200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      RawResponse r = exchange(peer.port(), makeRequest("GET", "/apiKey/" + c.key + "/validate"));
      EXPECT_EQ(r.status, c.statuses[i]) << "request " << i;
      if (r.status == 200) {
        EXPECT_EQ(r.body, R"({"transferStatsUrl":"u"})");
      } else {
        Json::Value v;
        std::istringstream s(r.body);
        Json::CharReaderBuilder b;
        std::string errs;
        // ASSERT stops this test at an unparsable error body, before isMember is called on a value
        // that never parsed.
        ASSERT_TRUE(Json::parseFromStream(b, s, &v, &errs)) << r.body;
        EXPECT_TRUE(v.isMember("resultCode") && v.isMember("result")) << r.body;
      }
    }
  }
}

// The head announces the full 51-byte length, but only full.size()/2 = 25 bytes arrive before the
// connection ends, so the response is incomplete.
TEST_F(CloudPeer, CutBodyEndsEarlyAndHangAnswersNothing) {
  PeerProcess peer = start();
  RawResponse cut = exchange(peer.port(), makeRequest("GET", "/apiKey/cut-key-0001/validate"));
  const std::string full = R"({"transferStatsUrl":"a-long-enough-statistics-url"})";
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("Content-Length"), std::to_string(full.size()));
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, full.substr(0, full.size() / 2));

  // The hanging request gets no byte at all; stopping the peer ends the connection.
  RawResponse hang;
  // exchange blocks until the peer closes the connection, so the hanging request runs on its own
  // thread. hang is read only after join.
  std::thread client(
      [&] { hang = exchange(peer.port(), makeRequest("GET", "/apiKey/hang-key-0001/validate")); });
  // Waiting for "(hang)" in the log ensures the peer has taken the hanging request before the next
  // exchange tests that other clients are still served.
  EXPECT_TRUE(peer.waitForLog("(hang)"));
  // A hanging connection does not hold up other clients.
  EXPECT_EQ(exchange(peer.port(), makeRequest("GET", "/apiKey/valid-key-empty/validate")).status,
            200);
  // Stopping the peer closes the hanging connection, which lets the client thread return with
  // nothing read.
  EXPECT_EQ(peer.stop(), 0);
  client.join();
  EXPECT_EQ(hang.raw, "");
}

// 404 covers unknown paths, an empty key, a key spanning segments and a path without /validate.
// 405 is a wrong method on a known path. 400 covers a bad percent escape, bare line feeds,
// HTTP/2.0, and a non-numeric or repeated Content-Length. 501 is a chunked request body. Each
// refusal is still a complete response.
TEST_F(CloudPeer, UnknownPathsAndWrongMethodsAreRefused) {
  PeerProcess peer = start();
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {makeRequest("GET", "/nothing/here"), 404},
      {makeRequest("GET", "/apiKey//validate"), 404},
      {makeRequest("GET", "/apiKey/a/b/validate"), 404},
      {makeRequest("GET", "/apiKey/valid-key-empty"), 404},
      {makeRequest("POST", "/apiKey/valid-key-empty/validate", "{}"), 405},
      {makeRequest("GET", "/stats"), 405},
      {makeRequest("GET", "/apiKey/bad%zzkey/validate"), 400},
      {"GET /x HTTP/1.1\nHost: a\n\n\r\n\r\n", 400},
      {"GET /x HTTP/2.0\r\n\r\n", 400},
      {"POST /stats HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", 400},
      {"POST /stats HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawResponse r = exchange(peer.port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_TRUE(r.complete);
  }
  // No refused request, including the refused POSTs to /stats, may leave a line in the stats log.
  EXPECT_TRUE(statsLines().empty());
}

// Any body is accepted and answered with "{}", whether it is JSON, empty or not JSON at all.
TEST_F(CloudPeer, StatisticsPostsAreRecordedExactly) {
  PeerProcess peer = start();
  const std::vector<std::string> bodies = {
      R"({"userAgent":"ferrybox/1.0","bytes":1025,"note":"quote \" and \\ and é"})", "",
      "not json at all\r\n\0binary"};
  for (const auto& b : bodies) {
    RawResponse r =
        exchange(peer.port(), makeRequest("POST", "/stats?id=7", b,
                                          {"content-type: application/json",
                                           "user-agent: ferrybox/1.0", "x-api-key: secret"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  std::vector<Json::Value> lines = statsLines();
  ASSERT_EQ(lines.size(), bodies.size());
  // The stats log must be readable and writable by its owner only, with every other permission bit
  // clear.
  EXPECT_EQ(std::filesystem::status(dir_.path() / "stats.log").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    // path drops the query string, while target keeps the request target exactly as sent.
    EXPECT_EQ(lines[i]["method"].asString(), "POST");
    EXPECT_EQ(lines[i]["path"].asString(), "/stats");
    EXPECT_EQ(lines[i]["target"].asString(), "/stats?id=7");
    EXPECT_EQ(lines[i]["body"].asString(), bodies[i]);
    // Headers are recorded as [name, value] pairs in request order. Six appear, so makeRequest
    // adds headers beyond the three given here, and the x-api-key value at index 3 is masked.
    const Json::Value& h = lines[i]["headers"];
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[1][0].asString(), "content-type");
    EXPECT_EQ(h[1][1].asString(), "application/json");
    EXPECT_EQ(h[2][0].asString(), "user-agent");
    EXPECT_EQ(h[2][1].asString(), "ferrybox/1.0");
    EXPECT_EQ(h[3][1].asString(), "********");
  }
}

// exchangeAfterInterim sends the head, reads the interim answer, and only then sends the body. The
// interim text must be exactly a 100 Continue status line followed by a blank line.
TEST_F(CloudPeer, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  PeerProcess peer = start();
  const std::string body = R"({"a":1})";
  std::string interim;
  RawResponse r = exchangeAfterInterim(
      peer.port(),
      "POST /stats HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n",
      body, interim);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  std::vector<Json::Value> lines = statsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["body"].asString(), body);
  // Any other expectation is refused without reading on.
  RawResponse refused = exchange(peer.port(),
                                 "POST /stats HTTP/1.1\r\nExpect: magic\r\n"
                                 "Content-Length: 2\r\n\r\n{}");
  // With any expectation other than 100-continue the peer answers 417 without taking the body, so
  // the stats log still holds a single line.
  EXPECT_EQ(refused.status, 417);
  EXPECT_EQ(statsLines().size(), 1u);
}

// A scripted status changes only the answer: the POST is still logged. Moving the endpoint to /s/t
// makes /stats a 404 that is not logged, hence the single line.
TEST_F(CloudPeer, StatisticsStatusIsScriptable) {
  PeerProcess peer = start({"--stats-status", "400", "--stats-path", "/s/t"});
  EXPECT_EQ(exchange(peer.port(), makeRequest("POST", "/s/t", "{}")).status, 400);
  EXPECT_EQ(exchange(peer.port(), makeRequest("POST", "/stats", "{}")).status, 404);
  EXPECT_EQ(statsLines().size(), 1u);
}

// Requests that fail the member check are answered 400 but are still logged. Each line records
// "ok" or the problem found, so all three cases produce a line.
TEST_F(CloudPeer, StatisticsMembersAreCheckedWhenAsked) {
  PeerProcess peer = start({"--stats-members", "b,a,c"});
  struct Case {
    std::string body;
    std::string check;  // "ok" or what is wrong
  };
  const std::vector<Case> cases = {
      {"{\"b\":1,\"a\":{\"x\":[1,\",\"]},\"c\":\"z\"}\n", "ok"},
      {"{\"a\":1,\"b\":2,\"c\":3}\n", "member 1 is \"a\", expected \"b\""},
      {"{\"b\":1,\"a\":2}\n", "missing member \"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawResponse r = exchange(peer.port(), makeRequest("POST", "/stats", c.body));
    if (c.check == "ok") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{}");
    } else {
      EXPECT_EQ(r.status, 400);
      Json::Value expected(Json::objectValue);
      expected["result"] = c.check;
      expected["resultCode"] = "stats.members";
      Json::StreamWriterBuilder w;
      // Empty indentation makes jsoncpp write a single compact line, the form the peer's error
      // body is compared against.
      w["indentation"] = "";
      EXPECT_EQ(r.body, Json::writeString(w, expected));
    }
  }
  std::vector<Json::Value> lines = statsLines();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i]["check"].asString(), cases[i].check);
    EXPECT_EQ(lines[i]["body"].asString(), cases[i].body);
  }
}

TEST(StatsMembersCheck, NamesWhatIsWrong) {
  const std::vector<std::string> members = {"apiKey", "direction", "version"};
  struct Case {
    std::string body;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"{\"apiKey\":\"k\",\"direction\":\"UPLOAD\",\"version\":\"1.1\"}\n", ""},
      {" { \"apiKey\" : {\"version\":1}, \"direction\":[{\"a\":\"}\"}], \"version\":null } \n", ""},
      {"{\"api\\u004bey\":1,\"direction\":2,\"version\":3}\n", ""},
      {"{\"apiKey\":1,\"direction\":2,\"version\":3}", "the body does not end in a line feed"},
      {"", "the body does not end in a line feed"},
      {"{\"apiKey\":1,\"direction\":2,\"version\":3}\n\n", "the body holds more than one line"},
      {"{\"apiKey\":1,\n\"direction\":2,\"version\":3}\n", "the body holds more than one line"},
      {"{\"apiKey\":1,\"direction\":2,\"version\":3}\r\n", "the body holds more than one line"},
      {"[1,2,3]\n", "the body is not a JSON object"},
      {"{\"apiKey\":1,}\n", "the body is not a JSON object"},
      {"{\"apiKey\":1} {}\n", "the body is not a JSON object"},
      {"{\"apiKey\":1,\"apiKey\":2,\"version\":3}\n", "duplicate member \"apiKey\""},
      {"{\"apiKey\":1,\"version\":3}\n", "member 2 is \"version\", expected \"direction\""},
      {"{\"apiKey\":1,\"direction\":2}\n", "missing member \"version\""},
      {"{\"apiKey\":1,\"direction\":2,\"version\":3,\"x\":4}\n", "unexpected member \"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testpeer::checkStatsMembers(c.body, members), c.problem) << c.body;
  }
}

// Keys are shown redacted. valid-key-0001 appears as "vali…", and abc appears as "a…" because at
// most half a key is shown.
TEST_F(CloudPeer, LogNamesEveryRequestButNeverAFullKey) {
  PeerProcess peer = start();
  (void)exchange(peer.port(), makeRequest("GET", "/apiKey/valid-key-0001/validate"));
  (void)exchange(peer.port(), makeRequest("GET", "/apiKey/abc/validate"));
  // The target holds ESC and a tab. The log must show them as the escapes \x1b and \x09, and a raw
  // ESC byte must never reach it.
  EXPECT_EQ(exchange(peer.port(), "GET /esc\x1b[2J\tx HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(peer.stop(), 0);
  const std::string log = peer.stderrText();
  EXPECT_NE(log.find("GET /apiKey/vali\u2026/validate"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /apiKey/a\u2026/validate"), std::string::npos) << log;
  EXPECT_EQ(log.find("valid-key-0001"), std::string::npos) << log;
  EXPECT_EQ(log.find("/abc/"), std::string::npos) << log;
  // Control bytes from the request never reach the log as they are.
  EXPECT_NE(log.find("GET /esc\\x1b[2J\\x09x body=0 -> 404"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(CloudPeer, HttpsAnswersWithTheTestCertificate) {
  const std::string certs = FERRYBOX_TEST_CERTS_DIR;
  // The client checks the peer against ca.pem. A client trusting only selfsigned.pem must fail the
  // handshake, which exchange reports by throwing std::runtime_error.
  PeerProcess peer = start({"--tls", certs + "/server.pem", certs + "/server.key"});
  RawResponse r = exchange(peer.port(), makeRequest("GET", "/apiKey/valid-key-0001/validate"), true,
                           certs + "/ca.pem");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  // "${self}" follows the scheme the peer serves.
  EXPECT_NE(r.body.find("\"https://127.0.0.1:" + std::to_string(peer.port()) + "/stats\""),
            std::string::npos)
      << r.body;
  // A client that trusts another CA refuses the peer.
  EXPECT_THROW(
      (void)exchange(peer.port(), makeRequest("GET", "/x"), true, certs + "/selfsigned.pem"),
      std::runtime_error);
}

// Exit status 2 marks a bad command line and 1 marks a failure to load or use what was given.
// Messages are matched as substrings of stderr. The keys file is checked strictly: a misspelled
// member, refusal members mixed with validation members, and a zero chunk size are all rejected at
// load.
TEST(CloudPeerCommandLine, BadInvocationsFail) {
  TempDir d;
  auto good = d.write("k.json", "{}");
  auto notJson = d.write("bad.json", "{\"keys\":");
  auto typo = d.write("typo.json", R"({"keys":{"k1":{"fail5OO":1}}})");
  auto zeroChunk = d.write("zero.json", R"({"keys":{"k1":{"chunked":0}}})");
  auto mixed = d.write("mixed.json", R"({"keys":{"k1":{"result":"x","transferStatsUrl":"y"}}})");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage:"},
      {{"nomode"}, 2, "unknown mode nomode"},
      {{"cloud"}, 2, "cloud needs --keys FILE"},
      {{"cloud", "--keys", good.string(), "--bogus"}, 2, "unknown option --bogus"},
      {{"cloud", "--keys", good.string(), "--listen", "127.0.0.1"}, 2, "--listen wants"},
      {{"cloud", "--keys", good.string(), "--listen", "localhost:0"}, 1, "not a numeric"},
      {{"cloud", "--keys", good.string(), "--stats-status", "7"}, 2, "--stats-status"},
      {{"cloud", "--keys", good.string(), "--stats-members", "a,,b"}, 2, "--stats-members wants"},
      {{"cloud", "--keys", good.string(), "--stats-members", "a,b,a"}, 2, "--stats-members wants"},
      {{"cloud", "--keys", good.string(), "--stats-members", ""}, 2, "--stats-members wants"},
      {{"cloud", "--keys", good.string(), "--stats-members"}, 2, "needs 1 value"},
      {{"cloud", "--keys", (d.path() / "missing.json").string()}, 1, "cannot read keys file"},
      {{"cloud", "--keys", notJson.string()}, 1, "is not valid JSON"},
      {{"cloud", "--keys", typo.string()}, 1, "unknown member \"fail5OO\""},
      {{"cloud", "--keys", mixed.string()}, 1, "mixes refusal and validation"},
      {{"cloud", "--keys", zeroChunk.string()}, 1, "chunked must be a chunk size"},
      {{"cloud", "--keys", good.string(), "--tls", "/nonexistent.pem", "/nonexistent.key"},
       1,
       "cannot load certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessResult res = runProcess(FERRYBOX_TESTPEER_PATH, c.args);
    EXPECT_EQ(res.exitCode, c.exit) << res.err;
    EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
  }
}

// parseRequestHead returns "" on success or text naming the problem. The head it takes has no
// closing blank line.
TEST(RequestHead, ParsesOrNamesTheFault) {
  using namespace std::string_literals;  // heads holding NUL bytes
  struct Case {
    std::string head;
    std::string error;  // "" when it must parse
  };
  // Exactly one space separates request-line fields, the target must start with '/', and only
  // HTTP/1.0 and HTTP/1.1 are accepted. Folded header lines and bare line feeds are refused.
  const std::vector<Case> cases = {
      {"GET /a?b=c HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nX-Pad: \t v \t", ""},
      {"POST /s HTTP/1.0", ""},
      {"GET /a HTTP/1.1\nHost: x", "bare line feed in request line"},
      {"GET  /a HTTP/1.1", "malformed request line"},
      {"GET /a", "malformed request line"},
      {"G(T /a HTTP/1.1", "malformed method"},
      {"GET a HTTP/1.1", "malformed request target"},
      {"GET /a HTTP/1.2", "unsupported HTTP version"},
      {"GET /a HTTP/1.1\r\nNoColon", "header without name"},
      {"GET /a HTTP/1.1\r\n: v", "header without name"},
      {"GET /a HTTP/1.1\r\nBad Name: v", "malformed header name"},
      {"GET /a HTTP/1.1\r\nA\0: v"s, "malformed header name"},
      {"G\0T /a HTTP/1.1"s, "malformed method"},
      {"GET /a HTTP/1.1\r\nA: b\r\n folded", "folded header line"},
      {"GET /a HTTP/1.1\r\nA: b\nC: d", "bare line feed in header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    HttpRequest r;
    EXPECT_EQ(parseRequestHead(c.head, r), c.error);
  }
  HttpRequest r;
  ASSERT_EQ(parseRequestHead(cases[0].head, r), "");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a?b=c");
  EXPECT_EQ(r.path, "/a");
  // Header lookup ignores case. Values are trimmed of spaces and tabs, and an empty value is kept
  // as a header.
  EXPECT_EQ(r.header("host"), "x");
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header("X-PAD"), "v");
  ASSERT_EQ(r.headers.size(), 3u);
}

// The shown prefix is the smaller of four and half the length, rounded down. So ten characters
// show 4, six show 3, two show 1, and one or none show only the ellipsis.
TEST(KeyRedaction, ShowsAtMostFourAndNeverHalf) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {{"abcdefghij", "abcd\u2026"},
                                   {"abcdefgh", "abcd\u2026"},
                                   {"abcdef", "abc\u2026"},
                                   {"ab", "a\u2026"},
                                   {"a", "\u2026"},
                                   {"", "\u2026"}};
  for (const auto& c : cases)
    EXPECT_EQ(testpeer::redactKey(c.in), c.out) << c.in;
  // Only the segment after "/apiKey/" is redacted, and any base path and query string are kept.
  // Targets without that segment pass through unchanged.
  EXPECT_EQ(testpeer::redactTarget("/v1/apiKey/abcdefghij/validate?q"),
            "/v1/apiKey/abcd\u2026/validate?q");
  EXPECT_EQ(testpeer::redactTarget("/stats"), "/stats");
}

}  // namespace
}  // namespace ferrybox::test
