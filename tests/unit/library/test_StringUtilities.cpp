/*
 * Tests StringUtilities: the text convertToString produces for signed, unsigned and 64-bit inputs,
 * the range-checked parsers stoul, stoull, stoi and stoui, and the two escaping functions for
 * outside text. The parser table runs each case through outcome, which turns either the parsed
 * value or a caught exception into one comparable string. The expected exception text is the
 * parser's own name.
 */
#include "library/StringUtilities.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Halvoric::Qrv {
namespace {

// Arguments of int or short come out as their 32-bit unsigned value, so -1 becomes 2^32-1. Signed
// 64-bit arguments keep their sign.
TEST(StringUtilities, ConvertToString) {
  EXPECT_EQ(StringUtilities::convertToString(0), "0");
  EXPECT_EQ(StringUtilities::convertToString(42), "42");
  EXPECT_EQ(StringUtilities::convertToString(-1), "4294967295");
  // INT32_MIN is -2147483648; read as unsigned 32-bit it is 2^32 - 2147483648 = 2147483648.
  EXPECT_EQ(StringUtilities::convertToString(INT32_MIN), "2147483648");
  EXPECT_EQ(StringUtilities::convertToString(4294967295u), "4294967295");
  EXPECT_EQ(StringUtilities::convertToString(static_cast<short>(-1)), "4294967295");
  EXPECT_EQ(StringUtilities::convertToString(static_cast<unsigned short>(65535)), "65535");
  EXPECT_EQ(StringUtilities::convertToString(static_cast<uint64_t>(UINT64_MAX)),
            "18446744073709551615");
  EXPECT_EQ(StringUtilities::convertToString(static_cast<int64_t>(INT64_MIN)),
            "-9223372036854775808");
  EXPECT_EQ(StringUtilities::convertToString(static_cast<int64_t>(-5)), "-5");
  // long long takes the signed 64-bit path and keeps the minus sign, unlike int.
  EXPECT_EQ(StringUtilities::convertToString(-5LL), "-5");
  EXPECT_EQ(StringUtilities::convertToString(7ULL), "7");
}

// Outcome of one parse: the value as text, or the exception kind and what().
std::string outcome(const std::function<std::string()>& parse) {
  // Only these two exception kinds are caught; any other exception propagates and fails the test.
  try {
    return parse();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument:") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range:") + e.what();
  }
}

TEST(StringUtilities, ParsersTable) {
  using S = StringUtilities;
  struct Case {
    const char* label;
    std::function<std::string()> parse;
    std::string expected;
  };
  // A minus sign before a nonzero value is out_of_range for the unsigned parsers, while "-0"
  // parses as 0. Leading whitespace is skipped, and parsing stops at the first character that does
  // not fit, as "  -42x" giving -42 shows.
  const std::vector<Case> cases = {
      {"stoul dec", [] { return std::to_string(S::stoul("123")); }, "123"},
      {"stoul hex", [] { return std::to_string(S::stoul("ff", nullptr, 16)); }, "255"},
      {"stoul max", [] { return std::to_string(S::stoul("18446744073709551615")); },
       "18446744073709551615"},
      {"stoul over", [] { return std::to_string(S::stoul("18446744073709551616")); },
       "out_of_range:stoul"},
      {"stoul empty", [] { return std::to_string(S::stoul("")); }, "invalid_argument:stoul"},
      {"stoul text", [] { return std::to_string(S::stoul("abc")); }, "invalid_argument:stoul"},
      {"stoul negative", [] { return std::to_string(S::stoul(" -1")); }, "out_of_range:stoul"},
      {"stoul minus zero", [] { return std::to_string(S::stoul("-0")); }, "0"},
      {"stoull base 2", [] { return std::to_string(S::stoull("1011", nullptr, 2)); }, "11"},
      {"stoull over", [] { return std::to_string(S::stoull("99999999999999999999")); },
       "out_of_range:stoull"},
      {"stoull blank", [] { return std::to_string(S::stoull("   ")); }, "invalid_argument:stoull"},
      {"stoull negative", [] { return std::to_string(S::stoull("-5")); }, "out_of_range:stoull"},
      {"stoi", [] { return std::to_string(S::stoi("  -42x")); }, "-42"},
      {"stoi max", [] { return std::to_string(S::stoi("2147483647")); }, "2147483647"},
      {"stoi min", [] { return std::to_string(S::stoi("-2147483648")); }, "-2147483648"},
      {"stoi over", [] { return std::to_string(S::stoi("2147483648")); }, "out_of_range:stoi"},
      {"stoi far over", [] { return std::to_string(S::stoi("99999999999")); }, "out_of_range:stoi"},
      {"stoi under", [] { return std::to_string(S::stoi("-2147483649")); }, "out_of_range:stoi"},
      {"stoi text", [] { return std::to_string(S::stoi("x1")); }, "invalid_argument:stoi"},
      {"stoui max", [] { return std::to_string(S::stoui("4294967295")); }, "4294967295"},
      {"stoui over", [] { return std::to_string(S::stoui("4294967296")); }, "out_of_range:stoui"},
      {"stoui negative", [] { return std::to_string(S::stoui("-1")); }, "out_of_range:stoui"},
      {"stoui text", [] { return std::to_string(S::stoui("")); }, "invalid_argument:stoui"},
  };
  // The label is streamed so that a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.parse), c.expected) << c.label;
  }
}

TEST(StringUtilities, ParsersReportCharactersUsed) {
  // Starting from 99 shows that each call really writes idx.
  size_t idx = 99;
  // idx counts consumed characters including leading whitespace: the space, 1 and 2 give 3.
  EXPECT_EQ(StringUtilities::stoul(" 12ab", &idx), 12u);
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(StringUtilities::stoi("-7 rest", &idx), -7);
  EXPECT_EQ(idx, 2u);
  // In base 16 the "0x" prefix is consumed too, so all 4 characters count.
  EXPECT_EQ(StringUtilities::stoui("0x1F", &idx, 16), 31u);
  EXPECT_EQ(idx, 4u);
  EXPECT_EQ(StringUtilities::stoull("777", &idx, 8), 511u);
  EXPECT_EQ(idx, 3u);
}

// escapeControlCharacters escapes every control character: line feed, carriage return and tab as
// backslash letters, and others such as NUL, ESC and DEL as upper-case \xHH. escapeLogLine does
// the same but keeps one final line feed raw. Backslashes and bytes of 0x80 and above pass
// unchanged, which is why escaping twice changes nothing.
TEST(StringUtilities, EscapesControlCharactersOfOutsideText) {
  struct Case {
    std::string text;
    std::string shown;     // escapeControlCharacters
    std::string logShown;  // escapeLogLine
  };
  const std::vector<Case> cases = {
      {"plain 'text' \\ kept", "plain 'text' \\ kept", "plain 'text' \\ kept"},
      {"line\n", "line\\n", "line\n"},  // a log line keeps the line feed that ends it
      {"a\nforged\n", "a\\nforged\\n", "a\\nforged\n"},
      {"a\r\n", "a\\r\\n", "a\\r\n"},
      {"\n\n", "\\n\\n", "\\n\n"},
      {"tab\there", "tab\\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F", "\\x1B[2J\\x7F"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // other bytes stay
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringUtilities::escapeControlCharacters(c.text), c.shown) << c.shown;
    EXPECT_EQ(StringUtilities::escapeLogLine(c.text), c.logShown) << c.shown;
    // Escaping what is already escaped changes nothing.
    EXPECT_EQ(StringUtilities::escapeLogLine(c.logShown), c.logShown) << c.shown;
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
