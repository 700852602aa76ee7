// The test peer's proxy mode, driven as a child process over loopback together with a
// cloud-mode peer as the origin.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "peer_process.hpp"
#include "proxy_stub.hpp"

namespace ferrybox::test {
namespace {

using testpeer::isLoopbackHost;
using testpeer::parseProxyTarget;
using testpeer::ProxyTarget;

const std::string kKeys = R"({"keys": {"valid-key-0001": {"transferStatsUrl": "${self}/stats"}}})";

// Parses the file as JSON Lines, one document per line. A line that fails to parse records a test
// failure, but its value is still pushed, so indexes keep matching the order of requests. An
// absent or empty file gives an empty vector.
std::vector<Json::Value> readLog(const std::filesystem::path& file) {
  std::vector<Json::Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    std::istringstream s(line);
    std::string errs;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs)) << line;
    out.push_back(v);
  }
  return out;
}

// Returns the whole file as one string; an absent file reads as "".
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture for the proxy tests. Each test gets a fresh TempDir, and the proxy's JSON Lines request
// log lives in it at log_.
class ProxyPeer : public ::testing::Test {
 protected:
  // Starts the proxy child on an OS-chosen port (":0"); tests learn the real port through port().
  // Extra flags go after the fixed ones, e.g. {"--require-auth", "ann:s3cret"}.
  PeerProcess startProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"proxy", "--listen", "127.0.0.1:0", "--log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProcess(args, dir_.path() / "proxy-stderr.log");
  }
  // Starts the cloud-mode origin and writes kKeys to keys.json on each call. The origin's
  // statistics land in stats.log in the same directory, which the POST check reads back.
  PeerProcess startCloud(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"cloud",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--keys",
                                     dir_.write("keys.json", kKeys).string(),
                                     "--stats-log",
                                     (dir_.path() / "stats.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProcess(args, dir_.path() / "cloud-stderr.log");
  }
  static std::string absoluteGet(uint16_t origin, const std::vector<std::string>& extra = {}) {
    std::string host = "127.0.0.1:" + std::to_string(origin);
    std::string r = "GET http://" + host +
                    "/apiKey/valid-key-0001/validate HTTP/1.1\r\nHost: " + host +
                    "\r\nProxy-Connection: keep-alive\r\n";
    // Extra headers, such as Proxy-Authorization, sit between Proxy-Connection and Connection.
    for (const std::string& h : extra)
      r += h + "\r\n";
    // "Connection: close" is the last header, then the blank line, so each exchange is a single
    // request on its own connection.
    return r + "Connection: close\r\n\r\n";
  }

  TempDir dir_;
  // Initialised from dir_, so dir_ must stay declared above it.
  std::filesystem::path log_ = dir_.path() / "proxy.log";
};

// Each row gives the expected host, port and path. CONNECT targets have no path (""), an absolute
// URL with no path gets "/", a bare "?x" becomes "/?x", the scheme matches in any case, and port
// 80 applies when none is given.
TEST(ProxyTargetParsing, AbsoluteAndConnectForms) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:8080/a/b?q=1", true, "127.0.0.1", 8080, "/a/b?q=1"},
      {"GET", "HTTP://localhost/", true, "localhost", 80, "/"},
      {"POST", "http://[::1]:81", true, "::1", 81, "/"},
      {"GET", "http://127.0.0.1:9?x", true, "127.0.0.1", 9, "/?x"},
      {"CONNECT", "localhost:443", true, "localhost", 443, ""},
      {"CONNECT", "[::1]:8443", true, "::1", 8443, ""},
      {"CONNECT", "localhost", false, "", 0, ""},           // port is mandatory
      {"CONNECT", "127.0.0.1:99999", false, "", 0, ""},     // port out of range
      {"GET", "/origin/form", false, "", 0, ""},            // not a proxy request
      {"GET", "https://127.0.0.1/", false, "", 0, ""},      // https goes through CONNECT
      {"GET", "http://user@127.0.0.1/", false, "", 0, ""},  // no credentials in targets
      {"GET", "http://127.0.0.1:0/", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    ProxyTarget t;
    std::string err = parseProxyTarget(c.method, c.target, t);
    EXPECT_EQ(err.empty(), c.ok) << c.method << " " << c.target << ": " << err;
    // Fields are compared only when both the row and the parser report success, so a wrong verdict
    // is reported once without follow-on field mismatches.
    if (c.ok && err.empty()) {
      EXPECT_EQ(t.host, c.host) << c.target;
      EXPECT_EQ(t.port, c.port) << c.target;
      EXPECT_EQ(t.path, c.path) << c.target;
    }
  }
}

// Accepted hosts are addresses starting with 127., "::1" and "localhost". An IPv4-mapped address,
// the unspecified address, a name that only begins like a loopback address, and the empty string
// are all refused.
TEST(ProxyTargetParsing, OnlyLoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"::1", true},
      {"localhost", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::ffff:8.8.8.8", false},
      {"example.invalid", false},
      {"127.0.0.1.nip", false},
      {"", false},
  };
  for (const auto& [host, loop] : cases)
    EXPECT_EQ(isLoopbackHost(host), loop) << host;
}

TEST_F(ProxyPeer, ForwardsAbsoluteFormGetAndRecordsIt) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy();
  // The body must name the cloud's own port, which shows that the answer came from the origin
  // through the proxy.
  RawResponse r = exchange(proxy.port(), absoluteGet(cloud.port()));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.complete);
  EXPECT_NE(r.body.find("\"transferStatsUrl\":\"http://127.0.0.1:" + std::to_string(cloud.port()) +
                        "/stats\""),
            std::string::npos)
      << r.body;
  // The origin saw an origin-form request.
  EXPECT_TRUE(cloud.waitForLog("GET /apiKey/")) << cloud.stderrText();

  // The proxy writes one JSON line per request it handles. Each line holds the method, the full
  // target, the outcome and the headers as [name, value] pairs in arrival order.
  std::vector<Json::Value> lines = readLog(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"].asString(), "GET");
  EXPECT_EQ(lines[0]["target"].asString(),
            "http://127.0.0.1:" + std::to_string(cloud.port()) + "/apiKey/valid-key-0001/validate");
  EXPECT_EQ(lines[0]["outcome"].asString(), "forwarded");
  EXPECT_EQ(lines[0]["headers"][1][0].asString(), "Proxy-Connection");
  // A POST with a body reaches the origin's statistics endpoint whole.
  const std::string origin = "127.0.0.1:" + std::to_string(cloud.port());
  // Content-Length 9 is the length of {"n":123}. If the body were cut short, "123" would not
  // appear in the stats log.
  const std::string post = "POST http://" + origin + "/stats?run=1 HTTP/1.1\r\nHost: " + origin +
                           "\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"n\":123}";
  RawResponse p = exchange(proxy.port(), post);
  EXPECT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body, "{}");
  // The origin is stopped first, so it writes nothing more to stats.log once the file is read.
  cloud.stop();
  EXPECT_NE(slurp(dir_.path() / "stats.log").find("123"), std::string::npos);
  lines = readLog(log_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["method"].asString(), "POST");
  EXPECT_EQ(lines[1]["outcome"].asString(), "forwarded");

  // The request log must be readable and writable by its owner only (mode 0600).
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With --refuse-connect, even a CONNECT to a loopback port is refused and logged as
// "connect-refused". Off-loopback targets are logged as "not-loopback", and an origin-form request
// as "bad-target".
TEST_F(ProxyPeer, RefusesTargetsOffLoopbackAndScriptedConnectRefusal) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy({"--refuse-connect"});
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://10.1.2.3:80/x HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", "not-loopback"},
      {"GET http://example.invalid/x HTTP/1.1\r\nHost: example.invalid\r\n\r\n", "not-loopback"},
      {"CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\n\r\n", "not-loopback"},
      {"CONNECT 127.0.0.1:" + std::to_string(cloud.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "connect-refused"},
      {"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n", "bad-target"},
  };
  for (const auto& [request, outcome] : cases) {
    RawResponse r = exchange(proxy.port(), request);
    // "bad-target" is answered with 400; every other refusal here gets 403.
    EXPECT_EQ(r.status, outcome == "bad-target" ? 400 : 403) << request;
  }
  std::vector<Json::Value> lines = readLog(log_);
  // Refused requests are logged too, one line each, in the order they were sent.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i]["outcome"].asString(), cases[i].second) << i;
}

TEST_F(ProxyPeer, RequiresCredentialsAndMasksThem) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy({"--require-auth", "ann:s3cret"});
  // "ann:s3cret" and "ann:wrong" in Basic form.
  const std::string good = "Proxy-Authorization: Basic YW5uOnMzY3JldA==";
  const std::string bad = "Proxy-Authorization: Basic YW5uOndyb25n";
  // With no Proxy-Authorization header the answer is 407 and carries a Basic challenge. A wrong
  // credential also gets 407, and only the right one is forwarded.
  RawResponse none = exchange(proxy.port(), absoluteGet(cloud.port()));
  EXPECT_EQ(none.status, 407);
  EXPECT_NE(none.header("Proxy-Authenticate").find("Basic"), std::string::npos) << none.raw;
  EXPECT_EQ(exchange(proxy.port(), absoluteGet(cloud.port(), {bad})).status, 407);
  RawResponse ok = exchange(proxy.port(), absoluteGet(cloud.port(), {good}));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  // The credentials are not passed on to the origin.
  cloud.stop();
  // "YW5u" begins both encoded values above. Its absence from the origin's stderr shows the header
  // was dropped before forwarding, and its absence from the proxy log shows it was masked there.
  EXPECT_EQ(cloud.stderrText().find("YW5u"), std::string::npos);

  const std::string text = slurp(log_);
  EXPECT_EQ(text.find("YW5u"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  std::vector<Json::Value> lines = readLog(log_);
  // Both rejected attempts are logged as "auth-required", next to the forwarded one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["outcome"].asString(), "auth-required");
  EXPECT_EQ(lines[1]["outcome"].asString(), "auth-required");
  EXPECT_EQ(lines[2]["outcome"].asString(), "forwarded");
}

// Opens a tunnel with CONNECT, then speaks TLS to the origin through it.
TEST_F(ProxyPeer, ConnectRelaysTlsToTheOrigin) {
  // Certificate directory supplied at build time. The cloud serves server.pem, and the client
  // trusts ca.pem.
  const std::string certs = FERRYBOX_TEST_CERTS_DIR;
  PeerProcess cloud = startCloud({"--tls", certs + "/server.pem", certs + "/server.key"});
  PeerProcess proxy = startProxy();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Plain TCP to the proxy; TLS starts only after the CONNECT answer.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string authority = "localhost:" + std::to_string(cloud.port());
  const std::string connect =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  ASSERT_EQ(::send(fd, connect.data(), connect.size(), 0), static_cast<ssize_t>(connect.size()));
  // Read the proxy's answer byte by byte so no TLS byte is taken with it.
  std::string head;
  char c = 0;
  // Stops at the blank line, or when recv fails or the proxy closes.
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
    head += c;
  // The answer must be exactly this status line followed by the blank line, with no headers.
  EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");

  // Client context that verifies the origin's chain against ca.pem. SSL_set1_host adds the name
  // "localhost" to that check, and the SNI name is the same.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (certs + "/ca.pem").c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  // Once the handshake is done, the request is in origin form and is written inside the tunnel.
  const std::string get = makeRequest("GET", "/apiKey/valid-key-0001/validate");
  ASSERT_EQ(SSL_write(ssl, get.data(), static_cast<int>(get.size())), static_cast<int>(get.size()));
  std::string answer;
  char buf[4096];
  int n = 0;
  // Reads until SSL_read returns 0 or less, meaning the origin ended the TLS stream or an error
  // occurred.
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
    answer.append(buf, static_cast<std::size_t>(n));
  // SSL_free leaves open the descriptor given to SSL_set_fd, so the socket is closed separately
  // afterwards.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // rfind with position 0 works as a starts-with test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"https://127.0.0.1:" + std::to_string(cloud.port()) + "/stats\""),
            std::string::npos)
      << answer;

  std::vector<Json::Value> lines = readLog(log_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["method"].asString(), "CONNECT");
  // A CONNECT is logged once, with its authority as the target and "tunnel" as the outcome. The
  // request sent through the tunnel adds no line.
  EXPECT_EQ(lines[0]["target"].asString(), authority);
  EXPECT_EQ(lines[0]["outcome"].asString(), "tunnel");
}

// Reads one answer from `fd`: the head, then Content-Length bytes ("" when the connection ends
// first or nothing comes within 10 s).
std::string readAnswer(int fd) {
  // Reads the head one byte at a time, each byte waiting at most 10 s, so no byte of the next
  // answer is taken.
  std::string got;
  char c = 0;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1)
      return {};
    got += c;
  }
  // Only the exact spelling "Content-Length: " is found; an answer without it yields "".
  const std::size_t at = got.find("Content-Length: ");
  if (at == std::string::npos)
    return {};
  // The expected total is the head length plus the body length; stoul stops at the "\r". A
  // 150-byte head with "Content-Length: 2" gives 152.
  const std::size_t whole = got.size() + std::stoul(got.substr(at + 16));
  char buf[4096];
  while (got.size() < whole) {
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error is folded into n = 0, so both return "".
    const ssize_t n = ::poll(&p, 1, 10000) <= 0 ? 0 : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Requests that keep the connection (HTTP/1.1 without "Connection: close", bare-LF heads too)
// are answered one after another on it; the origin closing after each answer does not end it.
TEST_F(ProxyPeer, KeepsTheClientConnectionAcrossRequests) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string origin = "127.0.0.1:" + std::to_string(cloud.port());
  const std::string get = "GET http://" + origin + "/apiKey/valid-key-0001/validate HTTP/1.1";
  // Three keep-alive requests: a CRLF head; a bare-LF head with Proxy-Connection; and a bare-LF
  // POST with no Host header, whose 2-byte body "{}" matches its Content-Length.
  const std::string requests[] = {
      get + "\r\nHost: " + origin + "\r\n\r\n",
      get + "\nHost: " + origin + "\nProxy-Connection: Keep-Alive\n\n",
      "POST http://" + origin + "/stats HTTP/1.1\nContent-Length: 2\n\n{}",
  };
  for (const std::string& r : requests) {
    // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
    // SIGPIPE.
    ASSERT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    const std::string answer = readAnswer(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << r << "\n" << answer;
  }
  // "Connection: close" ends it after the answer.
  const std::string last = get + "\nConnection: close\n\n";
  ASSERT_EQ(::send(fd, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
  EXPECT_EQ(readAnswer(fd).rfind("HTTP/1.1 200 ", 0), 0u);
  char c = 0;
  // recv returning 0 means the proxy closed the connection after answering the "Connection: close"
  // request.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);

  std::vector<Json::Value> lines = readLog(log_);
  // Four requests over one connection give four log lines, all with the same peer value.
  ASSERT_EQ(lines.size(), 4u);
  for (const Json::Value& l : lines) {
    EXPECT_EQ(l["outcome"].asString(), "forwarded");
    EXPECT_EQ(l["peer"].asString(), lines[0]["peer"].asString());
  }
  // The bare-LF head is still split into header pairs: Host at index 0, Proxy-Connection at index
  // 1.
  EXPECT_EQ(lines[1]["headers"][1][0].asString(), "Proxy-Connection");
}

// An open tunnel does not keep the proxy from stopping cleanly.
TEST_F(ProxyPeer, StopsCleanlyWithATunnelOpen) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(cloud.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, connect.data(), connect.size(), 0), static_cast<ssize_t>(connect.size()));
  char buf[64] = {};
  // A single recv of at most 63 bytes. The zeroed buffer and the size minus one keep it a
  // terminated C string for the check below.
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  // stop() must report 0 while the client still holds the tunnel open; the client socket is closed
  // only afterwards.
  EXPECT_EQ(proxy.stop(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace ferrybox::test
