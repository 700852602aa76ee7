// Exact request bytes of the built-in HTTPS client, the requests it refuses to write, and the
// CONNECT request it sends to a proxy.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/BoostProxyHttpsClient.hpp"
#include "service/HttpException.hpp"
#include "service/HttpRequestBufferBuilder.hpp"

using namespace Halvoric::Qrv;

namespace {

struct GoldenCase {
  const char* name;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string expected;
};

TEST(HttpRequestBufferBuilder, WritesExactBytes) {
  const std::vector<GoldenCase> cases = {
      {"get without body: host without port, Accept added, no Content-Length",
       "https://localhost:8443/api/apiKey/K1/validate",
       "GET",
       {},
       "",
       "GET /api/apiKey/K1/validate HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"post with a three-byte body and mixed-case headers, sorted and lower-cased",
       "https://svc.example:443/stats",
       "POST",
       {{"User-Agent", "Lib 1.0 (Linux X86_64)"}, {"Content-Type", "Application/JSON"}},
       "{}\n",
       "POST /stats HTTP/1.1\r\nHost: svc.example\r\ncontent-type: application/json\r\n"
       "user-agent: lib 1.0 (linux x86_64)\r\nAccept: */*\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n{}\n"},
      {"an accept header of the caller replaces the default one",
       "https://h/p",
       "GET",
       {{"ACCEPT", "Application/Json"}},
       "",
       "GET /p HTTP/1.1\r\nHost: h\r\naccept: application/json\r\nConnection: close\r\n\r\n"},
      {"no path gives /; a query stays as written",
       "https://h",
       "GET",
       {},
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"query kept",
       "https://h:1/a/b?x=1&y=%20",
       "GET",
       {},
       "",
       "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"a header replaced by a later one of the same name",
       "https://h/",
       "POST",
       {{"X-A", "1"}, {"x-a", "2"}},
       "z",
       "POST / HTTP/1.1\r\nHost: h\r\nx-a: 2\r\nAccept: */*\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request(c.url);
    for (const auto& [name, value] : c.headers) {
      request.addHeader(name, value);
    }
    request.setBody(c.body);
    EXPECT_EQ(HttpRequestBufferBuilder(request, c.method).build(), c.expected);
  }
}

TEST(HttpRequestBufferBuilder, RefusesRequestsThatWouldSplitOrInject) {
  struct Refused {
    const char* name;
    std::string url;
    std::string method;
    std::pair<std::string, std::string> header;
    std::string message;
  };
  using namespace std::string_literals;
  const std::vector<Refused> cases = {
      {"CR LF in the path",
       "https://h/a\r\nX-Injected: 1",
       "GET",
       {},
       "Invalid character in request path"},
      {"LF in the path", "https://h/a\nb", "GET", {}, "Invalid character in request path"},
      {"NUL in the path",
       "https://h/a"s + '\0' + "b",
       "GET",
       {},
       "Invalid character in request path"},
      {"space in the path", "https://h/a b", "GET", {}, "Invalid character in request path"},
      {"tab in the path", "https://h/a\tb", "GET", {}, "Invalid character in request path"},
      {"CR in a header value",
       "https://h/",
       "GET",
       {"user-agent", "a\rb"},
       "Invalid character in value of request header user-agent"},
      {"LF in a header value",
       "https://h/",
       "GET",
       {"user-agent", "a\nX-Evil: 1"},
       "Invalid character in value of request header user-agent"},
      {"NUL in a header value",
       "https://h/",
       "GET",
       {"x-a", "a"s + '\0'},
       "Invalid character in value of request header x-a"},
      {"blank in a header name", "https://h/", "GET", {"x a", "1"}, "Invalid request header name"},
      {"colon in a header name", "https://h/", "GET", {"x:a", "1"}, "Invalid request header name"},
      {"caller's host header",
       "https://h/",
       "GET",
       {"Host", "other"},
       "Request header may not be set: host"},
      {"caller's content-length",
       "https://h/",
       "POST",
       {"Content-Length", "0"},
       "Request header may not be set: content-length"},
      {"caller's transfer-encoding",
       "https://h/",
       "POST",
       {"Transfer-Encoding", "chunked"},
       "Request header may not be set: transfer-encoding"},
      {"control bytes in the host", "https://h\r\nX-y/", "GET", {}, "Invalid host name in URL"},
      {"empty host", "https:///p", "GET", {}, "Invalid host name in URL"},
      {"blank in the method", "https://h/", "GE T", {}, "Invalid request method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request(c.url);
    if (!c.header.first.empty()) {
      request.addHeader(c.header.first, c.header.second);
    }
    try {
      (void)HttpRequestBufferBuilder(request, c.method).build();
      ADD_FAILURE() << "no exception";
    } catch (const HttpException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(HttpRequestBufferBuilder, ProxyConnectRequestNamesTargetHostAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://localhost:8443/api/x",
       "CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n"},
      {"https://svc.example/stats",
       "CONNECT svc.example:443 HTTP/1.1\r\nHost: svc.example:443\r\n\r\n"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(BoostProxyHttpsClient::createProxyConnectRequest(HttpRequest(url), "CONNECT"),
              expected);
  }
  EXPECT_THROW((void)BoostProxyHttpsClient::createProxyConnectRequest(HttpRequest("https://a b:1/"),
                                                                      "CONNECT"),
               HttpException);
}

}  // namespace
