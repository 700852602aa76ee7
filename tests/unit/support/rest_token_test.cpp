/*
 * Tests the REST token support: one-line JSON output, HMAC-SHA-256 signing, padded and URL-safe
 * Base64, and the JWT builder that combines them. Helpers convert bytes to and from hex, split a
 * token at its dots and decode each section with the separate util Base64 decoder, so a token can
 * be checked piece by piece. HMAC output is checked against fixed vectors and against the openssl
 * command line, which runs as a child process with the data on standard input. The token tests use
 * a fixed issue time, and some use a recording signer that shows exactly which bytes and key were
 * signed.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessRunner.hpp"
#include "support/rest/base64.hpp"
#include "support/rest/compact_json.hpp"
#include "support/rest/hash_sha256.hpp"
#include "support/rest/jwt.hpp"
#include "util/base64.hpp"

namespace {

using namespace std::string_literals;
using std::chrono::seconds;
using std::chrono::system_clock;

// Lower-case hex with two digits per byte: the high nibble comes first, so 0xab gives "ab". The
// unsigned char loop variable keeps bytes above 0x7f from being sign-extended before the shift.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Reads two characters at a time, so "0102" gives the bytes 1 and 2. An odd trailing character is
// dropped by the i + 1 < size test, and std::stoi throws on a pair that is not hex.
std::string fromHex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string decodeSection(std::string_view section) {
  std::string out;
  // A failed decode records a non-fatal failure, and the partly filled output is still returned,
  // so the caller's comparison also fails and shows what was decoded.
  EXPECT_TRUE(b64_decode(section, B64_URL, out)) << section;
  return out;
}

// Splits at every dot and always returns at least one part. An empty token gives one empty part,
// and "a..b" gives "a", "", "b", so a missing or extra section shows up in the part count.
std::vector<std::string> splitToken(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// The openssl command line, found on PATH; it is an independent HMAC implementation to check
// our signatures against. The install script provides it, so its absence fails the test.
std::string opensslPath() {
  const char* path = std::getenv("PATH");
  // The fallback search list is used only when PATH is unset, not when it is set but empty.
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets the last entry, which has no trailing colon, be checked. After that entry, start
  // becomes size + 1 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/openssl";
    // An empty PATH entry (end == start) is skipped instead of being treated as the current
    // directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// Raw HMAC-SHA-256 of `data` under `keyHex`, computed by the openssl command line.
std::string opensslHmac(const std::string& keyHex, const std::string& data) {
  const std::string openssl = opensslPath();
  if (openssl.empty()) {
    ADD_FAILURE() << "the openssl command line is not installed";
    return {};
  }
  // The data goes in on standard input and the key is passed as hex through hexkey:, so NULs,
  // newlines and high bytes in either reach openssl unchanged. The -binary flag makes the output
  // the raw 32 bytes, not text.
  ferrybox::test::ProcessOptions options;
  options.input = data;
  const auto result = ferrybox::test::runProcess(
      openssl, {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + keyHex, "-binary"},
      options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// --- compact JSON ---------------------------------------------------------------------------

struct JsonCase {
  const char* what;
  // A factory, so each case builds a fresh value when the loop runs.
  std::function<Json::Value()> make;
  std::string expected;
};

// Assigns members in list order, so a repeated name keeps its last value. The writer reorders
// members by name in any case.
Json::Value object(std::initializer_list<std::pair<std::string, Json::Value>> members) {
  Json::Value v(Json::objectValue);
  for (const auto& [name, value] : members)
    v[name] = value;
  return v;
}

// Every case expects a single line ending in one newline, with no spaces between tokens.
TEST(CompactJson, WritesOneLineInByteOrderWithJsoncppEscaping) {
  const JsonCase cases[] = {
      {"empty object", [] { return Json::Value(Json::objectValue); }, "{}\n"},
      {"members in byte order of their names, upper case first",
       [] {
         // Bytewise order puts "B" (0x42) before "a" (0x61), and "a" before "aa" because a prefix
         // sorts first.
         return object({{"b", "2"}, {"a", "1"}, {"B", "0"}, {"aa", "3"}});
       },
       "{\"B\":\"0\",\"a\":\"1\",\"aa\":\"3\",\"b\":\"2\"}\n"},
      {"unsigned, negative and boolean values, null, nesting",
       [] {
         // The largest 64-bit unsigned value must come out as exact digits, not as a signed or
         // floating-point form.
         Json::Value v = object({{"max", Json::Value(Json::UInt64(18446744073709551615ull))},
                                 {"neg", -7},
                                 {"t", true},
                                 {"n", Json::Value()}});
         v["list"].append(1);
         v["list"].append("x");
         v["o"] = object({{"k", "v"}});
         return v;
       },
       "{\"list\":[1,\"x\"],\"max\":18446744073709551615,\"n\":null,\"neg\":-7,\"o\":{\"k\":\"v\"},"
       "\"t\":true}\n"},
      {"quote, backslash and slash",
       [] {
         // Slash is left unescaped; only the quote and the backslash get a backslash.
         return object({{"s", "a\"b\\c/d"}});
       },
       "{\"s\":\"a\\\"b\\\\c/d\"}\n"},
      {"control characters",
       [] {
         return object({{"s", "\x01\x1f\b\f\n\r\t\x7f"}, {"z", "a\0b"s}});
       },
       "{\"s\":\"\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\",\"z\":\"a\\u0000b\"}\n"},
      {"non-ASCII UTF-8, in values and names",
       [] {
         return object({{"s", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, {"\xc3\xa9", 1}});
       },
       "{\"s\":\"caf\\u00e9 \\u20ac \\ud83d\\ude00\",\"\\u00e9\":1}\n"},
      {"bytes that cannot start UTF-8",
       [] {
         return object({{"s", "x\xff\xfey"}});
       },
       "{\"s\":\"x\\ufffd\\ufffdy\"}\n"},
      {"comments are left out",
       [] {
         Json::Value v = object({{"a", "1"}});
         v.setComment(std::string("// note"), Json::commentBefore);
         v["a"].setComment(std::string("// after"), Json::commentAfterOnSameLine);
         return v;
       },
       "{\"a\":\"1\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rest::compact_json(c.make()), c.expected) << c.what;
  }
}

// --- HMAC-SHA-256 ---------------------------------------------------------------------------

struct HmacCase {
  const char* name;
  std::string key;
  std::string data;
  // Only the first expectedHex.size() hex digits of the result are compared, which is how a
  // truncated expectation works.
  std::string expectedHex;  // the RFC gives only the first 128 bits for test case 5
};

// The 131-byte keys are longer than the 64-byte SHA-256 block, so they exercise the path where the
// key is hashed before use. The final case checks an empty key with empty data.
const HmacCase kRfc4231[] = {
    {"case 1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case 2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"case 5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"case 7", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"empty key and data", "", "",
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

TEST(HashSha256, MatchesRfc4231) {
  const rest::hash_sha256 hmac;
  EXPECT_EQ(hmac.get_algorithm_name(), "HS256");
  for (const auto& c : kRfc4231) {
    const std::string mac = hmac.sign(c.data, c.key);
    // The full 32-byte MAC is required even when only a prefix is compared.
    ASSERT_EQ(mac.size(), 32u) << c.name;
    EXPECT_EQ(hex(mac).substr(0, c.expectedHex.size()), c.expectedHex) << c.name;
  }
}

TEST(HashSha256, AgreesWithTheOpensslCommandLine) {
  const rest::hash_sha256 hmac;
  // The s suffix keeps the leading NUL; a plain literal would end the key there. The key is handed
  // to openssl as hex, so every byte arrives intact.
  const std::string key = "\x00\xff key with\nodd bytes\x80"s;
  const std::string data = "line one\nline two\0with a NUL"s;
  EXPECT_EQ(hex(hmac.sign(data, key)), hex(opensslHmac(hex(key), data)));
}

// --- Base64 ---------------------------------------------------------------------------------

TEST(RestBase64, EncodesStandardPaddedAndUrlSafeUnpadded) {
  struct Case {
    std::string bytes, standard, url;
  };
  // Inputs of length 0 to 3 cover two '=', one '=' and no padding. The 0xfb 0xff input produces
  // both '+' and '/' and their URL-safe replacements '-' and '_'.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xff\xff\xff", "/////w==", "_____w"},
      {"{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg==", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rest::base64::encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(rest::base64_url_encoder::encode(c.bytes), c.url) << c.standard;
  }
}

// The URL-safe form is, at every length and for every byte value, exactly the standard form cut
// at its first '=' with '+' turned into '-' and '/' into '_'.
TEST(RestBase64, UrlFormIsTheStandardFormCutAndTranslated) {
  std::string bytes;
  // Because 7 and 256 share no factor, any 256 consecutive values of i * 7 + 251, taken modulo 256
  // by the char cast, hit every byte value once. The 300 rounds therefore cover all bytes and many
  // lengths.
  for (int i = 0; i < 300; ++i) {
    std::string expected = rest::base64::encode(bytes);
    // When there is no padding, find returns npos and substr keeps the whole string.
    expected = expected.substr(0, expected.find('='));
    for (char& ch : expected) {
      if (ch == '+')
        ch = '-';
      if (ch == '/')
        ch = '_';
    }
    ASSERT_EQ(rest::base64_url_encoder::encode(bytes), expected) << "length " << bytes.size();
    bytes.push_back(static_cast<char>(i * 7 + 251));
  }
}

// --- tokens ---------------------------------------------------------------------------------

const system_clock::time_point kIssued{seconds(1700000000)};

// A signer that returns a fixed signature and remembers what it was asked to sign.
class RecordingSigner : public rest::signer {
 public:
  // Overrides are const, so the recorded fields are mutable. The three-byte result encodes to
  // exactly four URL-safe characters with no padding.
  std::string get_algorithm_name() const override { return "XT1"; }
  std::string sign(std::string_view data, std::string_view key) const override {
    signedData = std::string(data);
    usedKey = std::string(key);
    return "\xfb\xff\xbf";
  }
  mutable std::string signedData;
  mutable std::string usedKey;
};

TEST(Jwt, GoldenTokenAtAFixedTime) {
  // The claims are expected to include exp = iat + 3600 and iat, plus the added claims, all sorted
  // by name. Each section is compact JSON with its newline, Base64url-encoded without padding, and
  // the sections are joined by dots.
  rest::jwt token(seconds(3600), kIssued);
  token.add_claim("sub", "ferry");
  token.add_claim("role", "uploader");
  // Before sign is called, to_string returns an empty string.
  EXPECT_EQ(token.to_string(), "");

  const std::string signed_ =
      token.sign(std::make_shared<rest::hash_sha256>(), "token-test-secret");
  EXPECT_EQ(
      signed_,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg."
      "eyJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTcwMDAwMDAwMCwicm9sZSI6InVwbG9hZGVyIiwic3ViIjoiZmVycnki"
      "fQo.xGpagGGRJRvtX4FLT0_VWaEyY29C5KtjhwLwTGGHzqw");
  // After signing, to_string returns the same signed token.
  EXPECT_EQ(token.to_string(), signed_);

  const auto parts = splitToken(signed_);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decodeSection(parts[0]), "{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n");
  EXPECT_EQ(decodeSection(parts[1]),
            "{\"exp\":1700003600,\"iat\":1700000000,\"role\":\"uploader\",\"sub\":\"ferry\"}\n");
}

TEST(Jwt, SignsTheEncodedHeaderAndClaimsWithTheSignersAlgorithm) {
  // A zero lifetime is allowed and gives exp equal to iat.
  rest::jwt token(seconds(0), kIssued);
  const auto recorder = std::make_shared<RecordingSigner>();
  // The key holds an embedded NUL and must reach the signer whole, as the usedKey check confirms.
  const std::string signed_ = token.sign(recorder, "k\0ey"s);

  const auto parts = splitToken(signed_);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decodeSection(parts[0]), "{\"alg\":\"XT1\",\"typ\":\"JWT\"}\n");
  EXPECT_EQ(decodeSection(parts[1]), "{\"exp\":1700000000,\"iat\":1700000000}\n");
  // The signer receives the two encoded sections joined by a dot, not the raw JSON.
  EXPECT_EQ(recorder->signedData, parts[0] + "." + parts[1]);
  EXPECT_EQ(recorder->usedKey, "k\0ey"s);
  EXPECT_EQ(parts[2], "-_-_");
}

TEST(Jwt, ClockAndClaimRules) {
  // The issue time is rounded down to whole seconds.
  rest::jwt late(seconds(10), kIssued + std::chrono::milliseconds(999));
  const auto recorder = std::make_shared<RecordingSigner>();
  const auto lateClaims = decodeSection(splitToken(late.sign(recorder, "s"))[1]);
  EXPECT_EQ(lateClaims, "{\"exp\":1700000010,\"iat\":1700000000}\n");

  // A later claim of the same name replaces the earlier one.
  rest::jwt replaced(seconds(1), kIssued);
  replaced.add_claim("sub", "first");
  replaced.add_claim("sub", "second");
  EXPECT_EQ(decodeSection(splitToken(replaced.sign(recorder, "s"))[1]),
            "{\"exp\":1700000001,\"iat\":1700000000,\"sub\":\"second\"}\n");

  // iat and exp are set by the token itself, so adding either as a claim throws.
  EXPECT_THROW(replaced.add_claim("iat", "0"), std::invalid_argument);
  EXPECT_THROW(replaced.add_claim("exp", "0"), std::invalid_argument);
  // A negative lifetime, an issue time before the epoch and a null signer each throw
  // std::invalid_argument.
  EXPECT_THROW(rest::jwt(seconds(-1), kIssued), std::invalid_argument);
  EXPECT_THROW(rest::jwt(seconds(1), system_clock::time_point(seconds(-5))), std::invalid_argument);
  EXPECT_THROW(replaced.sign(nullptr, "s"), std::invalid_argument);
}

// The HS256 signature of a token checks out with the openssl command line.
TEST(Jwt, SignatureVerifiesWithTheOpensslCommandLine) {
  rest::jwt token(seconds(518400), kIssued);
  token.add_claim("iss", "someone");
  const std::string secret = "cross-check secret";
  const auto parts = splitToken(token.sign(std::make_shared<rest::hash_sha256>(), secret));
  ASSERT_EQ(parts.size(), 3u);
  // The openssl MAC is taken over the exact header.claims text, under the same secret passed as
  // hex. Its raw bytes must equal the decoded third section.
  const std::string expected = opensslHmac(hex(secret), parts[0] + "." + parts[1]);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(hex(decodeSection(parts[2])), hex(expected));
}

}  // namespace
