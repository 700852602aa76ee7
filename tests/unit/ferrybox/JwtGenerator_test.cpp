/*
 * Checks JwtGenerator's tokens. The cases are a byte-exact golden token at a fixed time, the
 * six-day expiry, the unpadded URL-safe alphabet, repeatability within one second and refused
 * arguments. Another case compares the signature with an HMAC-SHA256 from the openssl command
 * line. The generator takes a clock function, so generatorAt pins it to one instant and makes
 * tokens reproducible. splitToken, decodeSection and parseJson cut a token at its dots, decode
 * each section and read the claims as JSON.
 */
#include "JwtGenerator.hpp"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessRunner.hpp"
#include "support/rest/base64.hpp"
#include "util/base64.hpp"

namespace {

using Halvoric::Qrv::JWT_EXPIRY;
using Halvoric::Qrv::JwtGenerator;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed instant in whole seconds since the epoch; tests add milliseconds to it to show that
// fractions of a second are dropped.
const system_clock::time_point kNow{seconds(1700000000)};

JwtGenerator generatorAt(system_clock::time_point at) {
  return JwtGenerator([at] { return at; });
}

std::vector<std::string> splitToken(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every dot, and the final push adds the text after the last dot. A well-formed token
  // with two dots therefore gives three parts, and a token with no dot gives one.
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

std::string decodeSection(const std::string& section) {
  std::string out;
  // A failed decode records a test failure without stopping the test, so the caller's comparison
  // also shows the mismatch.
  EXPECT_TRUE(b64_decode(section, B64_URL, out)) << section;
  return out;
}

Json::Value parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

TEST(JwtGenerator, GoldenTokenAtAFixedTime) {
  const std::string token =
      generatorAt(kNow).createToken("api-key-1", "signing-secret", "cfg-42", JWT_EXPIRY);
  EXPECT_EQ(
      token,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9Cg."
      "eyJhdWQiOiJoYWx2b3JpY196ZXBoeWxfY29uc29sZSIsImNmZyI6ImNmZy00MiIsImV4cCI6MTcwMDUxODQwMCwi"
      "aWF0IjoxNzAwMDAwMDAwLCJpc3MiOiJhcGkta2V5LTEifQo."
      "nMBAL5FpG3MYRJ4gC5MXMy6pTAPQe5YIt7GMIh9kyzg");

  const auto parts = splitToken(token);
  ASSERT_EQ(parts.size(), 3u);
  // Both sections decode to compact JSON followed by a newline, with the claims in name order. exp
  // is 1700000000 + 518400 = 1700518400.
  EXPECT_EQ(decodeSection(parts[0]), "{\"alg\":\"HS256\",\"typ\":\"JWT\"}\n");
  EXPECT_EQ(decodeSection(parts[1]),
            "{\"aud\":\"halvoric_zephyl_console\",\"cfg\":\"cfg-42\",\"exp\":1700518400,"
            "\"iat\":1700000000,\"iss\":\"api-key-1\"}\n");
  // An HS256 signature is a SHA-256 digest, so it decodes to 32 bytes.
  EXPECT_EQ(decodeSection(parts[2]).size(), 32u);
}

TEST(JwtGenerator, ExpiresSixDaysAfterIssue) {
  EXPECT_EQ(JWT_EXPIRY, seconds(518400));
  // The instants are a whole second, 999 ms into that second, and a time near the epoch. In each,
  // iat is the instant floored to seconds, and exp - iat stays 518400.
  for (const auto at : {kNow, kNow + milliseconds(999), system_clock::time_point(seconds(1))}) {
    const auto parts = splitToken(generatorAt(at).createToken("k", "s", "c", JWT_EXPIRY));
    ASSERT_EQ(parts.size(), 3u);
    const Json::Value claims = parseJson(decodeSection(parts[1]));
    ASSERT_TRUE(claims["iat"].isUInt64() && claims["exp"].isUInt64());
    EXPECT_EQ(
        claims["iat"].asUInt64(),
        static_cast<Json::UInt64>(std::chrono::floor<seconds>(at.time_since_epoch()).count()));
    EXPECT_EQ(claims["exp"].asUInt64() - claims["iat"].asUInt64(), 518400u);
  }
}

// Tokens travel in URLs and headers: only the URL-safe alphabet and the two dots. The inputs
// are chosen so that plain Base64 of some of the claims would hold '+' or '/'.
TEST(JwtGenerator, TokenUsesOnlyUnpaddedUrlSafeCharacters) {
  const std::pair<std::string, std::string> inputs[] = {
      {"k", "c"},         {"key~~~", "???"}, {"~", "??"},          {"a?>~", "cfg>>>"},
      {"key", "~~~~~~~"}, {"", ""},          {"\xc3\xa9", "\x7f"},
  };
  // Set when the plain Base64 of any decoded claims holds "+" or "/". The test then also fails if
  // the inputs stop producing such characters.
  bool standardWouldDiffer = false;
  for (const auto& [apiKey, configId] : inputs) {
    const std::string token = generatorAt(kNow).createToken(apiKey, "s3cret", configId, JWT_EXPIRY);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_."),
              std::string::npos)
        << token;
    const auto parts = splitToken(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    // Re-encodes the claims with the standard alphabet to see what the URL-safe form had to
    // translate.
    const std::string standardClaims = rest::base64::encode(decodeSection(parts[1]));
    if (standardClaims.find_first_of("+/") != std::string::npos)
      standardWouldDiffer = true;
  }
  EXPECT_TRUE(standardWouldDiffer) << "the inputs no longer exercise the URL-safe translation";
}

TEST(JwtGenerator, SameInputsInTheSameSecondGiveTheSameToken) {
  const std::string first = generatorAt(kNow).createToken("k", "s", "c", JWT_EXPIRY);
  // 999 ms later is still the same second, so iat and the whole token are unchanged. One second
  // later, or any changed input, gives a different token.
  EXPECT_EQ(generatorAt(kNow + milliseconds(999)).createToken("k", "s", "c", JWT_EXPIRY), first);
  EXPECT_NE(generatorAt(kNow + seconds(1)).createToken("k", "s", "c", JWT_EXPIRY), first);
  EXPECT_NE(generatorAt(kNow).createToken("k", "t", "c", JWT_EXPIRY), first);
  EXPECT_NE(generatorAt(kNow).createToken("k", "s", "d", JWT_EXPIRY), first);
  EXPECT_NE(generatorAt(kNow).createToken("j", "s", "c", JWT_EXPIRY), first);
}

TEST(JwtGenerator, DefaultClockIsTheSystemClock) {
  const auto before = std::chrono::floor<seconds>(system_clock::now().time_since_epoch());
  // A default-built generator uses the system clock, so iat must fall between the floored times
  // read just before and just after.
  const auto parts = splitToken(JwtGenerator().createToken("k", "s", "c", JWT_EXPIRY));
  const auto after = std::chrono::floor<seconds>(system_clock::now().time_since_epoch());
  ASSERT_EQ(parts.size(), 3u);
  const auto iat = static_cast<long long>(parseJson(decodeSection(parts[1]))["iat"].asUInt64());
  EXPECT_LE(before.count(), iat);
  EXPECT_GE(after.count(), iat);
}

TEST(JwtGenerator, RefusesAMissingClockAndANegativeExpiry) {
  // An empty clock function is refused when the generator is built; a negative expiry is refused
  // when the token is made.
  EXPECT_THROW(JwtGenerator(JwtGenerator::Clock{}), std::invalid_argument);
  EXPECT_THROW(generatorAt(kNow).createToken("k", "s", "c", seconds(-1)), std::invalid_argument);
}

// The signature checks out with an HMAC made by the openssl command line over the first two
// sections of the token.
TEST(JwtGenerator, SignatureVerifiesWithTheOpensslCommandLine) {
  const std::string secret = "a signing secret";
  const auto parts =
      splitToken(generatorAt(kNow).createToken("api key", secret, "config id", JWT_EXPIRY));
  ASSERT_EQ(parts.size(), 3u);

  std::string openssl;
  // Looks for an executable openssl in a few fixed folders rather than on PATH; if none is found
  // the test fails.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string candidate = std::string(dir) + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) {
      openssl = candidate;
      break;
    }
  }
  ASSERT_FALSE(openssl.empty()) << "the openssl command line is not installed";

  ferrybox::test::ProcessOptions options;
  // The signing input is the first two sections joined by their dot, exactly as the token carries
  // them, given to openssl on standard input.
  options.input = parts[0] + "." + parts[1];
  const auto result =
      ferrybox::test::runProcess(openssl, {"dgst", "-sha256", "-hmac", secret, "-binary"}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_EQ(result.out.size(), 32u);
  EXPECT_EQ(decodeSection(parts[2]), result.out);
}

}  // namespace
