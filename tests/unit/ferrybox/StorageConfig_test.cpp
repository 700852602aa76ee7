/*
 * Checks how StorageConfig turns a JSON object into seven text fields and writes them back.
 * parseConfig and the text constructor accept only a single JSON object and replace every field
 * when they do. Text that is not an object leaves the fields as they were. A member that is
 * neither text nor boolean throws. getJson writes the non-empty fields as compact JSON in name
 * order, or nothing when all are empty. The setters change single fields afterwards.
 */
#include "StorageConfig.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Halvoric::Qrv::StorageConfig;

// Every field set to a distinct value, so that any change shows.
StorageConfig filled() {
  StorageConfig config;
  config.setSignature("sig0");
  config.setConfigId("cfg0");
  config.setAccessKey("ak0");
  config.setSecretKey("sk0");
  config.setBucket("bucket0");
  config.setAccountName("acct0");
  config.setContainer("cont0");
  return config;
}

TEST(StorageConfig, WritesTheParsedMembersAsCompactJson) {
  struct Case {
    const char* what;
    std::string json;
    std::string expected;
  };
  // The rows show unknown members dropped and booleans stored as "true" or "false". Null and empty
  // members are left out, comments are accepted and escapes survive. The output ends in a newline
  // unless it is empty.
  const Case cases[] = {
      {"config id only", R"({"configId":"x"})", "{\"configId\":\"x\"}\n"},
      {"all seven, written in byte order of their names",
       R"({"signature":"t","container":"c","secret-key":"s","configId":"i","bucket":"b",
           "account-name":"n","access-key":"a"})",
       R"({"access-key":"a","account-name":"n","bucket":"b","configId":"i","container":"c",)"
       R"("secret-key":"s","signature":"t"})"
       "\n"},
      {"unknown members are dropped, whatever their type",
       R"({"configId":"x","region":"eu","extra":{"n":1},"list":[1],"num":3})",
       "{\"configId\":\"x\"}\n"},
      {"booleans become text", R"({"bucket":true,"container":false})",
       "{\"bucket\":\"true\",\"container\":\"false\"}\n"},
      {"null and empty members are left out", R"({"configId":null,"bucket":"","container":"c"})",
       "{\"container\":\"c\"}\n"},
      {"comments are allowed", "/* target */ {\"configId\": \"x\" // the id\n}  // end\n",
       "{\"configId\":\"x\"}\n"},
      {"escapes survive the round trip", R"({"secret-key":"a\"b\\c\u00e9\n"})",
       "{\"secret-key\":\"a\\\"b\\\\c\\u00e9\\n\"}\n"},
      {"an empty object", "{}", ""},
  };
  // Each row is checked four ways: isJsonObject, parseConfig over a filled config, the written
  // JSON, and equality with a config built from the same text. The last check shows that parsing
  // leaves nothing of the earlier fields.
  for (const auto& c : cases) {
    EXPECT_TRUE(StorageConfig::isJsonObject(c.json)) << c.what;
    StorageConfig config = filled();
    EXPECT_TRUE(config.parseConfig(c.json)) << c.what;
    EXPECT_EQ(config.getJson(), c.expected) << c.what << ": " << c.json;
    EXPECT_EQ(StorageConfig(c.json), config) << c.what;
  }
}

TEST(StorageConfig, GettersReturnTheParsedMembers) {
  const StorageConfig config(
      R"({"signature":"t","configId":"i","access-key":"a","secret-key":"s","bucket":"b",
          "account-name":"n","container":"c"})");
  EXPECT_EQ(config.getSignature(), "t");
  EXPECT_EQ(config.getConfigId(), "i");
  EXPECT_EQ(config.getAccessKey(), "a");
  EXPECT_EQ(config.getSecretKey(), "s");
  EXPECT_EQ(config.getBucket(), "b");
  EXPECT_EQ(config.getAccountName(), "n");
  EXPECT_EQ(config.getContainer(), "c");
}

TEST(StorageConfig, EmptyConfigurationHasNoJson) {
  EXPECT_EQ(StorageConfig().getJson(), "");
  EXPECT_EQ(StorageConfig("").getJson(), "");
  StorageConfig cleared = filled();
  // Each setter clears its field in turn. Before each one the JSON must still be non-empty, so any
  // single remaining field is enough to produce output.
  for (auto setter :
       {&StorageConfig::setSignature, &StorageConfig::setConfigId, &StorageConfig::setAccessKey,
        &StorageConfig::setSecretKey, &StorageConfig::setBucket, &StorageConfig::setAccountName,
        &StorageConfig::setContainer}) {
    EXPECT_NE(cleared.getJson(), "");
    (cleared.*setter)("");
  }
  EXPECT_EQ(cleared.getJson(), "");
}

// Text that is not a JSON object is ignored: nothing changes, and both parseConfig and
// isJsonObject say so.
TEST(StorageConfig, IgnoresTextThatIsNotAJsonObject) {
  // Covers blank text, cut-off and trailing input, two objects in a row, and JSON values of other
  // types.
  const char* const texts[] = {
      "",
      "   \n",
      "configId=x",
      R"({"configId":)",
      R"({"configId":"x",)",
      R"({"configId":"x"} trailing)",
      R"({"configId":"x"}{})",
      R"(["configId","x"])",
      R"("configId")",
      "42",
      "null",
      "true",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(StorageConfig::isJsonObject(text)) << text;
    StorageConfig config = filled();
    EXPECT_FALSE(config.parseConfig(text)) << text;
    // A refused text keeps the earlier fields, while a config built from it equals an empty one.
    EXPECT_EQ(config, filled()) << text;
    EXPECT_EQ(StorageConfig(text), StorageConfig()) << text;
  }
}

TEST(StorageConfig, ParsingAnObjectReplacesEveryField) {
  StorageConfig config = filled();
  // The unknown member is dropped and every other field is cleared, not merged with the old
  // values.
  EXPECT_TRUE(config.parseConfig(R"({"bucket":"b2","unknown":"u"})"));
  StorageConfig expected;
  expected.setBucket("b2");
  EXPECT_EQ(config, expected);
  EXPECT_TRUE(config.parseConfig("{}"));
  EXPECT_EQ(config, StorageConfig());
}

TEST(StorageConfig, RefusesMembersThatAreNotText) {
  // Numbers of any size, arrays and objects are refused. The last row shows that a valid member
  // before the bad one does not save the text.
  const char* const texts[] = {
      R"({"configId":5})",
      R"({"bucket":-1})",
      R"({"access-key":0.5})",
      R"({"container":["c"]})",
      R"({"secret-key":{"value":"s"}})",
      R"({"configId":"x","signature":18446744073709551615})",
  };
  for (const char* text : texts) {
    StorageConfig config = filled();
    try {
      config.parseConfig(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::runtime_error& e) {
      // The message is matched exactly; TransferConfig prints the same text as its configuration
      // error.
      EXPECT_STREQ(e.what(), "Type is not convertible to string") << text;
    }
    EXPECT_EQ(config, filled()) << "a refused text changed the fields: " << text;
    EXPECT_THROW(StorageConfig{text}, std::runtime_error) << text;
  }
}

// Options given one by one override what the text said; an option left empty keeps it.
TEST(StorageConfig, SettersOverrideParsedMembers) {
  // getJson then shows bucket replaced, signature added and access-key gone, since its setter was
  // given empty text.
  StorageConfig config(R"({"configId":"x","bucket":"b","access-key":"a"})");
  config.setBucket("other");
  config.setSignature("token");
  config.setAccessKey("");
  EXPECT_EQ(config.getJson(), R"({"bucket":"other","configId":"x","signature":"token"})"
                              "\n");
}

}  // namespace
