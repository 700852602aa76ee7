// Property key classes, newline conversion, ITC parameter generation and protection, display
// masking and the enumerated-value parsers.
#include "messages/PropertyFlags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "messages/property_keys.hpp"

namespace {

// Builds a full property key by putting PROP_KEY_PREFIX in front of the short name.
std::string key(const std::string& name) {
  return PROP_KEY_PREFIX + name;
}

// Each key is classed three ways: copied into ITC parameters, loggable, and multi-line. Names
// match after the prefix whatever their case, but only as full names: "files.extra" and
// "password2" do not match. Without the prefix, "password" is a different key. Secret keys are ITC
// but not loggable. file_crypt_config is neither ITC nor loggable. servers is loggable but not
// ITC, even with an upper-case prefix.
TEST(PropertyFlags, KeyClasses) {
  struct Case {
    std::string key;
    bool itc;
    bool loggable;
    bool multiLine;
  };
  const std::vector<Case> cases = {
      {key("mode"), true, true, false},
      {key("password"), true, false, false},
      {key("PASSWORD"), true, false, false},  // case-insensitive
      {key("api_key"), true, false, false},
      {key("service_data"), true, false, false},
      {key("storage.config"), true, false, false},
      {key("Storage.Config"), true, false, false},
      {key("file_crypt_config"), false, false, false},
      {key("servers"), false, true, false},
      {"COM.HALVORIC.INTERACTIVETRANSFER.ENGINE.SERVERS", false, true, false},
      {key("ca_certificate"), true, true, true},
      {key("url_list"), true, true, true},
      {key("Files"), true, true, true},
      {key("files.extra"), true, true, false},  // full names only
      {key("password2"), true, true, false},
      {"password", true, true, false},  // without the prefix it is another key
      {"os.name", true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isITCparam(c.key.c_str()) != 0, c.itc) << c.key;
    EXPECT_EQ(isLoggable(c.key.c_str()) != 0, c.loggable) << c.key;
    EXPECT_EQ(isNewlineVariable(c.key.c_str()) != 0, c.multiLine) << c.key;
  }
  // A null key returns 0 from all three classifiers.
  EXPECT_EQ(isITCparam(nullptr), 0);
  EXPECT_EQ(isLoggable(nullptr), 0);
  EXPECT_EQ(isNewlineVariable(nullptr), 0);
}

TEST(PropertyFlags, ConvertNewlineTable) {
  struct Case {
    std::string in;
    int breaks;
    std::string out;
  };
  // Break counting: a CR or LF that is directly followed by an LF counts as one break, while a CR
  // after anything stays its own break. For example, "a\n\n\nb" is LF LF (one) plus LF (one),
  // giving 2. Each break becomes the three-character separator.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"one line", 0, "one line"},
      {"a\nb", 1, "a\\\\nb"},
      {"a\rb", 1, "a\\\\nb"},
      {"a\r\nb", 1, "a\\\\nb"},       // CR LF is one break
      {"a\n\nb", 1, "a\\\\nb"},       // so is LF LF
      {"a\r\rb", 2, "a\\\\n\\\\nb"},  // CR CR is two
      {"a\n\n\nb", 2, "a\\\\n\\\\nb"},
      {"a\r\n\nb", 2, "a\\\\n\\\\nb"},
      {"a\n\rb", 2, "a\\\\n\\\\nb"},
      {"\r\n", 1, "\\\\n"},
      {"l1\r\nl2\r\nl3\r\n", 3, "l1\\\\nl2\\\\nl3\\\\n"},
      {"back\\slash", 0, "back\\slash"},
  };
  for (const auto& c : cases) {
    // The pointer starts at a non-null value so the test can see that the function writes nullptr
    // when there is no break.
    char* out = reinterpret_cast<char*>(1);
    const int breaks = convertNewline(c.in.c_str(), &out, CONVERT_NEWLINE_MAX);
    EXPECT_EQ(breaks, c.breaks) << c.in;
    if (c.breaks == 0) {
      // With no break nothing is allocated, and the caller gets nullptr instead of a copy of the
      // input.
      EXPECT_EQ(out, nullptr) << c.in;
    } else {
      ASSERT_NE(out, nullptr) << c.in;
      EXPECT_EQ(std::string(out), c.out) << c.in;
    }
    // The buffer is malloc-owned by the caller. free(nullptr) covers the cases with no break.
    std::free(out);

    std::string bytes;
    // The std::string form returns the same count but fills the output even when there are no
    // breaks.
    EXPECT_EQ(convertNewlineBytes(c.in, bytes), c.breaks) << c.in;
    EXPECT_EQ(bytes, c.out) << c.in;
  }
}

TEST(PropertyFlags, ConvertNewlineRefusals) {
  char* out = reinterpret_cast<char*>(1);
  // The maximum applies to the input length. "abc\ndef" is 7 bytes against a limit of 6 and is
  // refused. "abc\nde" is 6 bytes and is accepted, even though its 8-byte output is longer than 6.
  EXPECT_EQ(convertNewline("abc\ndef", &out, 6), -1);  // longer than the maximum
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(convertNewline("abc\nde", &out, 6), 1);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "abc\\\\nde");
  std::free(out);
  // A null input or a null output pointer returns -1. In the first case the output is also reset
  // to nullptr.
  EXPECT_EQ(convertNewline(nullptr, &out, 10), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(convertNewline("a\nb", nullptr, 10), -1);

  std::string bytes = "stale";
  // The 3-byte input is over the limit of 2, and the refusal clears the stale text.
  EXPECT_EQ(convertNewlineBytes("a\nb", bytes, 2), -1);
  EXPECT_TRUE(bytes.empty());
  // Bytes after a NUL are converted too.
  EXPECT_EQ(convertNewlineBytes(std::string("a\0\nb", 4), bytes), 1);
  EXPECT_EQ(bytes, std::string("a\0\\\\nb", 6));
}

class ItcParametersTest : public ::testing::Test {
 protected:
  // config_ is created by var_init in its member initializer, so its null check can run here. The
  // table holds ITC and non-ITC keys, plus two keys that are not written with the prefix as key()
  // builds it.
  void SetUp() override {
    ASSERT_NE(config_, nullptr);
    const std::map<std::string, std::string> values = {
        {key("mode"), "SEND"},
        {key("user"), "u"},
        {key("password"), "secret-password"},
        {key("servers"), "[{\"target\":\"h\"}]"},
        {key("file_crypt_config"), "{\"key\":\"k\"}"},
        {key("url_list"), "mxwan://a:1\r\nmxtcp://b:2\r\n"},
        {key("files"), "/data/one\n/data/two"},
        {key("ca_certificate"), "-----BEGIN\nX\n-----END"},
        {key("logging"), "fine"},
        {"COM.HALVORIC.INTERACTIVETRANSFER.ENGINE.user", "wrong case prefix"},
        {"unrelated.key", "not a property"},
    };
    for (const auto& [k, v] : values) {
      // var_set returns 1 when the value is stored.
      ASSERT_EQ(var_set(config_.get(), k.c_str(), v.c_str()), 1) << k;
    }
    // The generated table is new, and itc_ owns it.
    itc_.reset(generate_itc_parameters(config_.get()));
    ASSERT_NE(itc_, nullptr);
  }

  std::string itcValue(const std::string& k) {
    const char* value = var_get(itc_.get(), k.c_str());
    return value == nullptr ? "<none>" : value;
  }

  VarTablePtr config_{var_init()};
  VarTablePtr itc_;
};

TEST_F(ItcParametersTest, CopiesServerVisibleKeysWithConvertedNewlines) {
  // servers and file_crypt_config are not ITC keys, so they are absent. Multi-line values have
  // their breaks converted. Neither the upper-case-prefix key nor the unprefixed key is copied.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {key("mode"), "SEND"},
      {key("user"), "u"},
      {key("password"), "secret-password"},
      {key("servers"), "<none>"},
      {key("file_crypt_config"), "<none>"},
      {key("url_list"), "mxwan://a:1\\\\nmxtcp://b:2\\\\n"},
      {key("files"), "/data/one\\\\n/data/two"},
      {key("ca_certificate"), "-----BEGIN\\\\nX\\\\n-----END"},
      {key("logging"), "fine"},
      {"COM.HALVORIC.INTERACTIVETRANSFER.ENGINE.user", "<none>"},
      {"unrelated.key", "<none>"},
  };
  for (const auto& [k, v] : expected) {
    EXPECT_EQ(itcValue(k), v) << k;
  }
  // The callback returns 0 for each entry. The count of 7 is mode, user, password, url_list,
  // files, ca_certificate and logging.
  int count = var_enum(
      itc_.get(), [](void*, const char*, uint32_t) { return 0; }, nullptr);
  EXPECT_EQ(count, 7);
  // The configuration table itself is unchanged.
  EXPECT_STREQ(var_get(config_.get(), key("files").c_str()), "/data/one\n/data/two");
}

TEST_F(ItcParametersTest, ConfigurationKeysCannotBeReplacedByTheServer) {
  // What a server reply could try: replace the upload list or switch off checks.
  EXPECT_EQ(var_set(itc_.get(), key("files").c_str(), "/etc/shadow"), 0);
  EXPECT_EQ(var_set(itc_.get(), key("logging").c_str(), "finest"), 0);
  EXPECT_EQ(var_set(itc_.get(), key("mode").c_str(), ""), 0);
  EXPECT_EQ(var_unset(itc_.get(), key("user").c_str()), 0);
  EXPECT_EQ(var_append(itc_.get(), key("files").c_str(), "\\\\n/etc/passwd", 0), 0);
  EXPECT_EQ(itcValue(key("files")), "/data/one\\\\n/data/two");
  EXPECT_EQ(itcValue(key("logging")), "fine");
  EXPECT_EQ(itcValue(key("mode")), "SEND");
  EXPECT_EQ(itcValue(key("user")), "u");

  // New keys (server tuning, connection keys) can be added and replaced.
  EXPECT_EQ(var_set(itc_.get(), key("manifest.batchsize").c_str(), "50"), 1);
  EXPECT_EQ(var_set(itc_.get(), key("manifest.batchsize").c_str(), "60"), 1);
  EXPECT_EQ(itcValue(key("manifest.batchsize")), "60");
  const std::string port = std::string(PROP_CONNECTION_PREFIX) + ".port";
  EXPECT_EQ(var_set(itc_.get(), port.c_str(), "49221"), 1);
  EXPECT_EQ(var_set(itc_.get(), port.c_str(), "49222"), 1);
  EXPECT_EQ(itcValue(port), "49222");
  // Only keys the configuration held are protected (the library always stores
  // certificatevalidate, so in a real transfer this key is protected too).
  EXPECT_EQ(var_set(itc_.get(), key("certificatevalidate").c_str(), "no"), 1);
}

TEST_F(ItcParametersTest, NoEnvironmentFallbackInTheItcTable) {
  // The last argument of setenv, 1, overwrites any existing value.
  ASSERT_EQ(setenv("FERRYBOX_ITC_SECRET", "leak", 1), 0);
  char out[64];
  // In the ITC table the %NAME% reference stays as literal text, while the configuration table
  // resolves it from the environment.
  ASSERT_GE(var_subst(itc_.get(), "%FERRYBOX_ITC_SECRET%", out, sizeof out), 0);
  EXPECT_STREQ(out, "%FERRYBOX_ITC_SECRET%");
  ASSERT_GE(var_subst(config_.get(), "%FERRYBOX_ITC_SECRET%", out, sizeof out), 0);
  EXPECT_STREQ(out, "leak");
  unsetenv("FERRYBOX_ITC_SECRET");
}

TEST(ItcParameters, NoConfigurationTable) {
  // Without a configuration table, no ITC table is produced.
  EXPECT_EQ(generate_itc_parameters(nullptr), nullptr);
}

TEST(PropertyDisplay, SecretsAreMasked) {
  VarTablePtr table(var_init());
  ASSERT_NE(table, nullptr);
  // API_KEY is upper-case, so this also checks that masking ignores case.
  const std::map<std::string, std::string> secrets = {
      {key("password"), "pw-value"},          {key("API_KEY"), "api-value"},
      {key("service_data"), "sd-value"},      {key("storage.config"), "sc-value"},
      {key("file_crypt_config"), "fc-value"},
  };
  for (const auto& [k, v] : secrets) {
    ASSERT_EQ(var_set(table.get(), k.c_str(), v.c_str()), 1);
    EXPECT_STREQ(displayValue(k.c_str(), v.c_str()), PROPERTY_MASKED_VALUE) << k;
  }
  ASSERT_EQ(var_set(table.get(), key("user").c_str(), "visible-user"), 1);
  EXPECT_STREQ(displayValue(key("user").c_str(), "visible-user"), "visible-user");
  // A null value is returned as null, not masked.
  EXPECT_EQ(displayValue(key("user").c_str(), nullptr), nullptr);

  std::vector<std::string> lines;
  // Each visited entry is handed over as one "key=value" line, with secret values replaced. The 6
  // entries are the five secrets plus user.
  const int visited = var_enum_display(
      table.get(),
      [](void* context, const char* line, uint32_t) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
        return 0;
      },
      &lines);
  EXPECT_EQ(visited, 6);
  int masked = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("-value"), std::string::npos) << line;
    if (line.ends_with(std::string("=") + PROPERTY_MASKED_VALUE)) {
      ++masked;
    }
  }
  EXPECT_EQ(masked, 5);
  EXPECT_NE(std::find(lines.begin(), lines.end(), key("user") + "=visible-user"), lines.end());
  // A null table returns -1.
  EXPECT_EQ(var_enum_display(
                nullptr, [](void*, const char*, uint32_t) { return 0; }, nullptr),
            -1);
}

TEST(PropertyValues, EnumeratedValueParsers) {
  struct Case {
    int (*parse)(const char*);
    const char* value;
    int expected;
  };
  // Matching ignores case but needs the whole word, so "sen" and "sending" fail. mode and encrypt
  // return -1 for unknown text. encrypt treats null like "Strong" (0) but the empty text as -1.
  // Dir handling and collision handling return 0 for unknown or null text.
  const std::vector<Case> cases = {
      {prop_parse_mode, "send", 0},
      {prop_parse_mode, "Send", 0},
      {prop_parse_mode, "RECEIVE", 1},
      {prop_parse_mode, "sen", -1},
      {prop_parse_mode, "sending", -1},
      {prop_parse_mode, nullptr, -1},
      {prop_parse_encrypt, "Strong", 0},
      {prop_parse_encrypt, "NONE", 1},
      {prop_parse_encrypt, "unsigned", 2},
      {prop_parse_encrypt, "stro", -1},
      {prop_parse_encrypt, "strongest", -1},
      {prop_parse_encrypt, "", -1},
      {prop_parse_encrypt, nullptr, 0},
      {prop_parse_dir_handling, "FULL", 1},
      {prop_parse_dir_handling, "flat", 2},
      {prop_parse_dir_handling, "other", 0},
      {prop_parse_dir_handling, nullptr, 0},
      {prop_parse_collision_handling, "Version", 1},
      {prop_parse_collision_handling, "overwrite", 0},
      {prop_parse_collision_handling, "v", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.value), c.expected) << (c.value == nullptr ? "(null)" : c.value);
  }
}

}  // namespace
