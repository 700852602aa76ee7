/*
 * Checks probe_read_answer, which parses a JSON answer whose hostinfo object holds the host name,
 * and probe_answer_state, which tells whether enough bytes have arrived to parse. On success the
 * parser returns 0 and a malloc'd host name that the caller frees; otherwise the table expects 63
 * and a null host. Diagnostics reach the test through the trace routine of a message block, so
 * individual rows can require a trace line.
 */
#include "engine/probe_answer.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Traces {
  std::vector<std::string> lines;
  MIOB miob{};
  Traces() {
    miob.traceRtn = &Traces::onTrace;
    miob.traceCtx = this;
  }
  // Formats each line into a 1024 byte buffer before storing it.
  static void onTrace(void* ctx, const char* fmt, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    static_cast<Traces*>(ctx)->lines.push_back(buffer);
  }
};

TEST(ProbeAnswer, AnswersAndResults) {
  // A single label of 127 characters, over the 63 allowed per label, so it is refused.
  const std::string name127(127, 'a');
  // Labels of 60, 60, 60 and 18 characters plus three dots make 201 characters, each label within
  // 63, and the test expects the name to be accepted.
  const std::string long200 = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                              std::string(60, 'c') + "." + std::string(18, 'd');
  const struct {
    std::string answer;
    int result;
    const char* host;   // expected host name when result is 0
    const char* trace;  // a trace line expected, or nullptr
  } rows[] = {
      {"{\"hostinfo\":{\"hostname\":\"h1\"}}\n", 0, "h1", nullptr},
      {"{ \"hostinfo\" : { \"hostname\" : \"node-7.example.test\", \"ip\" : \"10.0.0.1\" } }", 0,
       "node-7.example.test", nullptr},
      {"{\"x\":1,\"hostinfo\":{\"hostname\":\"h1\"}}", 0, "h1", "Invalid root key: x"},
      {"{\"hostinfo\":\"h1\",\"hostinfo2\":{}}", 63, nullptr, "Invalid format for hostinfo"},
      {"{\"hostinfo\":{\"ip\":\"1\",\"hostname\":\"h1\"}}", 63, nullptr, nullptr},  // order
      {"{\"hostinfo\":{}}", 63, nullptr, nullptr},
      {"{\"hostinfo\":{\"hostname\":5}}", 63, nullptr, nullptr},
      {"{\"hostinfo\":{\"hostname\":\"\"}}", 0, "", nullptr},  // no change, still a success
      {"{\"hostinfo\":{\"hostname\":\"10.1.2.3\"}}", 0, "10.1.2.3", nullptr},
      {"{\"hostinfo\":{\"hostname\":\"" + name127 + "\"}}", 63, nullptr, nullptr},  // label > 63
      {"{\"hostinfo\":{\"hostname\":\"" + long200 + "\"}}", 0, long200.c_str(), nullptr},
      {"{\"hostinfo\":{\"hostname\":\"evil\\nserverconnect\"}}", 63, nullptr,
       "Refusing a reported host name that is not a valid host (18 bytes)\n"},
      {"{\"hostinfo\":{\"hostname\":\"a b\"}}", 63, nullptr, nullptr},
      {"{\"hostinfo\":{\"hostname\":\"a\\u0000b\"}}", 63, nullptr, nullptr},
      {"{\"hostinfo\":{\"hostname\":\"h1\"},\"hostinfo\":{\"hostname\":\"h2\"}}", 63, nullptr,
       "Failed to extract root JSON object, error: -9"},
      {"{\"hostinfo\":{\"hostname\":\"h1\"", 63, nullptr, nullptr},  // first part of a split
      {"initiateSSLhandshake\n", 63, nullptr, nullptr},
      {"[\"hostinfo\"]", 63, nullptr, "Failed to extract root JSON object, error: -12"},
      {"", 63, nullptr, nullptr},
      {"{\"other\":{\"hostname\":\"h1\"}}", 63, nullptr, "Invalid root key: other"},
  };
  for (const auto& r : rows) {
    // A fresh Traces for each row, so lines from one answer cannot satisfy another.
    Traces traces;
    // Starts non-null so a failed parse is seen to reset host to nullptr.
    char* host = reinterpret_cast<char*>(1);
    EXPECT_EQ(probe_read_answer(r.answer.data(), r.answer.size(), &host, &traces.miob), r.result)
        << r.answer;
    if (r.result == 0) {
      ASSERT_NE(host, nullptr) << r.answer;
      EXPECT_STREQ(host, r.host) << r.answer;
    } else {
      EXPECT_EQ(host, nullptr) << r.answer;
    }
    std::free(host);
    if (r.trace != nullptr) {
      bool seen = false;
      for (const auto& l : traces.lines)
        seen = seen || l == r.trace;
      EXPECT_TRUE(seen) << r.answer << " wants trace " << r.trace;
    }
  }
}

// The state is complete only once a top-level value is balanced, with brackets inside strings and
// after escapes ignored; whitespace alone stays incomplete, while a stray } or plain text counts
// as whole.
TEST(ProbeAnswer, StateTellsWhenTheAnswerIsWhole) {
  constexpr int kWhole = PROBE_ANSWER_COMPLETE;
  constexpr int kMore = PROBE_ANSWER_INCOMPLETE;
  const struct {
    std::string bytes;
    int state;
  } rows[] = {
      {"", kMore},
      {" \r\n\t", kMore},
      {"{", kMore},
      {"{\"hostinfo\":{\"hostname\":\"h1\"", kMore},  // first record of a split answer
      {"{\"hostinfo\":{\"hostname\":\"h1\"}}", kWhole},
      {"{\"hostinfo\":{\"hostname\":\"h1\"}}\n", kWhole},
      {"  [1,[2]]", kWhole},
      {"{\"a\":\"}}}\"", kMore},                  // brackets inside a string do not close
      {"{\"a\":\"\\\"}\"", kMore},                // nor after an escaped quote
      {"{\"a\":\"\\\\\"}", kWhole},               // an escaped backslash ends the escape
      {"<hostinfo>not json</hostinfo>", kWhole},  // cannot begin an object: read as it is
      {"initiateSSLhandshake\n", kWhole},
      {"}", kWhole},
  };
  for (const auto& r : rows)
    EXPECT_EQ(probe_answer_state(r.bytes.data(), r.bytes.size()), r.state) << r.bytes;
  // A null pointer is treated as incomplete whatever the length.
  EXPECT_EQ(probe_answer_state(nullptr, 5), kMore);
}

TEST(ProbeAnswer, NullArguments) {
  char* host = nullptr;
  EXPECT_EQ(probe_read_answer(nullptr, 0, &host, nullptr), PROBE_RC_FAILED);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(probe_read_answer("{}", 2, nullptr, nullptr), PROBE_RC_FAILED);
  // An answer longer than one read can carry is refused.
  const std::string big =
      "{\"hostinfo\":{\"hostname\":\"h\"},\"pad\":\"" + std::string(PROBE_ANSWER_MAX, 'p') + "\"}";
  EXPECT_EQ(probe_read_answer(big.data(), big.size(), &host, nullptr), PROBE_RC_FAILED);
}

}  // namespace
