/*
 * Tests bounded C-string routines: copying, appending, ASCII-only case folding and comparison,
 * trimming, character replacement, hex formatting and fixed-width fields. Copies write into a
 * Guarded buffer whose trailing bytes start as '#', so any write past the stated size shows up.
 * Most results report the full length the operation wanted, letting callers spot a cut by
 * comparing that length with the buffer size.
 */
#include "util/strrtns.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// Guard bytes after the destination show any write past its size.
struct Guarded {
  // 16 bytes for the largest size the cases pass, plus 8 guard bytes.
  char bytes[16 + 8];
  Guarded() { std::memset(bytes, '#', sizeof bytes); }
  // True when every byte from size onward still holds the fill byte, that is, nothing was written
  // past the destination size.
  bool guardIntact(size_t size) const {
    for (size_t i = size; i < sizeof bytes; ++i)
      if (bytes[i] != '#')
        return false;
    return true;
  }
};

TEST(StrRtns, CopyIsBoundedAlwaysTerminatedAndReportsTheSourceLength) {
  const struct {
    const char* src;
    size_t size;
    std::string expected;
    size_t result;
  } cases[] = {
      {"hello", 16, "hello", 5},
      {"hello", 6, "hello", 5},
      {"hello", 5, "hell", 5},
      {"hello", 1, "", 5},
      {"", 4, "", 0},
      {nullptr, 4, "", 0},
      {"0123456789abcdefXYZ", 16, "0123456789abcde", 19},
  };
  for (const auto& c : cases) {
    Guarded g;
    // The result is the source length whatever the size, so a cut shows as result >= size: "hello"
    // into 5 bytes keeps "hell" and still returns 5.
    EXPECT_EQ(str_copy(g.bytes, c.size, c.src), c.result);
    EXPECT_EQ(std::string(g.bytes), c.expected);
    EXPECT_TRUE(g.guardIntact(c.size)) << c.expected;
  }
  // Size 0 writes nothing at all.
  Guarded g;
  EXPECT_EQ(str_copy(g.bytes, 0, "abc"), 3u);
  EXPECT_TRUE(g.guardIntact(0));
  // A source range stops at an embedded NUL.
  char out[8];
  // The source range is 5 bytes, but copying stops at the NUL and returns 2.
  EXPECT_EQ(str_copy_n(out, sizeof out, "ab\0cd", 5), 2u);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(str_copy_n(out, sizeof out, "abcdefghij", 3), 3u);
  EXPECT_STREQ(out, "abc");
}

TEST(StrRtns, AppendCutsToFitAndRefusesAnUnterminatedDestination) {
  char buf[8] = "abc";
  EXPECT_EQ(str_append(buf, sizeof buf, "de"), 5u);
  EXPECT_STREQ(buf, "abcde");
  // The result is the length the full text would have had, 5 + 5 = 10; since 10 >= 8, buf keeps 7
  // characters and its NUL.
  EXPECT_EQ(str_append(buf, sizeof buf, "fghij"), 10u);  // cut: 10 >= 8
  EXPECT_STREQ(buf, "abcdefg");
  char full[4] = {'w', 'x', 'y', 'z'};
  // With no NUL within the size, the destination is left untouched, and the result here is the
  // size plus the source length, 4 + 2 = 6.
  EXPECT_EQ(str_append(full, sizeof full, "12"), 6u);
  EXPECT_EQ(std::memcmp(full, "wxyz", 4), 0);
  // The string must fit with its NUL: "abc" needs 4 bytes and fits, "abcd" needs 5 and does not.
  EXPECT_EQ(str_fits("abc", 4), 1);
  EXPECT_EQ(str_fits("abcd", 4), 0);
}

TEST(StrRtns, CaseInsensitiveComparisonsAreAsciiOnly) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"HTTP/1.1 200 OK", "http/1.1 200 ok", 0},
      {"abc", "ABD", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"", "", 0},
      {nullptr, "", 0},
      {"\xc3\x89", "\xc3\xa9", -1},  // non-ASCII letters are not folded
  };
  for (const auto& c : cases) {
    const int r = str_casecmp(c.a, c.b);
    // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " vs " << c.b;
  }
  // Only the first 14 bytes are compared, so the text after "Content-Length" in the first argument
  // does not count.
  EXPECT_EQ(str_ncasecmp("Content-Length: 5", "content-length", 14), 0);
  EXPECT_EQ(str_starts_with_nocase("Content-length: 12", "CONTENT-LENGTH:"), 1);
  EXPECT_EQ(str_starts_with_nocase("Content", "Content-length:"), 0);

  char text[] = "MiXeD 123 \xc3\x89";
  str_lower(text);
  EXPECT_STREQ(text, "mixed 123 \xc3\x89");
  str_upper(text);
  EXPECT_STREQ(text, "MIXED 123 \xc3\x89");
}

TEST(StrRtns, TrimAndReplace) {
  const struct {
    std::string in;
    const char* set;  // null: white space
    std::string out;
  } cases[] = {
      {"  a b \t\r\n", nullptr, "a b"},  {"\n\n", nullptr, ""}, {"x", nullptr, "x"},
      {"//dir/sub//", "/\\", "dir/sub"}, {"\\/", "/\\", ""},    {"abc", "", "abc"},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    // Both trims work in place and return the new length; an empty set removes nothing.
    const size_t n = c.set ? str_trim_chars(buf.data(), c.set) : str_trim(buf.data());
    EXPECT_EQ(n, c.out.size());
    EXPECT_EQ(std::string(buf.c_str()), c.out);
  }
  std::string lines = "one\ntwo\nthree";
  // Returns how many bytes were replaced; the length is explicit, so the scan covers the whole
  // range.
  EXPECT_EQ(str_replace_char(lines.data(), lines.size(), '\n', '\xff'), 2u);
  EXPECT_EQ(lines, "one\xfftwo\xffthree");
  EXPECT_EQ(str_contains_any(lines.data(), lines.size(), "\r\n"), 0);
  EXPECT_EQ(str_contains_any("a\rb", 3, "\r\n"), 1);
  EXPECT_EQ(str_contains_any("a\0\n"s.data(), 3, "\n"), 1);  // past an embedded NUL too
}

TEST(StrRtns, HexIsCutAtWholeBytes) {
  const unsigned char id[] = {0x00, 0x1f, 0xab, 0xff};
  char out[9];
  EXPECT_EQ(str_hex(id, sizeof id, out, sizeof out), 8u);
  EXPECT_STREQ(out, "001fabff");
  char small[6];
  // small holds 5 digits plus the NUL, but only whole bytes are written, so 4 digits remain; the
  // result is still the full 8.
  EXPECT_EQ(str_hex(id, sizeof id, small, sizeof small), 8u);
  EXPECT_STREQ(small, "001f");
}

TEST(StrRtns, FixedFields) {
  char field[8];
  // Pad '\0' fills the rest with NULs so str_field_length finds 5; blank padding leaves no NUL,
  // giving -1.
  ASSERT_EQ(str_to_field(field, sizeof field, "owner", '\0'), 0);
  EXPECT_EQ(std::memcmp(field, "owner\0\0\0", 8), 0);
  EXPECT_EQ(str_field_length(field, sizeof field), 5);
  ASSERT_EQ(str_to_field(field, sizeof field, "ab", ' '), 0);
  EXPECT_EQ(std::memcmp(field, "ab      ", 8), 0);
  EXPECT_EQ(str_field_length(field, sizeof field), -1);                // no NUL inside
  ASSERT_EQ(str_to_field(field, sizeof field, "12345678", ' '), 0);    // may fill with blanks pad
  // A NUL pad needs a spare byte, so 8 characters in an 8-byte field are refused, and each refusal
  // leaves the field as it was.
  EXPECT_EQ(str_to_field(field, sizeof field, "12345678", '\0'), -1);  // no room for the NUL
  EXPECT_EQ(str_to_field(field, sizeof field, "123456789", ' '), -1);
  EXPECT_EQ(std::memcmp(field, "12345678", 8), 0);  // untouched by the refusals

  char out[16];
  const char unterminated[4] = {'a', 'b', ' ', ' '};
  // Trailing blanks are dropped when reading a field back, so "ab  " gives "ab" and length 2.
  EXPECT_EQ(str_from_field(out, sizeof out, unterminated, sizeof unterminated), 2u);
  EXPECT_STREQ(out, "ab");
  const char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(str_from_field(out, sizeof out, full, sizeof full), 4u);
  EXPECT_STREQ(out, "wxyz");
  // The result is the field's text length, 4, even when out is cut to 2 characters plus NUL.
  EXPECT_EQ(str_from_field(out, 3, full, sizeof full), 4u);  // cut
  EXPECT_STREQ(out, "wx");
}

}  // namespace
