/*
 * Tests the HTTP text helpers: host name and host checks, engine URL parsing and host:port
 * splitting. It also covers building request header lines and parsing status lines, header values
 * and Content-Length. Inputs are passed as pointer and length, so embedded NUL bytes and line
 * breaks are part of what is checked. Most tests preload the outputs with marker values and
 * confirm that a call returning an error leaves them unchanged.
 */
#include "util/http_rtns.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// A host name is dot-separated labels of letters, digits and inner hyphens, each 1 to 63
// characters and at most 253 in all, with one optional trailing dot; a host also accepts IPv4 and
// IPv6 literals.
TEST(HttpRtns, HostNames) {
  const struct {
    std::string name;
    int valid;  // as a host name
    int host;   // as a host (names and address literals)
  } cases[] = {
      {"transfer1.example.com", 1, 1},
      {"localhost", 1, 1},
      {"a-b.c-d", 1, 1},
      {"example.com.", 1, 1},
      {"127.0.0.1", 1, 1},
      {"::1", 0, 1},
      {"fe80::1:2", 0, 1},
      {"", 0, 0},
      {".", 0, 0},
      {"-lead.example", 0, 0},
      {"trail-.example", 0, 0},
      {"a..b", 0, 0},
      {".a", 0, 0},
      {"a.b..", 0, 0},
      {"under_score.example", 0, 0},
      {"space here", 0, 0},
      {"evil.example\r\nX: y", 0, 0},
      {"nul\0.example"s, 0, 0},
      {std::string(63, 'a') + ".com", 1, 1},
      {std::string(64, 'a') + ".com", 0, 0},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       1, 1},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       0, 0},  // 254 characters
      {"h\xc3\xa9llo", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_is_valid_hostname(c.name.data(), c.name.size()), c.valid) << c.name;
    EXPECT_EQ(http_is_valid_host(c.name.data(), c.name.size()), c.host) << c.name;
  }
}

// Scheme, server and relay are lowercased, and a name before '@' becomes the server with the part
// after it the relay. Brackets around IPv6 literals are removed, and a missing port reads as 0. A
// port must be 1 to 65535 in plain digits with nothing after it.
TEST(HttpRtns, EngineUrls) {
  const struct {
    std::string url;
    int rc;
    const char* scheme;
    const char* server;
    const char* relay;
    int port;
  } cases[] = {
      {"mxtcp://Server.Example.com", HTTP_OK, "mxtcp", "server.example.com", "", 0},
      {"MXWAN://srv@Relay1:49221", HTTP_OK, "mxwan", "srv", "relay1", 49221},
      {"http://srv:80", HTTP_OK, "http", "srv", "", 80},
      {"mxtcp://[::1]:5000", HTTP_OK, "mxtcp", "::1", "", 5000},
      {"mxtcp://srv@[fe80::2]", HTTP_OK, "mxtcp", "srv", "fe80::2", 0},
      {"mxtcp://10.0.0.1:1", HTTP_OK, "mxtcp", "10.0.0.1", "", 1},
      {"mxtcp://srv:0", HTTP_ERR_PORT, "", "", "", 0},
      {"mxtcp://srv:65536", HTTP_ERR_PORT, "", "", "", 0},
      {"mxtcp://srv:", HTTP_ERR_PORT, "", "", "", 0},
      {"mxtcp://srv:+80", HTTP_ERR_PORT, "", "", "", 0},
      {"mxtcp://srv:80/path", HTTP_ERR_PORT, "", "", "", 0},
      {"mxtcp://srv/path", HTTP_ERR_HOST, "", "", "", 0},
      {"mxtcp://", HTTP_ERR_HOST, "", "", "", 0},
      {"mxtcp://srv@", HTTP_ERR_HOST, "", "", "", 0},
      {"mxtcp://a@b@c", HTTP_ERR_HOST, "", "", "", 0},
      {"mxtcp:/srv", HTTP_ERR_SYNTAX, "", "", "", 0},
      {"://srv", HTTP_ERR_SYNTAX, "", "", "", 0},
      {"1tcp://srv", HTTP_ERR_SYNTAX, "", "", "", 0},
      {"mx_tcp://srv", HTTP_ERR_SYNTAX, "", "", "", 0},
      {"averyveryverylongscheme://srv", HTTP_ERR_TOO_LONG, "", "", "", 0},
      {"mxtcp://" + std::string(127, 'a'), HTTP_ERR_HOST, "", "", "", 0},  // label over 63
      {"mxtcp://sr v", HTTP_ERR_HOST, "", "", "", 0},
      {"mxtcp://srv\n", HTTP_ERR_HOST, "", "", "", 0},
  };
  for (const auto& c : cases) {
    http_engine_url url;
    // Fills every byte with 0x5a, so an eu_port still reading 0x5a5a5a5a after a failure shows the
    // call did not write it.
    std::memset(&url, 0x5a, sizeof url);
    EXPECT_EQ(http_parse_engine_url(c.url.data(), c.url.size(), &url), c.rc) << c.url;
    if (c.rc == HTTP_OK) {
      EXPECT_STREQ(url.eu_scheme, c.scheme);
      EXPECT_STREQ(url.eu_server, c.server);
      EXPECT_STREQ(url.eu_relay, c.relay);
      EXPECT_EQ(url.eu_port, c.port);
    } else {
      EXPECT_EQ(url.eu_port, 0x5a5a5a5a) << "output written on failure: " << c.url;
    }
  }
  // A 127-character name fits the 128-byte field; 128 does not.
  const std::string name127 = std::string(63, 'a') + "." + std::string(63, 'b');
  http_engine_url url;
  EXPECT_EQ(http_parse_engine_url(("mxtcp://" + name127).c_str(), 8 + 127, &url), HTTP_OK);
  const std::string name128 = name127 + "c";
  // The extra 'c' lands in the second label, which grows to 64 characters.
  EXPECT_EQ(http_parse_engine_url(("mxtcp://" + name128).c_str(), 8 + 128, &url),
            HTTP_ERR_HOST);  // label of 64
  // The relay is 63 + 1 + 63 + 1 + 1 = 129 characters of valid labels, so only its length makes it
  // fail.
  const std::string relay129 =
      "mxtcp://x@" + std::string(63, 'a') + "." + std::string(63, 'b') + ".c";
  EXPECT_EQ(http_parse_engine_url(relay129.c_str(), relay129.size(), &url), HTTP_ERR_TOO_LONG);
}

// With no port the default passed in, 8080, is used; IPv6 hosts need brackets, and an unclosed
// bracket is a syntax error.
TEST(HttpRtns, HostAndPortSplitAtTheLastColon) {
  const struct {
    std::string spec;
    int rc;
    const char* host;
    int port;
  } cases[] = {
      {"proxy.example:3128", HTTP_OK, "proxy.example", 3128},
      {"proxy.example", HTTP_OK, "proxy.example", 8080},
      {"[::1]:3128", HTTP_OK, "::1", 3128},
      {"[::1]", HTTP_OK, "::1", 8080},
      {"::1", HTTP_ERR_HOST, "", 0},  // split at the last colon: host "::" is refused
      {"proxy:0", HTTP_ERR_PORT, "", 0},
      {"proxy:99999", HTTP_ERR_PORT, "", 0},
      {"proxy:80x", HTTP_ERR_PORT, "", 0},
      {":80", HTTP_ERR_HOST, "", 0},
      {"[::1", HTTP_ERR_SYNTAX, "", 0},
      {"bad host:80", HTTP_ERR_HOST, "", 0},
  };
  for (const auto& c : cases) {
    // Marker values that must survive any refused spec.
    char host[64] = "untouched";
    int port = -7;
    EXPECT_EQ(http_split_host_port(c.spec.data(), c.spec.size(), host, sizeof host, 8080, &port),
              c.rc)
        << c.spec;
    EXPECT_STREQ(host, c.rc == HTTP_OK ? c.host : "untouched") << c.spec;
    EXPECT_EQ(port, c.rc == HTTP_OK ? c.port : -7) << c.spec;
  }
  char tiny[4];
  int port = 0;
  // tiny holds 3 characters plus NUL, so the 4-character host "abcd" is refused as too long.
  EXPECT_EQ(http_split_host_port("abcd:1", 6, tiny, sizeof tiny, 1, &port), HTTP_ERR_TOO_LONG);
}

// Lines are appended at used, each ending in the given eol or, when it is null, in CR LF; a
// refused line must leave both the buffer and used as they were.
TEST(HttpRtns, HeaderLinesNeverCarryLineBreaks) {
  char buffer[128];
  size_t used = 0;
  ASSERT_EQ(http_header_add_line(buffer, sizeof buffer, &used, "GET /t?unique=1 HTTP/1.1", "\n"),
            HTTP_OK);
  ASSERT_EQ(http_header_add(buffer, sizeof buffer, &used, "Host", "srv:80", "\n"), HTTP_OK);
  ASSERT_EQ(http_header_add(buffer, sizeof buffer, &used, "Cookie", "p=AAEC_-==", nullptr),
            HTTP_OK);
  // The three lines are 25 + 13 + 20 = 58 bytes.
  const std::string good = "GET /t?unique=1 HTTP/1.1\nHost: srv:80\nCookie: p=AAEC_-==\r\n";
  EXPECT_EQ(std::string(buffer), good);
  EXPECT_EQ(used, good.size());

  const struct {
    const char* name;
    const char* value;
    const char* eol;
    int rc;
  } refused[] = {
      {"X-Evil", "a\r\nInjected: 1", "\n", HTTP_ERR_VALUE},
      {"X-Evil", "a\nb", "\n", HTTP_ERR_VALUE},
      {"X-Evil", "a\rb", "\n", HTTP_ERR_VALUE},
      {"X-Evil", "bell\x07", "\n", HTTP_ERR_VALUE},
      {"X-Evil", "del\x7f", "\n", HTTP_ERR_VALUE},
      {"Bad Name", "v", "\n", HTTP_ERR_VALUE},
      {"Bad:Name", "v", "\n", HTTP_ERR_VALUE},
      {"", "v", "\n", HTTP_ERR_VALUE},
      {"Name", "v", "\r", HTTP_ERR_ARG},
      {"Long", "0123456789012345678901234567890123456789012345678901234567890123456789", "\n",
       HTTP_ERR_OVERFLOW},
  };
  // Refused are CR, LF and other control bytes in a value, and a name that is empty or holds a
  // space or colon. An eol of lone CR is refused too, and so is a line too big: "Long: " plus 70
  // digits and LF is 77 bytes on top of 58 used, past 128.
  for (const auto& r : refused) {
    EXPECT_EQ(http_header_add(buffer, sizeof buffer, &used, r.name, r.value, r.eol), r.rc)
        << r.name << ": " << r.value;
    EXPECT_EQ(std::string(buffer), good) << "changed by a refused line";
    EXPECT_EQ(used, good.size());
  }
  // A request line carrying CR LF is refused the same way as a header value.
  EXPECT_EQ(http_header_add_line(buffer, sizeof buffer, &used, "GET /\r\nX: 1", "\n"),
            HTTP_ERR_VALUE);
  // Tabs, blanks and UTF-8 in a value are fine.
  EXPECT_EQ(http_header_add(buffer, sizeof buffer, &used, "A", "x\ty \xc3\xa9", "\n"), HTTP_OK);
  // Exactly full: the line plus the NUL fit; one more byte does not.
  char exact[10];
  size_t n = 0;
  // "A: 12345\n" is 9 bytes, and with the NUL fills all 10.
  EXPECT_EQ(http_header_add(exact, sizeof exact, &n, "A", "12345", "\n"), HTTP_OK);  // 9 bytes
  EXPECT_EQ(n, 9u);
  // Even an empty line adds its LF, which with the NUL needs 11 bytes.
  EXPECT_EQ(http_header_add_line(exact, sizeof exact, &n, "", "\n"), HTTP_ERR_OVERFLOW);
}

// The prefix HTTP/ matches in any case, and the version is one digit on each side of the dot.
// Exactly one space precedes a three-digit status, and the reason may be empty but must hold no
// CR.
TEST(HttpRtns, StatusLines) {
  const struct {
    std::string line;
    int rc;
    int major, minor, status;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", HTTP_OK, 1, 1, 200, "OK"},
      {"http/1.0 200 ok", HTTP_OK, 1, 0, 200, "ok"},
      {"HTTP/1.1 404 Not Found", HTTP_OK, 1, 1, 404, "Not Found"},
      {"HTTP/1.1 204", HTTP_OK, 1, 1, 204, ""},
      {"HTTP/1.1 200 ", HTTP_OK, 1, 1, 200, ""},
      {"HTTP/1.1  200 OK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"HTTP/1.1 20 OK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"HTTP/1.1 2000 OK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"HTTP/11 200 OK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"HTTX/1.1 200 OK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"HTTP/1.1 200 O\rK", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
      {"", HTTP_ERR_SYNTAX, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    int major = 0, minor = 0, status = 0;
    const char* reason = nullptr;
    EXPECT_EQ(
        http_parse_status_line(c.line.data(), c.line.size(), &major, &minor, &status, &reason),
        c.rc)
        << c.line;
    if (c.rc == HTTP_OK) {
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
      EXPECT_EQ(status, c.status);
      // reason points into the input line, so the expected text runs from it to the line's end.
      EXPECT_EQ(std::string(reason, c.line.data() + c.line.size()), c.reason);
    }
  }
}

// The name matches case-insensitively only when the colon follows it directly; the value comes
// back as pointer and length with surrounding spaces and tabs trimmed.
TEST(HttpRtns, HeaderValuesAndContentLength) {
  const struct {
    std::string line;
    const char* name;
    int found;
    std::string value;
  } cases[] = {
      {"Content-length: 2048", "Content-Length", 1, "2048"},
      {"CONTENT-LENGTH:\t 12 \t", "content-length", 1, "12"},
      {"Content-Length:", "Content-Length", 1, ""},
      {"Content-Length : 5", "Content-Length", 0, ""},
      {"Content-Lengthy: 5", "Content-Length", 0, ""},
      {"Content-Type: text/html", "Content-Length", 0, ""},
      {"Content-Length", "Content-Length", 0, ""},
  };
  for (const auto& c : cases) {
    const char* value = nullptr;
    size_t length = 0;
    EXPECT_EQ(http_header_value(c.line.data(), c.line.size(), c.name, &value, &length), c.found)
        << c.line;
    if (c.found) {
      EXPECT_EQ(std::string(value, length), c.value) << c.line;
    }
  }

  // The third argument is the largest accepted length: 8388608 passes and one more is too long.
  const struct {
    std::string value;
    int rc;
    uint64_t length;
  } lengths[] = {
      {"8388608", HTTP_OK, 8388608},
      {"8388609", HTTP_ERR_TOO_LONG, 0},
      {"0", HTTP_OK, 0},
      {"", HTTP_ERR_SYNTAX, 0},
      {"12 34", HTTP_ERR_SYNTAX, 0},
      {"-1", HTTP_ERR_SYNTAX, 0},
      {"0x10", HTTP_ERR_SYNTAX, 0},
      {"99999999999999999999999", HTTP_ERR_TOO_LONG, 0},
  };
  for (const auto& c : lengths) {
    // 77 must survive every failure, including a value too large for 64 bits, which counts as too
    // long rather than bad syntax; only plain decimal digits parse.
    uint64_t out = 77;
    EXPECT_EQ(http_parse_content_length(c.value.data(), c.value.size(), 8388608, &out), c.rc)
        << c.value;
    EXPECT_EQ(out, c.rc == HTTP_OK ? c.length : 77u) << c.value;
  }
}

}  // namespace
