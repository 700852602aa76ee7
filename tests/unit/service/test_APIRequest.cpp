// The service requests' common machinery: request building, the retry policy and its delays,
// the refusal of unsafe service URLs, and secrets kept out of messages.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeHttpHelper.hpp"
#include "service/APIRequest.hpp"

using namespace Halvoric::Qrv;
using namespace Halvoric::Qrv::test;
using namespace std::chrono_literals;

namespace {

// A GET or POST of a fixed URL whose retry waits are recorded instead of waited.
class RecordingRequest : public APIRequest {
 public:
  RecordingRequest(HttpHelper* helper, std::string url, bool post = false)
      : APIRequest(helper), _url(std::move(url)), _post(post) {}
  std::string getRequestUrl() override { return _url; }
  HttpRequest::HttpMethod getHttpMethod() override {
    return _post ? HttpRequest::HttpPost : HttpRequest::HttpGET;
  }
  std::string getRequestBody() override { return _post ? "{\"a\":1}\n" : ""; }
  void addHeaders(HttpRequest& request) override { request.addHeader("X-Test", "Value"); }
  std::chrono::milliseconds getRetryDelay(std::uint16_t retryCount) const override {
    waits.push_back(retryCount);
    return 0ms;
  }
  mutable std::vector<std::uint16_t> waits;

 private:
  std::string _url;
  bool _post;
};

class PlainRequest : public APIRequest {
 public:
  using APIRequest::APIRequest;
  std::string getRequestUrl() override { return "https://svc.test/x"; }
  HttpRequest::HttpMethod getHttpMethod() override { return HttpRequest::HttpGET; }
};

std::vector<ScriptedAnswer> repeat(const ScriptedAnswer& answer, int times) {
  return std::vector<ScriptedAnswer>(static_cast<std::size_t>(times), answer);
}

}  // namespace

TEST(APIRequestRetryDelay, GrowsExponentiallyUpToTheCap) {
  FakeHttpHelper helper;
  PlainRequest request(&helper);
  const std::vector<std::pair<std::uint16_t, std::int64_t>> expected = {
      {0, 1000},  {1, 3000},  {2, 6000},   {3, 11000},  {4, 20000},    {5, 30000},
      {6, 30000}, {7, 30000}, {63, 30000}, {64, 30000}, {65535, 30000}};
  for (const auto& [n, ms] : expected) {
    EXPECT_EQ(request.getRetryDelay(n).count(), ms) << "n=" << n;
  }
  // The test setting scales every delay.
  APIRequest::setRetryDelayUnitForTesting(2ms);
  EXPECT_EQ(request.getRetryDelay(3).count(), 22);
  EXPECT_EQ(request.getRetryDelay(60000).count(), 60);
  APIRequest::setRetryDelayUnitForTesting(1000ms);
}

TEST(APIRequestRetry, RetriesOnlyFailuresAndGivesUpAfterSixRetries) {
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    std::uint16_t status;
    std::string message;
    std::size_t attempts;
  };
  std::vector<ScriptedAnswer> exceptionThenErrors = {ScriptedAnswer::failure("boom")};
  for (const auto& a : repeat(ScriptedAnswer::status(500, " Internal"), 6)) {
    exceptionThenErrors.push_back(a);
  }
  const std::vector<Case> cases = {
      {"ok at once", {ScriptedAnswer::status(200, " OK", "{}")}, 200, " OK", 1},
      {"500 then 200",
       {ScriptedAnswer::status(500, " Internal"), ScriptedAnswer::status(200, " OK")},
       200,
       " OK",
       2},
      {"408 then 404",
       {ScriptedAnswer::status(408, " Timeout"), ScriptedAnswer::status(404, " Not Found")},
       404,
       " Not Found",
       2},
      {"401 is an answer", {ScriptedAnswer::status(401, " Unauthorized")}, 401, " Unauthorized", 1},
      {"transport failure as an answer",
       {ScriptedAnswer::status(65535, "Connection failed: refused")},
       65535,
       "Connection failed: refused",
       1},
      {"seven 500s: the status and reason are named",
       repeat(ScriptedAnswer::status(500, " Internal"), 7), 408,
       "Request failed, retry count exhausted HTTP 500 Internal", 7},
      {"seven 408s", repeat(ScriptedAnswer::status(408, "Request Timeout"), 7), 408,
       "Request failed, retry count exhausted HTTP 408 Request Timeout", 7},
      {"seven exceptions", repeat(ScriptedAnswer::failure("connect: refused"), 7), 408,
       "Request failed, retry count exhausted connect: refused", 7},
      {"the last failure is named", exceptionThenErrors, 408,
       "Request failed, retry count exhausted HTTP 500 Internal", 7},
      {"the last exception text is kept",
       {ScriptedAnswer::status(500, " Internal"), ScriptedAnswer::status(500, " Internal"),
        ScriptedAnswer::status(408, ""), ScriptedAnswer::failure("a"), ScriptedAnswer::failure("b"),
        ScriptedAnswer::failure("c"), ScriptedAnswer::failure("boom")},
       408,
       "Request failed, retry count exhausted boom",
       7},
      {"a scheme the helper does not speak is not retried",
       repeat(ScriptedAnswer::failure("Unsupported protocol: http"), 7), 0,
       "Unsupported protocol: http", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpHelper helper;
    helper.script(c.answers);
    helper.script({ScriptedAnswer::status(200, " too late")});
    RecordingRequest request(&helper, "https://svc.test/path?q=1");
    const HttpResponse response = request.performHttpRequestWithRetry();
    EXPECT_EQ(response.getStatusCode(), c.status);
    EXPECT_EQ(response.getMessage(), c.message);
    EXPECT_EQ(helper.requestCount(), c.attempts);
    std::vector<std::uint16_t> waits;
    for (std::uint16_t n = 1; n < c.attempts; ++n) {
      waits.push_back(n);
    }
    if (c.status == 408) {
      // The exhausted request waits after every failure but the last.
      EXPECT_EQ(request.waits, std::vector<std::uint16_t>({1, 2, 3, 4, 5, 6}));
    } else {
      EXPECT_EQ(request.waits, waits);
    }
  }
}

TEST(APIRequestRetry, EveryRetryIsToldWithWhatFailedAndTheWait) {
  FakeHttpHelper helper;
  helper.script({ScriptedAnswer::status(500, " Internal Server Error"),
                 ScriptedAnswer::status(408, "Request Timeout"),
                 ScriptedAnswer::failure("Network error: reset"),
                 ScriptedAnswer::status(200, "OK", "{}")});
  PlainRequest request(&helper);
  request.addSecret("svc.test");  // what the notice shows is redacted too
  std::vector<std::string> told;
  request.setRetryNotice([&told](const std::string& line) { told.push_back(line); });
  const auto unit = APIRequest::getRetryDelayUnit();
  APIRequest::setRetryDelayUnitForTesting(1ms);
  const HttpResponse response = request.performHttpRequestWithRetry();
  APIRequest::setRetryDelayUnitForTesting(unit);
  EXPECT_EQ(response.getStatusCode(), 200);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "Service request to https://********:443 failed (HTTP 500 Internal Server "
                      "Error); retry 1 of 6 in 3 ms",
                      "Service request to https://********:443 failed (HTTP 408 Request "
                      "Timeout); retry 2 of 6 in 6 ms",
                      "Service request to https://********:443 failed (Network error: reset); "
                      "retry 3 of 6 in 11 ms"}));
}

TEST(APIRequestRetry, BuildsTheRequestOnceWithProxyBodyAndHeaders) {
  FakeHttpHelper helper;
  helper.setProxy("http://proxy.test:3128");
  helper.script({ScriptedAnswer::status(500), ScriptedAnswer::status(200)});
  RecordingRequest request(&helper, "https://svc.test/stats", true);
  EXPECT_EQ(request.performHttpRequestWithRetry().getStatusCode(), 200);
  const auto sent = helper.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.request.getUrl().getUrl(), "https://svc.test/stats");
    EXPECT_EQ(r.request.getProxy().getUrl(), "http://proxy.test:3128");
    EXPECT_EQ(r.request.getBody(), "{\"a\":1}\n");
    EXPECT_EQ(r.request.getHeaders(), (HttpHeaders{{"x-test", "value"}}));
  }
  // Without a proxy text the request has none.
  FakeHttpHelper direct;
  direct.script({ScriptedAnswer::status(200)});
  RecordingRequest get(&direct, "https://svc.test/x");
  (void)get.performHttpRequestWithRetry();
  EXPECT_EQ(direct.requests().at(0).request.getProxy().getUrl(), "");
  EXPECT_EQ(direct.requests().at(0).method, "GET");
}

TEST(APIRequestRetry, WithoutHelperNothingIsSent) {
  RecordingRequest request(nullptr, "https://svc.test/x");
  const HttpResponse response = request.performHttpRequestWithRetry();
  EXPECT_EQ(response.getStatusCode(), 500);
  EXPECT_EQ(response.getMessage(), "HTTP Helper object not found");
  EXPECT_TRUE(request.waits.empty());
}

TEST(APIRequestUrls, PlainHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool sent;
    std::string message;  // when refused
  };
  const std::vector<Case> cases = {
      {"https://svc.example.com/a", true, ""},
      {"HTTPS://svc.example.com/a", true, ""},
      {"http://127.0.0.1:8080/a", true, ""},
      {"http://127.9.8.7/a", true, ""},
      {"HTTP://LocalHost:99/a", true, ""},
      {"http://svc.example.com/a", false,
       "Plain http is refused for the non-loopback host 'svc.example.com'; use https"},
      {"http://10.0.0.1/a", false,
       "Plain http is refused for the non-loopback host '10.0.0.1'; use https"},
      {"http://127.0.0.1@evil.example/a", false,
       "Plain http is refused for the non-loopback host 'evil.example'; use https"},
      {"http://localhost.evil.example/a", false,
       "Plain http is refused for the non-loopback host 'localhost.evil.example'; use https"},
      {"ftp://127.0.0.1/a", false, "Unsupported protocol: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeHttpHelper helper;
    helper.script(repeat(ScriptedAnswer::status(500), 7));
    RecordingRequest request(&helper, c.url);
    const HttpResponse response = request.performHttpRequestWithRetry();
    if (c.sent) {
      EXPECT_EQ(helper.requestCount(), 7u);
    } else {
      EXPECT_EQ(helper.requestCount(), 0u);
      EXPECT_TRUE(request.waits.empty());  // refused, not retried
      EXPECT_EQ(response.getStatusCode(), APIRequest::STATUS_NOT_SENT);
      EXPECT_EQ(response.getMessage(), c.message);
    }
  }
}

TEST(APIRequestUrls, HostAndLoopbackRules) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"http://a.b:80/x", "a.b"},  {"http://u:p@a.b/x", "a.b"}, {"http://[::1]:8080/x", "::1"},
      {"http://a.b?x@c.d", "a.b"}, {"http://a.b#@c.d/", "a.b"}, {"no-scheme", ""},
      {"http://[::1/x", ""},
  };
  for (const auto& [url, host] : hosts) {
    EXPECT_EQ(APIRequest::hostOfUrl(url), host) << url;
  }
  const std::vector<std::pair<std::string, bool>> loopback = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"128.0.0.1", false},
      {"127.1", false},
      {"::2", false},
      {"", false},
      {"localhost.", false},
      {"0:0:0:0:0:0:0:1", true},
  };
  for (const auto& [host, expected] : loopback) {
    EXPECT_EQ(APIRequest::isLoopbackHost(host), expected) << host;
  }
}

TEST(APIRequestSecrets, ProxyCredentialsAndSecretsNeverReachMessages) {
  // (URL parsing takes no "user:password@" form; a token before "@" is what can get through.)
  FakeHttpHelper helper;
  helper.setProxy("http://tok-s3cret@proxy.test:3128");
  helper.script(
      repeat(ScriptedAnswer::failure("proxy tok-s3cret@proxy.test refused key KEY-123"), 7));
  RecordingRequest request(&helper, "https://svc.test/x");
  request.addSecret("KEY-123");
  const HttpResponse response = request.performHttpRequestWithRetry();
  EXPECT_EQ(response.getMessage(),
            "Request failed, retry count exhausted proxy ********@proxy.test refused key ********");
  // A proxy that cannot be parsed is refused while the request is built; its credentials do not
  // reach that text either.
  FakeHttpHelper badProxy;
  badProxy.setProxy("http://bob:pw-2@proxy.test");
  RecordingRequest viaBadProxy(&badProxy, "https://svc.test/x");
  try {
    (void)viaBadProxy.performHttpRequestWithRetry();
    FAIL() << "no exception";
  } catch (const MalformedUrlException& e) {
    EXPECT_EQ(std::string(e.what()).find("pw-2"), std::string::npos) << e.what();
  }

  // A status message is cleaned the same way.
  FakeHttpHelper second;
  second.setProxy("http://bob-pw-2@proxy.test");
  second.script({ScriptedAnswer::status(65535, "Connection failed via bob-pw-2@proxy.test")});
  RecordingRequest other(&second, "https://svc.test/x");
  EXPECT_EQ(other.performHttpRequestWithRetry().getMessage(),
            "Connection failed via ********@proxy.test");
  // The secret texts themselves: longer ones first, every occurrence.
  PlainRequest plain(&helper);
  plain.addSecret("ab");
  plain.addSecret("abcd");
  EXPECT_EQ(plain.redact("abcd ab abab x"), "******** ******** **************** x");
}

TEST(APIRequestSecrets, MalformedUrlIsThrownWithoutSecretsAndNotRetried) {
  FakeHttpHelper helper;
  RecordingRequest request(&helper, "svc.test/apiKey/KEY-123/validate");
  request.addSecret("KEY-123");
  try {
    (void)request.performHttpRequestWithRetry();
    FAIL() << "no exception";
  } catch (const MalformedUrlException& e) {
    EXPECT_EQ(std::string(e.what()), "'://' not found in input: svc.test/apiKey/********/validate");
  }
  FakeHttpHelper badProxy;
  badProxy.setProxy("proxy.test:3128");
  RecordingRequest viaProxy(&badProxy, "https://svc.test/x");
  EXPECT_THROW((void)viaProxy.performHttpRequestWithRetry(), MalformedUrlException);
  EXPECT_EQ(helper.requestCount() + badProxy.requestCount(), 0u);
}

TEST(APIRequestCancel, ACancelledRequestStillMakesItsFirstAttempt) {
  FakeHttpHelper helper;
  helper.script({ScriptedAnswer::status(500), ScriptedAnswer::status(200)});
  auto cancellation = std::make_shared<RequestCancellation>();
  cancellation->cancel();
  PlainRequest request(&helper);
  request.setCancellation(cancellation);
  const HttpResponse response = request.performHttpRequestWithRetry();
  EXPECT_EQ(helper.requestCount(), 1u);
  EXPECT_EQ(response.getStatusCode(), 408);
  EXPECT_EQ(response.getMessage(), "Request cancelled");
}
