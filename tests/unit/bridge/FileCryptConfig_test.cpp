// The user's encryption configuration and the attribute list made from the variable table.
#include "bridge/FileCryptConfig.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bridge/cte_io_builder.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"

namespace {

using Halvoric::Qrv::FileCryptConfig;

// Both values are hex text: 64 digits for the key and 32 for the IV. The key mixes upper and lower
// case, so exact equality below shows the loader keeps the text and does not normalise case.
const std::string KEY = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f";
const std::string IV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(FileCryptConfig, KeepsBothStringsAsGiven) {
  FileCryptConfig config;
  // The members come in reverse order and with an extra numeric member, which shows the loader
  // picks out "key" and "iv" by name and tolerates other members.
  config.loadConfig(R"({"iv":")" + IV + R"(","key":")" + KEY + R"(","other":1})");
  EXPECT_EQ(config.getKey(), KEY);
  EXPECT_EQ(config.getIv(), IV);
}

TEST(FileCryptConfig, RefusesAnythingButAnObjectWithTwoStrings) {
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"key":1234,"iv":"00"})",
      R"({"key":"00","iv":5})",
      R"({"key":"00"})",
      R"({"iv":"00"})",
      R"({"key":null,"iv":"00"})",
      R"({"key":"00","iv":"00"} trailing)",
  };
  for (const auto& text : bad) {
    FileCryptConfig config;
    // A valid configuration is loaded first so that the check after the refusal can tell whether a
    // failed load changed the stored values.
    config.loadConfig(R"({"key":"aa","iv":"bb"})");
    try {
      config.loadConfig(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      // Every refused input, whether bad syntax, wrong type, a missing member or trailing text,
      // gives the same message.
      EXPECT_STREQ(e.what(), "file encryption config format is wrong") << text;
    }
    EXPECT_EQ(config.getKey(), "aa") << "a refused text replaced the configuration";
  }
}

struct TableFixture : ::testing::Test {
  // Each test gets a fresh variable table, which the destructor frees.
  vartable* vt = var_init();
  ~TableFixture() override { var_term(vt); }
};

TEST_F(TableFixture, AttributeListFollowsTheConfigurationVariable) {
  ASSERT_NE(vt, nullptr);
  // With no configuration variable set, no attribute is produced.
  EXPECT_TRUE(halvoric::cte_io_builder::buildFilterAttributeList(vt).empty());

  ASSERT_EQ(var_set(vt, PROP_KEY_FILE_CRYPT_CONFIG,
                    (R"({"key":")" + KEY + R"(","iv":")" + IV + R"("})").c_str()),
            1);
  const auto list = halvoric::cte_io_builder::buildFilterAttributeList(vt);
  ASSERT_EQ(list.get_filter_attribute_list().size(), 1u);
  const auto& attribute = list.get_filter_attribute_list().front();
  // The cipher name is fixed by the builder, while the key and IV pass through unchanged from the
  // variable.
  EXPECT_EQ(attribute.get_name(), "aes-256-ctr");
  EXPECT_EQ(attribute.get_key(), KEY);
  EXPECT_EQ(attribute.get_iv(), IV);

  auto adapter =
      halvoric::cte_io_builder::buildCteIoInterface(vt, halvoric::crypto::DIRECTION_UPLOAD);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->get_bridge()->get_filter_count(), 1u);
  // The C interface's client_context must point at the bridge that the adapter holds.
  EXPECT_EQ(adapter->get_interface()->client_context, adapter->get_bridge().get());

  ASSERT_EQ(var_set(vt, PROP_KEY_FILE_CRYPT_CONFIG, R"({"key":7,"iv":"00"})"), 1);
  // A malformed configuration makes the build throw rather than yield an adapter with no filter.
  EXPECT_THROW(
      (void)halvoric::cte_io_builder::buildCteIoInterface(vt, halvoric::crypto::DIRECTION_UPLOAD),
      std::runtime_error);
}

}  // namespace
