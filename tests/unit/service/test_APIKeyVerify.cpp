// API key validation against a scripted HTTP helper: the cache, the answers and the exceptions
// they become, retries and their cancellation, the key's encoding in the URL, and the key kept
// out of every exception text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeHttpHelper.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/ApiKeyValidationException.hpp"

using namespace Halvoric::Qrv;
using namespace Halvoric::Qrv::test;
using namespace std::chrono_literals;

namespace {

// Validation URLs are built as kBase + "/apiKey/<encoded key>/validate".
const std::string kBase = "https://svc.test/base";
// Exception texts start with one of these two prefixes and a space. Because the reason phrase
// keeps its leading space (" Not Found"), two spaces appear between prefix and reason.
const std::string kUnexpected = "An unexpected error occurred while validating the ApiKey";
const std::string kParsing = "Invalid response received for ApiKey validation";

class KeyVerifyTest : public ::testing::Test {
 protected:
  // The cache, base URL, retry delay and helper source are static, so SetUp sets each one. A retry
  // delay of 0 lets the seven-attempt cases finish at once.
  void SetUp() override {
    APIKeyVerify::clearKeyCacheForTesting();
    APIKeyVerify::setBaseUrl(kBase);
    APIRequest::setRetryDelayUnitForTesting(0ms);
    // The lambda returns a pointer into this fixture, so TearDown must clear the source before
    // _helper is destroyed.
    APIRequestFactory::setHttpHelperSource([this] { return &_helper; });
  }
  // TearDown restores the one-second delay unit and an empty base URL, so no static state carries
  // over into other tests.
  void TearDown() override {
    APIRequestFactory::setHttpHelperSource(nullptr);
    APIRequest::setRetryDelayUnitForTesting(1000ms);
    APIKeyVerify::clearKeyCacheForTesting();
    APIKeyVerify::setBaseUrl("");
  }

  struct Failure {
    std::string kind;  // "invalid", "validation", "other" or "" (no exception)
    std::string code;
    std::string message;
  };
  // The InvalidApiKeyException handler must come first. The clone test treats it as an
  // ApiKeyValidationException, so if it were listed later it would be caught as "validation". A
  // call that does not throw returns an empty kind.
  static Failure failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const InvalidApiKeyException& e) {
      return {"invalid", e.getErrorCode(), e.what()};
    } catch (const ApiKeyValidationException& e) {
      return {"validation", e.getErrorCode(), e.what()};
    } catch (const std::exception& e) {
      return {"other", "", e.what()};
    }
    return {};
  }

  FakeHttpHelper _helper;
};

// Only the first verify of key-1 reaches the helper. The second returns the cached "s1" and leaves
// "s2" queued for key-2, so two requests in all. A validation is a GET with no body and no
// headers.
TEST_F(KeyVerifyTest, AValidKeyIsAskedForOnceAndThenAnsweredFromTheCache) {
  _helper.script({ScriptedAnswer::status(200, " OK", R"({"transferStatsUrl":"s1"})"),
                  ScriptedAnswer::status(200, " OK", R"({"transferStatsUrl":"s2"})")});
  EXPECT_EQ(APIKeyVerify::verify("key-1"), R"({"transferStatsUrl":"s1"})");
  EXPECT_EQ(APIKeyVerify::verify("key-1"), R"({"transferStatsUrl":"s1"})");
  EXPECT_EQ(APIKeyVerify::getKeyStatus("key-1")._keyStatus, KeyStatus::VALID);
  EXPECT_EQ(APIKeyVerify::verify("key-2"), R"({"transferStatsUrl":"s2"})");
  const auto sent = _helper.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].request.getUrl().getUrl(), kBase + "/apiKey/key-1/validate");
  EXPECT_EQ(sent[0].request.getBody(), "");
  EXPECT_TRUE(sent[0].request.getHeaders().empty());
  EXPECT_EQ(sent[1].request.getUrl().getUrl(), kBase + "/apiKey/key-2/validate");
  EXPECT_EQ(APIKeyVerify::getKeyStatus("key-3")._keyStatus, KeyStatus::NOT_EXIST);

  // Another service (base URL) is asked again; the first entry stays.
  _helper.script({ScriptedAnswer::status(200, " OK", R"({"transferStatsUrl":"other"})")});
  // The cache is keyed by base URL as well as by key. Under the other URL key-1 is fetched again,
  // and back under kBase the cached "s1" is returned, for three requests in all.
  APIKeyVerify::setBaseUrl("https://other.test");
  EXPECT_EQ(APIKeyVerify::verify("key-1"), R"({"transferStatsUrl":"other"})");
  APIKeyVerify::setBaseUrl(kBase);
  EXPECT_EQ(APIKeyVerify::verify("key-1"), R"({"transferStatsUrl":"s1"})");
  EXPECT_EQ(_helper.requestCount(), 3u);
}

TEST_F(KeyVerifyTest, AnswersBecomeTheRightExceptions) {
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    Failure expected;
    std::size_t attempts;
  };
  // A 401 or 403 with a JSON object becomes InvalidApiKeyException. A numeric resultCode becomes
  // "7" and a non-text result becomes "". Bodies that are not JSON objects give the json-response
  // error, while an empty body or a transport answer (65535) gives the unexpected error. 4xx
  // answers are not retried, but 500s and helper exceptions are, seven times.
  const std::vector<Case> cases = {
      {"401 with a JSON object",
       {ScriptedAnswer::status(401, " Unauthorized",
                               R"({"resultCode":"api.key.revoked","result":"Key revoked"})")},
       {"invalid", "api.key.revoked", "Key revoked"},
       1},
      {"members absent or not text",
       {ScriptedAnswer::status(403, " Forbidden", R"({"result":{"a":1},"resultCode":7})")},
       {"invalid", "7", ""},
       1},
      {"404 with HTML",
       {ScriptedAnswer::status(404, " Not Found", "<html>nope</html>")},
       {"validation", "api.key.invalid.json.response", kParsing + "  Not Found"},
       1},
      {"401 with a JSON array",
       {ScriptedAnswer::status(401, " Unauthorized", "[1]")},
       {"validation", "api.key.invalid.json.response", kParsing + "  Unauthorized"},
       1},
      {"403 without body",
       {ScriptedAnswer::status(403, " Forbidden")},
       {"validation", "api.key.unexpected.error", kUnexpected + "  Forbidden"},
       1},
      {"transport failure reported as an answer",
       {ScriptedAnswer::status(65535, "Connection failed: refused")},
       {"validation", "api.key.unexpected.error", kUnexpected + " Connection failed: refused"},
       1},
      {"200 with an array",
       {ScriptedAnswer::status(200, " OK", "[]")},
       {"validation", "api.key.invalid.json.response", kParsing},
       1},
      {"200 with text",
       {ScriptedAnswer::status(200, " OK", "ok")},
       {"validation", "api.key.invalid.json.response", kParsing},
       1},
      {"200 with trailing text",
       {ScriptedAnswer::status(200, " OK", "{} x")},
       {"validation", "api.key.invalid.json.response", kParsing},
       1},
      {"seven 500s: the status and reason are named",
       std::vector<ScriptedAnswer>(7, ScriptedAnswer::status(500, " Internal Server Error")),
       {"validation", "api.key.unexpected.error",
        kUnexpected + " Request failed, retry count exhausted HTTP 500 Internal Server Error"},
       7},
      {"seven exceptions",
       std::vector<ScriptedAnswer>(7, ScriptedAnswer::failure("Https start connect error: x")),
       {"validation", "api.key.unexpected.error",
        kUnexpected + " Request failed, retry count exhausted Https start connect error: x"},
       7},
  };
  // Each case gets its own helper, so answers a case leaves unused cannot feed the next case. The
  // source is cleared before the helper goes out of scope.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpHelper helper;
    APIRequestFactory::setHttpHelperSource([&helper] { return &helper; });
    helper.script(c.answers);
    const Failure f = failureOf([] { (void)APIKeyVerify::verify("key-x"); });
    EXPECT_EQ(f.kind, c.expected.kind);
    EXPECT_EQ(f.code, c.expected.code);
    EXPECT_EQ(f.message, c.expected.message);
    EXPECT_EQ(helper.requestCount(), c.attempts);
    // A failed validation is not cached.
    EXPECT_EQ(APIKeyVerify::getKeyStatus("key-x")._keyStatus, KeyStatus::NOT_EXIST);
    APIRequestFactory::setHttpHelperSource(nullptr);  // `helper` ends here
  }
}

// One 500 is retried, and the following 200's body is returned, after two requests.
TEST_F(KeyVerifyTest, A500ThenA200ReturnsTheAnswer) {
  _helper.script({ScriptedAnswer::status(500, " Internal Server Error"),
                  ScriptedAnswer::status(200, " OK", R"({"validAgentsList":[]})")});
  EXPECT_EQ(APIKeyVerify::verify("key-1"), R"({"validAgentsList":[]})");
  EXPECT_EQ(_helper.requestCount(), 2u);
}

// With an hour as the delay unit, only the cancel can end the retry wait. Waiting for the first
// request ensures the cancel arrives during that wait. join() makes the worker's write to f
// visible here.
TEST_F(KeyVerifyTest, ACancelEndsARetryWaitAtOnce) {
  // Hour-long waits: only the cancel can end this validation.
  APIRequest::setRetryDelayUnitForTesting(std::chrono::hours(1));
  _helper.script(std::vector<ScriptedAnswer>(7, ScriptedAnswer::status(500, " Internal")));
  auto cancellation = std::make_shared<RequestCancellation>();
  Failure f;
  std::thread worker(
      [&] { f = failureOf([&] { (void)APIKeyVerify::verify("key-1", cancellation); }); });
  _helper.waitForRequests(1);
  cancellation->cancel();
  worker.join();
  EXPECT_EQ(f.kind, "validation");
  EXPECT_EQ(f.code, "api.key.unexpected.error");
  EXPECT_EQ(f.message, kUnexpected + " Request cancelled");
  EXPECT_EQ(_helper.requestCount(), 1u);
}

// The refusal happens before any request, so the single scripted "{}" is still queued and is the
// answer to the loopback call below.
TEST_F(KeyVerifyTest, PlainHttpToAnotherHostIsRefusedWithoutARequest) {
  APIKeyVerify::setBaseUrl("http://svc.example.com/base");
  _helper.script({ScriptedAnswer::status(200, " OK", "{}")});
  const Failure f = failureOf([] { (void)APIKeyVerify::verify("key-1"); });
  EXPECT_EQ(f.code, "api.key.unexpected.error");
  EXPECT_EQ(f.message, kUnexpected +
                           " Plain http is refused for the non-loopback host 'svc.example.com'; "
                           "use https");
  EXPECT_EQ(_helper.requestCount(), 0u);
  // Loopback over plain http is allowed (test services).
  APIKeyVerify::setBaseUrl("http://127.0.0.1:8080/base");
  EXPECT_EQ(APIKeyVerify::verify("key-1"), "{}");
  EXPECT_EQ(_helper.requests().at(0).request.getUrl().getUrl(),
            "http://127.0.0.1:8080/base/apiKey/key-1/validate");
}

// Unreserved characters (letters, digits, '-', '.', '_', '~') pass through, and every other byte
// becomes an uppercase %XX, one per UTF-8 byte. '%' is encoded again as %25. A key that is exactly
// "." or ".." has its dots encoded, while dots inside a longer key stay.
TEST_F(KeyVerifyTest, TheKeyIsOnePercentEncodedPathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Abc-0.9_x~Z", "Abc-0.9_x~Z"},
      {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
      {"k%2F", "k%252F"},
      {"line\r\nHost: evil", "line%0D%0AHost%3A%20evil"},
      {"\xc3\xbc", "%C3%BC"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"", ""},
  };
  for (const auto& [key, encoded] : cases) {
    EXPECT_EQ(APIKeyVerify::percentEncodePathSegment(key), encoded) << key;
  }
  EXPECT_EQ(APIKeyVerify::generateURLForKeyValidation("a/b"), kBase + "/apiKey/a%2Fb/validate");
  _helper.script({ScriptedAnswer::status(200, " OK", "{}")});
  // The ".." in "../x?y" is not a whole segment, so it stays. getPath() shows the request path
  // remains under /base.
  EXPECT_EQ(APIKeyVerify::verify("../x?y"), "{}");
  EXPECT_EQ(_helper.requests().at(0).request.getUrl().getUrl(),
            kBase + "/apiKey/..%2Fx%3Fy/validate");
  EXPECT_EQ(_helper.requests().at(0).request.getUrl().getPath(),
            "/base/apiKey/..%2Fx%3Fy/validate");
}

// The key is masked as "********" in whatever form it appears: raw in a service answer,
// percent-encoded in a helper failure, or inside a status message. The error code must not contain
// it either.
TEST_F(KeyVerifyTest, TheKeyNeverAppearsInAnExceptionText) {
  const std::string key = "SECRET/KEY-4711";
  const std::string encoded = "SECRET%2FKEY-4711";
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"echoed by the service",
       {ScriptedAnswer::status(
           401, " Unauthorized",
           R"({"resultCode":"c SECRET/KEY-4711","result":"Unknown key SECRET/KEY-4711"})")},
       "Unknown key ********"},
      {"in the helper's failure",
       std::vector<ScriptedAnswer>(
           7, ScriptedAnswer::failure("GET https://svc.test/base/apiKey/" + encoded + " failed")),
       kUnexpected + " Request failed, retry count exhausted GET "
                     "https://svc.test/base/apiKey/******** failed"},
      {"in a status message",
       {ScriptedAnswer::status(404, " No " + key, "<p/>")},
       kParsing + "  No ********"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpHelper helper;
    APIRequestFactory::setHttpHelperSource([&helper] { return &helper; });
    helper.script(c.answers);
    const Failure f = failureOf([&] { (void)APIKeyVerify::verify(key); });
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.code.find("SECRET"), std::string::npos) << f.code;
    APIRequestFactory::setHttpHelperSource(nullptr);  // `helper` ends here
  }
  // The loop above cleared the source, so the fixture's helper is installed again before the
  // URL-parse case.
  APIRequestFactory::setHttpHelperSource([this] { return &_helper; });
  // A malformed base URL fails while the request is built, also without the key.
  APIKeyVerify::setBaseUrl("svc.test");
  const Failure f = failureOf([&] { (void)APIKeyVerify::verify(key); });
  EXPECT_EQ(f.kind, "other");
  // A base URL without a scheme fails while the URL is parsed. That error is not wrapped, so its
  // kind is "other", yet the key is still masked.
  EXPECT_EQ(f.message, "'://' not found in input: svc.test/apiKey/********/validate");
}

TEST_F(KeyVerifyTest, MissingKeyOrHelperFailsWithoutARequest) {
  // An empty key is rejected before any request is made.
  const Failure noKey = failureOf([] { (void)APIKeyVerify::verify(""); });
  EXPECT_EQ(noKey.kind, "validation");
  EXPECT_EQ(noKey.code, "api.key.not.specified");
  EXPECT_EQ(noKey.message, "An API key was not specified");
  EXPECT_EQ(_helper.requestCount(), 0u);

  // Without a helper source, the factory returns null and verify reports the helper as missing.
  APIRequestFactory::setHttpHelperSource(nullptr);
  EXPECT_EQ(APIRequestFactory::getHttpConnection(), nullptr);
  const Failure noHelper = failureOf([] { (void)APIKeyVerify::verify("key-1"); });
  EXPECT_EQ(noHelper.code, "api.key.unexpected.error");
  EXPECT_EQ(noHelper.message, kUnexpected + " HTTP Helper object not found");
}

// clone() must keep the dynamic type, the error code and the message, and what() returns the
// message.
TEST(ApiKeyValidationExceptionTest, CloneKeepsTheKindAndTexts) {
  InvalidApiKeyException invalid("code", "message");
  std::unique_ptr<ApiKeyValidationException> copy = invalid.clone();
  EXPECT_NE(dynamic_cast<InvalidApiKeyException*>(copy.get()), nullptr);
  EXPECT_EQ(copy->getErrorCode(), "code");
  EXPECT_EQ(copy->getErrorMsg(), "message");
  EXPECT_STREQ(copy->what(), "message");
  ApiKeyValidationException plain("c2", "m2");
  EXPECT_EQ(dynamic_cast<InvalidApiKeyException*>(plain.clone().get()), nullptr);
}

}  // namespace
