// Statistics publishing against a scripted HTTP helper: method, URL, body and headers, the
// retry rules, and the failures the caller sees.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeHttpHelper.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/APIRequestPublishStatsDetailed.hpp"
#include "service/TransferStatsGenerator.hpp"

using namespace Halvoric::Qrv;
using namespace Halvoric::Qrv::test;
using namespace std::chrono_literals;

namespace {

const std::string kUrl = "https://svc.test/stats";

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APIRequest::setRetryDelayUnitForTesting(0ms);
    APIRequestFactory::setHttpHelperSource([this] { return &_helper; });
  }
  void TearDown() override {
    APIRequestFactory::setHttpHelperSource(nullptr);
    APIRequest::setRetryDelayUnitForTesting(1000ms);
  }
  static std::shared_ptr<TransferStatsGenerator> document(const std::string& userAgent) {
    auto generator = std::make_shared<TransferStatsGenerator>();
    generator->addValue("userAgent", userAgent);
    generator->addValue("apiKey", "KEY-0042");
    generator->addValues({{"totalTime", Json::Value(Json::UInt64{1500})}});
    return generator;
  }
  static std::string failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(none)";
  }
  FakeHttpHelper _helper;
};

TEST_F(PublishTest, PostsTheDocumentWithItsHeaders) {
  _helper.script({ScriptedAnswer::status(200, " OK", "{}")});
  auto request = APIRequestFactory::getPublishStatsDetailedRequest();
  request->publishDetailedStats(kUrl, document("Transfer Library 1.0 (Linux x86_64 6.1.0)"));
  const auto sent = _helper.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].request.getUrl().getUrl(), kUrl);
  EXPECT_EQ(
      sent[0].request.getBody(),
      R"j({"apiKey":"KEY-0042","totalTime":1500,"userAgent":"Transfer Library 1.0 (Linux x86_64 6.1.0)"})j"
      "\n");
  EXPECT_EQ(sent[0].request.getHeaders(),
            (HttpHeaders{{"accept", "application/json"},
                         {"content-type", "application/json"},
                         {"user-agent", "transfer library 1.0 (linux x86_64 6.1.0)"}}));
}

TEST_F(PublishTest, UserAgentHeaderFollowsTheDocument) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<TransferStatsGenerator>()> make;
    std::string header;  // "" = no user-agent header
  };
  const std::vector<Case> cases = {
      {"excluded",
       [] {
         auto g = document("UA");
         g->excludeAttributes({"userAgent"});
         return g;
       },
       ""},
      {"absent", [] { return std::make_shared<TransferStatsGenerator>(); }, ""},
      {"empty", [] { return document(""); }, ""},
      {"line breaks become blanks", [] { return document("A\r\nX-Evil: 1"); }, "a  x-evil: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpHelper helper;
    helper.script({ScriptedAnswer::status(200)});
    APIRequestPublishStatsDetailed request(&helper);
    request.publishDetailedStats(kUrl, c.make());
    const HttpHeaders headers = helper.requests().at(0).request.getHeaders();
    const auto it = headers.find("user-agent");
    EXPECT_EQ(it == headers.end() ? std::string() : it->second, c.header);
    EXPECT_EQ(headers.size(), c.header.empty() ? 2u : 3u);
  }
}

TEST_F(PublishTest, FailuresAndRetries) {
  struct Case {
    std::string name;
    std::vector<ScriptedAnswer> answers;
    std::string failure;  // "(none)" = published
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"400 is not retried", {ScriptedAnswer::status(400, " Bad Request")}, " Bad Request", 1},
      {"500 then 200", {ScriptedAnswer::status(500), ScriptedAnswer::status(200)}, "(none)", 2},
      {"transport failure answer",
       {ScriptedAnswer::status(65535, "Connection failed: refused")},
       "Connection failed: refused",
       1},
      {"retries exhausted",
       std::vector<ScriptedAnswer>(7, ScriptedAnswer::failure("reset for KEY-0042")),
       "Request failed, retry count exhausted reset for ********", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpHelper helper;
    helper.script(c.answers);
    APIRequestPublishStatsDetailed request(&helper);
    EXPECT_EQ(failureOf([&] { request.publishDetailedStats(kUrl, document("UA")); }), c.failure);
    EXPECT_EQ(helper.requestCount(), c.attempts);
  }
  // The plain form posts any body the same way.
  _helper.script({ScriptedAnswer::status(200)});
  APIRequestFactory::getPublishStatsRequest()->publishStats(kUrl, "{}\n");
  EXPECT_EQ(_helper.requests().at(0).request.getBody(), "{}\n");
  EXPECT_EQ(_helper.requests().at(0).request.getHeaders().count("user-agent"), 0u);
}

TEST_F(PublishTest, RefusedUrlsAndMissingDocument) {
  APIRequestPublishStatsDetailed request(&_helper);
  EXPECT_EQ(
      failureOf([&] { request.publishDetailedStats("http://svc.example/stats", document("UA")); }),
      "Plain http is refused for the non-loopback host 'svc.example'; use https");
  EXPECT_EQ(_helper.requestCount(), 0u);
  EXPECT_THROW(request.publishDetailedStats(kUrl, nullptr), std::invalid_argument);
}

TEST_F(PublishTest, ACancelEndsTheRetryWait) {
  APIRequest::setRetryDelayUnitForTesting(std::chrono::hours(1));
  _helper.script(std::vector<ScriptedAnswer>(7, ScriptedAnswer::status(500)));
  auto cancellation = std::make_shared<RequestCancellation>();
  std::string failure;
  std::thread worker([&] {
    failure = failureOf([&] {
      APIRequestFactory::getPublishStatsDetailedRequest()->publishDetailedStats(
          kUrl, document("UA"), cancellation);
    });
  });
  _helper.waitForRequests(1);
  cancellation->cancel();
  worker.join();
  EXPECT_EQ(failure, "Request cancelled");
  EXPECT_EQ(_helper.requestCount(), 1u);
}

}  // namespace
