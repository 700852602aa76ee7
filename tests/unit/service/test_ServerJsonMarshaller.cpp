// The servers JSON document (reading and writing) and the server certificate checks.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "library/ValidationException.hpp"
#include "service/BuiltInCertificate.hpp"
#include "service/ServerJsonMarshaller.hpp"
#include "service/ServerUrlListMarshaller.hpp"

namespace Halvoric::Qrv {
namespace {

// Parses text with the jsoncpp reader. A parse failure is recorded as a non-fatal test failure
// that shows the text, and the value is still returned, so the caller's own check on it fails as
// well instead of the test stopping.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Bad input never throws here: text that is not JSON, empty, a bare number or nested too deeply
// reads as no servers. Entries that are not objects, or whose target is missing, empty or not a
// string, are dropped. Hosts are lower-cased, a lone object reads as a one-entry list, and
// comments are accepted.
TEST(ServerJsonMarshallerTest, ReadsGoodDocuments) {
  struct Case {
    std::string json;
    std::vector<std::string> hosts;  // in order
  };
  const std::vector<Case> cases = {
      {"not json", {}},
      {"", {}},
      {"42", {}},
      {"[]", {}},
      {std::string(5000, '['), {}},  // nesting beyond the reader's limit
      {R"([{"target":""},{"target":"a.test"}])", {"a.test"}},
      {R"([{"caCert":"x"},{"target":"B.Test"}])", {"b.test"}},
      {R"({"target":"single.test"})", {"single.test"}},
      {R"([1,"x",null,{"target":7},{"target":"ok.test"}])", {"ok.test"}},
      {"// list\n[{\"target\":\"c.test\" /* main */}]", {"c.test"}},
      {R"([{"target":"a.test"},{"target":"b.test"}])", {"a.test", "b.test"}},
  };
  for (const Case& c : cases) {
    // Only the host of each returned server is compared, in the order read.
    const auto servers = ServerJsonMarshaller::unmarshall(c.json);
    std::vector<std::string> hosts;
    for (const auto& s : servers)
      hosts.push_back(s.getHost());
    EXPECT_EQ(hosts, c.hosts) << c.json;
  }
}

// The target is trimmed and lower-cased (" Srv.Test " gives "srv.test"). The caCert text is kept
// as given, its backslash-n still two characters. Relay names keep their case, protocol names
// match in any case, and port 0 is accepted.
TEST(ServerJsonMarshallerTest, ReadsAllMembers) {
  const auto servers = ServerJsonMarshaller::unmarshall(
      R"([{"target":" Srv.Test ","caCert":"PEM\\nTEXT","relays":["R1","r2"],)"
      R"("protocols":{"UDP":4000,"tcp":0,"Http":8080}}])");
  ASSERT_EQ(servers.size(), 1U);
  const Server& s = servers[0];
  EXPECT_EQ(s.getHost(), "srv.test");
  EXPECT_EQ(s.getServerCertificate().getCertificate(), "PEM\\nTEXT");
  EXPECT_EQ(s.getRelays(), (std::vector<std::string>{"R1", "r2"}));
  EXPECT_EQ(s.getProtocols(UDP), std::vector<Protocol>{Protocol(UDP, 4000)});
  EXPECT_EQ(s.getProtocols(TCP), std::vector<Protocol>{Protocol(TCP, 0)});
  EXPECT_EQ(s.getProtocols(HTTP), std::vector<Protocol>{Protocol(HTTP, 8080)});
}

TEST(ServerJsonMarshallerTest, RefusesBadServersAsOneValidationError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"target":"a.test","protocols":{"ftp":21}}])", "Unknown protocol in servers: ftp"},
      {R"([{"target":"a.test","protocols":{"udp":65536}}])", "Invalid port for protocol udp"},
      {R"([{"target":"a.test","protocols":{"udp":-1}}])", "Invalid port for protocol udp"},
      {R"([{"target":"a.test","protocols":{"tcp":1.5}}])", "Invalid port for protocol tcp"},
      {R"([{"target":"a.test","protocols":{"tcp":"80"}}])", "Invalid port for protocol tcp"},
      {R"([{"target":"a.test|mxtcp://b.test:1"}])",
       "Host Name holds a character that is not allowed"},
      {R"([{"target":"a.test","relays":["r@x"]}])",
       "Relay Name holds a character that is not allowed"},
      {R"([{"target":"a.test","relays":[""]}])", "Missing Relay"},
      {R"([{"target":"a.test","relays":[5]}])", "Relay name is not a string"},
      {R"([{"target":"a.test","caCert":{"k":1}}])", "Member caCert is not a string"},
      {"[{\"target\":\"" + std::string(129, 'a') + "\"}]",
       "Host Name should not be longer than 128 characters"},
  };
  for (const auto& [json, message] : cases) {
    try {
      (void)ServerJsonMarshaller::unmarshall(json);
      // ADD_FAILURE lets the loop go on, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << json;
    } catch (const ValidationException& e) {
      EXPECT_EQ(std::string(e.what()), message) << json;
      EXPECT_EQ(e.getPropertyName(), ServerJsonMarshaller::SERVERS_PROPERTY);
    }
  }
}

// Members are written as target, caCert, protocols, relays on one line with a trailing line feed.
// Protocol keys are lower-case, with http ahead of udp although it was added later. The
// certificate's escaped and CRLF line ends come out as LF: "A\\nB\r\n" is written as A, LF, B, LF.
TEST(ServerJsonMarshallerTest, WritesMembersInOrderWithOneLineFeed) {
  Server s;
  s.setHost("h.test");
  s.setServerCertificate(ServerCertificate("A\\nB\r\n"));
  s.addProtocol(UDP, 1);
  s.addProtocol(UDP, 2);  // same type: the later one wins in the document
  s.addProtocol(HTTP, 8080);
  s.addRelay("r1");
  EXPECT_EQ(ServerJsonMarshaller::marshal(s),
            "{\"target\":\"h.test\",\"caCert\":\"A\\nB\\n\",\"protocols\":{\"http\":8080,"
            "\"udp\":2},\"relays\":[\"r1\"]}\n");
  // A server with only a host still writes every member, each one empty.
  Server bare;
  bare.setHost("b.test");
  EXPECT_EQ(ServerJsonMarshaller::marshal(std::vector<Server>{bare}),
            "[{\"target\":\"b.test\",\"caCert\":\"\",\"protocols\":{},\"relays\":[]}]\n");
  EXPECT_EQ(ServerJsonMarshaller::marshal(std::vector<Server>{}), "[]\n");
  // The list of one type still names both ports; the document keeps only the last.
  EXPECT_EQ(ServerUrlListMarshaller::marshal(s, UDP), "mxwan://h.test@r1:1|mxwan://h.test@r1:2");
}

// marshal then unmarshall gives servers equal under operator==, including a mixed-case relay, port
// 0 and a full PEM certificate.
TEST(ServerJsonMarshallerTest, RoundTripsAList) {
  std::vector<Server> servers(2);
  servers[0].setHost("one.test");
  servers[0].addProtocol(UDP, 0);
  servers[0].addProtocol(TCP, 0);
  servers[0].addProtocol(HTTP, 8080);
  servers[0].addRelay("Relay.A");
  servers[0].addRelay("relay.b");
  servers[1].setHost("two.test");
  servers[1].setServerCertificate(ServerCertificate(COMODO_CERTIFICATE));
  const std::string text = ServerJsonMarshaller::marshal(servers);
  EXPECT_TRUE(parse(text).isArray());
  const auto back = ServerJsonMarshaller::unmarshall(text);
  ASSERT_EQ(back.size(), 2U);
  EXPECT_TRUE(back[0] == servers[0]);
  EXPECT_TRUE(back[1] == servers[1]);
}

// The escaped forms \n and \r\n, and a real CRLF, each become one LF; other text is left alone.
TEST(ServerCertificateTest, FormatsLineEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"a\\nb", "a\nb"}, {"a\\r\\nb", "a\nb"}, {"a\r\nb\r\n", "a\nb\n"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ServerCertificate(in).getFormattedCertificateLF(), out);
  }
}

// The same PEM is built in three line-end forms, one character at a time: real LF, the
// two-character escape, and CRLF. validateCert must accept all three.
TEST(ServerCertificateTest, ValidatesPemInEveryLineEndForm) {
  const std::string pem = COMODO_CERTIFICATE;
  std::string escaped;
  std::string crlf;
  for (char c : pem) {
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  for (const std::string& text : {pem, escaped, crlf}) {
    EXPECT_NO_THROW(ServerCertificate(text).validateCert());
  }
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  struct Bad {
    std::string text;
    std::string prefix;
  };
  // Text without a header, or cut before its footer, gets the fixed header/footer message. A body
  // that is not a certificate, or an empty body, gets only the prefix plus further detail.
  const std::vector<Bad> bad = {
      {"", "Invalid server certificate: missing header or footer"},
      {pem.substr(0, pem.find("-----END")), "Invalid server certificate: missing header or footer"},
      {begin + "bm90IGEgY2VydGlmaWNhdGU=\n" + end, "Invalid server certificate: "},
      {begin + end, "Invalid server certificate: "},
  };
  for (const Bad& b : bad) {
    try {
      ServerCertificate(b.text).validateCert();
      ADD_FAILURE() << "accepted " << b.text;
    } catch (const ValidationException& e) {
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(b.prefix, 0), 0U) << e.what();
      // Requires some detail after the generic prefix, so a bare prefix fails.
      EXPECT_GT(std::string(e.what()).size(), std::string("Invalid server certificate: ").size());
    }
  }
  // A null input to load_ca_cert is refused with ValidationException rather than read.
  EXPECT_THROW(ServerCertificate::load_ca_cert(nullptr), ValidationException);
}

}  // namespace
}  // namespace Halvoric::Qrv
