/*
 * Checks the exact bytes of requests produced by write_request and write_connect_request, and the
 * rules of the header map. write_request puts the request line first and then headers lowercased
 * and sorted by name, adding connection, content-length for a POST and host from the URL. The
 * options pair is {keep_alive, absolute_form}: the first picks Keep-Alive or Close, the second
 * puts the whole URL in the request line for a proxy. Header sets that would break the request
 * format throw and leave the map unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/rest/http_request_writer.hpp"

namespace {

using rest::http_headers;
using rest::http_method;
using rest::uri_builder;

// The cases show that a GET's Host keeps a non-default port while a POST's Host never has one. In
// the query a space becomes "%20" and "." becomes "%2E", while "-" stays. The proxy cases repeat
// the full URL, query included, in the request line.
TEST(HttpRequestWriter, GoldenRequests) {
  struct Case {
    const char* name;
    http_method method;
    const char* url;
    bool keep_alive;
    bool absolute_form;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"get with port",
       http_method::get,
       "http://127.0.0.1:8080/apiKey/KEY/validate",
       false,
       false,
       {},
       "",
       "GET /apiKey/KEY/validate HTTP/1.1\r\nconnection: Close\r\nhost: 127.0.0.1:8080\r\n\r\n"},
      {"get https default port",
       http_method::get,
       "https://svc.test/apiKey/K/validate",
       false,
       false,
       {},
       "",
       "GET /apiKey/K/validate HTTP/1.1\r\nconnection: Close\r\nhost: svc.test\r\n\r\n"},
      {"get https other port",
       http_method::get,
       "https://svc.test:8443/a",
       true,
       false,
       {},
       "",
       "GET /a HTTP/1.1\r\nconnection: Keep-Alive\r\nhost: svc.test:8443\r\n\r\n"},
      {"get with query",
       http_method::get,
       "http://h/a b?x=1.5&y=-",
       false,
       false,
       {},
       "",
       "GET /a%20b?x=1%2E5&y=- HTTP/1.1\r\nconnection: Close\r\nhost: h\r\n\r\n"},
      {"post bare host and sorted headers",
       http_method::post,
       "http://127.0.0.1:9000/stats",
       false,
       false,
       {{"User-Agent", "transfer library 1.0 (linux x86_64 3.1)"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"}},
       "{\"a\":1}\n",
       "POST /stats HTTP/1.1\r\n"
       "accept: application/json\r\n"
       "connection: Close\r\n"
       "content-length: 8\r\n"
       "content-type: application/json\r\n"
       "host: 127.0.0.1\r\n"
       "user-agent: transfer library 1.0 (linux x86_64 3.1)\r\n"
       "\r\n"
       "{\"a\":1}\n"},
      {"post empty body",
       http_method::post,
       "https://h:8443/s",
       false,
       false,
       {},
       "",
       "POST /s HTTP/1.1\r\nconnection: Close\r\ncontent-length: 0\r\nhost: h\r\n\r\n"},
      {"get through proxy",
       http_method::get,
       "http://127.0.0.1:8080/apiKey/KEY/validate",
       false,
       true,
       {},
       "",
       "GET http://127.0.0.1:8080/apiKey/KEY/validate HTTP/1.1\r\nconnection: Close\r\n"
       "host: 127.0.0.1:8080\r\n\r\n"},
      {"post through proxy default port",
       http_method::post,
       "http://h/s?a=b",
       false,
       true,
       {},
       "x",
       "POST http://h/s?a=b HTTP/1.1\r\nconnection: Close\r\ncontent-length: 1\r\nhost: "
       "h\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_headers headers;
    for (const auto& [n, v] : c.headers)
      headers.set(n, v);
    // The braces build the options as {keep_alive, absolute_form}; a body is passed even for GETs,
    // where it is empty.
    const std::string bytes = rest::write_request(c.method, uri_builder(c.url), headers,
                                                  {c.keep_alive, c.absolute_form}, c.body);
    EXPECT_EQ(bytes, c.expected);
  }
}

// Default options give "connection: Close". The expect header is written in lowercase and sorted
// between content-length and host.
TEST(HttpRequestWriter, ExpectHundredContinueHeader) {
  http_headers headers;
  headers.set_expect_100(true);
  const std::string bytes =
      rest::write_request(http_method::post, uri_builder("http://h/u"), headers, {}, "ab");
  EXPECT_EQ(bytes,
            "POST /u HTTP/1.1\r\nconnection: Close\r\ncontent-length: 2\r\nexpect: "
            "100-Continue\r\nhost: h\r\n\r\nab");
}

// The CONNECT target always has host:port, with 443 filled in for https. The Host header is
// whatever host_header gives: with true it includes a non-default port, with false it never does.
// A host value containing CRLF throws.
TEST(HttpRequestWriter, ConnectRequest) {
  const uri_builder https_default("https://svc.test/stats");
  EXPECT_EQ(rest::write_connect_request(https_default, https_default.host_header(true)),
            "CONNECT svc.test:443 HTTP/1.1\r\nhost: svc.test\r\n\r\n");
  const uri_builder https_port("https://svc.test:8443/x");
  EXPECT_EQ(rest::write_connect_request(https_port, https_port.host_header(true)),
            "CONNECT svc.test:8443 HTTP/1.1\r\nhost: svc.test:8443\r\n\r\n");
  EXPECT_EQ(rest::write_connect_request(https_port, https_port.host_header(false)),
            "CONNECT svc.test:8443 HTTP/1.1\r\nhost: svc.test\r\n\r\n");
  EXPECT_THROW((void)rest::write_connect_request(https_port, "h\r\nx: y"), std::invalid_argument);
}

// set lowercases the name and replaces an earlier entry that differs only in case. Values keep
// their spaces, a missing name reads as "", and for_each visits entries in name order.
TEST(HttpHeaders, SetLowerCasesReplacesAndIterates) {
  http_headers headers;
  headers.set("X-Thing", "Value One");
  headers.set("x-THING", "Value Two");
  headers.set("B", " spaced ");
  EXPECT_EQ(headers.get("X-THING"), "Value Two");
  EXPECT_EQ(headers.get("b"), " spaced ");
  EXPECT_EQ(headers.get("missing"), "");
  EXPECT_TRUE(headers.has("x-thing"));
  std::vector<std::string> seen;
  headers.for_each([&](const std::pair<const std::string, std::string>& h) {
    seen.push_back(h.first + "=" + h.second);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"b= spaced ", "x-thing=Value Two"}));
  headers.remove("X-Thing");
  EXPECT_FALSE(headers.has("x-thing"));
}

// Values with CR, LF or NUL, and names that are empty or contain a space, colon, line break or
// tab, all throw. The existing "keep" entry survives each failed set.
TEST(HttpHeaders, RefusesLineBreaksAndBadNames) {
  const std::pair<std::string, std::string> bad[] = {
      {"user-agent", "os 1.0\r\nx-injected: 1"},
      {"user-agent", "os\n"},
      {"user-agent", "os\r"},
      {"user-agent", std::string("a\0b", 3)},
      {"", "v"},
      {"bad name", "v"},
      {"bad:name", "v"},
      {"bad\r\nname", "v"},
      {"tab\tname", "v"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    http_headers headers;
    headers.set("keep", "me");
    EXPECT_THROW(headers.set(name, value), std::invalid_argument);
    EXPECT_EQ(headers.map().size(), 1u);
    EXPECT_EQ(headers.get("keep"), "me");
  }
}

// A GET with a non-empty body is refused rather than written.
TEST(HttpRequestWriter, GetWithBodyIsRefused) {
  http_headers headers;
  EXPECT_THROW(
      (void)rest::write_request(http_method::get, uri_builder("http://h/"), headers, {}, "body"),
      std::invalid_argument);
}

}  // namespace
