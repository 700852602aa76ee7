/*
 * Checks b64_encode and b64_decode against fixed vectors in the standard and URL-safe alphabets,
 * with and without padding. It then feeds them malformed text and round-trips every byte value at
 * lengths 0 to 256. Unpadded forms are derived from the padded ones. Every decode writes into a
 * string that already holds text, so the tests also show that a successful decode replaces the
 * output and a failed one leaves it alone.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// One vector holds raw bytes and their padded encodings in each alphabet; withoutPadding derives
// the unpadded encodings.
struct EncodeCase {
  std::string bytes;
  std::string standardPadded;
  std::string urlPadded;
};

// The test vectors of RFC 4648 section 10, plus bytes whose encoding reaches the two characters
// in which the alphabets differ.
const EncodeCase kEncodeCases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg=="},
    {"fo", "Zm8=", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg=="},
    {"fooba", "Zm9vYmE=", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8="},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff\xff", "/////w==", "_____w=="},
    {"\0\0\0"s, "AAAA", "AAAA"},
    {"\0"s, "AA==", "AA=="},
};

// Cuts the text at its first '=', so "Zg==" gives "Zg"; with no '=' find returns npos and substr
// keeps the whole string.
std::string withoutPadding(std::string text) {
  return text.substr(0, text.find('='));
}

TEST(Base64, EncodesAndDecodesTheVectorsInBothAlphabets) {
  for (const auto& c : kEncodeCases) {
    // Names the vector in any failure message; the empty vector shows as length 0 with nothing
    // after the colon.
    SCOPED_TRACE("bytes of length " + std::to_string(c.bytes.size()) + ": " + c.standardPadded);
    EXPECT_EQ(b64_encode(c.bytes, B64_STANDARD, true), c.standardPadded);
    EXPECT_EQ(b64_encode(c.bytes, B64_URL, true), c.urlPadded);
    EXPECT_EQ(b64_encode(c.bytes, B64_STANDARD, false), withoutPadding(c.standardPadded));
    EXPECT_EQ(b64_encode(c.bytes, B64_URL, false), withoutPadding(c.urlPadded));

    for (const auto& [text, alphabet] :
         {std::pair{c.standardPadded, B64_STANDARD}, std::pair{c.urlPadded, B64_URL},
          std::pair{withoutPadding(c.standardPadded), B64_STANDARD},
          std::pair{withoutPadding(c.urlPadded), B64_URL}}) {
      // Starts non-empty so the check below fails if decode appends instead of replacing.
      std::string out = "stale";
      ASSERT_TRUE(b64_decode(text, alphabet, out)) << text;
      EXPECT_EQ(out, c.bytes) << text;
    }
  }
}

// One text that must be refused in the given alphabet; why is printed with any failure.
struct InvalidCase {
  std::string text;
  b64_alphabet alphabet;
  const char* why;
};

const InvalidCase kInvalidCases[] = {
    {"Z", B64_STANDARD, "a single leftover character cannot hold a byte"},
    {"A", B64_URL, "a single leftover character, even with no bits set"},
    {"Zm9vY", B64_STANDARD, "a single leftover character after whole groups"},
    {"Zm9vA", B64_STANDARD, "a single leftover character with no bits set"},
    {"Zm9vA===", B64_STANDARD, "a single leftover character, padded"},
    {"Zm9vY===", B64_STANDARD, "three padding characters"},
    {"Zg=", B64_STANDARD, "padded text that is not a multiple of four"},
    {"Zg===", B64_STANDARD, "too much padding"},
    {"Zm8==", B64_STANDARD, "padding that does not match the final group"},
    {"Zm9v====", B64_STANDARD, "a whole group of padding"},
    {"====", B64_STANDARD, "nothing but padding"},
    {"=", B64_STANDARD, "a lone padding character"},
    {"Zm=9", B64_STANDARD, "padding inside a group"},
    {"=Zm9", B64_STANDARD, "padding at the start"},
    {"Zg==Zg==", B64_STANDARD, "padding followed by more text"},
    {"Zh==", B64_STANDARD, "non-zero filler bits after one byte"},
    {"Zm9=", B64_STANDARD, "non-zero filler bits after two bytes"},
    {"Zh", B64_URL, "non-zero filler bits, unpadded"},
    {"Zm9v\n", B64_STANDARD, "a line break"},
    {"Zm9v\r\nYmFy", B64_STANDARD, "a line break between groups"},
    {" Zm9v", B64_STANDARD, "leading space"},
    {"Zm 9v", B64_STANDARD, "inner space"},
    {"Zm9\0"s, B64_STANDARD, "a NUL byte"},
    {"Zm9\xc3\xa9", B64_STANDARD, "a non-ASCII byte"},
    {"Zm9v*A==", B64_STANDARD, "a character in neither alphabet"},
    {"-_8=", B64_STANDARD, "URL-safe characters in standard text"},
    {"+/8=", B64_URL, "standard characters in URL-safe text"},
    {"++++", B64_URL, "'+' in URL-safe text"},
    {"____", B64_STANDARD, "'_' in standard text"},
};

TEST(Base64, RejectsMalformedTextAndLeavesTheOutputAlone) {
  for (const auto& c : kInvalidCases) {
    // Any write to out on failure, even a partial one, shows up in the next check.
    std::string out = "untouched";
    EXPECT_FALSE(b64_decode(c.text, c.alphabet, out)) << c.why;
    EXPECT_EQ(out, "untouched") << c.why;
  }
}

TEST(Base64, DecodingReplacesThePreviousContents) {
  std::string out = "previous contents";
  ASSERT_TRUE(b64_decode("", B64_STANDARD, out));
  EXPECT_EQ(out, "");
  // Unpadded URL-safe text decodes too: "YQ" is the single byte "a", replacing the empty result of
  // the previous call.
  ASSERT_TRUE(b64_decode("YQ", B64_URL, out));
  EXPECT_EQ(out, "a");
}

// Every byte value, at every length from 0 to 256, survives both alphabets with and without
// padding; the unpadded form has the expected length and the two alphabets differ only in
// their last two characters.
TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));

  for (size_t len = 0; len <= all.size(); ++len) {
    // Rotate so that short prefixes also see high byte values.
    std::string bytes = all.substr(256 - len) + all.substr(0, 256 - len);
    // For len 3 the rotated string starts with bytes 253, 254, 255, and resize keeps just those;
    // for len 0 the halves join to the full table and resize empties it.
    bytes.resize(len);
    SCOPED_TRACE("length " + std::to_string(len));

    const std::string standard = b64_encode(bytes, B64_STANDARD, true);
    // Padded length is four characters per started group of three bytes: len 4 gives (4 + 2) / 3 *
    // 4 = 8.
    ASSERT_EQ(standard.size(), (len + 2) / 3 * 4);
    // The URL-safe text is built from the standard one by swapping '+' for '-' and '/' for '_', so
    // equality shows the alphabets differ only there.
    std::string url = standard;
    for (char& ch : url) {
      if (ch == '+')
        ch = '-';
      if (ch == '/')
        ch = '_';
    }
    ASSERT_EQ(b64_encode(bytes, B64_URL, true), url);

    for (const auto alphabet : {B64_STANDARD, B64_URL}) {
      for (const bool pad : {true, false}) {
        const std::string text = b64_encode(bytes, alphabet, pad);
        if (!pad) {
          // Unpadded length is the bit count rounded up to whole 6-bit characters: len 4 gives 37
          // / 6 = 6, as in "Zm9vYg".
          EXPECT_EQ(text.size(), (len * 8 + 5) / 6);
          EXPECT_EQ(text.find('='), std::string::npos);
        }
        // No line breaks even at 256 bytes, where padded text is 344 characters.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        std::string back;
        ASSERT_TRUE(b64_decode(text, alphabet, back)) << text;
        ASSERT_EQ(back, bytes);
      }
    }
  }
}

}  // namespace
