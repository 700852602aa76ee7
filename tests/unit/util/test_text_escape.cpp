/*
 * Tests two escapers against a table. escape_control_chars turns newline, carriage return, tab,
 * NUL and bytes such as ESC and DEL into visible escapes. In these cases escape_log_line differs
 * only by keeping one trailing newline raw.
 */
#include "util/text_escape.hpp"

#include <gtest/gtest.h>

#include <string>

using ferrybox::text::escape_control_chars;
using ferrybox::text::escape_log_line;

TEST(TextEscape, Table) {
  struct Case {
    std::string in;
    std::string plain;  // escape_control_chars
    std::string line;   // escape_log_line
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain text ~", "plain text ~", "plain text ~"},
      {"a\nb\n", "a\\nb\\n", "a\\nb\n"},
      {"\r\t", "\\r\\t", "\\r\\t"},
      {std::string("n\0l", 3), "n\\x00l", "n\\x00l"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F", "\\x1B[31mred\\x7F"},
      {"\n", "\\n", "\n"},
      {"\n\n", "\\n\\n", "\\n\n"},
      // UTF-8 bytes and a backslash are kept: escaping its own output changes nothing.
      {"caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control_chars(c.in), c.plain) << c.plain;
    EXPECT_EQ(escape_log_line(c.in), c.line) << c.plain;
    // Escaping the plain output again must return it unchanged.
    EXPECT_EQ(escape_control_chars(c.plain), c.plain) << c.plain;
  }
}
