/*
 * Tests rest::uri_builder, which splits an http or https URL into scheme, host, port, raw path,
 * encoded resource, canonical form and Host header. It also checks the free functions encode_path
 * and encode_query, which percent-encode each byte outside their allowed sets. Query strings are
 * additionally split into a key/value map. Malformed input throws std::invalid_argument, and
 * numeric ports outside the valid range throw std::out_of_range.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/rest/uri.hpp"

namespace {

using rest::uri_builder;

struct UriCase {
  const char* text;
  const char* protocol;
  const char* host;
  unsigned port;
  bool secure;
  const char* path;
  const char* resource;
  const char* canonical;
  const char* host_get;  // host header with port
};

TEST(Uri, ParsesPartsDefaultsAndEncodings) {
  // The scheme is lowercased but the host keeps its case. The default port follows the scheme and
  // an empty path becomes "/". path() stays raw while resource() is encoded. In the query, "." and
  // "_" are escaped and "%" becomes "%25", so "%2F" turns into "%252F". Only the first "?" splits,
  // and a trailing empty query is dropped.
  const UriCase cases[] = {
      {"http://127.0.0.1:8080/apiKey/KEY/validate", "http", "127.0.0.1", 8080, false,
       "/apiKey/KEY/validate", "/apiKey/KEY/validate", "http://127.0.0.1:8080/apiKey/KEY/validate",
       "127.0.0.1:8080"},
      {"http://example.test", "http", "example.test", 80, false, "/", "/", "http://example.test/",
       "example.test"},
      {"https://example.test/stats", "https", "example.test", 443, true, "/stats", "/stats",
       "https://example.test/stats", "example.test"},
      {"https://h:8443/x", "https", "h", 8443, true, "/x", "/x", "https://h:8443/x", "h:8443"},
      {"http://h:443/", "http", "h", 443, false, "/", "/", "http://h:443/", "h"},
      {"https://h:80/", "https", "h", 80, true, "/", "/", "https://h:80/", "h"},
      {"HTTPS://H/", "https", "H", 443, true, "/", "/", "https://H/", "H"},
      {"http://h/a b/ü~", "http", "h", 80, false, "/a b/ü~", "/a%20b/%C3%BC%7E",
       "http://h/a%20b/%C3%BC%7E", "h"},
      {"http://h/p.x_y-z?a=1&b=x.y_z%2F", "http", "h", 80, false, "/p.x_y-z",
       "/p.x_y-z?a=1&b=x%2Ey%5Fz%252F", "http://h/p.x_y-z?a=1&b=x%2Ey%5Fz%252F", "h"},
      {"http://h?q=1", "http", "h", 80, false, "/", "/?q=1", "http://h/?q=1", "h"},
      {"http://h/p?", "http", "h", 80, false, "/p", "/p", "http://h/p", "h"},
      {"http://h/p?x=a/b?c", "http", "h", 80, false, "/p", "/p?x=a%2Fb?c", "http://h/p?x=a%2Fb?c",
       "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uri_builder uri(c.text);
    EXPECT_EQ(uri.uri(), c.text);
    EXPECT_EQ(uri.protocol(), c.protocol);
    EXPECT_EQ(uri.host(), c.host);
    EXPECT_EQ(uri.port(), c.port);
    EXPECT_EQ(uri.is_secure(), c.secure);
    EXPECT_EQ(uri.path(), c.path);
    EXPECT_EQ(uri.resource(), c.resource);
    EXPECT_EQ(uri.canonical(), c.canonical);
    EXPECT_EQ(uri.host_header(true), c.host_get);
    EXPECT_EQ(uri.host_header(false), c.host);
  }
}

// 62 letters and digits plus four more per set give 66 kept bytes. The path set keeps "/.-_" and
// the query set keeps "-?=&". The other 190 bytes each become "%XX", giving 66 + 190 × 3 = 636
// characters.
TEST(Uri, EncodingSetsKeepOnlyTheirCharacters) {
  std::string all;
  for (int c = 0; c < 256; ++c)
    all.push_back(static_cast<char>(c));
  const std::string path = rest::encode_path(all);
  const std::string query = rest::encode_query(all);
  // 62 letters and digits plus the set stay; each other byte becomes three characters.
  EXPECT_EQ(path.size(), 66u + (256u - 66u) * 3u);
  EXPECT_EQ(query.size(), 66u + (256u - 66u) * 3u);
  EXPECT_EQ(rest::encode_path("/.-_?=&%"), "/.-_%3F%3D%26%25");
  EXPECT_EQ(rest::encode_query("/.-_?=&%"), "%2F%2E-%5F?=&%25");
  EXPECT_EQ(rest::encode_query("-"), "-");
  // Escapes use uppercase hex digits, and NUL is encoded like any other byte.
  EXPECT_EQ(rest::encode_path(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(rest::encode_path("azAZ09"), "azAZ09");
}

TEST(Uri, QueryMapSplitsPairs) {
  // A repeated key keeps its last value (a=2). A key without "=" maps to an empty value, an empty
  // pair between "&&" is skipped, and a value keeps everything after its first "=".
  const uri_builder uri("http://h/p?a=1&b=&c&a=2&&d=x=y");
  const std::map<std::string, std::string> expected = {
      {"a", "2"}, {"b", ""}, {"c", ""}, {"d", "x=y"}};
  EXPECT_EQ(uri.query_map(), expected);
  // query() returns the raw text unchanged.
  EXPECT_EQ(uri.query(), "a=1&b=&c&a=2&&d=x=y");
}

// Per the table, only ports written with at most five digits that fall outside 1 to 65535 give
// out_of_range; a six-digit port, a sign or stray characters give invalid_argument. CR, LF,
// spaces, DEL and a user part are refused anywhere.
TEST(Uri, RefusesBadInput) {
  struct Bad {
    const char* text;
    bool out_of_range;
  };
  const Bad cases[] = {
      {"example.test/path", false},
      {"http:/h/", false},
      {"http://", false},
      {"http:///path", false},
      {"http://:80/", false},
      {"http://h:/", false},
      {"http://h:abc/", false},
      {"http://h:80abc/", false},
      {"http://h: 80/", false},
      {"http://h:-1/", false},
      {"http://h:123456/", false},
      {"http://h:65536/", true},
      {"http://h:0/", true},
      {"://h/", false},
      {"ht tp://h/", false},
      {"http\r\n://h/", false},
      {"http://h\r\nx-injected: 1/", false},
      {"http://h x/", false},
      {"http://user@h/", false},
      {"http://h\x7f/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.out_of_range)
      EXPECT_THROW(uri_builder{c.text}, std::out_of_range);
    else
      EXPECT_THROW(uri_builder{c.text}, std::invalid_argument);
  }
  // A text without "://" is refused with the message "no protocol specified".
  try {
    uri_builder bad("no-scheme");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no protocol specified");
  }
  // 65535, the top of the range, is accepted.
  EXPECT_EQ(uri_builder("http://h:65535/").port(), 65535);
}

}  // namespace
