// Variable table: setting, reading, removing, shared and stable storage, protection,
// substitution, enumeration and purging.
#include "messages/varsub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

class VarTableTest : public ::testing::Test {
 protected:
  VarTablePtr table_{var_init()};
  vartable* vt() { return table_.get(); }

  std::string get(const char* name) {
    const char* value = var_get(vt(), name);
    return value == nullptr ? std::string("<none>") : std::string(value);
  }

  // Substitutes with an output buffer of outSize bytes; "<-1>" for a failure.
  std::string subst(const std::string& input, int outSize = 256, uint32_t filter = 0) {
    std::vector<char> out(static_cast<size_t>(outSize), 'X');
    const int n = var_subst_ex(vt(), input.c_str(), out.data(), outSize, filter);
    if (n < 0) {
      return "<-1>";
    }
    EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(n));
    return std::string(out.data(), static_cast<size_t>(n));
  }
};

TEST_F(VarTableTest, SetGetOverwriteAndRemove) {
  ASSERT_NE(vt(), nullptr);
  EXPECT_EQ(get("a"), "<none>");
  EXPECT_EQ(var_set(vt(), "a", "one"), 1);
  EXPECT_EQ(get("a"), "one");
  EXPECT_EQ(var_set(vt(), "a", "two"), 1);
  EXPECT_EQ(get("a"), "two");
  EXPECT_EQ(get("A"), "<none>");  // names are case-sensitive

  // var_set with an empty value removes; a second removal finds nothing.
  EXPECT_EQ(var_set(vt(), "a", ""), 1);
  EXPECT_EQ(get("a"), "<none>");
  EXPECT_EQ(var_unset(vt(), "a"), 0);
  EXPECT_EQ(var_set(vt(), "a", nullptr), 0);

  // var_set_ex stores an empty value as a defined, empty variable; a missing value removes.
  EXPECT_EQ(var_set_ex(vt(), "e", "", 0), 1);
  EXPECT_EQ(get("e"), "");
  EXPECT_EQ(var_set_ex(vt(), "e", nullptr, 0), 1);
  EXPECT_EQ(get("e"), "<none>");

  // Empty and missing names are refused everywhere.
  EXPECT_EQ(var_set(vt(), "", "x"), 0);
  EXPECT_EQ(var_set(vt(), nullptr, "x"), 0);
  EXPECT_EQ(var_set_ex(vt(), "", "x", 0), 0);
  EXPECT_EQ(var_append(vt(), "", "x", 0), 0);
  EXPECT_EQ(var_unset(vt(), ""), 0);
  EXPECT_EQ(var_get(vt(), ""), nullptr);
  EXPECT_EQ(var_get(vt(), nullptr), nullptr);

  // A variable whose value equals its own name.
  EXPECT_EQ(var_set(vt(), "self", "self"), 1);
  EXPECT_EQ(get("self"), "self");
}

TEST_F(VarTableTest, NoTableIsRefusedOrReadsTheEnvironment) {
  EXPECT_EQ(var_set(nullptr, "a", "b"), 0);
  EXPECT_EQ(var_set_ex(nullptr, "a", "b", 0), 0);
  EXPECT_EQ(var_append(nullptr, "a", "b", 0), 0);
  EXPECT_EQ(var_unset(nullptr, "a"), 0);
  EXPECT_EQ(var_enum(
                nullptr, [](void*, const char*, uint32_t) { return 0; }, nullptr),
            -1);
  EXPECT_EQ(var_purge_by_attr(nullptr, 1, 0), -1);
  var_term(nullptr);

  ASSERT_EQ(setenv("FERRYBOX_VARSUB_TEST_ENV", "from-env", 1), 0);
  uint32_t attributes = 77;
  const char* value = var_get_ex(nullptr, "FERRYBOX_VARSUB_TEST_ENV", &attributes);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "from-env");
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(var_get(nullptr, "FERRYBOX_VARSUB_TEST_ENV_MISSING"), nullptr);
  unsetenv("FERRYBOX_VARSUB_TEST_ENV");
}

TEST_F(VarTableTest, EqualValuesShareOneTextAndChangeIndependently) {
  ASSERT_EQ(var_set(vt(), "first", "same text"), 1);
  ASSERT_EQ(var_set(vt(), "second", "same text"), 1);
  EXPECT_EQ(var_get(vt(), "first"), var_get(vt(), "second"));
  ASSERT_EQ(var_set(vt(), "first", "changed"), 1);
  EXPECT_EQ(get("first"), "changed");
  EXPECT_EQ(get("second"), "same text");
}

TEST_F(VarTableTest, ReturnedValuesStayValidWhileTheTableChanges) {
  ASSERT_EQ(var_set(vt(), "kept", "kept value"), 1);
  ASSERT_EQ(var_set(vt(), "rewritten", "first version"), 1);
  const std::string longValue(5000, 'L');
  ASSERT_EQ(var_set(vt(), "long", longValue.c_str()), 1);
  const char* kept = var_get(vt(), "kept");
  const char* rewritten = var_get(vt(), "rewritten");
  const char* longText = var_get(vt(), "long");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(rewritten, nullptr);
  ASSERT_NE(longText, nullptr);

  // More than 1 MB of new names and values, in small and block-sized texts.
  for (int i = 0; i < 12000; ++i) {
    const std::string name = "grow." + std::to_string(i);
    const std::string value(i % 500 == 0 ? 40000 : 64, static_cast<char>('a' + i % 26));
    ASSERT_EQ(var_set(vt(), name.c_str(), value.c_str()), 1);
  }
  // Rewriting, appending and removing keeps earlier texts readable and unchanged.
  ASSERT_EQ(var_set(vt(), "rewritten", "second version"), 1);
  ASSERT_EQ(var_append(vt(), "long", "-tail", 0), 1);
  ASSERT_EQ(var_set(vt(), "long", std::string(9000, 'M').c_str()), 1);
  ASSERT_EQ(var_unset(vt(), "kept"), 1);

  EXPECT_STREQ(kept, "kept value");
  EXPECT_STREQ(rewritten, "first version");
  EXPECT_EQ(std::string(longText), longValue);
  EXPECT_EQ(get("rewritten"), "second version");
  EXPECT_EQ(get("long"), std::string(9000, 'M'));
  EXPECT_EQ(get("kept"), "<none>");
  EXPECT_EQ(get("grow.11999"), std::string(64, static_cast<char>('a' + 11999 % 26)));
  EXPECT_EQ(get("grow.500"), std::string(40000, static_cast<char>('a' + 500 % 26)));
}

TEST_F(VarTableTest, LongValuesAreReplacedAndAppended) {
  const std::string v3000(3000, 'x');
  const std::string v5000(5000, 'y');
  ASSERT_EQ(var_set(vt(), "big", "short"), 1);
  ASSERT_EQ(var_set(vt(), "big", v3000.c_str()), 1);
  EXPECT_EQ(get("big"), v3000);
  ASSERT_EQ(var_set(vt(), "big", v5000.c_str()), 1);
  EXPECT_EQ(get("big"), v5000);
  ASSERT_EQ(var_set(vt(), "big", "short again"), 1);
  EXPECT_EQ(get("big"), "short again");

  // Appending to an undefined variable starts from the empty text.
  ASSERT_EQ(var_append(vt(), "log", "one", 0), 1);
  ASSERT_EQ(var_append(vt(), "log", ",two", 0), 1);
  ASSERT_EQ(var_append(vt(), "log", std::string(4100, 'z').c_str(), 0), 1);
  EXPECT_EQ(get("log"), "one,two" + std::string(4100, 'z'));
  EXPECT_EQ(var_append(vt(), "log", nullptr, 0), 0);
}

TEST_F(VarTableTest, AttributesAndProtection) {
  ASSERT_EQ(var_set_ex(vt(), "plain", "p", 0x6), 1);
  uint32_t attributes = 0;
  ASSERT_NE(var_get_ex(vt(), "plain", &attributes), nullptr);
  EXPECT_EQ(attributes, 0x6u);
  uint32_t untouched = 99;
  EXPECT_EQ(var_get_ex(vt(), "missing", &untouched), nullptr);
  EXPECT_EQ(untouched, 99u);

  ASSERT_EQ(var_set_ex(vt(), "guarded", "original", VAR_ATTR_PROTECTED), 1);
  EXPECT_EQ(var_set(vt(), "guarded", "other"), 0);
  EXPECT_EQ(var_set(vt(), "guarded", ""), 0);
  EXPECT_EQ(var_set_ex(vt(), "guarded", "other", 0), 0);
  EXPECT_EQ(var_set_ex(vt(), "guarded", nullptr, 0), 0);
  EXPECT_EQ(var_append(vt(), "guarded", "more", 0), 0);
  EXPECT_EQ(var_unset(vt(), "guarded"), 0);
  EXPECT_EQ(var_purge_by_attr(vt(), VAR_ATTR_PROTECTED, 0), 0);
  EXPECT_EQ(var_purge_by_attr(vt(), VAR_ATTR_PROTECTED, 1), 0);
  EXPECT_EQ(get("guarded"), "original");
  ASSERT_NE(var_get_ex(vt(), "guarded", &attributes), nullptr);
  EXPECT_EQ(attributes, VAR_ATTR_PROTECTED);
}

TEST_F(VarTableTest, PurgeByExactOrSharedAttributes) {
  ASSERT_EQ(var_set_ex(vt(), "a2", "v", 0x2), 1);
  ASSERT_EQ(var_set_ex(vt(), "a6", "v", 0x6), 1);
  ASSERT_EQ(var_set_ex(vt(), "a4", "v", 0x4), 1);
  ASSERT_EQ(var_set_ex(vt(), "a0", "v", 0x0), 1);
  EXPECT_EQ(var_purge_by_attr(vt(), 0x2, 1), 1);  // only a2
  EXPECT_EQ(get("a2"), "<none>");
  EXPECT_EQ(get("a6"), "v");
  EXPECT_EQ(var_purge_by_attr(vt(), 0x6, 0), 2);  // a6 and a4 share a bit
  EXPECT_EQ(get("a6"), "<none>");
  EXPECT_EQ(get("a4"), "<none>");
  EXPECT_EQ(get("a0"), "v");
  EXPECT_EQ(var_purge_by_attr(vt(), 0x0, 1), 1);
  EXPECT_EQ(get("a0"), "<none>");
}

TEST_F(VarTableTest, SubstitutionCases) {
  ASSERT_EQ(var_set(vt(), "x", "ten"), 1);
  ASSERT_EQ(var_set(vt(), "a", "%b%"), 1);
  ASSERT_EQ(var_set(vt(), "b", "plain"), 1);
  ASSERT_EQ(var_set(vt(), "self", "%self%"), 1);
  ASSERT_EQ(var_set(vt(), "ab", "<%a%|%b%>"), 1);
  ASSERT_EQ(var_set(vt(),
                    "c\xFF"
                    "d",
                    "hidden"),
            1);
  ASSERT_EQ(var_set_ex(vt(), "empty", "", 0), 1);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"no references", "no references"},
      {"%x%", "ten"},
      {"[%x%][%x%]", "[ten][ten]"},
      {"50% of %x%", "50% of ten"},        // the closing '%' of " of " opens %x%
      {"%undefined%", "%undefined%"},      // kept literally
      {"%undefined%x%", "%undefinedten"},  // its closing '%' starts the next reference
      {"%%", "%%"},                        // not an escape
      {"%%x%", "%ten"},                    // the second '%' opens a reference
      {"100%", "100%"},                    // unterminated
      {"%x", "%x"},                        // unterminated reference
      {"tail %x% %y", "tail ten %y"},      // replaced, then unterminated
      {"%a%", "plain"},                    // nested: two passes
      {"%ab%", "<plain|plain>"},           // nested twice
      {"%self%", "%self%"},                // self-reference ends after the last pass
      {"%c\xFF"
       "d%",
       "%c\xFF"
       "d%"},               // a candidate with 0xFF is not looked up
      {"<%empty%>", "<>"},  // an empty value replaces
      {"%X%", "%X%"},       // names are case-sensitive
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(subst(input), expected) << "input: " << input;
  }
}

TEST_F(VarTableTest, SubstitutionOutputLimits) {
  ASSERT_EQ(var_set(vt(), "x", "0123456789"), 1);
  // Input not shorter than the output size.
  EXPECT_EQ(subst("abcd", 4), "<-1>");
  EXPECT_EQ(subst("abc", 4), "abc");
  // The result must fit in size - 1 bytes.
  EXPECT_EQ(subst("%x%", 10), "<-1>");
  EXPECT_EQ(subst("%x%", 11), "0123456789");

  // On overflow the buffer holds a NUL-terminated partial result.
  std::vector<char> out(8, 'X');
  EXPECT_EQ(var_subst(vt(), "ab%x%", out.data(), 8), -1);
  EXPECT_STREQ(out.data(), "ab01234");

  // A value that doubles on every pass overflows instead of running away.
  ASSERT_EQ(var_set(vt(), "d", "%d%%d%"), 1);
  EXPECT_EQ(subst("%d%", 4096), "<-1>");

  // Missing arguments.
  EXPECT_EQ(var_subst(vt(), nullptr, out.data(), 8), -1);
  EXPECT_EQ(var_subst(vt(), "a", nullptr, 8), -1);
  EXPECT_EQ(var_subst(vt(), "a", out.data(), 0), -1);
}

TEST_F(VarTableTest, SubstitutionAttributeFilter) {
  ASSERT_EQ(var_set_ex(vt(), "two", "TWO", 0x2), 1);
  ASSERT_EQ(var_set_ex(vt(), "zero", "ZERO", 0x0), 1);
  EXPECT_EQ(subst("%two% %zero%", 256, 0x0), "TWO ZERO");
  EXPECT_EQ(subst("%two% %zero%", 256, 0x6), "TWO %zero%");
  EXPECT_EQ(subst("%two% %zero%", 256, 0x4), "%two% %zero%");
}

TEST_F(VarTableTest, SubstitutionFallsBackToTheEnvironment) {
  ASSERT_EQ(setenv("FERRYBOX_VARSUB_HOME", "/home/tester", 1), 0);
  ASSERT_EQ(setenv("FERRYBOX_VARSUB_SHADOW", "from-env", 1), 0);
  ASSERT_EQ(var_set(vt(), "FERRYBOX_VARSUB_SHADOW", "from-table"), 1);

  // No table: the environment only.
  char out[128];
  ASSERT_GE(var_subst(nullptr, "%FERRYBOX_VARSUB_HOME%/x %nope%", out, sizeof out), 0);
  EXPECT_STREQ(out, "/home/tester/x %nope%");

  // A table: its own variables first, then the environment.
  EXPECT_EQ(subst("%FERRYBOX_VARSUB_HOME%/%FERRYBOX_VARSUB_SHADOW%"), "/home/tester/from-table");
  // Environment variables have attributes 0 and never pass a non-zero filter.
  EXPECT_EQ(subst("%FERRYBOX_VARSUB_HOME%", 256, 0x1), "%FERRYBOX_VARSUB_HOME%");

  // Fallback switched off: only the table.
  ASSERT_EQ(var_set_env_fallback(vt(), 0), 1);
  EXPECT_EQ(subst("%FERRYBOX_VARSUB_HOME%/%FERRYBOX_VARSUB_SHADOW%"),
            "%FERRYBOX_VARSUB_HOME%/from-table");
  EXPECT_EQ(var_set_env_fallback(nullptr, 1), 0);
  unsetenv("FERRYBOX_VARSUB_HOME");
  unsetenv("FERRYBOX_VARSUB_SHADOW");
}

TEST_F(VarTableTest, SubstitutionOverBytes) {
  ASSERT_EQ(var_set(vt(), "x", "X"), 1);
  const std::string input("a\0b%x%%y\0z%", 11);
  std::vector<char> out(64);
  const int n = var_subst_span(vt(), input, out, 0);
  ASSERT_EQ(n, 9);  // "y\0z" holds a NUL and is not looked up
  EXPECT_EQ(std::string(out.data(), 9), std::string("a\0bX%y\0z%", 9));
  EXPECT_EQ(out[9], '\0');
}

// Known cksum values (from the cksum command) decide the bucket order.
TEST(VarTableHash, CksumKnownAnswers) {
  const std::vector<std::pair<std::string, uint32_t>> known = {
      {"", 4294967295u},         {"a", 1220704766u},        {"abc", 1219131554u},
      {"password", 3054285985u}, {"url_list", 2830237653u}, {"5adf6637", 936312834u},
      {"63e36f19", 2504509442u}, {"a49", 1551192066u},
  };
  for (const auto& [text, crc] : known) {
    EXPECT_EQ(var_cksum(text), crc) << text;
  }
}

TEST_F(VarTableTest, EnumerationVisitsDefinedVariablesInBucketOrder) {
  // (name, cksum of the name). "5adf6637", "63e36f19" and "a49" share bucket 2.
  const std::vector<std::pair<std::string, uint32_t>> names = {
      {"5adf6637", 936312834u}, {"63e36f19", 2504509442u}, {"a49", 1551192066u},
      {"mode", 2740085052u},    {"user", 891607156u},      {"password", 3054285985u},
      {"files", 4051202095u},   {"url_list", 2830237653u}, {"ab", 2072780115u},
  };
  for (const auto& [name, crc] : names) {
    ASSERT_EQ(var_set(vt(), name.c_str(), ("v-" + name).c_str()), 1);
  }
  ASSERT_EQ(var_set(vt(), "gone", "x"), 1);
  ASSERT_EQ(var_unset(vt(), "gone"), 1);

  // Expected: bucket ascending, then length ascending, then the newer of equal-length names.
  std::vector<std::tuple<uint32_t, size_t, int, std::string>> order;
  for (size_t i = 0; i < names.size(); ++i) {
    order.emplace_back(names[i].second & 0x7FFu, names[i].first.size(), -static_cast<int>(i),
                       names[i].first);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> expected;
  for (const auto& entry : order) {
    expected.push_back(std::get<3>(entry) + "=v-" + std::get<3>(entry));
  }

  std::vector<std::string> seen;
  const int visited = var_enum(
      vt(),
      [](void* context, const char* nameValue, uint32_t) {
        static_cast<std::vector<std::string>*>(context)->push_back(nameValue);
        return 0;
      },
      &seen);
  EXPECT_EQ(visited, static_cast<int>(names.size()));
  EXPECT_EQ(seen, expected);

  // The extended form passes name and value apart, in the same order.
  std::vector<std::string> seenEx;
  EXPECT_EQ(var_enum_ex(
                vt(),
                [](void* context, const char* name, const char* value, uint32_t, vartable*) {
                  static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) +
                                                                             "=" + value);
                  return 0;
                },
                &seenEx),
            static_cast<int>(names.size()));
  EXPECT_EQ(seenEx, expected);

  // A non-zero callback result stops the walk with -1.
  int calls = 0;
  EXPECT_EQ(var_enum(
                vt(),
                [](void* context, const char*, uint32_t) {
                  return ++*static_cast<int*>(context) == 3 ? 1 : 0;
                },
                &calls),
            -1);
  EXPECT_EQ(calls, 3);
}

TEST_F(VarTableTest, EnumerationCallbackMayChangeTheTable) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(var_set(vt(), ("k" + std::to_string(i)).c_str(), "v"), 1);
  }
  const int visited = var_enum_ex(
      vt(),
      [](void*, const char* name, const char*, uint32_t, vartable* table) {
        if (std::strncmp(name, "copy.", 5) == 0) {
          return 0;
        }
        const std::string added = std::string("copy.") + name;
        return var_set(table, added.c_str(), "w") == 1 && var_set(table, name, "changed") == 1 ? 0
                                                                                               : 1;
      },
      nullptr);
  EXPECT_GE(visited, 50);
  EXPECT_EQ(get("k7"), "changed");
  EXPECT_EQ(get("copy.k7"), "w");
}

TEST(VarTableThreads, ConcurrentWritersAndReaders) {
  VarTablePtr table(var_init());
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(var_set(table.get(), "shared", "initial"), 1);
  const char* initial = var_get(table.get(), "shared");

  constexpr int kWriters = 3;
  constexpr int kRounds = 2000;
  std::atomic<bool> readerFailed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "w" + std::to_string(w) + "." + std::to_string(i);
        var_set(table.get(), name.c_str(), name.c_str());
        var_set(table.get(), "shared", name.c_str());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Every value read without the lock is a complete text that some writer stored.
      const char* value = var_get(table.get(), "shared");
      const std::string text(value == nullptr ? "" : value);
      if (text != "initial" && (text.size() < 4 || text[0] != 'w' || text[2] != '.')) {
        readerFailed = true;
      }
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(readerFailed);
  EXPECT_STREQ(initial, "initial");
  for (int w = 0; w < kWriters; ++w) {
    const std::string name = "w" + std::to_string(w) + "." + std::to_string(kRounds - 1);
    const char* value = var_get(table.get(), name.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), name);
  }
}

}  // namespace
