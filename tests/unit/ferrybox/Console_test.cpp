// The console helpers: outside text shown with its control characters escaped.

#include "Console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Halvoric::Qrv::escapeControlCharacters;

// Newline, return and tab become C-style escapes, other control bytes including NUL and DEL become
// \x with two uppercase hex digits, and printable ASCII and bytes above 0x7F pass through.
TEST(Console, ControlCharactersOfOutsideTextAreEscaped) {
  // The NUL case is built with an explicit length of 8, since a plain literal would end at the
  // NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, with 'quotes' and \\ kept", "plain text, with 'quotes' and \\ kept"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Jclear", "\\x1B[2Jclear"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes of UTF-8 text stay as they are
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(escapeControlCharacters(text), shown) << shown;
  }
}

// Leading and trailing line breaks are stripped before the inner ones are escaped, so a message of
// breaks alone becomes empty.
TEST(Console, OneLineMessageDropsOuterLineBreaksAndEscapesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\r\nUser provided an invalid source path: ", "User provided an invalid source path: "},
      {"cannot read a\nb.cfg\n", "cannot read a\\nb.cfg"},
      {"\x1b[2J", "\\x1B[2J"},
      {"\n\r\n", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(Halvoric::Qrv::oneLineMessage(text), shown) << shown;
  }
}

}  // namespace
