// Server descriptor values, the URL list built from them, the protocol-connection record and
// the credential-free texts of URL parse errors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/ProtocolConnectionInfo.hpp"
#include "service/Server.hpp"
#include "service/ServerUrlListMarshaller.hpp"
#include "service/URL.hpp"

namespace Halvoric::Qrv {
namespace {

std::string invalidArgumentText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(ServerTest, SetHostTrimsLowerCasesAndRefusesBadNames) {
  struct Case {
    std::string input;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  const std::string name128(128, 'a');
  const std::vector<Case> cases = {
      {"  MiXed.Example  ", "mixed.example", ""},
      {"\tsrv-1_a.test\n", "srv-1_a.test", ""},
      {"10.0.0.1", "10.0.0.1", ""},
      {name128, name128, ""},
      {"", "", "Missing Host Name"},
      {"   \t ", "", "Missing Host Name"},
      {std::string(129, 'a'), "", "Host Name should not be longer than 128 characters"},
      {"a.test|mxtcp://b.test:1", "", "Host Name holds a character that is not allowed"},
      {"user@a.test", "", "Host Name holds a character that is not allowed"},
      {"a.test:99", "", "Host Name holds a character that is not allowed"},
      {"a test", "", "Host Name holds a character that is not allowed"},
      {"a.test\nmxtcp://b", "", "Host Name holds a character that is not allowed"},
      {"a/b", "", "Host Name holds a character that is not allowed"},
  };
  for (const Case& c : cases) {
    Server server;
    server.setHost("before.test");
    if (c.stored.empty()) {
      EXPECT_EQ(invalidArgumentText([&] { server.setHost(c.input); }), c.error) << c.input;
      EXPECT_EQ(server.getHost(), "before.test") << "unchanged after a refusal";
    } else {
      server.setHost(c.input);
      EXPECT_EQ(server.getHost(), c.stored);
    }
  }
}

TEST(ServerTest, AddRelayKeepsCaseAndOrderAndRefusesBadNames) {
  Server server;
  server.addRelay("  Relay-One.Test ");
  server.addRelay(std::string(128, 'r'));
  EXPECT_EQ(server.getRelays(),
            (std::vector<std::string>{"Relay-One.Test", std::string(128, 'r')}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {" ", "Missing Relay"},
      {std::string(129, 'r'), "Relay Name too long (>128 characters"},
      {"r|x", "Relay Name holds a character that is not allowed"},
      {"r@x", "Relay Name holds a character that is not allowed"},
      {"r\r\nx", "Relay Name holds a character that is not allowed"},
      {"r x", "Relay Name holds a character that is not allowed"},
  };
  for (const auto& [input, error] : refused) {
    EXPECT_EQ(invalidArgumentText([&] { server.addRelay(input); }), error);
  }
  EXPECT_EQ(server.getRelays().size(), 2U);
  server.clearRelays();
  EXPECT_TRUE(server.getRelays().empty());
}

TEST(ServerTest, ProtocolsByTypeAndSetLikeEquality) {
  Server a;
  a.setHost("h.test");
  a.addProtocol(UDP, 1);
  a.addProtocol(Protocol(TCP, 2));
  a.addProtocol(UDP, 3);
  a.addRelay("r1");
  a.addRelay("r2");
  EXPECT_EQ(a.getProtocols(UDP), (std::vector<Protocol>{Protocol(UDP, 1), Protocol(UDP, 3)}));
  EXPECT_EQ(a.getProtocols(HTTP), std::vector<Protocol>{});
  EXPECT_EQ(Protocol(), Protocol(UDP, 0));

  Server b;
  b.setHost("H.TEST");
  b.addProtocol(UDP, 3);
  b.addProtocol(UDP, 1);
  b.addProtocol(TCP, 2);
  b.addRelay("r2");
  b.addRelay("r1");
  EXPECT_TRUE(a == b) << "order does not matter";

  Server c = b;
  c.setServerCertificate(ServerCertificate("x"));
  EXPECT_FALSE(a == c);
  Server d = b;
  d.addRelay("r3");
  EXPECT_FALSE(a == d);
  Server e = b;
  e.clearProtocols();
  e.addProtocol(UDP, 3);
  e.addProtocol(UDP, 1);
  e.addProtocol(TCP, 9);
  EXPECT_FALSE(a == e);
  Server f = b;
  f.clearRelays();
  f.addRelay("R1");
  f.addRelay("r2");
  EXPECT_FALSE(a == f) << "relays compare with their case";
}

TEST(ServerUrlListMarshallerTest, ListsOfOneProtocolType) {
  struct Case {
    std::vector<std::string> relays;
    std::vector<Protocol> protocols;
    ProtocolType type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"r1", "r2"}, {Protocol(UDP, 4000)}, UDP, "mxwan://h@r1:4000|mxwan://h@r2:4000"},
      {{}, {Protocol(TCP, 0)}, TCP, "mxtcp://h"},
      {{}, {Protocol(HTTP, 8080)}, HTTP, "http://h:8080"},
      {{}, {Protocol(TCP, 1)}, UDP, ""},
      {{}, {Protocol(UDP, 1), Protocol(UDP, 2)}, UDP, "mxwan://h:1|mxwan://h:2"},
      {{"r1", "r2"},
       {Protocol(TCP, 1), Protocol(UDP, 7), Protocol(TCP, 2)},
       TCP,
       "mxtcp://h@r1:1|mxtcp://h@r2:1|mxtcp://h@r1:2|mxtcp://h@r2:2"},
      {{"Relay"}, {Protocol(UDP, 65535)}, UDP, "mxwan://h@Relay:65535"},
  };
  for (const Case& c : cases) {
    Server server;
    server.setHost("H");
    for (const auto& r : c.relays)
      server.addRelay(r);
    for (const auto& p : c.protocols)
      server.addProtocol(p);
    EXPECT_EQ(ServerUrlListMarshaller::marshal(server, c.type), c.expected);
  }
}

TEST(ProtocolConnectionInfoTest, CodesRelayAndEventMap) {
  struct Case {
    int code;
    std::string host;
    std::string relay;
    int protocol;
    std::string relayName;
  };
  const std::vector<Case> cases = {
      {2, "srv.test", "relay.test", 2, "relay.test"},
      {1, "srv.test", "srv.test", 1, ""},
      {3, "srv.test", "", 3, ""},
      {4, "srv.test", "", 0, ""},
      {-1, "srv.test", "", 0, ""},
  };
  for (const Case& c : cases) {
    const ProtocolConnectionInfo info(c.code, c.host, c.relay);
    EXPECT_EQ(info.getProtocol(), c.protocol);
    EXPECT_EQ(info.getServerName(), c.host);
    EXPECT_EQ(info.getRelayName(), c.relayName);
    const auto map = info.generateEventMap();
    EXPECT_EQ(map.size(), 2U);
    EXPECT_EQ(map.at("connected_server"), c.host);
    EXPECT_EQ(map.at("used_relay"), c.relayName);
  }
  EXPECT_EQ(ProtocolConnectionInfo::CTE_PROTOCOL_NAMES_MAP.at(2), "mxwan");
  EXPECT_EQ(ProtocolConnectionInfo::CTE_PROTOCOL_STRING_MAP.at(1), "TCP");
}

TEST(ProtocolConnectionInfoTest, FullEngineFieldsWithoutNulAreReadToTheirSize) {
  char host[128];
  char relay[128];
  std::memset(host, 'h', sizeof host);  // no NUL anywhere in the field
  std::memset(relay, 0, sizeof relay);
  std::memcpy(relay, "r.test", 6);
  const auto info = ProtocolConnectionInfo::fromEngineFields(2, host, relay);
  EXPECT_EQ(info.getServerName(), std::string(128, 'h'));
  EXPECT_EQ(info.getRelayName(), "r.test");
  const auto none = ProtocolConnectionInfo::fromEngineFields(1, nullptr, nullptr);
  EXPECT_EQ(none.getServerName(), "");
  EXPECT_EQ(none.getRelayName(), "");
}

TEST(UrlTest, ParsesAndKeepsCredentialsOutOfMessages) {
  struct Good {
    std::string text;
    std::string scheme, host;
    std::uint16_t port;
    std::string path;
  };
  const std::vector<Good> good = {
      {"https://h.test/a/b", "https", "h.test", 443, "/a/b"},
      {"http://h.test:8080", "http", "h.test", 8080, "/"},
      {"HTTPS://h", "HTTPS", "h", 443, "/"},
      {"mxtcp://h", "mxtcp", "h", 0, "/"},
      {"https://h:8443/a?b=c", "https", "h", 8443, "/a?b=c"},
  };
  for (const Good& g : good) {
    const URL url(g.text);
    EXPECT_EQ(url.getUrl(), g.text);
    EXPECT_EQ(url.getScheme(), g.scheme);
    EXPECT_EQ(url.getHost(), g.host);
    EXPECT_EQ(url.getPort(), g.port);
    EXPECT_EQ(url.getPath(), g.path);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"h:443", "'://' not found in input: h:443"},
      {"https://h:80x", "invalid port number: 80x"},
      {"https://h:65536", "invalid port number: 65536"},
      {"http://user:secret@proxy.test:8080", "invalid port number: ********@proxy.test:8080"},
      {"user:secret@proxy.test:8080", "'://' not found in input: ********@proxy.test:8080"},
  };
  for (const auto& [text, message] : bad) {
    try {
      URL url(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const MalformedUrlException& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
