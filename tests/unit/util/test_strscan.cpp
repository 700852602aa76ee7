/*
 * Table-driven tests for a tokenizer over a byte range and for checked integer parsers. A
 * strscan_ctx is initialized over a pointer and length, then strscan_token, strscan_next_u64 and
 * strscan_rest each consume from it in call order, so each call sees only what earlier calls left.
 * The standalone strscan_u64 and strscan_i64 parse a whole byte range and are expected to leave
 * their output untouched unless they return STRSCAN_NUM_OK.
 */
#include "util/strscan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Scans every token of `text`; the last entry is the final result code as text ("END", ...).
std::vector<std::string> scanAll(const std::string& text, int flags, size_t size = 32) {
  strscan_ctx ctx;
  strscan_init(&ctx, text.data(), text.size());
  std::vector<std::string> out;
  std::vector<char> buffer(size);
  // The guard caps the loop at 100 calls so a scanner that never reports END cannot hang the test.
  // TOO_LONG continues the loop because the scanner is expected to move past the oversized token.
  for (int guard = 0; guard < 100; ++guard) {
    const int rc = strscan_token(&ctx, buffer.data(), buffer.size(), flags);
    if (rc == STRSCAN_END) {
      out.push_back("END");
      break;
    }
    if (rc == STRSCAN_TOO_LONG) {
      // The buffer is read as a C string here, so the expected text is the truncated prefix: a
      // size of 5 gives "abcd" from "abcdefgh".
      out.push_back("TOO_LONG:" + std::string(buffer.data()));
      continue;
    }
    if (rc == STRSCAN_BAD_QUOTE) {
      out.push_back("BAD_QUOTE");
      break;
    }
    EXPECT_GE(rc, 0);
    // A non-negative rc is used as the token length instead of relying on a terminator, which
    // keeps embedded NUL bytes, as in the "a\0b" case.
    out.push_back(std::string(buffer.data(), static_cast<size_t>(rc)));
  }
  return out;
}

TEST(StrScan, Tokens) {
  const struct {
    std::string text;
    int flags;
    size_t size;
    std::vector<std::string> tokens;
  } cases[] = {
      {"123 456", STRSCAN_PLAIN, 32, {"123", "456", "END"}},
      {"  \t a\r\nb  ", STRSCAN_PLAIN, 32, {"a", "b", "END"}},
      {"", STRSCAN_PLAIN, 32, {"END"}},
      {" \n ", STRSCAN_PLAIN, 32, {"END"}},
      {"\"a b\" c", STRSCAN_PLAIN, 32, {"\"a", "b\"", "c", "END"}},
      {"\"a b\" c", STRSCAN_QUOTES, 32, {"a b", "c", "END"}},
      {"si=\"src info\" mt=x", STRSCAN_QUOTES, 32, {"si=src info", "mt=x", "END"}},
      {"'it''s' x", STRSCAN_QUOTES, 32, {"its", "x", "END"}},
      {"\"say \\\"hi\\\" \\\\ \\n\"", STRSCAN_QUOTES, 32, {"say \"hi\" \\ \\n", "END"}},
      {"\"\" x", STRSCAN_QUOTES, 32, {"", "x", "END"}},
      {"\"open ended", STRSCAN_QUOTES, 32, {"BAD_QUOTE"}},
      {"abcdefgh ij", STRSCAN_PLAIN, 5, {"TOO_LONG:abcd", "ij", "END"}},
      {"abcd", STRSCAN_PLAIN, 5, {"abcd", "END"}},
      {"a\0b c"s, STRSCAN_PLAIN, 32, {"a\0b"s, "c", "END"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scanAll(c.text, c.flags, c.size), c.tokens) << c.text;
}

TEST(StrScan, RestAndBadArguments) {
  const std::string text = "DE_ABORT 17  reason with  blanks \n";
  strscan_ctx ctx;
  strscan_init(&ctx, text.data(), text.size());
  char buf[64];
  // "DE_ABORT" is 8 bytes, so the first token returns 8.
  ASSERT_EQ(strscan_token(&ctx, buf, sizeof buf, STRSCAN_PLAIN), 8);
  uint64_t seq = 0;
  // The number must also fit the given inclusive maximum, here 0xFFFFFFFF.
  ASSERT_EQ(strscan_next_u64(&ctx, 0xFFFFFFFFu, &seq), STRSCAN_NUM_OK);
  EXPECT_EQ(seq, 17u);
  // The rest skips the leading blanks and drops the trailing space and newline but keeps the inner
  // double blank: 6 + 1 + 4 + 2 + 6 = 19 bytes.
  EXPECT_EQ(strscan_rest(&ctx, buf, sizeof buf), 19);
  EXPECT_STREQ(buf, "reason with  blanks");
  EXPECT_EQ(strscan_rest(&ctx, buf, sizeof buf), 0);
  EXPECT_EQ(strscan_token(&ctx, buf, sizeof buf, 0), STRSCAN_END);
  // On an exhausted context, reading a number reports a syntax error rather than END.
  EXPECT_EQ(strscan_next_u64(&ctx, 10, &seq), STRSCAN_NUM_SYNTAX);

  strscan_init(&ctx, text.data(), text.size());
  char small[5];
  // The whole trimmed line needs 32 bytes plus a terminator. A 5-byte buffer still receives the
  // first four characters and a terminator.
  EXPECT_EQ(strscan_rest(&ctx, small, sizeof small), STRSCAN_TOO_LONG);
  EXPECT_STREQ(small, "DE_A");
  // A null buffer, a zero size or a null context each gives BAD_ARG.
  EXPECT_EQ(strscan_token(&ctx, nullptr, 4, 0), STRSCAN_BAD_ARG);
  EXPECT_EQ(strscan_token(&ctx, buf, 0, 0), STRSCAN_BAD_ARG);
  EXPECT_EQ(strscan_token(nullptr, buf, 4, 0), STRSCAN_BAD_ARG);
}

TEST(StrScan, UnsignedNumbersAreCheckedFully) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string text;
    uint64_t max;
    int rc;
    uint64_t value;
  } cases[] = {
      {"0", kMax, STRSCAN_NUM_OK, 0},
      {"007", kMax, STRSCAN_NUM_OK, 7},
      {"8388608", 8388608, STRSCAN_NUM_OK, 8388608},
      {"8388609", 8388608, STRSCAN_NUM_RANGE, 0},
      {"18446744073709551615", kMax, STRSCAN_NUM_OK, kMax},
      {"18446744073709551616", kMax, STRSCAN_NUM_RANGE, 0},
      {"99999999999999999999999", kMax, STRSCAN_NUM_RANGE, 0},
      {"99999999999999999999x", kMax, STRSCAN_NUM_SYNTAX, 0},  // syntax wins over range
      {"", kMax, STRSCAN_NUM_SYNTAX, 0},
      {"12abc", kMax, STRSCAN_NUM_SYNTAX, 0},
      {" 12", kMax, STRSCAN_NUM_SYNTAX, 0},
      {"12 ", kMax, STRSCAN_NUM_SYNTAX, 0},
      {"+1", kMax, STRSCAN_NUM_SYNTAX, 0},
      {"-1", kMax, STRSCAN_NUM_SYNTAX, 0},
      {"1\0"s, kMax, STRSCAN_NUM_SYNTAX, 0},
  };
  for (const auto& c : cases) {
    // The seed 4242 detects any write to the output on a failed parse.
    uint64_t value = 4242;
    EXPECT_EQ(strscan_u64(c.text.data(), c.text.size(), c.max, &value), c.rc) << c.text;
    EXPECT_EQ(value, c.rc == STRSCAN_NUM_OK ? c.value : 4242u) << c.text;
  }
}

TEST(StrScan, SignedNumbersAreCheckedFully) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // These cases pin the int64 edges. The minimum is accepted even though its magnitude exceeds the
  // maximum. Bounds are inclusive: 65535 passes [1, 65535], while 65536, and -5 against [0, 100],
  // give RANGE.
  const struct {
    std::string text;
    int64_t min, max;
    int rc;
    int64_t value;
  } cases[] = {
      {"-9223372036854775808", kMin, kMax, STRSCAN_NUM_OK, kMin},
      {"-9223372036854775809", kMin, kMax, STRSCAN_NUM_RANGE, 0},
      {"9223372036854775807", kMin, kMax, STRSCAN_NUM_OK, kMax},
      {"9223372036854775808", kMin, kMax, STRSCAN_NUM_RANGE, 0},
      {"-0", kMin, kMax, STRSCAN_NUM_OK, 0},
      {"-", kMin, kMax, STRSCAN_NUM_SYNTAX, 0},
      {"--1", kMin, kMax, STRSCAN_NUM_SYNTAX, 0},
      {"-5", 0, 100, STRSCAN_NUM_RANGE, 0},
      {"65535", 1, 65535, STRSCAN_NUM_OK, 65535},
      {"65536", 1, 65535, STRSCAN_NUM_RANGE, 0},
  };
  for (const auto& c : cases) {
    int64_t value = 4242;
    EXPECT_EQ(strscan_i64(c.text.data(), c.text.size(), c.min, c.max, &value), c.rc) << c.text;
    EXPECT_EQ(value, c.rc == STRSCAN_NUM_OK ? c.value : 4242) << c.text;
  }
}

}  // namespace
