// Reading the key validation answer: statistics URL, permitted hosts, excluded identity fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ApiKeyResponseParser.hpp"
#include "service/ApiKeyValidationException.hpp"

using namespace Halvoric::Qrv;

namespace {

using Strings = std::vector<std::string>;

// Each row builds a parser from one answer and checks all three getters, so a row pins down the
// whole reading of that shape. Host names come back lower-cased ("Srv1.Example" becomes
// "srv1.example", "HOST2" becomes "host2"). The fields text splits on every comma, with nothing
// trimmed or dropped.
TEST(ApiKeyResponseParserTest, ReadsTheThreeResults) {
  struct Case {
    std::string name;
    std::string answer;
    std::string statsUrl;
    Strings hosts;
    Strings excludes;
  };
  // The exclusions may be an object or a string that is parsed again as JSON; either way the
  // fields sit at excludeIdentityData.excludeIdentityData.fields. Any other shape of exclusions,
  // and a stats URL that is not text, reads as empty without an error. Non-text scalars in the
  // host list become text, and null gives "".
  const std::vector<Case> cases = {
      {"everything",
       R"({"transferStatsUrl":"https://s/stats","validAgentsList":["Srv1.Example","HOST2"],)"
       R"("excludeIdentityData":{"excludeIdentityData":{"fields":"hostIP,macAddress"}}})",
       "https://s/stats",
       {"srv1.example", "host2"},
       {"hostIP", "macAddress"}},
      {"excludes as a string holding JSON, doubled comma kept",
       R"({"excludeIdentityData":"{\"excludeIdentityData\":{\"fields\":\"hostIP,,macAddress\"}}"})",
       "",
       {},
       {"hostIP", "", "macAddress"}},
      {"no trimming",
       R"({"excludeIdentityData":{"excludeIdentityData":{"fields":"a, b"}}})",
       "",
       {},
       {"a", " b"}},
      {"empty fields give one empty piece",
       R"({"excludeIdentityData":{"excludeIdentityData":{"fields":""}}})",
       "",
       {},
       {""}},
      {"absent list and excludes", R"({"transferStatsUrl":"u"})", "u", {}, {}},
      {"null list and excludes",
       R"({"validAgentsList":null,"excludeIdentityData":null})",
       "",
       {},
       {}},
      {"empty string excludes", R"({"excludeIdentityData":""})", "", {}, {}},
      {"excludes string not JSON", R"({"excludeIdentityData":"hostIP"})", "", {}, {}},
      {"excludes without the inner object",
       R"({"excludeIdentityData":{"fields":"hostIP"}})",
       "",
       {},
       {}},
      {"inner not an object", R"({"excludeIdentityData":{"excludeIdentityData":[1]}})", "", {}, {}},
      {"fields not text",
       R"({"excludeIdentityData":{"excludeIdentityData":{"fields":["a"]}}})",
       "",
       {},
       {}},
      {"stats URL not text", R"({"transferStatsUrl":{"a":1}})", "", {}, {}},
      {"scalar hosts as text", R"({"validAgentsList":["A",7,null]})", "", {"a", "7", ""}, {}},
      {"not JSON", "<html/>", "", {}, {}},
      {"not an object", R"(["a"])", "", {}, {}},
  };
  // All rows share the same checks, so the trace names the row in any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor parses at once; none of these rows may throw, and a throw fails the whole
    // test.
    ApiKeyResponseParser parser(c.answer);
    EXPECT_EQ(parser.getStatsURL(), c.statsUrl);
    EXPECT_EQ(parser.getRestrictedHosts(), c.hosts);
    EXPECT_EQ(parser.getIdentityDataExcludes(), c.excludes);
  }
}

// Scalars such as 7 and null are read as text, as the table shows; a list that is a string or an
// object, or that holds an array or an object, is refused instead.
TEST(ApiKeyResponseParserTest, AHostListThatCannotBeReadFailsClosed) {
  // Read as "no restriction" these would permit every server; they are refused instead.
  for (const std::string answer :
       {R"({"validAgentsList":"srv1.example"})", R"({"validAgentsList":{"a":"srv1.example"}})",
        R"({"validAgentsList":["ok",["nested"]]})", R"({"validAgentsList":[{"host":"x"}]})"}) {
    SCOPED_TRACE(answer);
    // FAIL returns from the test, so the first answer that is accepted ends the loop there.
    try {
      ApiKeyResponseParser parser(answer);
      FAIL() << "no exception";
    } catch (const ApiKeyValidationException& e) {
      // Both the error code and the message are checked as exact texts.
      EXPECT_EQ(e.getErrorCode(), "api.key.invalid.json.response");
      EXPECT_EQ(e.getErrorMsg(), "Invalid response received for ApiKey validation");
    }
  }
}

// A second parse replaces the earlier results instead of merging with them: "{}" holds neither
// field, so the URL and the host list go back to empty.
TEST(ApiKeyResponseParserTest, ParseReplacesEarlierResults) {
  ApiKeyResponseParser parser(R"({"transferStatsUrl":"u","validAgentsList":["a"]})");
  parser.parse("{}");
  EXPECT_EQ(parser.getStatsURL(), "");
  EXPECT_TRUE(parser.getRestrictedHosts().empty());
}

// parseJsonText is static and reports failure by returning false. Whitespace around one value is
// accepted. A second value, a repeated key, a comment, a trailing comma, empty text and 5000
// nested opening brackets are each refused.
TEST(ApiKeyResponseParserTest, JsonReadingIsStrict) {
  Json::Value v;
  EXPECT_TRUE(ApiKeyResponseParser::parseJsonText(" {\"a\":1} \n", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText("{\"a\":1} {}", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText("{\"a\":1,\"a\":2}", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText("// c\n{}", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText("{\"a\":1,}", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText("", v));
  EXPECT_FALSE(ApiKeyResponseParser::parseJsonText(std::string(5000, '['), v));
}

}  // namespace
